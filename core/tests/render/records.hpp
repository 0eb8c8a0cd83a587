#pragma once
// Small records the rendering tests build their meetings from.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/package.hpp"
#include "contract/session/speakers.hpp"

namespace test_support {

// A speakers record naming each label (a null name leaves it unnamed).
inline core::contract::session::Speakers speakers_named(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> entries) {
  core::contract::session::Speakers s;
  for (const auto& [label, name] : entries) {
    core::contract::session::SpeakerInfo info;
    info.name = name;
    s.speakers[label] = info;
  }
  return s;
}

// The meeting "Weekly" of 2024-03-01, in the given run state (none: no
// state.json), recording the given sources.
inline core::contract::session::Package weekly_meeting(
    std::optional<core::contract::session::RunState> run,
    std::vector<core::contract::session::Source> sources = {core::contract::session::Source::mic,
                                                           core::contract::session::Source::system}) {
  namespace session = core::contract::session;
  session::Package p;
  p.meta.id = "m1";
  p.meta.title = "Weekly";
  p.meta.started_at = "2024-03-01T10:00:00Z";
  p.meta.sources = std::move(sources);
  if (run) {
    p.state = session::State{};
    p.state->state = *run;
    p.meta.status = std::string(session::word(*run));
  }
  return p;
}

}  // namespace test_support

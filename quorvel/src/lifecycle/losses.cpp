#include "lifecycle/losses.hpp"

#include <algorithm>

#include "contract/render/times.hpp"
#include "strings/duration.hpp"
#include "strings/table.hpp"

namespace quorvel::lifecycle {

namespace session = core::contract::session;
namespace say = strings::table::say;

namespace {

// Shorter stretches are the wall clock's last blocks at a stop, not a loss.
constexpr double told_from_s = 1.0;

}  // namespace

std::vector<std::string> losses_said(strings::Lang lang, const session::Session& meeting, const session::State& state) {
  std::vector<std::string> out;
  if (auto manifest = meeting.read_manifest(); manifest && *manifest) {
    const double filled = std::max(core::contract::render::quiet_seconds(**manifest, session::Track::mic),
                                   core::contract::render::quiet_seconds(**manifest, session::Track::system));
    if (filled >= told_from_s) out.push_back(say::filled_with_silence(lang, strings::duration(lang, filled)));
  }
  auto meta = meeting.read_meta();
  const bool from_a_file = meta && meta->sources.size() == 1 && meta->sources.front() == session::Source::file;
  // A file's own stop says how far its transcription got.
  if (state.untranscribed_s && *state.untranscribed_s >= told_from_s && !from_a_file)
    out.push_back(say::speech_not_transcribed(lang, strings::duration(lang, *state.untranscribed_s)));
  // A crash's seal keeps the recorder's last failure code there, which is no sentence.
  const bool crashed = meta && meta->stop_reason == session::StopReason::crash;
  if (state.error && state.state != session::RunState::failed && !crashed) out.push_back(*state.error);
  return out;
}

}  // namespace quorvel::lifecycle

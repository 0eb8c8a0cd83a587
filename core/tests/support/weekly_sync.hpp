#pragma once
// The meeting "Weekly sync" of 2024-05-01 at 9:30 as the tests of its records
// and views make it: recorded from both sources, its views shown in the
// placeholder phrases.
#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "support/meeting_folder.hpp"

namespace test_support {

// Its meta while it is recorded.
inline core::contract::session::Meta weekly_sync_meta() {
  core::contract::session::Meta meta;
  meta.title = "Weekly sync";
  meta.started_at = "2024-05-01T09:30:00Z";
  meta.sources = {core::contract::session::Source::mic, core::contract::session::Source::system};
  meta.status = "recording";
  return meta;
}

// What the meeting writes of its views comes in the placeholder phrases.
inline void show_placeholders(core::contract::session::Session& meeting) {
  core::contract::render::View v;
  v.words = &core::contract::render::Untranslated::shared();
  meeting.set_view(v);
}

}  // namespace test_support

/*
 * Recognises a meeting whose retranscription stopped before its end, and sets its run state back.
 * Both functions look for the same signs: a finalizing state, a recorder that is gone, and a run
 * log whose latest mark is the start. The first is a plain check that also looks at the session
 * lock; the second reads the state afresh, edits it and then rebuilds the view.
 */
#include "meeting/retranscribe_interrupted.hpp"

#include <string_view>

#include "contract/view/regenerate.hpp"
#include "library/meeting_lang.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "strings/card/words.hpp"

namespace quorvel::again {

namespace {

using core::contract::session::RunState;
using core::contract::session::Session;
using core::contract::session::State;

// The run-log events that begin or end the work on a finished meeting.
constexpr std::string_view kMarks[] = {"retranscribe", "retranscribed", "sealed", "crashed"};

}  // namespace

bool retranscription_left(const Session& meeting, const State& state, const core::clock::Clock& clock) {
  if (state.state != RunState::finalizing) return false;
  if (cli::recorder_of(meeting, state) != core::contract::session::Recorder::gone) return false;
  if (!cli::lock_state(meeting, clock)) return false;
  // A run that ended has a later mark: "retranscribe" followed by "retranscribed" makes this
  // false.
  return cli::latest_of(meeting.dir(), kMarks) == "retranscribe";
}

std::expected<bool, core::io::Error> put_back(const Session& given) {
  auto state = given.read_state();
  if (!state) return std::unexpected(std::move(state.error()));
  // The caller holds the lock: the judgement is the run log's and the recorder's only.
  if (state->state != RunState::finalizing ||
      cli::recorder_of(given, *state) != core::contract::session::Recorder::gone ||
      cli::latest_of(given.dir(), kMarks) != "retranscribe")
    return false;
  auto meta = given.read_meta();
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Any status other than "done" becomes failed, so the meeting never stays finalizing.
  const RunState back = meta->status == "done" ? RunState::done : RunState::failed;
  const strings::Lang lang = cli::lang_of_library(given.dir());
  // The view settings are changed on a copy, since the caller's session is const.
  Session meeting = given;
  meeting.set_view({&strings::card::in_language(lang), meeting.view().zone, core::contract::render::Liveness::none});
  if (auto edited = meeting.update_state([&](State& st) {
        st.state = back;
        st.detail.reset();
        st.progress.reset();
        for (auto& entry : st.pending_transcription) entry.last_error = "interrupted";
      });
      !edited)
    return std::unexpected(std::move(edited.error()));
  // Comes after the state edit, which stands even if this rebuild returns an error.
  if (auto done = meeting.regenerate(lang.code()); !done) return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace quorvel::again

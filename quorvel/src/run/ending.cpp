/*
 * Takes a recording whose capture has ended to a finished meeting in a fixed order of steps. Under
 * the session lock it marks the state finalizing, writes the manifest and the stop reason,
 * regenerates the notes, then adds the end time and regenerates them again. The lock is released
 * before the sealed event and the last state edit, which marks the meeting done. The first step to
 * fail ends the close with a Failure, and what was written before it stays written.
 */
#include "run/ending.hpp"

#include <limits>

#include "contract/lock_wait.hpp"
#include "contract/view/regenerate.hpp"
#include "intelligence/queue.hpp"
#include "run/state_edits.hpp"
#include "strings/card/words.hpp"
#include "strings/fixed.hpp"
#include "strings/table.hpp"

namespace quorvel::run {

using core::contract::session::Detail;
using core::contract::session::RunState;
using core::contract::session::State;
using core::log::Value;

namespace {

// Counts above the signed 64-bit maximum are held at it, since a plain cast would turn them
// negative.
Value capped(std::uint64_t n) {
  return Value::count(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
}

// How the recording ended, as the run log words it.
std::string_view stop_word(const std::optional<core::contract::session::StopReason>& reason) {
  using core::contract::session::StopReason;
  // No reason at all is worded "end"; a reason without a word of its own below becomes "stop".
  if (!reason) return "end";
  switch (*reason) {
    case StopReason::scheduled: return "until";
    case StopReason::disk: return "disk";
    case StopReason::capture_lost: return "capture_lost";
    default: return "stop";
  }
}

}  // namespace

std::expected<void, Failure> close_recording(const core::contract::session::Session& recorded,
                                             const daemon::Ended& ended, Steps& steps, const core::clock::Clock& clock,
                                             const core::log::RunLog* run_log, Lang lang) {
  // The recorder no longer tells the notes it is alive: they are written for a meeting that ended.
  core::contract::session::Session session = recorded;
  session.set_view({&strings::card::in_language(lang), session.view().zone, 0});

  auto lock = core::contract::lock::acquire_patiently(session, clock);
  if (!lock) {
    Failure f;
    f.code = "locked";
    f.exit = 7;
    f.which = session.id();
    f.sentence = std::string(strings::table::text_by_id(lang, 85));
    return std::unexpected(std::move(f).with_lock(lock.error()));
  }
  // Every failure between here and the release further down has to give the lock back by hand. The
  // result of that release is ignored so that the caller gets the error that ended the close.
  auto fail = [&](const core::io::Error& err) {
    (void)lock->release();
    return std::unexpected(cannot_write_failure(lang, err));
  };
  // Checked before the first edit, so an unreadable state stops the close with nothing rewritten.
  if (auto unreadable = check_state_readable(lang, session)) {
    (void)lock->release();
    return std::unexpected(std::move(*unreadable));
  }
  if (auto done = session.update_state([](State& st) {
        st.state = RunState::finalizing;
        st.detail = Detail::sealing;
      });
      !done)
    return fail(done.error());
  steps.step(Detail::sealing, std::nullopt);
  // Comes before the notes are regenerated, so that even a meeting in which nothing was said has a
  // transcript by then.
  if (auto done = session.ensure_transcript(); !done) return fail(done.error());
  if (auto done = session.write_manifest(ended.manifest); !done) return fail(done.error());
  auto meta = session.read_meta();
  if (!meta) return fail(meta.error());
  // Without a reason the file is not written, and a stop reason already in it stays.
  if (ended.reason) {
    meta->stop_reason = ended.reason;
    if (auto done = session.write_meta(*meta); !done) return fail(done.error());
  }
  steps.step(Detail::writing, std::nullopt);
  if (auto done = session.regenerate(lang.code()); !done) return fail(done.error());
  // Read again because the copy above dates from before the regeneration, and the write below
  // replaces the whole record.
  meta = session.read_meta();
  if (!meta) return fail(meta.error());
  meta->ended_at = core::clock::iso(ended.stopped_at);
  meta->status = "done";
  if (auto done = session.write_meta(*meta); !done) return fail(done.error());
  // The first pass ran before the end time and the done status were on file; this one lets the
  // notes follow them.
  if (auto done = session.regenerate(lang.code()); !done) return fail(done.error());
  (void)lock->release();

  // The speaker count and audio length in the event come from the state, not from what the capture
  // handed over, so a state that cannot be read fails the close even without a run log.
  auto state = session.read_state();
  if (!state) return std::unexpected(cannot_write_failure(lang, state.error()));
  if (run_log) {
    // Zero stands for no signal and is logged as "-".
    const std::uint32_t sig = first_signal();
    run_log->event(clock, "sealed",
                   {{"utterances", capped(ended.outcome.utterances)},
                    {"recognised", capped(ended.outcome.recognised)},
                    {"speakers", capped(state->speakers)},
                    {"audio_s", Value::seconds(state->audio_s.value_or(0.0))},
                    {"duration_s", Value::seconds(hundredths(ended.position_s))},
                    {"stopped_by", Value::code(stop_word(ended.reason))},
                    {"route", Value::code(route_word(stop_route()))},
                    {"sig", sig == 0 ? Value::code("-") : Value::count(static_cast<std::int64_t>(sig))},
                    {"segments", Value::count(static_cast<std::int64_t>(ended.manifest.segments.size()))}});
  }
  // Done is written last, so any earlier failure leaves the state short of it. Clearing the detail
  // and progress, releasing the claim and telling the queue belong to the same edit, so that no
  // reader finds the meeting done with its claim still held.
  auto done = session.update_state_and_view([](State& st) {
    st.state = RunState::done;
    st.detail.reset();
    st.progress.reset();
    st.release();
    core::intelligence::queue::meeting_over(st);
  });
  if (!done) return std::unexpected(cannot_write_failure(lang, done.error()));
  return {};
}

}  // namespace quorvel::run

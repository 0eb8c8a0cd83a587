/*
 * Takes a meeting from the end of its capture to a closed record. finish_live takes the session
 * lock, marks state.json finalizing, puts the live results on disk and runs the finalisation, then
 * moves the lock into close_recording. That function closes meta.json, the notes and state.json,
 * and lets the lock go before audio retention and the background jobs begin. In both, a local
 * `fail` releases the lock and returns the error at once, so the steps after a failed write do not
 * run.
 */
#include "run/finish.hpp"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "contract/atomic.hpp"
#include "contract/lock_wait.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"
#include "contract/view/regenerate.hpp"
#include "intelligence/queue.hpp"
#include "io/error.hpp"
#include "json/hundredths.hpp"
#include "library/device.hpp"
#include "meeting/follow_up.hpp"
#include "pipeline/retention.hpp"
#include "report/failure_reports.hpp"
#include "run/enrolments.hpp"
#include "run/failure.hpp"
#include "run/transcripts.hpp"
#include "spawn/spawn.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/utf8.hpp"

namespace quorvel::run {

namespace session = core::contract::session;
using core::log::Value;
using session::Detail;
using session::Kind;
using session::RunState;
using session::State;

namespace {

FinishError cannot_write(const core::io::Error& err) { return {FinishError::Kind::cannot_write, std::nullopt, err}; }

}  // namespace

void start_after(const session::Session& s, const session::Config& config, const core::clock::Clock& clock,
                 const core::log::RunLog* run_log) {
  owed::start_in_background(s, config, run_log, clock);
}

std::string_view stop_word(const std::optional<StopReason>& reason) {
  if (!reason) return "end-of-input";
  switch (*reason) {
    case StopReason::user: return "stop";
    case StopReason::agent: return "agent";
    case StopReason::scheduled: return "until";
    case StopReason::disk: return "disk";
    case StopReason::crash: return "crash";
    case StopReason::capture_lost: return "capture_lost";
  }
  // The switch has no default, so a compiler can warn when a new reason has no word. This line
  // only answers for a value outside the enumerators.
  return "stop";
}


void after_run_retention(const session::Session& s, const session::Config& config, const core::clock::Clock& clock,
                         std::string_view lang) {
  // The sweep works on the whole library, taken to be the parent of the meeting's folder, so a
  // path without a parent ends it here. So does a retention that is unset or forever.
  if (!s.dir().has_parent_path() || !config.audio_retention || *config.audio_retention == session::Retention::forever)
    return;
  const auto device = cli::this_device();
  const core::audio::segments::ThisMachine me{device.name, device.other_names, device.id};
  (void)core::pipeline::retention::sweep(s.dir().parent_path(), *config.audio_retention, clock, me, s.view(), lang);
}

std::expected<session::Meta, core::io::Error> close_recording(const Closing& c, core::contract::lock::Lock&& held) {
  core::contract::lock::Lock lock = std::move(held);
  const session::Session& s = c.session;
  // The result of the release is dropped so that the caller gets the error that stopped the
  // closing.
  auto fail = [&](const core::io::Error& err) {
    (void)lock.release();
    return std::unexpected(err);
  };
  auto step = [&](Detail d) {
    if (c.steps) c.steps->step(d, std::nullopt);
  };
  step(Detail::enrolling);
  if (c.config) log_enrolments(c.run_log, c.clock, finish_pending(s, *c.config, c.clock));
  step(Detail::writing);
  auto meta = s.read_meta();
  if (!meta) return fail(meta.error());
  // Fills a gap only: a reason already in meta.json stays, so a seal passing "crash" does not
  // overwrite an earlier "user".
  if (!meta->stop_reason) meta->stop_reason = c.stop_reason_if_none;
  meta->ended_at = c.ended_at;
  meta->status = c.failed ? "failed" : "done";
  // From here meta.json already says "done" or "failed" while state.json still says finalizing.
  // The state update below is what ends the closing, so it must stay last among the writes.
  if (auto done = s.write_meta(*meta); !done) return fail(done.error());
  // The notes once, from the closed records.
  if (auto done = s.regenerate(c.lang); !done) return fail(done.error());
  if (c.run_log) c.run_log->event(c.clock, "sealed", c.sealed);
  // Done under the lock: a meeting let go of while still finalizing would be
  // taken for one whose recorder died.
  if (auto done = s.update_state_and_view([&](State& st) {
        // `carry` replaces the default debt rather than adding to it, and it runs for a failed
        // meeting too. The fields set after it win over whatever it wrote to them.
        if (c.carry) c.carry(st);
        else if (c.config && !c.failed) owe_intelligence(st, *c.config, s);
        st.state = c.failed ? RunState::failed : RunState::done;
        st.detail.reset();
        st.progress.reset();
        st.release();
        core::intelligence::queue::meeting_over(st);
      });
      !done)
    return fail(done.error());
  (void)lock.release();
  // The records are closed by now, and nothing below can turn the result into an error: what the
  // later steps return is dropped.
  if (!c.config) return std::move(*meta);
  // Comes before the check for failure, so a meeting closed as failed still sets off the library's
  // retention.
  after_run_retention(s, *c.config, c.clock, c.lang);
  if (c.failed) return std::move(*meta);
  start_after(s, *c.config, c.clock, c.run_log);
  // The state is read afresh because the pending list may have changed in the update above. If it
  // cannot be read, no transcription is started and the closing still succeeds.
  if (c.start_transcripts)
    if (auto after = s.read_state(); after && !after->pending_transcription.empty() && s.dir().has_parent_path())
      (void)start_transcripts(s.dir().parent_path(), c.clock);
  return std::move(*meta);
}

Failure failure_of(const FinishError& err, strings::Lang lang, const session::Session& s) {
  switch (err.kind) {
    case FinishError::Kind::locked: {
      Failure f = cli::locked(lang, s.id());
      return err.lock ? std::move(f).with_lock(*err.lock) : f;
    }
    case FinishError::Kind::state_unreadable:
      return package_corrupt_failure(lang, s, err.io.value_or(core::io::Error::make(core::io::Kind::other, "state.json")));
    case FinishError::Kind::cannot_write: break;
  }
  // An error that carries no I/O detail gets a general one in its place, so the report can be
  // built either way.
  return cannot_write_failure(lang, err.io.value_or(core::io::Error::make(core::io::Kind::other, "write")));
}

std::expected<void, FinishError> finish_live(const Finishing& f, const LiveEnd& end) {
  // Notes written from here on are those of a meeting that ended.
  session::Session s = f.session;
  // The view is set on a copy, since the caller's session is const. The same copy goes to
  // close_recording, which words the notes by it.
  s.set_view({&strings::card::in_language(f.lang), s.view().zone, core::contract::render::Liveness::none});

  auto lock = core::contract::lock::acquire_patiently(s, f.clock);
  if (!lock) return std::unexpected(FinishError{FinishError::Kind::locked, lock.error(), std::nullopt});
  auto fail = [&](const core::io::Error& err) {
    (void)lock->release();
    return std::unexpected(cannot_write(err));
  };
  // Only the error matters here. Without this read, an unreadable state.json would surface in the
  // update below and be reported as cannot_write.
  if (auto st = s.read_state(); !st) {
    (void)lock->release();
    return std::unexpected(FinishError{FinishError::Kind::state_unreadable, std::nullopt, st.error()});
  }
  if (auto done = s.update_state([&](State& st) {
        st.state = RunState::finalizing;
        st.detail = Detail::sealing;
        st.progress.reset();
        st.speakers = end.outcome.speakers;
        st.audio_s = core::json::hundredths(end.outcome.audio_s);
        st.transcribed_s = end.outcome.transcribed_s;
      });
      !done)
    return fail(done.error());
  auto step = [&](Detail d) {
    if (f.steps) f.steps->step(d, std::nullopt);
  };
  step(Detail::sealing);
  // The transcript, the manifest and the stop reason must be written before finalize_session,
  // which is handed the session but nothing of `end`.
  if (auto done = s.ensure_transcript(); !done) return fail(done.error());
  if (auto done = s.write_manifest(end.manifest); !done) return fail(done.error());
  if (auto done = record_stop_reason(s, end.reason); !done) return fail(done.error());

  // With the models missing there is no result: the live counts stand and the meeting is closed
  // all the same.
  if (auto result = finalize_session(s, f.finalize, f.clock, f.run_log, f.steps)) refresh_counts(s, *result);

  // Read again because the speaker count set above is the live one, and the "sealed" event should
  // give the count as it stands after finalisation.
  auto state = s.read_state();
  if (!state) return fail(state.error());
  // `failed` keeps its default, so a live run is closed "done" even when it holds no utterances.
  Closing closing{s, &f.config, f.clock, f.run_log, f.steps, f.lang.code(), core::clock::iso(end.stopped_at)};
  // `stopped_by` takes precedence over the reason's word. A first signal of 0 means none and is
  // logged as "-", while 15 is logged as 15.
  closing.sealed = {{"utterances", Value::capped(end.outcome.utterances)},
                    {"recognised", Value::capped(end.outcome.recognised)},
                    {"speakers", Value::capped(state->speakers)},
                    {"audio_s", Value::seconds(state->audio_s.value_or(0.0))},
                    {"duration_s", Value::seconds(core::json::hundredths(end.position_s))},
                    {"stopped_by", Value::code(end.stopped_by.value_or(stop_word(end.reason)))},
                    {"route", Value::code(f.route)},
                    {"sig", f.first_signal == 0 ? Value::code("-") : Value::count(f.first_signal)},
                    {"segments", Value::capped(end.manifest.segments.size())}};
  // The lock belongs to close_recording from here and is released there on failure too, so `fail`
  // must not be used after this line.
  if (auto closed = close_recording(closing, std::move(*lock)); !closed) return std::unexpected(cannot_write(closed.error()));
  return {};
}

}  // namespace quorvel::run

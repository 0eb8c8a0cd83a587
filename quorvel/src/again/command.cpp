/*
 * Transcribes one meeting again on request and waits for the result. Checks of the state, the
 * records, the audio and the models come first, and a refusal by one of them ends the command
 * before the work starts. The work runs on a second thread while the calling thread shows
 * progress, and comes back as a Transcribed variant. Every alternative but Done is turned into a
 * failure by one function; after Done the meeting is read again from disk and described line by
 * line.
 */
#include "again/command.hpp"

#include <future>
#include <thread>
#include <utility>

#include "again/retranscribe.hpp"
#include "contract/session/config.hpp"
#include "contract/session/record.hpp"
#include "library/meeting_steps.hpp"
#include "library/sessions.hpp"
#include "lifecycle/stop.hpp"
#include "lifecycle/transcribe.hpp"
#include "meeting/ended.hpp"
#include "meeting/owed_notice.hpp"
#include "pipeline/finalized.hpp"
#include "platform/out_of_memory.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "setup/missing.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::again {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::Detail;
using core::contract::session::Session;
using core::contract::session::State;
using strings::table::text_by_id;
using namespace std::chrono_literals;

// What the command's own look at state.json says before any work: go on, or why not.
std::optional<Transcribed> refused_now(const Session& meeting, const core::clock::Clock& clock) {
  auto state = meeting.read_state();
  if (!state) return std::nullopt;  // the routine reports what it finds
  const RunState run = state->state;
  const bool live = lifecycle::our_recorder(meeting, *state);
  // A live recorder settles the matter before the lock is looked at. Below this line, recording or
  // finalizing means that no live recorder was found for the meeting.
  if ((run == RunState::recording || run == RunState::finalizing) && live) return outcome::Busy{run};
  // No process id is on record while a recording is still preparing, so this case is told by the
  // detail and needs its own test.
  if (run == RunState::recording && !state->pid && state->detail == Detail::preparing) return outcome::Busy{run};
  const bool lock_free = cli::lock_state(meeting, clock);
  // The lock answer counts for these two states only. The error code keeps a failing file check
  // from throwing; it then reads as no transcript.
  if (run == RunState::recording || run == RunState::finalizing) {
    std::error_code ec;
    if (lock_free && fs::is_regular_file(meeting.transcript_path(), ec)) return std::nullopt;  // left behind
    if (run == RunState::finalizing) {
      // With the lock free, nobody is finishing the meeting: the user is told to run stop. With
      // the lock held, the processing is taken to be under way and the user is told to wait.
      if (lock_free) return outcome::Interrupted{};
      return outcome::Busy{run};
    }
  }
  // Example: state recording, no live recorder, lock free, no transcript. The tests above let it
  // pass, and it ends here as Busy{recording}, which is worded with the stop command. Other states
  // may go on.
  if (run == RunState::idle || run == RunState::recording) return outcome::Busy{run};
  return std::nullopt;
}

std::optional<Transcribed> audio_refusal(const Session& meeting) {
  switch (audio_files(meeting)) {
    case AudioFiles::fine: return std::nullopt;
    case AudioFiles::cleared: return outcome::Cleared{};
    case AudioFiles::elsewhere: return outcome::Elsewhere{};
  }
  // Reached only by a value outside the three enumerators, which then counts as no objection.
  return std::nullopt;
}

// Why the work did not come to a new transcript, for the caller to report.
cli::Failure refusal(strings::Lang lang, const Session& meeting, const strings::Cmd& prefix, const Transcribed& result) {
  const std::string id = meeting.id();
  const std::string stop = prefix.say("stop " + strings::as_typed(id));
  auto fixed = [&](strings::table::Sentence which) { return std::string(text_by_id(lang, which)); };
  auto no_recording = [&](strings::table::Sentence said) {
    return cli::Failure{.code = "no_recording", .which = id, .sentence = fixed(said), .exit = cli::Exit::not_now};
  };
  if (std::holds_alternative<outcome::Locked>(result)) {
    // Not the meeting's fault here: another transcription holds it for a while.
    cli::Failure held = cli::locked(lang, id);
    held.print_which = false;
    held.exit = cli::Exit::not_now;
    return held;
  }
  if (const auto* busy = std::get_if<outcome::Busy>(&result)) {
    if (busy->state == RunState::recording)
      return cli::not_finished(id, say::retranscribe_while_recording(lang, stop));
    return cli::not_finished(id, fixed(strings::sentence::retranscribe_wait_processing));
  }
  if (std::holds_alternative<outcome::Interrupted>(result))
    return cli::not_finished(id, say::retranscribe_interrupted(lang, stop));
  if (std::holds_alternative<outcome::Cleared>(result)) return no_recording(strings::sentence::retranscribe_recording_expired);
  if (std::holds_alternative<outcome::Elsewhere>(result)) return no_recording(strings::sentence::retranscribe_recording_not_here);
  if (const auto* models = std::get_if<outcome::Models>(&result)) {
    const std::string code = models->code == "no_models" ? std::string("model_missing") : models->code;
    // The configuration is read again from the folder that holds the meeting. If that fails, the
    // sentence is made without a recognizer.
    const auto config = core::contract::session::Config::read(meeting.dir().parent_path());
    cli::Failure missing =
        cli::model_missing(std::nullopt, setup::models_not_downloaded(lang, config ? config->recognizer : std::nullopt));
    missing.code = code;  // "model_broken" keeps its own code with the same sentence
    return missing;
  }
  if (const auto* failed = std::get_if<outcome::Failed>(&result)) {
    // The pass ran out of memory and put the meeting back: told as that.
    if (failed->reason == core::pipeline::finalize::skip::out_of_memory) return cli::out_of_memory(lang);
    // The sentence is the same for every other reason; the reason itself travels beside it, such
    // as the "failed" that run_with_progress gives for an exception.
    const std::string sentence = fixed(strings::sentence::retranscribe_failed);
    return cli::transcribe_failed(id, sentence, failed->reason);
  }
  if (const auto* damaged = std::get_if<outcome::Damaged>(&result))
    return cli::package_corrupt(lang, id, damaged->error, damaged->file);
  // Io is the last alternative expected here. Done must be sorted out by the caller beforehand,
  // since std::get would throw on it.
  const auto& io = std::get<outcome::Io>(result);
  // A record that stopped reading midway is the meeting's damage, not the disk's.
  if (auto unread = cli::unreadable_record(meeting))
    return cli::package_corrupt(lang, id, unread->error, unread->file);
  return cli::write_failed(lang, meeting.dir(), io.error);
}

}  // namespace

// Runs the job on a worker thread and draws progress on the calling one. The job is captured by
// reference, which holds because the worker is joined before this returns.
Transcribed run_with_progress(const std::function<Transcribed()>& job, cli::Progress& progress,
                              const std::function<std::string()>& progress_text) {
  std::packaged_task<Transcribed()> task([&job] { return job(); });
  std::future<Transcribed> done = task.get_future();
  std::jthread worker(std::move(task));
  // The wait doubles as the drawing interval. A job of 250 ms times out at about 100 and 200 ms,
  // giving at most two progress lines, and ends the third wait early.
  while (done.wait_for(100ms) != std::future_status::ready)
    if (!progress.silent() && progress.due(cli::Progress::Clock::now())) cli::progress_line(progress, progress_text());
  worker.join();
  progress.clear();
  try {
    // An exception thrown by the job was stored in the future and comes out here, on the caller's
    // thread, after the progress line is cleared.
    return done.get();
  } catch (...) {
    // Memory that ran out is told as such by the command, not as a failed pass.
    if (core::platform::memory::ran_out(std::current_exception())) throw;
    return outcome::Failed{"failed"};
  }
}

// Builds the text shown after a successful run. Without a readable meta or state it returns no
// lines, and the command still counts as done.
std::vector<std::string> report_lines(const cli::OutputContext& ctx, const fs::path& library, const Session& meeting,
                                      const strings::Cmd& prefix, const core::clock::Clock& clock) {
  using namespace lifecycle;
  auto meta = meeting.read_meta();
  auto state = meeting.read_state();
  if (!meta || !state) return {};
  const strings::Lang lang = ctx.lang;
  // Everything below is worked out from this one completed state and its view, so the lines agree
  // with each other.
  const State completed = state_with_view(meeting, *state, clock);
  const MeetingView view = meeting_view_of(meeting, *meta, completed, clock);
  const Reach figures = reach_of(view);
  const double length = meeting_length(figures, completed, recording_ended_at(meeting, completed, clock));
  std::vector<std::string> lines;
  lines.push_back(crashed_text(lang, prefix, meeting, *meta, completed, figures, length, view.audio_kept.kind));
  for (auto& l : count_notice(lang, meeting)) lines.push_back(std::move(l));
  for (auto& l : transcript_notice_of(lang, prefix, meeting, completed, clock)) lines.push_back(std::move(l));
  // This must come before minutes_due_now, which takes `given` from it. The notice itself is held
  // back to be the last line, and is dropped unless the state is done.
  auto [notice, given] = minutes_pending_notice(lang, meeting);
  Due due = minutes_due_now(library, meeting, completed.pending_intelligence, prefix, lang, given, &view);
  for (auto& l : due.sentences) lines.push_back(std::move(l));
  if (completed.state == RunState::done) lines.push_back(std::move(notice));
  return lines;
}

// The order of the checks decides which failure is reported when several apply: a busy meeting
// comes before damaged records, those before absent audio, and that before missing models.
cli::Ended cmd_retranscribe(const cli::LibraryOption& library_option, const std::string& typed,
                            const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto found = cli::library_and_meeting(library_option, typed, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const Session& meeting = found->meeting;
  if (auto refused = refused_now(meeting, clock))
    return std::unexpected(refusal(ctx.lang, meeting, found->prefix, *refused));
  // A manifest that does not read is the meeting's damage, not a recording elsewhere.
  if (auto readable = cli::records_readable(meeting, ctx.lang); !readable)
    return std::unexpected(std::move(readable.error()));
  if (auto refused = audio_refusal(meeting))
    return std::unexpected(refusal(ctx.lang, meeting, found->prefix, *refused));
  if (auto ready = lifecycle::models_ready(found->config, ctx.lang); !ready)
    return std::unexpected(std::move(ready.error()));

  // From here a Ctrl-C no longer ends the process: the work runs to its end.
  cli::catch_interrupts();
  cli::Progress progress(ctx);
  // The job and the progress text capture locals by reference; both are finished with when
  // run_with_progress returns. Running out of memory leaves this function as an exception.
  const auto started = std::chrono::steady_clock::now();
  // Asked for and waited on: it runs at full speed, unlike the background job.
  const Transcribed result = run_with_progress([&] { return retranscribe_one(meeting, found->config, clock, nullptr); },
                                               progress,
                                               [&] { return lifecycle::progress_text(ctx.lang, meeting, started); });
  if (!std::holds_alternative<outcome::Done>(result))
    return std::unexpected(refusal(ctx.lang, meeting, found->prefix, result));

  // Read afresh because the work may have changed the state. If it does not read now, the output
  // carries an empty state word instead of failing.
  auto state = meeting.read_state();
  const cli::Json o = {{"session", meeting.id()},
                       {"state", state ? std::string(core::contract::session::word(state->state)) : std::string()}};
  return cli::emit_done(ctx, o, report_lines(ctx, found->library, meeting, found->prefix, clock));
}

}  // namespace quorvel::again

/*
 * Stops a meeting that a recorder is working on, and either answers soon after or waits until the
 * meeting is saved and its minutes have been dealt with; it can also discard a transcription by
 * killing its recorder and moving the folder away. The stop command first rules out a lock held by
 * someone else, a meeting with nothing running and a recorder that is gone, and only then sends
 * the request. Success is judged by what the recorder writes to the state and the run log, so
 * these are read again on each turn of the waits. Both long waits share one count of interrupt
 * presses.
 */
#include "lifecycle/stop.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "contract/caps.hpp"
#include "contract/lock.hpp"
#include "contract/lock_wait.hpp"
#include "contract/render/times.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/queue.hpp"
#include "intel/backend.hpp"
#include "intelligence/queue.hpp"
#include "io/file.hpp"
#include "library/device.hpp"
#include "library/meeting_steps.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "lifecycle/interrupted.hpp"
#include "lifecycle/seal.hpp"
#include "lifecycle/status.hpp"
#include "lifecycle/trash.hpp"
#include "log/run_log.hpp"
#include "meeting/ended.hpp"
#include "meeting/owed_notice.hpp"
#include "meeting/retranscribe_interrupted.hpp"
#include "pending/lines.hpp"
#include "pipeline/retention.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "run/done.hpp"
#include "run/owner.hpp"
#include "socket/unix.hpp"
#include "strings/card/sentences.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "text/utf8.hpp"
#include "trail/trail.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace session = core::contract::session;
using core::contract::session::Detail;
using core::contract::session::RunState;
using core::contract::session::Source;
using core::contract::session::StopReason;
using strings::Lang;
using strings::table::text_by_id;

namespace {

// The pause between two looks in each polling loop here, so files and processes are checked at
// most about 20 times a second.
constexpr auto turn = std::chrono::milliseconds(50);
using Steady = std::chrono::steady_clock;

bool has_source(const std::vector<Source>& v, Source s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// For callers that can go on without a state: the read error is dropped, not reported.
std::optional<State> state_of(const Session& meeting) {
  auto read = meeting.read_state();
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The one taken off is the meeting being stopped: 3 live meetings give 2 others. With none live
// the answer is 0 without subtracting, since 0 - 1 would wrap round to a huge unsigned number.
std::uint64_t live_elsewhere(const fs::path& library) {
  std::uint64_t live = 0;
  for (const auto& folder : cli::sessions(library))
    if (cli::session_is_live(folder)) ++live;
  return live > 0 ? live - 1 : 0;
}

// Presses counted after the mark `from`: a mark of 4 and a count of 5 give 1. A count below the
// mark gives 0 instead of wrapping round.
std::uint32_t presses_since(std::uint32_t from) {
  const std::uint32_t now = cli::interrupt_count();
  return now < from ? 0 : now - from;
}

// Adds two sentences, how many others still run and which meeting this report is about. Both are
// left out when the meta does not read, since the second needs the title.
void also_running(std::vector<std::string>& lines, Lang lang, const Session& meeting, std::uint64_t others) {
  if (others == 0) return;
  auto meta = meeting.read_meta();
  if (!meta) return;
  lines.push_back(others == 1 ? say::also_running_one(lang, others) : say::also_running(lang, others));
  lines.push_back(say::session_named(lang, meta->title, strings::as_typed(meeting.id())));
}

// Used as a mark in the log: lines past this size were written later. A log that is not there yet
// gives 0, so all of it will count as new.
std::uint64_t run_log_size(const Session& meeting) {
  struct ::stat st{};
  if (::stat(cli::run_log_of(meeting.dir()).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Whether the recorder shows that it took a stop: its state says so, or its run
// log line does, which outlasts the live worker's "interrupted" written over the detail.
bool shows_stop_taken(const Session& meeting, const State& st) {
  // Every state but `recording` counts as a stop taken, `idle` too, which is why wait_for_end
  // rules out `idle` before it asks.
  if (st.state != RunState::recording || st.detail == Detail::stopping) return true;
  // The line is looked for under the pid in the state, so that a stop logged under another pid is
  // not taken for this one.
  return st.pid && cli::logged_by(meeting.dir(), "stopping", *st.pid);
}

cli::Failure nothing_recording(Lang lang) {
  return cli::nothing_recording(std::nullopt, text_by_id(lang, strings::sentence::no_meeting_recording));
}

// The report once the meeting is done.
int done_report(const fs::path& library, const Session& meeting, const strings::Cmd& prefix,
                const cli::OutputContext& ctx, const core::clock::Clock& clock, std::uint64_t others,
                const std::optional<core::json::Json>& minutes) {
  const Lang lang = ctx.lang;
  auto meta = meeting.read_meta();
  auto state = meeting.read_state();
  std::vector<std::string> lines;
  Json o = Json::object();
  o["session"] = meeting.id();
  o["state"] = "done";
  if (others > 0) o["also_running"] = others;
  // The meeting is over even if its records do not read just now, so this is still a success, with
  // a shorter report that gives no length and no pending jobs.
  if (!meta || !state) {
    lines.emplace_back(text_by_id(lang, strings::sentence::meeting_saved));
    for (auto& l : count_notice(lang, meeting)) lines.push_back(std::move(l));
    also_running(lines, lang, meeting, others);
    std::optional<State> again = state_of(meeting);
    for (auto& l : transcript_notice_of(lang, prefix, meeting, again, clock)) lines.push_back(std::move(l));
    lines.push_back(minutes_pending_notice(lang, meeting).first);
    return cli::emit_done(ctx, o, lines);
  }
  // The view, the figures and the length below are all worked out from this completed state, not
  // from the one read, so that they agree with each other.
  const State completed = state_with_view(meeting, *state, clock);
  const MeetingView view = meeting_view_of(meeting, *meta, completed, clock);
  const Reach figures = reach_of(view);
  const double length = meeting_length(figures, completed, recording_ended_at(meeting, completed, clock));
  lines.push_back(crashed_text(lang, prefix, meeting, *meta, completed, figures, length, view.audio_kept.kind));
  for (auto& l : count_notice(lang, meeting)) lines.push_back(std::move(l));
  also_running(lines, lang, meeting, others);
  for (auto& l : transcript_notice_of(lang, prefix, meeting, completed, clock)) lines.push_back(std::move(l));
  // `given` tells minutes_due_now what the notice has already covered. The notice itself is held
  // back and goes in as the last line.
  auto [notice, given] = minutes_pending_notice(lang, meeting);
  Due due = minutes_due_now(library, meeting, completed.pending_intelligence, prefix, lang, given);
  for (auto& l : due.sentences) lines.push_back(std::move(l));
  // `minutes` is either the object with `written` set or the account of a failed job, so the key
  // and its type are both checked before the value is read.
  const bool written = minutes && minutes->is_object() && minutes->contains("written") &&
                       (*minutes)["written"].is_boolean() && (*minutes)["written"].get<bool>();
  if (written) lines.emplace_back(text_by_id(lang, strings::sentence::minutes_saved));
  lines.push_back(std::move(notice));
  if (due.value) o["pending"] = std::move(*due.value);
  if (minutes) o["minutes"] = *minutes;
  return cli::emit_done(ctx, o, lines);
}

// A meeting that ended failed is not a success: its own code, exit 1.
cli::Failure failed_report(const Session& meeting, Lang lang, std::uint64_t others) {
  std::vector<std::string> lines{std::string(text_by_id(lang, strings::sentence::meeting_not_completely_saved))};
  also_running(lines, lang, meeting, others);
  cli::Fields fields{{"session", meeting.id()}, {"state", "failed"}};
  if (others > 0) fields.emplace_back("also_running", others);
  return cli::in_sentences(cli::Exit::failed, "failed", meeting.id(), lines, "", std::move(fields));
}

// A retranscription killed midway is put back as the meeting was before it,
// not sealed as a crashed recording; then reported as the finished meeting.
// None when the meeting is no such meeting.
std::optional<cli::Ended> put_back_report(const fs::path& library, const Session& meeting, const State& state,
                                          const strings::Cmd& prefix, const cli::OutputContext& ctx,
                                          const core::clock::Clock& clock) {
  // An empty answer sends the caller on to sealing, so it has to be asked before seal_and_answer.
  // A filled one is final, whether it is a report or a failure.
  if (!again::retranscription_left(meeting, state, clock)) return std::nullopt;
  auto lock = core::contract::lock::acquire_patiently(meeting, clock);
  if (!lock) {
    // Only an input or output error has a cause to pass on. Any other lock error is reported
    // without one.
    if (const auto* io = std::get_if<core::contract::lock::LockError::Io>(&lock.error().value()))
      return std::unexpected(cli::locked_failure(ctx.lang, meeting, io->error));
    return std::unexpected(cli::locked_failure(ctx.lang, meeting, std::nullopt));
  }
  // Done under the meeting's lock, which is given back before the result is looked at, so a
  // failure to put back does not leave it held.
  auto back = again::put_back(meeting);
  (void)lock->release();
  if (!back) return std::unexpected(cli::write_failed(ctx.lang, meeting.dir(), back.error()));
  // Nothing was put back, so the meeting is left to the caller to seal.
  if (!*back) return std::nullopt;
  auto now = state_of(meeting);
  // The state is read again because putting back may have changed it: a meeting that had failed
  // before the retranscription is reported as failed, not as saved.
  if (now && now->state == RunState::failed) return std::unexpected(failed_report(meeting, ctx.lang, 0));
  return done_report(library, meeting, prefix, ctx, clock, 0, std::nullopt);
}

// Polls the state until it reads done or failed, then waits for the minutes and reports. Other
// ways out are a second press, a recorder found gone, and 60 seconds without a sign that the stop
// was taken.
cli::Ended wait_for_end(const fs::path& library, const Session& meeting, const strings::Cmd& prefix,
                        const cli::OutputContext& ctx, const core::clock::Clock& clock, std::uint64_t others) {
  // Cleared once the recorder has taken the stop: from then on it is waited for.
  Steady::time_point deadline = Steady::now() + std::chrono::seconds(60);
  bool deadline_set = true;
  cli::catch_interrupts();
  // Counting starts from the present number, so a press made before this wait does not bring it
  // nearer to giving up.
  Presses presses{prefix.say("status"), cli::interrupt_count(), false};
  cli::Progress progress(ctx);
  const auto started = Steady::now();
  // Taken before the meeting ends, because the minutes job may be logged while this loop still
  // runs. A mark taken later would hide that line from job_seen.
  const std::uint64_t log_size = run_log_size(meeting);
  // Holds what the latest turn saw, so that a timeout can record why the wait got no further.
  core::log::Cause timeout = core::log::Cause::make("no_answer");
  std::optional<State> last;
  for (;;) {
    const std::uint32_t pressed = presses_since(presses.counted_from);
    // The first press shows how to look at the meeting later, the second gives up the waiting.
    if (pressed >= 2) {
      progress.clear();
      return std::unexpected(stopped_waiting(meeting, ctx.lang, presses.status_command, clock));
    }
    if (pressed == 1 && !presses.shown) {
      progress.line(say::still_saving_press_again(ctx.lang, presses.status_command));
      presses.shown = true;
    }
    if (!progress.silent() && progress.due(Steady::now()))
      cli::progress_line(progress, progress_text(ctx.lang, meeting, started));
    auto read = meeting.read_state();
    if (!read) {
      // An unreadable state does not end the wait: it is kept as the cause and read again on the
      // next turn.
      timeout = core::log::Cause::io(read.error());
    } else {
      const State& st = *read;
      if (st.state == RunState::done || st.state == RunState::failed) {
        last = st;
        break;
      }
      // Another computer's recorder may be alive over there: never sealed here.
      const bool gone = (st.state == RunState::recording || st.state == RunState::finalizing) &&
                        cli::recorder_of(meeting, st) == core::contract::session::Recorder::gone;
      // Asked before `gone`. If the recorder took the stop and then died, this turn only clears
      // the deadline, and the next one, 50 ms later, finds it gone and acts.
      if (deadline_set && st.state != RunState::idle && shows_stop_taken(meeting, st)) {
        deadline_set = false;
      } else if (gone) {
        progress.clear();
        // A retranscription gets its chance to be put back first. Only when there is none is the
        // meeting sealed.
        if (auto put = put_back_report(library, meeting, st, prefix, ctx, clock)) return std::move(*put);
        return seal_and_answer(meeting, st, ctx, clock, true);
      } else {
        switch (st.state) {
          case RunState::idle: timeout = core::log::Cause::make("idle"); break;
          case RunState::recording: timeout = core::log::Cause::make("recording"); break;
          default: timeout = core::log::Cause::make("finalizing"); break;
        }
        if (st.pid) timeout.pid(*st.pid);
      }
    }
    // Reached only while the stop has not been taken. After that a long save may run past the 60
    // seconds.
    if (deadline_set && Steady::now() >= deadline) {
      progress.clear();
      timeout.within("state");
      trail::caused(timeout);
      const std::string id = meeting.id();
      return std::unexpected(cli::Failure{
          .code = "stop_timed_out",
          .which = id,
          .sentence = say::stop_timed_out(ctx.lang, prefix.say("status " + strings::as_typed(id))),
          .print_which = true,
          .exit = cli::Exit::failed,
      });
    }
    std::this_thread::sleep_for(turn);
  }
  progress.clear();
  // `last` is set here, since the only way out of the loop that does not return is the break just
  // after it is filled.
  if (last->state == RunState::failed) return std::unexpected(failed_report(meeting, ctx.lang, others));
  // The same `presses` goes on into this wait: one press during the save and one during the
  // minutes make two, and end it.
  const MinutesWait minutes = wait_for_minutes(library, meeting, prefix, ctx, progress, presses, log_size);
  if (minutes.gave_up) {
    progress.clear();
    return std::unexpected(stopped_waiting(meeting, ctx.lang, presses.status_command, clock));
  }
  progress.clear();
  return done_report(library, meeting, prefix, ctx, clock, others, minutes.value);
}

// The minutes and translation jobs among the due ones, in queue order.
std::vector<session::Pending> pending_rows(const std::vector<session::Pending>& jobs) {
  std::vector<session::Pending> out;
  for (const auto& j : jobs)
    if (j.kind == session::Kind::minutes || j.kind == session::Kind::translate) out.push_back(j);
  return out;
}

// Empty means no outcome to give: the jobs still wait, or they failed with no job to name.
// Otherwise it is the JSON that goes into the report under `minutes`.
std::optional<Json> minutes_outcome(const std::vector<session::Pending>& watched,
                                    const std::vector<session::Pending>& due, Lang lang, const Session& meeting,
                                    const session::Config& config, const strings::Cmd& prefix) {
  const auto now = pending::minutes_now(watched, due);
  switch (now.kind) {
    case pending::MinutesNow::Kind::waiting: return std::nullopt;
    case pending::MinutesNow::Kind::written: {
      Json o = Json::object();
      o["written"] = true;
      return o;
    }
    case pending::MinutesNow::Kind::failed: break;
  }
  if (!now.failed_job) return std::nullopt;
  return pending::as_json(lang, meeting.id(), *now.failed_job, config, prefix).first;
}

// What the run log says since `from` of the job that writes the minutes: started (its pid), not started, or nothing.
struct JobSeen {
  bool not_started = false;
  std::optional<std::uint32_t> pid;
};
// Later lines replace earlier ones: a start with pid=812 followed by a not-started line leaves
// `not_started` set and no pid.
JobSeen job_seen(const Session& meeting, std::uint64_t from) {
  JobSeen seen;
  auto text = core::io::read_all(cli::run_log_of(meeting.dir()), core::contract::caps::run_log);
  // A log shorter than the mark has nothing that can be called new, so it counts as nothing seen,
  // as does one that does not read.
  if (!text || text->size() < from) return seen;
  // Cut at the mark first and repaired after: replacing bad bytes can change the length, and
  // `from` counts bytes of the file as it is.
  const std::string fresh = core::text::utf8::replaced(std::string_view(*text).substr(from));
  std::size_t start = 0;
  while (start < fresh.size()) {
    std::size_t end = fresh.find('\n', start);
    if (end == std::string::npos) end = fresh.size();
    std::string_view line(fresh.data() + start, end - start);
    start = end + 1;
    // The first word of a line is skipped and the second is the event. A line without a space has
    // no event and is passed over.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::string_view rest = line.substr(first + 1);
    const std::string_view event = rest.substr(0, rest.find(' '));
    if (event == "intelligence_not_started") {
      seen = {true, std::nullopt};
    } else if (event == "intelligence_started") {
      const auto at = rest.find(" pid=");
      if (at == std::string_view::npos) continue;
      // Five is the length of " pid=". The value ends at the next space or carriage return.
      std::string_view value = rest.substr(at + 5);
      value = value.substr(0, value.find_first_of(" \r"));
      std::uint32_t pid = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      // The whole value has to be a number: 812 is taken, while 812x leaves what was seen before
      // as it was.
      if (ec == std::errc() && p == value.data() + value.size()) seen = {false, pid};
    }
  }
  return seen;
}

// A queue that does not read looks the same as an empty one to the callers.
std::vector<session::Pending> due_now(const Session& meeting, std::string_view lang) {
  auto due = core::intelligence::queue::now(meeting, lang);
  if (!due) return {};
  return std::move(*due);
}


}  // namespace

// Asked before a signal is sent. A pid in the state can outlive its process and be given to
// another one, so the process must prove to be this meeting's recorder, and it must not be the one
// running this code.
bool our_recorder(const Session& meeting, const State& state) {
  return state.pid && static_cast<pid_t>(*state.pid) != ::getpid() &&
         run::is_recorder_of(static_cast<std::int32_t>(*state.pid), meeting);
}

// Looks before it checks the time, so even a limit of zero gets one read. `detail` may be null;
// otherwise it keeps the latest detail read, also when the answer is false. A state that does not
// read only costs a turn.
bool stop_taken(const Session& meeting, std::chrono::milliseconds limit, std::optional<Detail>* detail) {
  const auto until = Steady::now() + limit;
  for (;;) {
    if (auto st = meeting.read_state()) {
      if (detail && st->detail) *detail = st->detail;
      if (shows_stop_taken(meeting, *st)) return true;
    }
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(turn);
  }
}

// One line on how far the meeting has come. A state that does not read is shown as starting up,
// and a finished or failed one gives an empty string.
std::string progress_text(Lang lang, const Session& meeting, Steady::time_point started) {
  const auto s = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - started).count());
  auto read = meeting.read_state();
  if (!read) return say::starting_up(lang, s);
  const State& st = *read;
  switch (st.state) {
    case RunState::idle: return say::starting_up(lang, s);
    case RunState::recording: {
      // The pid separates the two: without one no recorder has put itself into the state yet, so
      // the meeting is still starting up.
      if (st.detail == Detail::preparing) return st.pid ? say::preparing_recording(lang, s) : say::starting_up(lang, s);
      std::string text(text_by_id(lang, strings::sentence::transcribing_progress));
      // How far the audio has been read: the transcript's end lags behind it
      // by a sentence, and stays put through a silence.
      if (auto at = st.audio_s ? st.audio_s : st.transcribed_s) {
        text += " " + core::contract::render::clock(*at);
        if (st.duration_s) text += " / " + core::contract::render::clock(*st.duration_s);
      }
      text += say::progress_so_far(lang, strings::card::written_so_far(lang, st.utterances, st.recognised));
      if (st.speakers > 0) text += strings::card::progress_speakers(lang, st.speakers);
      return text;
    }
    case RunState::finalizing: return finalizing_said(lang, meeting, st);
    case RunState::done:
    case RunState::failed: break;
  }
  return {};
}

// True means that no process of ours with this pid is left, also when there was none to begin
// with; false means it was still alive at the limit. A pid of 0 or below is turned away first,
// because kill() would take it for a group of processes.
bool end_process(std::int32_t pid, bool hard, std::chrono::milliseconds limit) {
  if (pid <= 0 || !core::platform::ours(pid)) return true;
  ::kill(pid, hard ? SIGKILL : SIGTERM);
  const auto until = Steady::now() + limit;
  // What kill() returned is not looked at. Whether the process still lives decides.
  while (core::platform::pid_alive(pid)) {
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(turn);
  }
  return true;
}

MinutesWait wait_for_minutes(const fs::path& library, const Session& meeting, const strings::Cmd& prefix,
                             const cli::OutputContext& ctx, cli::Progress& progress, Presses& presses,
                             std::uint64_t log_size) {
  // Three reasons not to wait: the config does not read, it says the minutes will not be written
  // from here, or no minutes or translation job is due. The caller then goes straight to its
  // report.
  auto config = session::Config::read(library);
  if (!config) return {};
  if (!intel::core_will_write(*config)) return {};
  const std::string code(pending::library_lang(*config).code());
  // Fixed at the start and compared with a fresh queue on each turn, since a job that is finished
  // may no longer be in the queue.
  const std::vector<session::Pending> watched = pending_rows(due_now(meeting, code));
  if (watched.empty()) return {};
  const auto started = Steady::now();
  std::vector<std::string> shown;
  const auto offset = core::contract::render::local_zone().offset_at(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  for (;;) {
    const std::uint32_t pressed = presses_since(presses.counted_from);
    if (pressed >= 2) return {true, std::nullopt};
    // `shown` comes in with the presses, so a hint already given during the save is not printed
    // again.
    if (pressed == 1 && !presses.shown) {
      progress.line(say::still_saving_press_again(ctx.lang, presses.status_command));
      presses.shown = true;
    }
    const auto due = due_now(meeting, code);
    for (const auto& job : watched) {
      // Kind and language identify a job from one read to the next. The entry found is the fresh
      // one, so its sentence shows how the job stands now.
      auto same = std::find_if(due.begin(), due.end(),
                               [&](const session::Pending& d) { return d.kind == job.kind && d.lang == job.lang; });
      if (same == due.end()) continue;
      auto sentence = pending::line(ctx.lang, *same, *config, offset);
      // A sentence is printed once, however many turns it stays true. A job whose wording changes
      // gets a new line.
      if (!sentence || std::find(shown.begin(), shown.end(), *sentence) != shown.end()) continue;
      progress.line(*sentence);
      shown.push_back(std::move(*sentence));
    }
    if (auto outcome = minutes_outcome(watched, due, ctx.lang, meeting, *config, prefix)) return {false, outcome};
    const bool running =
        std::any_of(due.begin(), due.end(), [](const session::Pending& d) { return d.is_running(); });
    // While a job is marked as running there is no time limit. Only when none is does the run log
    // decide whether waiting still makes sense.
    if (!running) {
      const JobSeen seen = job_seen(meeting, log_size);
      bool finish = false;
      if (seen.not_started || (seen.pid && !core::platform::pid_alive(static_cast<std::int32_t>(*seen.pid))))
        finish = true;
      else if (!seen.pid && Steady::now() - started >= std::chrono::seconds(60))
        finish = true;
      // The queue is read once more, because the job may have stored its result and ended after
      // `due` was read on this turn.
      if (finish) return {false, minutes_outcome(watched, due_now(meeting, code), ctx.lang, meeting, *config, prefix)};
    }
    std::this_thread::sleep_for(turn);
  }
}

cli::Ended cmd_stop(const cli::LibraryOption& library_option, const std::optional<std::string>& name, bool wait,
                    const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  const strings::Cmd prefix = strings::Cmd::of(*library);
  // Answered here so that an empty library says nothing is recording, before a search for a
  // meeting is made.
  if (!name && cli::sessions(*library).empty()) return std::unexpected(nothing_recording(ctx.lang));
  auto found = cli::find_session(*library, name, prefix, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const Session& meeting = found->session;
  // Other live meetings are counted only when no name was given: the user who named one knows
  // which was meant.
  const std::uint64_t others = name ? 0 : live_elsewhere(*library);
  const std::string id = meeting.id();

  // The meeting's lock: held by someone else working on it, nothing is sent.
  auto first = meeting.read_state();
  if (!first) return std::unexpected(cli::package_corrupt(ctx.lang, id, first.error(), "state.json"));
  namespace lock = core::contract::lock;
  // The recorder's own pid is passed along with ours, because a live recorder may hold the lock of
  // its meeting and that must not block the stop.
  const auto peeked = lock::wait_free(meeting, clock, static_cast<std::uint32_t>(::getpid()), first->pid);
  if (!peeked) {
    // A lock that does not read blocks the stop only if it cannot be counted as free. The failure
    // then carries the reason.
    if (!lock::unreadable_is_free(meeting.lock_path(), clock)) {
      cli::Failure held = cli::locked(ctx.lang, id, strings::sentence::processed_elsewhere_wait);
      held.detail = trail::lock_cause(peeked.error());
      return std::unexpected(std::move(held));
    }
  } else if (*peeked && !lock::is_free(**peeked, clock) && (*peeked)->pid != static_cast<std::uint32_t>(::getpid()) &&
             (!first->pid || (*peeked)->pid != *first->pid)) {
    return std::unexpected(cli::locked(ctx.lang, id, strings::sentence::processed_elsewhere_wait));
  }

  // Read again after the look at the lock, since the meeting may have moved on meanwhile. All
  // decisions below go by this state, not by `first`.
  auto read = meeting.read_state();
  if (!read) return std::unexpected(cli::package_corrupt(ctx.lang, id, read.error(), "state.json"));
  const State state = std::move(*read);

  // Nothing to stop.
  const bool running = state.state == RunState::recording || state.state == RunState::finalizing;
  // A meeting marked as recording but still preparing, with no pid, has no recorder to send a stop
  // to, so it is treated as not running.
  if (!running || (state.state == RunState::recording && !state.pid && state.detail == Detail::preparing)) {
    if (!name) return std::unexpected(nothing_recording(ctx.lang));
    const bool failed = state.state == RunState::failed;
    auto meta = meeting.read_meta();
    std::string sentence;
    // A meeting that crashed gets the full account of what was kept, instead of the plain words
    // that it is over.
    if (meta && meta->stop_reason == StopReason::crash) {
      const State completed = state_with_view(meeting, state, clock);
      const MeetingView view = meeting_view_of(meeting, *meta, completed, clock);
      const Reach figures = reach_of(view);
      const double length = meeting_length(figures, completed, recording_ended_at(meeting, completed, clock));
      sentence = crashed_text(ctx.lang, prefix, meeting, *meta, completed, figures, length, view.audio_kept.kind);
    } else {
      sentence =
          std::string(state.state == RunState::done ? text_by_id(ctx.lang, strings::sentence::meeting_already_saved)
                      : failed                      ? text_by_id(ctx.lang, strings::sentence::meeting_incomplete_over)
                                                    : text_by_id(ctx.lang, strings::sentence::meeting_not_started));
    }
    return std::unexpected(cli::nothing_recording(id, sentence, failed));
  }

  // The recorder is gone: sealed here, unless another computer records it.
  if (const auto recorder = cli::recorder_of(meeting, state); recorder != core::contract::session::Recorder::alive) {
    if (recorder == core::contract::session::Recorder::elsewhere) {
      return std::unexpected(cli::locked(ctx.lang, id, strings::sentence::processed_elsewhere_wait));
    }
    // The same order as in wait_for_end: put back a retranscription if there is one, and seal only
    // otherwise.
    if (auto put = put_back_report(*library, meeting, state, prefix, ctx, clock)) return std::move(*put);
    return seal_and_answer(meeting, state, ctx, clock, wait);
  }

  // A live recorder.
  std::optional<Detail> detail = state.detail;
  // Stays true for a meeting already being finalised: it is past its recording, so nothing is sent
  // and nothing has to be proved.
  bool taken = true;
  if (state.state == RunState::recording) {
    const auto sent = socket::unix::send(id, socket::Request::stop(), std::chrono::seconds(1), state.control_socket);
    // The signal is only for a recorder that gave no reply on its socket, and only after its pid
    // has been checked.
    if (!std::holds_alternative<socket::Reply>(sent) && our_recorder(meeting, state))
      ::kill(static_cast<pid_t>(*state.pid), SIGTERM);
    // Asked even after a reply, because the proof is what the recorder writes. It has two seconds
    // to show it.
    taken = stop_taken(meeting, std::chrono::seconds(2), &detail);
    if (auto again = state_of(meeting); again && again->detail) detail = again->detail;
  }
  // `taken` is not looked at here: the wait has its own, longer deadline for the same sign.
  if (wait) return wait_for_end(*library, meeting, prefix, ctx, clock, others);

  // The word comes from the state read before the stop was sent, while `detail` may be newer. The
  // answer can thus say recording together with a detail written since.
  const std::string word(session::word(state.state));
  if (!taken) {
    // Not a success: the recorder has not shown that it took the stop.
    const std::string status = prefix.say("status");
    const std::string sentence = detail == Detail::preparing ? say::stop_not_answering_preparing(ctx.lang, status)
                                                             : say::stop_not_answering_yet(ctx.lang, status);
    cli::Fields fields{{"session", id}, {"state", word}};
    if (detail) fields.emplace_back("detail", std::string(session::word(*detail)));
    cli::Failure f = cli::recorder_not_answering(id, sentence, false);
    f.fields = std::move(fields);
    return std::unexpected(std::move(f));
  }
  std::vector<std::string> lines{std::string(text_by_id(ctx.lang, strings::sentence::stopped_being_processed))};
  also_running(lines, ctx.lang, meeting, others);
  Json o = Json::object();
  o["session"] = id;
  o["state"] = word;
  if (detail) o["detail"] = std::string(session::word(*detail));
  if (others > 0) o["also_running"] = others;
  return cli::emit_done(ctx, o, lines);
}

// Discards a transcription of a file that is still running. The refusals come first, and nothing
// is touched until all of them are passed: a meeting from another source, or one already over,
// gets a sentence with the delete command or the reason instead.
cli::Ended stop_discard(const cli::LibraryOption& library_option, const std::optional<std::string>& name,
                        const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  const strings::Cmd prefix = strings::Cmd::of(*library);
  const auto none = [&] {
    return std::unexpected(
        cli::nothing_recording(std::nullopt, text_by_id(ctx.lang, strings::sentence::no_transcription_running)));
  };
  if (!name && cli::sessions(*library).empty()) return none();
  auto found = cli::find_session(*library, name, prefix, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const Session& meeting = found->session;
  const std::string id = meeting.id();
  auto meta = meeting.read_meta();
  auto state = meeting.read_state();
  if (!meta || !state) {
    return std::unexpected(cli::package_corrupt(ctx.lang, id));
  }
  const bool over = state->state == RunState::done || state->state == RunState::failed;
  // Without a name, a meeting already over means that nothing is running. With a name the user
  // gets an answer about that meeting, below.
  if (!name && over) return none();
  const std::string delete_command = prefix.say("delete " + strings::as_typed(id));
  if (!has_source(meta->sources, Source::file)) {
    const std::string sentence =
        over ? say::discard_recorded_and_over(ctx.lang, delete_command)
             : std::string(text_by_id(ctx.lang, strings::sentence::discard_only_transcriptions));
    return std::unexpected(cli::usage("--discard", sentence));
  }
  if (over) {
    return std::unexpected(cli::nothing_recording(id, say::discard_already_transcribed(ctx.lang, delete_command)));
  }

  // The run log says why the recorder ended, then the recorder goes at once.
  if (auto log = core::log::RunLog::open(meeting.dir())) log->event(clock, "discarded", {});
  // A hard kill, with up to five seconds for the process to be gone. The meeting's lock below is
  // asked for whatever the outcome.
  if (our_recorder(meeting, *state)) (void)end_process(static_cast<std::int32_t>(*state->pid), true, std::chrono::seconds(5));

  // Nobody may be sealing the folder while it moves.
  auto held = core::contract::lock::acquire_patiently(meeting, clock);
  if (!held) {
    if (const auto* io = std::get_if<core::contract::lock::LockError::Io>(&held.error().value()))
      return std::unexpected(cli::write_failed(ctx.lang, meeting.dir(), io->error));
    return std::unexpected(cli::locked_failure(ctx.lang, meeting, std::nullopt));
  }
  // Asked for while the folder is still in its place, since it is worked out from the meeting that
  // is about to move.
  const auto audio = audio_folder_of(meeting);
  auto moved = move_away(meeting.dir(), audio);
  (void)held->release();
  // Looked at only after the lock is released, so a failed move does not leave it held. The
  // failure names the path that could not be moved.
  if (!moved) return std::unexpected(cli::write_failed(ctx.lang, moved.error().path, moved.error().error));
  Json o = Json::object();
  o["session"] = id;
  o["discarded"] = true;
  const std::vector<std::string> lines{std::string(text_by_id(ctx.lang, strings::sentence::transcription_discarded))};
  return cli::emit_done(ctx, o, lines);
}

}  // namespace quorvel::lifecycle

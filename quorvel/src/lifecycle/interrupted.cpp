/*
 * Handles a user's interrupt in a command whose recorder child is still at work: it asks the child
 * to stop, polls its state, and turns what is on disk into either the normal run report or an
 * "interrupted" failure. The state is read afresh before the request, during the wait and after
 * it, because the recorder is another process that rewrites it meanwhile. The reported counts come
 * from state_with_view, not from the raw state. The interrupted report and the one for a wait
 * given up on share session_fields, so their summary fields keep the same names.
 */
#include "lifecycle/interrupted.hpp"

#include <signal.h>

#include <thread>
#include <variant>

#include "contract/layout.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/record.hpp"
#include "library/sessions.hpp"
#include "lifecycle/run_report.hpp"
#include "meeting/ended.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "socket/unix.hpp"
#include "strings/card/sentences.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::Detail;
using core::contract::session::ManifestRoot;
using core::contract::session::RunState;
using core::contract::session::StopReason;
using core::contract::session::word;
using strings::Lang;
using strings::table::text_by_id;

namespace {

using namespace std::chrono_literals;

std::optional<State> state_of(const Session& meeting) {
  auto s = meeting.read_state();
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The file test comes first, so the size is asked only of a regular file. An error in either call
// makes the answer false: a transcript that cannot be examined counts as having no lines.
bool transcript_has_lines(const fs::path& folder) {
  std::error_code ec;
  const fs::path transcript = core::contract::layout::session_data(folder) / "transcript.jsonl";
  return fs::is_regular_file(transcript, ec) && fs::file_size(transcript, ec) > 0 && !ec;
}

// Any answer of try_wait other than Running counts as ended, so the wait loop stops on those too.
bool still_running(const spawn::Recorder& recorder) {
  return std::holds_alternative<spawn::Running>(recorder.try_wait());
}

// The presses since `mark`; a counter below it counts none.
std::uint32_t presses_since(std::uint32_t mark) {
  const std::uint32_t now = cli::interrupt_count();
  // Compared before subtracting because both are unsigned: a mark of 3 and a count of 2 would
  // otherwise give 4294967295, not 0.
  return now > mark ? now - mark : 0;
}

}  // namespace

// Figures that are not known are left out instead of being written as null, and stopped_early
// appears only when true, so a reader has to take its absence as false.
cli::Fields session_fields(const Session& meeting, std::string_view state_word, std::optional<StopReason> stop_reason,
                           const Counts& counts, std::optional<double> reached, bool stopped_early) {
  cli::Fields f;
  f.emplace_back("session", meeting.id());
  f.emplace_back("path", meeting.dir().string());
  f.emplace_back("state", std::string(state_word));
  if (stop_reason) f.emplace_back("stop_reason", std::string(word(*stop_reason)));
  f.emplace_back("utterances", counts.utterances);
  f.emplace_back("recognised", counts.recognised);
  f.emplace_back("speakers", counts.speakers);
  if (reached) f.emplace_back("reached_s", *reached);
  if (stopped_early) f.emplace_back("stopped_early", true);
  return f;
}

cli::Ended stop_after_interrupt(const spawn::Recorder& recorder, const Session& meeting, const strings::Cmd& prefix,
                                bool stats_wanted, cli::Progress& progress, const std::optional<std::string>& rerun,
                                bool full_speed, const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  const Lang lang = ctx.lang;
  const std::string status_command = prefix.say("status");

  // Whatever state the meeting is in, a further press only ends this wait: the
  // recorder finishes and saves the meeting on its own and drops nothing
  // because of it. So a recording being stopped is told only that it stops.
  auto first = state_of(meeting);
  // A state that cannot be read counts as not finalizing; the message below then speaks of 0 lines
  // written.
  const bool finalizing_first = first && first->state == RunState::finalizing;
  if (full_speed) {
    progress.line(text_by_id(lang, strings::sentence::stopping_transcription));
  } else if (finalizing_first) {
    progress.line(say::still_saving_press_again(lang, status_command));
  } else {
    // Counted from the view, as the report at the end counts them.
    std::optional<State> counted;
    if (first) counted = state_with_view(meeting, *first, clock);
    const std::uint64_t lines = counted ? counted->utterances : 0;
    const std::uint64_t recognised = counted ? counted->recognised : 0;
    progress.line(say::status_stopping(lang, strings::card::written_so_far(lang, lines, recognised)));
  }

  // This command's own child: no further check before the signal.
  const auto sent = socket::unix::send(meeting.id(), socket::Request::stop(), 1s,
                                       first ? first->control_socket : std::nullopt);
  const auto* reply = std::get_if<socket::Reply>(&sent);
  // The signal is the second way in: it goes out when the socket gave no reply at all, and also
  // when the recorder replied but refused.
  if (!reply || !reply->ok) ::kill(static_cast<pid_t>(recorder.pid()), SIGTERM);

  // Marked after the stop request, so the press that led here does not end the wait at once; only
  // a later one does.
  const std::uint32_t mark = cli::interrupt_count();
  // The ten seconds limit how long the recorder may take to show that it is stopping, not how long
  // it may take to save. Steady time keeps a change of the wall clock from shortening or
  // stretching them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool deadline_active = true;
  for (;;) {
    // Looked at before the presses, so that a recorder already gone is not announced as still
    // saving.
    if (!still_running(recorder)) break;
    if (presses_since(mark) > 0) {
      if (!full_speed) progress.line(say::stopped_waiting_still_saving(lang, status_command));
      break;
    }
    if (deadline_active) {
      // Once the state shows finalizing, done, failed or a recording that is stopping, the
      // deadline is dropped and the loop runs until the child exits or the user presses again. A
      // state that cannot be read leaves the deadline in force.
      auto now_state = state_of(meeting);
      if (now_state &&
          (now_state->state == RunState::finalizing || now_state->state == RunState::done ||
           now_state->state == RunState::failed ||
           (now_state->state == RunState::recording && now_state->detail == Detail::stopping)))
        deadline_active = false;
      else if (std::chrono::steady_clock::now() >= deadline)
        break;
    }
    std::this_thread::sleep_for(50ms);
  }
  progress.clear();

  auto last = state_of(meeting);
  std::optional<State> completed;
  if (last) completed = state_with_view(meeting, *last, clock);
  auto meta = meeting.read_meta();
  // Done without a stop reason means the run reached its end by itself before the request took
  // hold, so it gets the ordinary report and 0. If the meta cannot be read this is not known, and
  // the interrupted report follows.
  if (completed && completed->state == RunState::done && meta && !meta->stop_reason) {
    run_report(meeting, prefix, *completed, stats_wanted, ctx, clock);
    return 0;
  }

  const std::uint64_t u = completed ? completed->utterances : 0;
  const std::uint64_t r = completed ? completed->recognised : 0;
  const std::string path = meeting.dir().string();
  std::optional<std::string> kept;
  // With 12 utterances of which 9 are recognised, the sentence gets 9 and the remaining 3. The
  // singular form depends on r here, but on u below, where everything was recognised.
  if (u > 0 && u > r) {
    kept = r == 1 ? say::kept_partly_one(lang, r, u - r, path) : say::kept_partly(lang, r, u - r, path);
  } else if (u > 0) {
    kept = u == 1 ? say::kept_transcribed_one(lang, u, path) : say::kept_transcribed(lang, u, path);
  } else if (transcript_has_lines(meeting.dir())) {
    // No utterance was counted, for instance because the state could not be read, yet the
    // transcript file holds something: the folder is still reported as kept, with a count of 0.
    kept = say::kept_transcribed(lang, 0, path);
  }

  if (kept) {
    std::optional<double> reached;
    // Holds unless both meta and state are readable and reach_of says otherwise.
    bool stopped_early = true;
    meta = meeting.read_meta();
    if (meta && completed) {
      const Reach figures = reach_of(meeting_view_of(meeting, *meta, *completed, clock));
      reached = figures.reached;
      stopped_early = figures.stopped_early;
    }
    const std::string state_word = completed ? std::string(word(completed->state)) : std::string("failed");
    const cli::Fields fields =
        session_fields(meeting, state_word, meta ? meta->stop_reason : std::nullopt,
                       Counts{u, r, completed ? completed->speakers : 0}, reached, stopped_early);
    const std::string sentence =
        rerun ? say::stopped_keeping_file(lang, *kept, *rerun) : say::stopped_keeping(lang, *kept);
    cli::Failure stopped = cli::stopped_by_user_on_stdout(sentence, meeting.id(), fields);
    // The figures of --stats follow the report, as after a finished run.
    if (stats_wanted)
      if (auto stats = read_stats(meeting.dir()))
        stopped.more.push_back(stats_said(lang, stats->value, stats->path, stopped_early));
    return std::unexpected(std::move(stopped));
  }

  // Nothing transcribed.
  std::string sentence;
  cli::Fields fields;
  auto manifest = meeting.read_manifest();
  // Comes before the removal below, so a meeting whose manifest lists recorded segments is
  // reported with its path and not put up for removal.
  if (manifest && *manifest && (*manifest)->root != ManifestRoot::source && !(*manifest)->segments.empty()) {
    sentence = say::stopped_with_only_audio(lang, path);
    fields = {{"session", meeting.id()}, {"path", path}, {"utterances", 0}, {"recognised", 0}};
  } else if (cli::remove_failed_start(meeting.dir(), [&] { return !still_running(recorder); })) {
    sentence = std::string(text_by_id(lang, strings::sentence::stopped_before_transcript_nothing_kept));
    fields = {{"session", meeting.id()}};
  } else {
    sentence = say::stopped_leaving_the_folder(lang, path);
    fields = {{"session", meeting.id()}, {"path", path}};
  }
  return std::unexpected(cli::stopped_by_user_on_stdout(sentence, meeting.id(), fields));
}

cli::Failure stopped_waiting(const Session& meeting, Lang lang, const std::string& status_command,
                             const core::clock::Clock& clock) {
  // These defaults stand when the state cannot be read: the word "finalizing" with all counts at
  // zero.
  std::string state_word = "finalizing";
  Counts counts;
  if (auto s = state_of(meeting)) {
    const State completed = state_with_view(meeting, *s, clock);
    state_word = std::string(word(completed.state));
    counts = {completed.utterances, completed.recognised, completed.speakers};
  }
  std::optional<StopReason> stop_reason;
  if (auto meta = meeting.read_meta()) stop_reason = meta->stop_reason;
  return cli::stopped_by_user_on_stdout(say::stopped_waiting_still_saving(lang, status_command), meeting.id(),
                                        session_fields(meeting, state_word, stop_reason, counts, std::nullopt, false));
}

}  // namespace quorvel::lifecycle

/*
 * Moves whole meetings into the Trash, or says what a confirmed run would take. cmd_delete turns
 * the names into distinct meetings; without confirmation it notes what is busy and measures each
 * one, while with it stop_and_hold first ends the work on each meeting and tries to take its lock.
 * Measured meetings become a plan whose rows own any lock taken, and meetings whose work stays
 * become skipped rows. Nothing is moved until all the meetings have been handled, so stopping and
 * measuring come before the first move.
 */
#include "delete/delete.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <variant>
#include <thread>
#include <utility>

#include "contract/lock_wait.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/meta.hpp"
#include "intelligence/harness/folder.hpp"
#include "library/sessions.hpp"
#include "lifecycle/stop.hpp"
#include "lifecycle/trash.hpp"
#include "log/run_log.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "strings/cmd.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::delete_ {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::ManifestRoot;
using core::contract::session::RunState;
using core::contract::session::Session;
using core::contract::session::Source;
using core::contract::session::State;
using core::contract::session::Detail;
using Steady = std::chrono::steady_clock;

namespace {

// The longest stop_and_hold waits for a new recorder to record its pid. It is shorter than the 30
// s that still_starting allows, so a meeting can still be starting when the wait ends and is then
// left in place.
constexpr auto starting_wait = std::chrono::seconds(12);
// The time given to a recorder or a lock holder to end.
constexpr auto kill_wait = std::chrono::seconds(5);
// The time given to one queue job or agent run. It applies to each process in turn, so several
// slow ones add up.
constexpr auto term_wait = std::chrono::seconds(10);

// The word for the JSON "why" field. Transcribing shares "recording", so readers of the output
// meet three words for four values. The return after the switch covers a value outside the enum.
std::string_view why_word(Busy b) {
  switch (b) {
    case Busy::recording:
    case Busy::transcribing:
      return "recording";
    case Busy::finishing:
      return "finishing";
    case Busy::working:
      return "intelligence_running";
  }
  return "recording";
}

// Falls back to the id when the meta cannot be read, so that a message can still name the meeting.
std::string shown_title(const Session& meeting) {
  auto meta = meeting.read_meta();
  return meta ? meta->title : meeting.id();
}

// The pids of the queue's jobs that run, in queue order.
std::vector<std::int32_t> job_pids(const Session& meeting) {
  // Duplicates are kept here and removed by stop_jobs. An unreadable state gives an empty list,
  // which callers treat as no jobs running. A pid of 0 or less is dropped, because to the system's
  // kill call it would mean a group of processes.
  std::vector<std::int32_t> out;
  auto state = meeting.read_state();
  if (!state) return out;
  for (const auto& p : state->pending_intelligence)
    if (p.running && p.running->pid > 0 && p.is_running()) out.push_back(static_cast<std::int32_t>(p.running->pid));
  return out;
}

// An agent's run folder inside a meeting: not the meeting's own files.
bool is_run_folder(const std::string& name) {
  // The whole name must match, with something between the prefix and the final number:
  // "run-abc-12" is a run folder, "run-12" is not. The regex is static so that it is built once,
  // not for each folder walked.
  static const std::regex run(R"((run-|\.quorvel-run-).+-\d+)");
  return std::regex_match(name, run);
}

// The lengths of the regular files under `dir`, links not followed; `is_audio`
// says which count as recording.
void walk(const fs::path& dir, const std::function<bool(const fs::path&)>& is_audio, std::uint64_t& text,
          std::uint64_t& audio) {
  // A folder that cannot be opened adds nothing, and an error while stepping ends this folder but
  // keeps the sums so far. The sizes are therefore a best effort and never stop a deletion.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // The status of the entry itself, not of a link's target: a link is neither regular nor a
    // directory here, so it is passed over and cannot lead the walk outside or into a loop.
    const auto st = it->symlink_status(sec);
    if (sec) continue;
    if (st.type() == fs::file_type::regular) {
      const auto size = it->file_size(sec);
      if (sec) continue;
      (is_audio(it->path()) ? audio : text) += size;
    } else if (st.type() == fs::file_type::directory && !is_run_folder(it->path().filename().string())) {
      // Run folders are left out at every depth, so their bytes appear in neither sum.
      walk(it->path(), is_audio, text, audio);
    }
  }
}

// One meeting of the plan. The lock belongs to the row and lasts as long as it does; it is empty
// without confirmation, and also when taking it failed with an Io error.
struct Going {
  Session meeting;
  // A separate audio folder, if there is one; it is measured with the meeting and handed to
  // move_away with it.
  std::optional<fs::path> audio;
  std::optional<core::contract::lock::Lock> lock;
  std::uint64_t text_bytes = 0;
  std::uint64_t audio_bytes = 0;

  static Going measure(const Session& meeting, std::optional<core::contract::lock::Lock> lock) {
    Going g{meeting, lifecycle::audio_folder_of(meeting), std::move(lock)};
    auto manifest = meeting.read_manifest();
    // Two checks before the root is read: that the manifest could be read, and that there was one.
    // If either fails, everything in the meeting's folder counts as text.
    const bool inside = manifest && *manifest && (*manifest)->root == ManifestRoot::inline_;
    const fs::path audio_dir = meeting.audio_dir();
    walk(meeting.dir(),
         [&](const fs::path& p) {
           // Recording means files directly in the audio folder, except names that begin with
           // "manifest.json"; "manifest.json.tmp" would count as text, as would a file one folder
           // deeper.
           return inside && p.parent_path() == audio_dir && !p.filename().string().starts_with("manifest.json");
         },
         g.text_bytes, g.audio_bytes);
    // In a separate audio folder every file counted is recording, whatever its name.
    if (g.audio) walk(*g.audio, [](const fs::path&) { return true; }, g.text_bytes, g.audio_bytes);
    return g;
  }
};

struct Row {
  std::string session;
  Busy why;
};

// The processes running an agent in the meeting on this computer, ended; false when one stays.
bool stop_agent_runs(const Session& meeting) {
  for (const std::uint32_t pid : core::intelligence::harness::at_work_here(meeting.data())) {
    // This process must not end itself. A pid above INT32_MAX would turn negative in the cast, for
    // example 4294967295 into -1, so it is passed over; the agent_at_work check in stop_and_hold
    // still follows.
    if (static_cast<pid_t>(pid) == ::getpid() || pid > static_cast<std::uint32_t>(INT32_MAX)) continue;
    if (!lifecycle::end_process(static_cast<std::int32_t>(pid), false, term_wait)) return false;
  }
  return true;
}

// A confirmed run's handling of one meeting: its plan row, or why it stays.
std::variant<Going, Busy> stop_and_hold(const Session& meeting, const core::clock::Clock& clock) {
  auto state = meeting.read_state();
  if (state) {
    // A recorder without a pid cannot be ended, so the state is read again every 100 ms until the
    // pid appears, the start is over or 12 s have passed. A failed read keeps the last good state.
    for (const auto until = Steady::now() + starting_wait; still_starting(meeting, *state) && Steady::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto again = meeting.read_state()) state = std::move(again);
    }
    const RunState run = state->state;
    // The state alone is not enough to end anything: our_recorder must also recognise the process.
    // Idle and finalizing are both reported as finishing if it will not end.
    if (run == RunState::idle || run == RunState::recording || run == RunState::finalizing) {
      const Busy why = run == RunState::recording ? Busy::recording : Busy::finishing;
      if (lifecycle::our_recorder(meeting, *state)) {
        // Logged before the process is ended. A log that cannot be opened does not hold up the
        // deletion.
        if (auto log = core::log::RunLog::open(meeting.dir())) log->event(clock, "discarded", {});
        if (!lifecycle::end_process(static_cast<std::int32_t>(*state->pid), true, kill_wait)) return why;
      } else if (still_starting(meeting, *state)) {
        // The wait ran out with no pid to act on, so the meeting stays.
        return Busy::recording;
      }
    }
  }
  if (!stop_jobs(meeting)) return Busy::working;
  std::optional<core::contract::lock::Lock> lock;
  // Asks for the lock at most three times. After the first and second refusal the holder is ended
  // and the lock tried again; a third refusal leaves the meeting as finishing.
  for (int attempt = 1;; ++attempt) {
    auto held = core::contract::lock::acquire_patiently(meeting, clock);
    if (held) {
      lock = std::move(*held);
      break;
    }
    if (std::holds_alternative<core::contract::lock::LockError::Io>(held.error().value())) break;  // on without one
    const auto* holder = held.error().held_by();
    // A pid means something only on its own computer, so the host must match before it is used.
    // The holder must also be another process than this one and one that platform::ours accepts;
    // otherwise it is left running.
    const bool ours_here = holder && holder->host == core::contract::lock::host_name() &&
                           static_cast<pid_t>(holder->pid) != ::getpid() &&
                           core::platform::ours(static_cast<std::int32_t>(holder->pid));
    if (!ours_here) return Busy::finishing;
    if (auto log = core::log::RunLog::open(meeting.dir())) log->event(clock, "discarded", {});
    if (!lifecycle::end_process(static_cast<std::int32_t>(holder->pid), true, kill_wait) || attempt == 3)
      return Busy::finishing;
  }
  // A second pass, for jobs that were queued or started while the lock was being waited for.
  if (!stop_jobs(meeting)) return Busy::working;
  // An agent run of this computer is told to stop: as it ends, it puts back the
  // meeting files its tool changed. Only then may the meeting go.
  if (!stop_agent_runs(meeting)) return Busy::working;
  // Run folders of agents that are gone go; one still at work keeps the meeting here.
  core::intelligence::harness::sweep(meeting.data());
  if (core::intelligence::harness::agent_at_work(meeting.data())) return Busy::working;
  // Measured last, after the recorder has ended and old run folders are swept, so the sizes are
  // those of what will go.
  return Going::measure(meeting, std::move(lock));
}

cli::Json rows_json(const std::vector<Row>& rows) {
  // Made as an array from the start, so that no rows print as [] and not as null.
  cli::Json out = cli::Json::array();
  for (const auto& r : rows) out.push_back({{"session", r.session}, {"why", std::string(why_word(r.why))}});
  return out;
}

}  // namespace

bool still_starting(const Session& meeting, const State& state) {
  // Once a pid is recorded the start is over, and our_recorder takes over the question of whether
  // the recorder lives.
  if (state.state != RunState::recording || state.pid || state.detail != Detail::preparing) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(meeting.state_path(), ec);
  if (ec) return false;
  // The age is cut to whole seconds: 29.9 s gives 29 and still counts, 30 s does not. A file dated
  // a second or more in the future gives a negative age and is refused. The bound keeps a recorder
  // that died before writing its pid from looking busy for good.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - written);
  return age.count() >= 0 && age < std::chrono::seconds(30);
}

std::optional<Busy> busy_reason(const Session& meeting) {
  auto state = meeting.read_state();
  // Without a readable state the meeting is taken as idle, and agents are not looked for.
  if (!state) return std::nullopt;
  const bool recorder = lifecycle::our_recorder(meeting, *state);
  // Finalizing alone does not make a meeting busy. If neither test holds, the job and agent checks
  // below still decide.
  if (state->state == RunState::finalizing &&
      (recorder || !cli::lock_state(meeting, core::clock::system())))
    return Busy::finishing;
  if (state->state == RunState::recording && (recorder || still_starting(meeting, *state))) {
    auto meta = meeting.read_meta();
    // Transcribing needs the source list to be exactly one file; a file beside another source
    // counts as recording.
    const bool file = meta && meta->sources == std::vector<Source>{Source::file};
    return file ? Busy::transcribing : Busy::recording;
  }
  for (const std::int32_t pid : job_pids(meeting))
    if (core::platform::ours(pid)) return Busy::working;
  if (core::intelligence::harness::agent_at_work(meeting.data())) return Busy::working;
  return std::nullopt;
}

bool stop_jobs(const Session& meeting) {
  std::vector<std::int32_t> pids = job_pids(meeting);
  // Sorted because unique drops only neighbours: 41, 17, 41 becomes 17, 41, and each process is
  // ended once.
  std::ranges::sort(pids);
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  // Keeps the command from ending itself when it runs as one of the meeting's own jobs.
  std::erase(pids, static_cast<std::int32_t>(::getpid()));
  for (const std::int32_t pid : pids)
    if (!lifecycle::end_process(pid, false, term_wait)) return false;
  return true;
}

cli::Ended cmd_delete(const cli::LibraryOption& library_option, const std::vector<std::string>& names, bool confirm,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  const strings::Cmd prefix = strings::Cmd::of(*library);
  std::vector<Session> meetings;
  // All names are resolved before anything is stopped, so one unknown name fails the command with
  // every meeting untouched.
  for (const auto& name : names) {
    auto found = cli::find_session(*library, name, prefix, ctx.lang);
    if (!found) return std::unexpected(std::move(found.error()));
    // Two names can lead to one meeting, which must enter the plan once or its bytes would be
    // counted twice. Paths are compared as text after normalising, so "a/./b" equals "a/b".
    const bool seen = std::ranges::any_of(meetings, [&](const Session& m) {
      return m.dir().lexically_normal() == found->session.dir().lexically_normal();
    });
    if (!seen) meetings.push_back(std::move(found->session));
  }

  std::vector<Going> plan;
  std::vector<Row> busy, skipped;
  for (const auto& meeting : meetings) {
    if (!confirm) {
      // A busy meeting still enters the plan, since a confirmed run would try to stop its work.
      if (auto why = busy_reason(meeting)) busy.push_back({meeting.id(), *why});
      plan.push_back(Going::measure(meeting, std::nullopt));
      continue;
    }
    auto handled = stop_and_hold(meeting, clock);
    if (auto* going = std::get_if<Going>(&handled))
      plan.push_back(std::move(*going));
    else
      skipped.push_back({meeting.id(), std::get<Busy>(handled)});
  }

  std::uint64_t text = 0, audio = 0;
  cli::Json ids = cli::Json::array();
  std::string typed;
  for (const auto& g : plan) {
    text += g.text_bytes;
    audio += g.audio_bytes;
    ids.push_back(g.meeting.id());
    // Each id brings its own leading space, so that "delete" + typed + " --confirm" reads as one
    // command below.
    typed += " " + strings::as_typed(g.meeting.id());
  }
  std::vector<std::string> lines;
  for (const auto& r : skipped) {
    // The search cannot fail, because every skipped id was taken from this same list.
    const auto it = std::ranges::find_if(meetings, [&](const Session& m) { return m.id() == r.session; });
    lines.push_back(say::delete_could_not_stop(ctx.lang, shown_title(*it)));
  }
  // Nothing could be stopped, so nothing went: that is no success.
  if (confirm && plan.empty() && !skipped.empty()) {
    std::string sentence;
    for (const auto& l : lines) sentence += (sentence.empty() ? "" : " ") + l;
    // Here the meetings themselves are what stands in the way, so the exit is the meeting's.
    cli::Failure refused = cli::still_running(skipped.front().session, sentence).with_field("skipped", rows_json(skipped));
    refused.exit = cli::Exit::meeting;
    return std::unexpected(std::move(refused));
  }

  // A failed move ends the command at once; meetings earlier in the plan have already been moved
  // by then.
  if (confirm) {
    for (const auto& g : plan)
      if (auto moved = lifecycle::move_away(g.meeting.dir(), g.audio); !moved)
        return std::unexpected(cli::write_failed(ctx.lang, moved.error().path, moved.error().error));
  }

  cli::Json o = cli::Json::object();
  o["sessions"] = ids;
  o["text_bytes"] = text;
  o["audio_bytes"] = audio;
  // The key is left out when the plan is empty, while "skipped" is written even if it has no rows.
  if (!plan.empty()) o[confirm ? "removed" : "would_remove"] = true;
  if (!confirm && !busy.empty()) o["busy"] = rows_json(busy);
  o["skipped"] = rows_json(skipped);

  std::vector<std::string> out;
  if (!plan.empty()) {
    const std::string count =
        plan.size() == 1 ? say::meetings_counted_one(ctx.lang, 1) : say::meetings_counted(ctx.lang, plan.size());
    const std::string text_size = cli::human_bytes(text), audio_size = cli::human_bytes(audio);
    if (!confirm) {
      const std::string command = prefix.say("delete" + typed + " --confirm");
      out.push_back(audio == 0 ? say::would_delete_text_only(ctx.lang, count, text_size, command)
                               : say::would_delete(ctx.lang, count, text_size, audio_size, command));
    } else {
      out.push_back(audio == 0 ? say::deleted_text_only(ctx.lang, count, text_size)
                               : say::deleted(ctx.lang, count, text_size, audio_size));
    }
  }
  for (const auto& r : busy) {
    const auto it = std::ranges::find_if(meetings, [&](const Session& m) { return m.id() == r.session; });
    // Transcribing gets the "working" sentence here, although its JSON word is "recording".
    out.push_back(r.why == Busy::recording ? say::delete_stops_recording(ctx.lang, shown_title(*it))
                                           : say::delete_stops_working(ctx.lang, shown_title(*it)));
  }
  out.insert(out.end(), lines.begin(), lines.end());
  // The plan's locks are held until everything is said.
  return cli::emit_done(ctx, o, out);
}

}  // namespace quorvel::delete_

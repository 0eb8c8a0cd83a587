/*
 * Moves a library to another folder, or tells what the move would do when it isn't confirmed. The
 * command resolves both folders, finishes an earlier move if one is pending, judges the target,
 * looks for meetings at work and checks free space; only then does run_move hand over to
 * relocate::run. That routine calls back into CliHost for busy meetings, the start lock, the
 * switch of schedules and app config, progress and interrupts. Its outcome ends as a printed
 * report or a cli::Failure.
 */
#include "move_library/move_library.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "contract/session/session.hpp"
#include "delete/delete.hpp"
#include "disk.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "schedule/follow.hpp"
#include "spawn/spawn.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "trash/trash.hpp"

namespace quorvel::move_library {

namespace fs = std::filesystem;
namespace relocate = core::contract::relocate;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using strings::table::text_by_id;

namespace {

using relocate::Busy;

// Long enough to count as no limit: a second confirmed move waits for the first.
constexpr auto no_limit = std::chrono::hours(24 * 365);

// Waits up to `patience` for the named lock in the app-data folder; the callback reports
// interrupts so that a long wait can end early. What an empty result means is up to the caller:
// hold_starts turns it into null, while cmd_move_library carries on.
std::optional<spawn::StartLock> run_lock(std::string_view name, std::chrono::milliseconds patience) {
  return spawn::StartLock::take(core::platform::app_data_dir(), patience, [] { return cli::interrupted(); }, name);
}

// Words a refusal made before the move has begun; busy_during words one that stops a move under
// way. The return after the switch is reached only by a value outside the four cases.
std::string_view busy_before(strings::Lang lang, Busy why) {
  switch (why) {
    case Busy::Recording: return text_by_id(lang, sentence::library_move_while_recording);
    case Busy::Transcribing: return text_by_id(lang, sentence::library_move_while_transcribing);
    case Busy::Finishing: return text_by_id(lang, sentence::library_move_while_processing);
    case Busy::WritingUp: return text_by_id(lang, sentence::library_move_while_writing);
  }
  return text_by_id(lang, sentence::library_move_while_recording);
}

std::string busy_during(strings::Lang lang, Busy why, const std::string& library) {
  switch (why) {
    case Busy::Recording: return say::move_stopped_recording(lang, library);
    case Busy::Transcribing: return say::move_stopped_transcribing(lang, library);
    case Busy::Finishing: return say::move_stopped_finishing(lang, library);
    case Busy::WritingUp: return say::move_stopped_writing_up(lang, library);
  }
  return say::move_stopped_recording(lang, library);
}

// With no meeting to name, the failure carries the sentence alone.
cli::Failure busy_failure(strings::Lang lang, Busy why, bool during, const std::optional<fs::path>& meeting,
                          const std::string& library) {
  const std::string which = meeting ? meeting->filename().string() : std::string();
  const std::string text = during ? busy_during(lang, why, library) : std::string(busy_before(lang, why));
  return cli::still_running(meeting ? std::optional<cli::Text>(which) : std::nullopt, text);
}

// "target_not_empty" (2): the target holds files or a library already, `why` says which.
cli::Failure target_not_empty(std::string_view which, std::string sentence, std::string_view why) {
  return {.code = "target_not_empty",
          .which = which,
          .sentence = std::move(sentence),
          .print_which = true,
          .fields = {{"why", cli::Json(std::string(why))}},
          .exit = cli::Exit::usage};
}

// Whether the app config's library follows the move: it names this library, names none, or does not exist.
bool decide_follow(const fs::path& library) {
  // Has to be asked before the move, while the config still names the old folder. A config that
  // exists but can't be read gives false: what it names is unknown, so it is left as it is.
  auto app = core::contract::session::AppConfig::read();
  if (!app) {
    std::error_code ec;
    return !fs::exists(core::contract::session::AppConfig::path(), ec);
  }
  if (!app->library || app->library->empty()) return true;
  return schedule::same_library(*app->library, library);
}

// Answers the callbacks of one running move. The old library path and the follow decision are
// fixed at construction, so a config that changes midway doesn't alter what switch_to does.
class CliHost final : public relocate::Host {
 public:
  CliHost(fs::path library, std::string target_text, const cli::OutputContext& ctx, bool follow)
      : library_(std::move(library)), target_text_(std::move(target_text)), progress_(ctx), lang_(ctx.lang),
        follow_(follow) {}

  std::optional<Busy> busy(const fs::path& meeting) override { return meeting_busy(meeting); }

  // The lock stays with the returned object, so the caller decides how long starts are held back.
  // If it can't be had within 20 seconds the result is null.
  std::unique_ptr<relocate::Hold> hold_starts() override {
    auto lock = run_lock("start.lock", std::chrono::seconds(20));
    if (!lock) return nullptr;
    return std::make_unique<Held>(std::move(*lock));
  }

  // Points the schedules at the new folder first and the app config second. The order matters for
  // failure: follow_library returns something that can be undone, so a config that can't be
  // written afterwards still lets the schedules be turned back.
  [[nodiscard]]
  std::expected<void, relocate::SwitchFailure> switch_to(const fs::path& target) override {
    std::error_code ec;
    fs::path to = fs::canonical(target, ec);
    // canonical needs an existing path; if it fails, the path goes on as given.
    if (ec) to = target;
    const fs::path app_data = core::platform::app_data_dir();
    auto followed = schedule::follow_library(app_data, library_, to);
    if (!followed) return std::unexpected(relocate::SwitchFailure{followed.error().error, followed.error().path});
    if (follow_) {
      if (auto remembered = remember_library(to); !remembered) {
        // Without this, a failed config write would leave the schedules on the new folder and the
        // config on the old one.
        std::move(*followed).undo();
        return std::unexpected(relocate::SwitchFailure{remembered.error(), core::contract::session::AppConfig::path()});
      }
    }
    return {};
  }

  // Answers false once an interrupt has come, whichever step asks.
  bool step(std::string_view) override { return !cli::interrupted(); }

  void progress(std::uint64_t done, std::uint64_t total) override {
    const std::string head =
        total == 1 ? say::library_moving_one(lang_, total, target_text_) : say::library_moving(lang_, total, target_text_);
    cli::progress_line(progress_, head + " " + std::to_string(done) + " / " + std::to_string(total));
  }

  // Goes through the trash instead of a plain delete. The caller learns only whether it worked, so
  // the trash call's own result is dropped.
  [[nodiscard]]
  std::expected<void, core::io::Error> set_aside(const fs::path& made) override {
    auto moved = trash::move_to_trash(made);
    if (!moved) return std::unexpected(moved.error());
    return {};
  }

  cli::Progress& progress_state() { return progress_; }

 private:
  // Carries the lock inside the Hold, which ties the lock's life to the object handed to the move.
  struct Held final : relocate::Hold {
    explicit Held(spawn::StartLock l) : lock(std::move(l)) {}
    spawn::StartLock lock;
  };

  fs::path library_;
  std::string target_text_;
  cli::Progress progress_;
  strings::Lang lang_;
  bool follow_;
};

// `verb` is the key that is set to true: "moved" after a real move, "would_move" for a plan, so a
// reader tells the two apart by the key. "left" appears only when some path is left.
cli::Json moved_object(std::string_view verb, const relocate::Survey& counts, const std::string& from,
                       const std::string& to, const std::vector<fs::path>& left) {
  cli::Json out = cli::Json::object();
  out[std::string(verb)] = true;
  out["sessions"] = counts.meetings;
  out["bytes"] = counts.bytes;
  out["from"] = from;
  out["to"] = to;
  if (!left.empty()) {
    cli::Json paths = cli::Json::array();
    for (const auto& p : left) paths.push_back(p.string());
    out["left"] = std::move(paths);
  }
  return out;
}

// The counts choose the sentences. One meeting with two paths left gives four lines: the sentence
// for one meeting, the plural one for the old folder, and the two paths.
int report_moved(const cli::OutputContext& ctx, const relocate::Survey& counts, const std::string& from,
                 const std::string& to, const std::vector<fs::path>& left) {
  std::vector<std::string> lines;
  if (counts.meetings == 0)
    lines.push_back(say::empty_library_moved(ctx.lang, to));
  else if (counts.meetings == 1)
    lines.push_back(say::library_moved_one(ctx.lang, counts.meetings, to));
  else
    lines.push_back(say::library_moved(ctx.lang, counts.meetings, to));
  if (left.size() == 1)
    lines.push_back(say::old_folder_keeps_one(ctx.lang, 1, from));
  else if (left.size() > 1)
    lines.push_back(say::old_folder_keeps(ctx.lang, left.size(), from));
  // Files a job wrote into the old folder after the switch: named, so nothing is lost from sight.
  for (const auto& p : left) lines.push_back("  " + cli::terminal_safe(p.string()));
  return cli::emit_done(ctx, moved_object("moved", counts, from, to, left), lines);
}

// Works for a folder that doesn't exist yet, as a move target may not. Empty text is kept empty
// instead of being resolved against the current folder, and a path that can't be made absolute is
// used as typed.
fs::path absolute_as_typed(const std::string& typed) {
  if (typed.empty()) return fs::path(typed);
  std::error_code ec;
  fs::path abs = fs::absolute(typed, ec);
  return ec ? fs::path(typed) : abs;
}

// The target may not exist yet, so this climbs to the nearest ancestor that does: for /a/b/c with
// only /a present it asks for the space at /a. has_relative_path ends the climb at the root, and
// symlink_status counts a dangling link as existing.
std::optional<std::uint64_t> free_at(const fs::path& target) {
  fs::path at = target;
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(at, ec)) && at.has_relative_path()) at = at.parent_path();
  return core::disk::free_bytes(at);
}

cli::Ended run_move(const fs::path& library, const fs::path& target, const relocate::Survey& counts,
                    const cli::OutputContext& ctx) {
  const std::string from = library.string(), to = target.string();
  // Must come before relocate::run, so that an interrupt is seen by CliHost::step and the move can
  // stop in order instead of being killed midway.
  cli::catch_interrupts();
  CliHost host(library, to, ctx, decide_follow(library));
  const relocate::Outcome outcome = relocate::run(library, target, host);
  // Takes the progress line off the terminal before a report or failure is printed.
  host.progress_state().clear();
  return std::visit(
      [&](const auto& o) -> cli::Ended {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, relocate::Moved>) {
          return report_moved(ctx, counts, from, to, o.left_paths);
        } else if constexpr (std::is_same_v<T, relocate::MeetingBusy>) {
          return std::unexpected(busy_failure(ctx.lang, o.reason, o.during, o.meeting, from));
        } else if constexpr (std::is_same_v<T, relocate::Interrupted>) {
          return std::unexpected(cli::stopped_by_user(say::move_interrupted(ctx.lang, from)));
        } else if constexpr (std::is_same_v<T, relocate::Holds>) {
          return std::unexpected(target_not_empty(o.name, say::move_target_has(ctx.lang, o.name), "files"));
        } else if constexpr (std::is_same_v<T, relocate::Unsettled>) {
          return std::unexpected(cli::Failure{.code = "library_changing",
                                              .which = from,
                                              .sentence = say::move_unsettled(ctx.lang, from),
                                              .exit = cli::Exit::not_now});
        } else {
          // Takes every outcome not named above and needs its `path` and `error`. A new outcome
          // type without those members won't compile here; one that has them would be reported as
          // a failed write.
          return std::unexpected(cli::cannot_write(o.path.string(), say::move_failed(ctx.lang, to)).with_io(o.error));
        }
      },
      outcome);
}

}  // namespace

// Creates the app-data folder first, as it may not exist yet. An error from that isn't returned;
// the result of writing the config is what the caller gets.
std::expected<void, core::io::Error> remember_library(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(core::platform::app_data_dir(), ec);
  return core::contract::session::AppConfig::set("library", cli::Json(folder.string()));
}

// Serves both the check before a move and CliHost::busy during it, so the two judge alike. A
// folder that doesn't open as a session counts as not busy.
std::optional<Busy> meeting_busy(const fs::path& meeting) {
  auto session = core::contract::session::Session::new_from_path(meeting);
  if (!session) return std::nullopt;
  auto why = delete_::busy_reason(*session);
  if (!why) return std::nullopt;
  switch (*why) {
    case delete_::Busy::recording: return Busy::Recording;
    case delete_::Busy::transcribing: return Busy::Transcribing;
    case delete_::Busy::finishing: return Busy::Finishing;
    case delete_::Busy::working: return Busy::WritingUp;
  }
  return std::nullopt;
}

// Without `confirm` no move lock is taken and an unfinished move isn't touched; the run ends with
// the plan and the command that would carry it out.
cli::Ended cmd_move_library(const cli::LibraryOption& library_option, const std::string& typed, bool confirm,
                            const cli::OutputContext& ctx) {
  // Held to the end; a lock file that cannot be made lets the move go on without it.
  const std::optional<spawn::StartLock> move_lock =
      confirm ? run_lock("move-library.lock", no_limit) : std::optional<spawn::StartLock>();

  // Looked up only after the wait for the move lock, so a second move can find the folder the
  // first one switched to, not the one it left.
  auto found = cli::library_or_report(library_option, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const fs::path library = *found;
  const fs::path target = absolute_as_typed(typed);
  const std::string from = library.string(), to = target.string();

  // A move that switched and was cut off while clearing the old folder: this run finishes it.
  if (confirm && relocate::pending_clear(library)) {
    const auto counts = relocate::survey(library);
    // Read before finish_clear, because the report needs the old folder's name once the clearing
    // is over.
    const auto old = *relocate::pending_clear(library);
    const auto left = relocate::finish_clear(library);
    // A target within the library means the same move was run again, and clearing was all it had
    // left to do. With another target the old folder has been cleared and a new move goes on
    // below.
    if (relocate::lies_within(library, target)) return report_moved(ctx, counts, old.string(), from, left);
  }

  // These refusals come before the slower look at meetings and sizes. relocate::run can still
  // report Holds later, as files may appear in the target after this check.
  const relocate::Judgement verdict = relocate::judge_target(library, target);
  if (std::holds_alternative<relocate::NotADirectory>(verdict))
    return std::unexpected(cli::Failure{.code = "not_a_directory",
                                        .which = to,
                                        .sentence = say::not_a_directory(ctx.lang, to),
                                        .exit = cli::Exit::usage});
  if (std::holds_alternative<relocate::InsideLibrary>(verdict))
    return std::unexpected(cli::Failure{.code = "target_in_library",
                                        .which = to,
                                        .sentence = text_by_id(ctx.lang, sentence::library_move_into_itself),
                                        .print_which = true,
                                        .exit = cli::Exit::usage});
  if (std::holds_alternative<relocate::HoldsLibrary>(verdict)) {
    // The target is a library already, so the sentence offers the command that switches to it.
    const std::string use = "quorvel setup --library " + strings::as_typed(to);
    return std::unexpected(target_not_empty(to, say::move_target_is_a_library(ctx.lang, to, use), "library"));
  }
  if (const auto* holds = std::get_if<relocate::Holds>(&verdict))
    return std::unexpected(target_not_empty(holds->name, say::move_target_has(ctx.lang, holds->name), "files"));

  // Stops at the first busy meeting, worded as a move not yet begun. Work can still start after
  // this loop, which is why the host is able to answer the same question during the move.
  for (const fs::path& meeting : relocate::sessions(library))
    if (auto why = meeting_busy(meeting)) return std::unexpected(busy_failure(ctx.lang, *why, false, meeting, from));

  const relocate::Survey counts = relocate::survey(library);
  // Only a known shortage refuses; free space that can't be read lets the move go on. Exactly
  // enough passes: 500 bytes free for 500 bytes of library.
  if (auto room = free_at(target); room && *room < counts.bytes)
    return std::unexpected(cli::disk_low(ctx.lang, target, counts.bytes, [&](strings::Lang lang, std::string_view size) {
      return say::move_needs_space(lang, to, std::string(size));
    }));

  // The checks above serve both ways, so a plan is refused for the same reasons as a real move.
  if (confirm) return run_move(library, target, counts, ctx);

  const std::string size = cli::human_bytes(counts.bytes);
  std::vector<std::string> lines;
  if (counts.meetings == 0)
    lines.push_back(say::would_move_empty_library(ctx.lang, from, to, size));
  else if (counts.meetings == 1)
    lines.push_back(say::would_move_library_one(ctx.lang, say::meetings_counted_one(ctx.lang, 1), from, to, size));
  else
    lines.push_back(say::would_move_library(ctx.lang, say::meetings_counted(ctx.lang, counts.meetings), from, to, size));
  lines.emplace_back(text_by_id(ctx.lang, sentence::library_move_recordings_stay));
  // Uses the absolute target, so the printed command means the same folder when run from
  // elsewhere.
  const std::string go = strings::Cmd::of(library).say("setup --move-library " + strings::as_typed(to) + " --confirm");
  lines.push_back(say::to_go_ahead(ctx.lang, go));
  return cli::emit_done(ctx, moved_object("would_move", counts, from, to, {}), lines);
}

}  // namespace quorvel::move_library

/*
 * Gathers what the program has left on the computer into one list of items, then either describes
 * that list or works through it, trying to remove each one. The helpers at the top measure files
 * and turn items into sentences and JSON, while the Machine handed to run answers for schedules,
 * saved keys and meetings at work. A confirmed run refuses before it removes anything if a meeting
 * is busy or the app is open. A failed step does not stop the later ones, and the answer tells
 * what went from what stayed. The list must be complete before the first removal, because the
 * results point into it.
 */
#include "uninstall/uninstall.hpp"
#include "uninstall/package.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "contract/relocate/app_data.hpp"
#include "intelligence/keychain.hpp"
#include "library/library.hpp"
#include "move_library/move_library.hpp"
#include "place/place.hpp"
#include "platform.hpp"
#include "platform/env.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "run/owner.hpp"
#include "schedule/agents.hpp"
#include "spawn/spawn.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "trail/trail.hpp"
#include "trash/trash.hpp"

namespace quorvel::uninstall {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using core::contract::relocate::Busy;
using core::log::Cause;
using strings::table::text_by_id;
using Json = cli::Json;

namespace {

// A new value needs a case in word, item_line, failure_line and the removal switch in run; without
// one there, run would do nothing for the item and still count it as removed.
enum class What { skill, schedules, keys, app_data, command };

// The result is the "what" value in the JSON answer and also goes into the cause of a failed step.
std::string_view word(What w) {
  switch (w) {
    case What::skill: return "skill";
    case What::schedules: return "schedules";
    case What::keys: return "keys";
    case What::app_data: return "app_data";
    case What::command: return "command";
  }
  return "skill";
}

// path is set for skill, app_data and command items, and item_line and failure_line dereference it
// for those kinds without checking. bytes is set for skill copies and the app-data folder.
struct Item {
  What what;
  std::optional<fs::path> path;
  std::optional<std::uint64_t> bytes;
  // Filled for schedules alone. item_json leaves it out, so the number shows only in the sentence
  // item_line makes.
  std::uint64_t count = 0;
};

// item points into the items vector of run, which must neither grow nor go away while a Failure is
// held.
struct Failure {
  const Item* item;
  StepFailure why;
};

// lstat looks at the entry itself, so a link whose target is gone still counts as present.
bool exists_own(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Adds up the lengths of the regular files under p without following links: a folder with a
// 300-byte file, a link, and a subfolder holding a 200-byte file gives 500. Links add 0, so one
// that points back to a parent cannot make the recursion endless. What cannot be read adds 0 as
// well.
std::uint64_t size_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return 0;
  // A failed increment leaves the iterator at the end, so the sum so far is returned and nothing
  // is thrown.
  for (auto i = fs::begin(it); i != fs::end(it); i.increment(ec)) {
    if (ec) break;
    total += size_of(i->path());
  }
  return total;
}

std::uint64_t folders_in(const fs::path& p) {
  std::uint64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return 0;
  for (auto i = fs::begin(it); i != fs::end(it); i.increment(ec)) {
    if (ec) break;
    std::error_code t;
    // symlink_status does not follow links, so a link to a folder is not counted; an entry whose
    // status cannot be read is passed over.
    if (i->symlink_status(t).type() == fs::file_type::directory) ++n;
  }
  return n;
}

// The cause is kept for the trail, the message for the "detail" of the JSON answer.
StepFailure io_failure(const core::io::Error& e) { return {Cause::io(e), e.message()}; }

// Settings that do not read, no library in them and an empty one all give nullopt. The folder
// named may no longer exist; run checks that with is_folder.
std::optional<fs::path> remembered_library() {
  auto app = core::contract::session::AppConfig::read();
  if (!app || !app->library || app->library->empty()) return std::nullopt;
  return fs::path(*app->library);
}

// The error_code overload turns a failed look-up into false, so a library that cannot be reached
// is treated like none: its meetings are not asked about and the answer does not mention it.
bool is_folder(const std::optional<fs::path>& p) {
  std::error_code ec;
  return p && fs::is_directory(*p, ec);
}

std::string_view refusal(strings::Lang lang, Busy why) {
  switch (why) {
    case Busy::Recording: return text_by_id(lang, sentence::uninstall_while_recording);
    case Busy::Transcribing: return text_by_id(lang, sentence::uninstall_while_transcribing);
    case Busy::Finishing: return text_by_id(lang, sentence::uninstall_while_processing);
    case Busy::WritingUp: return text_by_id(lang, sentence::uninstall_while_writing);
  }
  return text_by_id(lang, sentence::uninstall_while_recording);
}

// For a skill item the line names the parent folders of all skill copies in items, not just this
// one's, so the caller must print it only once. The two recording figures matter to the app_data
// line alone.
std::string item_line(strings::Lang lang, const Item& item, const std::vector<Item>& items, std::uint64_t recordings,
                      std::uint64_t recording_bytes) {
  switch (item.what) {
    case What::skill: {
      std::vector<std::string> folders;
      for (const auto& i : items)
        if (i.what == What::skill) folders.push_back(i.path->parent_path().string());
      return say::uninstall_skill(lang, strings::listed(lang, folders));
    }
    case What::schedules:
      return item.count == 1 ? say::uninstall_schedules_one(lang, item.count) : say::uninstall_schedules(lang, item.count);
    case What::keys: return std::string(text_by_id(lang, sentence::uninstall_item_api_keys));
    case What::app_data: {
      const std::string size = cli::human_bytes(item.bytes.value_or(0));
      if (recordings == 0) return say::uninstall_data_no_recordings(lang, item.path->string(), size);
      const std::string counted =
          recordings == 1 ? say::meetings_counted_one(lang, 1) : say::meetings_counted(lang, recordings);
      return say::uninstall_data(lang, item.path->string(), size, counted, cli::human_bytes(recording_bytes));
    }
    case What::command: return say::uninstall_command(lang, item.path->parent_path().string());
  }
  return {};
}

// Unlike item_line, a skill line here names only its own folder, since one copy may fail while
// another is removed.
std::string failure_line(strings::Lang lang, const Item& item) {
  switch (item.what) {
    case What::skill: return say::uninstall_failed_skill(lang, item.path->parent_path().string());
    case What::schedules:
      return say::uninstall_failed(lang, std::string(text_by_id(lang, sentence::uninstall_kept_schedules)));
    case What::keys: return say::uninstall_failed(lang, std::string(text_by_id(lang, sentence::uninstall_kept_api_keys)));
    case What::app_data:
      return say::uninstall_failed_at(lang, std::string(text_by_id(lang, sentence::uninstall_kept_data)),
                                      item.path->string());
    case What::command:
      return say::uninstall_failed_at(lang, std::string(text_by_id(lang, sentence::uninstall_kept_command)),
                                      item.path->parent_path().string());
  }
  return {};
}

Json item_json(const Item& item) {
  Json o = Json::object();
  o["what"] = std::string(word(item.what));
  if (item.path) o["path"] = item.path->string();
  if (item.bytes) o["bytes"] = *item.bytes;
  return o;
}

}  // namespace

std::expected<void, StepFailure> System::delete_keys() {
  auto gone = core::intelligence::keychain::System::delete_all();
  if (!gone) return std::unexpected(StepFailure{gone.error().cause(), gone.error().message()});
  return {};
}

std::expected<void, StepFailure> System::schedules_off(const fs::path& app_data) {
  schedule::SystemRunner runner;
  auto off = schedule::off(runner, app_data);
  if (!off) return std::unexpected(io_failure(off.error().error));
  return {};
}

// Stops at the first busy meeting, so the refusal gives that meeting's reason even if others are
// busy with something else.
std::optional<Busy> System::busy(const fs::path& library) {
  for (const fs::path& meeting : core::contract::relocate::sessions(library))
    if (auto why = move_library::meeting_busy(meeting)) return why;
  return std::nullopt;
}

std::optional<Busy> System::recording() {
  // A recorder whose meeting says nothing of it yet is still a recorder at work.
  const std::vector<fs::path> meetings = quorvel::run::recorders_running();
  if (meetings.empty()) return std::nullopt;
  return move_library::meeting_busy(meetings.front()).value_or(Busy::Recording);
}

std::uint64_t System::schedules(const fs::path& app_data) { return schedule::count(app_data); }

// A look-up that fails counts as no keys, so run leaves them off the list and goes on.
bool System::keys() {
  auto any = core::intelligence::keychain::System::any();
  return any && *any;
}

cli::Ended run(bool confirm, const cli::OutputContext& ctx, Machine& machine) {
  const auto home_env = core::platform::env_text("HOME");
  // Without HOME the skill copies and the command link are not looked for; the other items still
  // are.
  const std::optional<fs::path> home = home_env ? std::optional<fs::path>(*home_env) : std::nullopt;
  const fs::path app_data = core::platform::app_data_dir();
  const fs::path audio = core::platform::audio_dir();
  const std::optional<fs::path> library = remembered_library();
  const bool library_here = is_folder(library);
  const fs::path program = place::running_program();

  // A recorder cannot start while start.lock is held, so the check below stays true until the end.
  // Without an app-data folder there is none to hold, and none is made for it.
  std::optional<spawn::StartLock> no_starts =
      confirm && exists_own(app_data) ? spawn::StartLock::take(app_data) : std::nullopt;
  if (confirm) {
    // The recorders are asked only when the library gave no reason, which catches one recording
    // into some other library.
    std::optional<Busy> why = library_here ? machine.busy(*library) : std::nullopt;
    if (!why) why = machine.recording();
    if (why) return std::unexpected(cli::still_running(std::nullopt, refusal(ctx.lang, *why)).with_field("why", "busy"));
    if (core::platform::app_running())
      return std::unexpected(cli::still_running(std::nullopt, text_by_id(ctx.lang, sentence::uninstall_app_open))
                                 .with_field("why", "app_running"));
  }

  // Items are removed in the order they are added here. Schedules come before the app-data folder
  // because schedules_off is given that folder's path and has to run before it moves.
  std::vector<Item> items;
  if (home)
    for (const fs::path& folder : place::skill_dirs()) {
      const fs::path copy = *home / folder / "quorvel";
      // Only what `_place` made: a folder of that name without our marker is someone else's.
      if (!place::is_our_copy(copy)) continue;
      items.push_back({What::skill, copy, size_of(copy), 0});
    }
  if (auto n = machine.schedules(app_data); n > 0) items.push_back({What::schedules, std::nullopt, std::nullopt, n});
  if (machine.keys()) items.push_back({What::keys, std::nullopt, std::nullopt, 0});
  if (exists_own(app_data)) items.push_back({What::app_data, app_data, size_of(app_data), 0});
  if (home) {
    const fs::path link = place::link_path(*home);
    // An ordinary file at this path, or a link that is_our_link turns down, is left alone.
    if (is_link(link) && place::is_our_link(link, program)) items.push_back({What::command, link, std::nullopt, 0});
  }
  // Counted before anything is removed, because the closing sentence about the Trash depends on
  // this number.
  const std::uint64_t recordings = folders_in(audio);
  const std::uint64_t recording_bytes = size_of(audio);

  Json out = Json::object();
  Json all = Json::array();
  for (const auto& i : items) all.push_back(item_json(i));
  // A confirmed run later replaces this list with the items that were really removed.
  out["items"] = all;
  out["recordings"] = Json{{"sessions", recordings}, {"bytes", recording_bytes}};
  if (library_here) out["library"] = library->string();
  const std::string again = "quorvel uninstall --confirm";

  std::vector<std::string> lines;
  if (!confirm) {
    if (items.empty()) {
      lines.emplace_back(text_by_id(ctx.lang, sentence::uninstall_nothing_left));
      if (library_here) lines.push_back(say::uninstall_library_stays(ctx.lang, library->string()));
      return cli::emit_done(ctx, out, lines);
    }
    out["would_remove"] = true;
    lines.emplace_back(text_by_id(ctx.lang, sentence::uninstall_would_remove));
    bool skill_said = false;
    for (const auto& i : items) {
      // The exchange returns the old value: the first skill item sees false and is printed, a
      // second sees true and is skipped, as the first line already named its folder.
      if (i.what == What::skill && std::exchange(skill_said, true)) continue;
      lines.push_back("  " + item_line(ctx.lang, i, items, recordings, recording_bytes));
    }
    if (library_here) lines.push_back(say::uninstall_library_stays(ctx.lang, library->string()));
    lines.push_back(say::to_go_ahead(ctx.lang, again));
    return cli::emit_done(ctx, out, lines);
  }

  std::vector<const Item*> removed;
  std::vector<Failure> failures;
  for (const auto& i : items) {
    // Starts out as success, so the cases below that assign it only on an error need no other
    // branch.
    std::expected<void, StepFailure> done;
    switch (i.what) {
      case What::skill:
      case What::command:
        if (auto gone = place::remove_any(*i.path); !gone) done = std::unexpected(io_failure(gone.error()));
        break;
      case What::schedules: done = machine.schedules_off(app_data); break;
      case What::keys: done = machine.delete_keys(); break;
      case What::app_data:
        // The earlier parents are cleared only after the move succeeded, and only if the folder
        // moved was the legacy one.
        if (auto moved = trash::move_to_trash(*i.path); !moved) done = std::unexpected(io_failure(moved.error()));
        else if (*i.path == core::platform::legacy_app_data_dir()) core::contract::relocate::remove_earlier_parents();
        break;
    }
    if (done) {
      removed.push_back(&i);
    } else {
      // Both words must be added before the push below, which copies the error into failures.
      done.error().cause.within(word(i.what));
      done.error().cause.within("uninstall");
      failures.push_back({&i, done.error()});
    }
  }

  Json kept = Json::array();
  for (const auto* i : removed) kept.push_back(item_json(*i));
  out["items"] = kept;
  // "removed" and "failed" appear only when they have something to tell, and one answer can hold
  // both.
  if (!removed.empty()) out["removed"] = true;
  if (!failures.empty()) {
    Json failed = Json::array();
    for (const auto& f : failures) {
      Json o = Json::object();
      o["what"] = std::string(word(f.item->what));
      o["detail"] = f.why.text;
      if (f.item->path) o["path"] = f.item->path->string();
      failed.push_back(std::move(o));
    }
    out["failed"] = failed;
  }

  if (items.empty())
    lines.emplace_back(text_by_id(ctx.lang, sentence::uninstall_nothing_left));
  else
    lines.emplace_back(text_by_id(ctx.lang, failures.empty() ? sentence::uninstall_done : sentence::uninstall_done_except_below));
  for (const auto* i : removed)
    if (i->what == What::app_data)
      lines.emplace_back(text_by_id(ctx.lang, recordings > 0 ? sentence::uninstall_data_in_trash_with_recordings
                                                             : sentence::uninstall_data_in_trash));
  if (!failures.empty()) {
    for (const auto& f : failures) lines.push_back("  " + failure_line(ctx.lang, *f.item));
    lines.push_back(say::uninstall_try_again(ctx.lang, again));
  }
  if (library_here) lines.push_back(say::uninstall_library_left(ctx.lang, library->string()));
  // The program's own files are not touched here; the last line tells the user how to finish, by
  // removing the package or deleting the folder.
  if (package::installed_by_package(program))
    lines.emplace_back(text_by_id(ctx.lang, sentence::uninstall_remove_package));
  else
    lines.push_back(say::uninstall_remove_program(ctx.lang, package::program_folder(program).string()));
  // The answer is printed before the exit code is settled, so after a failed step the code from
  // emit_done is dropped for the failed one. The answer lists all failures, but only the first
  // one's cause goes to the trail.
  const int code = cli::emit_done(ctx, out, lines);
  if (failures.empty()) return code;
  // The answer names what was kept: the steps that failed are said there, not reported again.
  if (!ctx.background) trail::failed("cannot_write", failures.front().why.cause);
  return cli::code_of(cli::Exit::failed);
}

cli::Ended cmd_uninstall(bool confirm, const cli::OutputContext& ctx) {
  System machine;
  return run(confirm, ctx, machine);
}

}  // namespace quorvel::uninstall

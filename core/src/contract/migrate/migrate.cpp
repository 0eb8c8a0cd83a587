/*
 * Moves a library and its meetings from the flat layout into their data folders. run_with takes
 * the library lock, moves the library's own files through a marker folder, then has walk_meetings
 * do the same for the meetings that in_use does not hold back. A marker folder is made before
 * anything moves and gets its final name last, so its presence tells a later run where to go on.
 * The library version is written only when no meeting was left behind.
 */
#include "contract/migrate/migrate.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/lock.hpp"
#include "io/file.hpp"
#include "io/settings.hpp"
#include "json/strict.hpp"
#include "text/utf8.hpp"

namespace core::contract::migrate {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, io::Error>;

io::Error cut_off() { return io::Error::make(io::Kind::interrupted, "migration cut off"); }

// Called ahead of the steps that move or remove things, so a caller can stop between them. A false
// answer ends the run with an interrupted error and leaves any marker folder for the next run to
// pick up.
Result ask(const Options& o, std::string_view step) {
  if (o.step && !o.step(step)) return std::unexpected(cut_off());
  return {};
}

// Looks at the path itself without following a symbolic link, so a link to a folder is not a
// folder here. Any error gives none, so a missing path may show as none or not_found and callers
// must expect both.
fs::file_type own_type(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return ec ? fs::file_type::none : st.type();
}

bool is_dir(const fs::path& p) { return own_type(p) == fs::file_type::directory; }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string name_text(const fs::path& p) { return text::utf8::replaced(p.filename().string()); }

std::optional<std::int64_t> mtime_ns(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A free sibling name for a source that must not replace a newer target.
fs::path aside_name(const fs::path& target) {
  // For meta.json this tries "meta.json.older", then "meta.json.older 2", "meta.json.older 3" and
  // so on until a name is unused.
  fs::path candidate = target;
  candidate += ".older";
  for (int n = 2; own_type(candidate) != fs::file_type::not_found && own_type(candidate) != fs::file_type::none; ++n) {
    candidate = target;
    candidate += ".older " + std::to_string(n);
  }
  return candidate;
}

std::optional<std::uint64_t> version_of(const fs::path& library) { return gate::version(library); }

// ---- the in-use test ----

bool lock_says_in_use(const fs::path& p, const clock::Clock& clock, bool& foreign) {
  auto read = lock::peek(p);
  if (!read) return !lock::unreadable_is_free(p, clock);
  if (!*read) return false;
  if (!lock::is_free(**read, clock)) return true;
  // The lock is free, but another host wrote it; in_use then no longer relies on the device name
  // in meta.json.
  if ((*read)->host != lock::host_name()) foreign = true;
  return false;
}

// A meeting's meta.json or state.json.
std::optional<json::Json> read_json(const fs::path& p, std::size_t max_bytes) {
  auto text = io::read_all(p, max_bytes);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool state_says_in_use(const json::Json& state) {
  if (!state.is_object()) return false;
  if (auto pid = state.find("pid"); pid != state.end() && pid->is_number_integer()) {
    const auto v = pid->get<std::int64_t>();
    if (v >= 0 && v <= 0xFFFFFFFFLL && platform::pid_alive(static_cast<std::int32_t>(v))) return true;
  }
  auto pending = state.find("pending_intelligence");
  if (pending == state.end() || !pending->is_array()) return false;
  for (const auto& item : *pending) {
    if (!item.is_object()) continue;
    auto running = item.find("running");
    if (running == item.end() || !running->is_object()) continue;
    auto pid = running->find("pid");
    if (pid == running->end() || !pid->is_number_integer()) continue;
    const auto v = pid->get<std::int64_t>();
    // kill takes 0 and negative ids as process groups, and a larger value would not fit the id
    // type, so those are skipped.
    if (v < 1 || v > 2147483647) continue;
    // Signal 0 sends nothing and just tests for the process; EPERM means it exists but belongs to
    // another user.
    if (::kill(static_cast<pid_t>(v), 0) == 0 || errno == EPERM) return true;
  }
  return false;
}

// ---- the meetings ----

struct Run {
  const fs::path& library;
  const Device& device;
  const clock::Clock& clock;
  const Options& options;
  std::optional<platform::ThisDevice> here;
  Done done;

  // Asks for the device when it is first needed and keeps the answer, so a run with no meeting to
  // test never asks, and later meetings reuse it.
  const platform::ThisDevice& this_device() {
    if (!here) here = device();
    return *here;
  }
};

// Serves a cut-off run as well as a fresh meeting: steps already done find nothing left to move
// and are passed over. Entries that are not the lock, a run folder or package data stay where they
// are.
Result migrate_meeting(const fs::path& meeting, Run& run) {
  const fs::path mark = meeting / marker;
  if (!is_dir(mark)) {
    if (auto ok = ask(run.options, "start a meeting"); !ok) return ok;
    std::error_code ec;
    if (!fs::create_directory(mark, ec) && ec) return std::unexpected(io::Error::os(ec.value(), "mkdir " + mark.string()));
  }
  // Once meta.json has left the top folder the meeting no longer looks flat, and the marker folder
  // alone shows that work is left. It must therefore exist before this move.
  if (is_file(meeting / layout::meta_file)) {
    if (auto ok = ask(run.options, "move meta.json"); !ok) return ok;
    if (auto ok = move_merging(meeting / layout::meta_file, mark / layout::meta_file); !ok) return ok;
  }
  auto listed = entries(meeting);
  if (!listed) return std::unexpected(listed.error());
  for (const fs::path& entry : *listed) {
    const std::string name = entry.filename().string();
    const bool folder = is_dir(entry);
    if (name == ".lock") {
      if (auto ok = ask(run.options, "rename the session lock"); !ok) return ok;
      if (auto ok = move_merging(entry, mark / "session.lock"); !ok) return ok;
    } else if (folder && run.options.is_run_folder && run.options.is_run_folder(name)) {
      if (auto ok = ask(run.options, "remove a run folder"); !ok) return ok;
      if (run.options.set_aside) {
        if (auto ok = run.options.set_aside(entry); !ok) return ok;
      } else {
        std::error_code ec;
        fs::remove_all(entry, ec);
        if (ec) return std::unexpected(io::Error::os(ec.value(), "remove " + entry.string()));
      }
    } else if (name != marker && layout::is_package_data(name)) {
      if (auto ok = ask(run.options, "move a file"); !ok) return ok;
      if (auto ok = move_merging(entry, mark / name); !ok) return ok;
    }
  }
  // This comes last: the marker goes away after everything else has moved, so a cut-off before
  // this point brings the next run back here. If .quorvel already exists, the marker's contents
  // are merged into it.
  if (auto ok = ask(run.options, "rename a meeting's .quorvel.migrating"); !ok) return ok;
  if (auto ok = move_merging(mark, meeting / layout::data_folder); !ok) return ok;
  ++run.done.moved;
  return {};
}

Result walk_meetings(Run& run) {
  std::error_code ec;
  fs::directory_iterator it(run.library, ec);
  if (ec) return std::unexpected(io::Error::os(ec.value(), "list " + run.library.string()));
  // Paths are gathered and sorted first, so the changes made below do not disturb the listing and
  // meetings are handled in a fixed order. Symbolic links and names starting with a dot are not
  // taken up.
  std::vector<fs::path> meetings;
  for (const auto& entry : it) {
    std::error_code type_ec;
    const auto st = entry.symlink_status(type_ec);
    if (type_ec || st.type() != fs::file_type::directory) continue;
    if (entry.path().filename().string().starts_with(".")) continue;
    meetings.push_back(entry.path());
  }
  std::sort(meetings.begin(), meetings.end());
  for (const fs::path& m : meetings) {
    // A meeting with a marker is finished without asking in_use, as its files may already be
    // partly moved.
    if (is_dir(m / marker)) {
      if (auto ok = migrate_meeting(m, run); !ok) return ok;
      continue;
    }
    if (!is_file(m / layout::meta_file) || is_dir(m / layout::data_folder)) continue;
    // A meeting left here is named in the outcome and keeps run_with from writing the version, so
    // a later run comes back to it.
    if (in_use(m, run.this_device(), run.clock)) {
      run.done.left.push_back(name_text(m));
      continue;
    }
    if (auto ok = migrate_meeting(m, run); !ok) return ok;
  }
  return {};
}

// A meeting folder still of the flat layout, or one a run was cut off in.
bool unfinished_meeting(const fs::path& library) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(library, ec)) {
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (entry.path().filename().string().starts_with(".")) continue;
    const fs::path m = entry.path();
    if (is_dir(m / marker) || (is_file(m / layout::meta_file) && !is_dir(m / layout::data_folder))) return true;
  }
  return false;
}

Result move_library_files(const fs::path& library, const fs::path& mark, const Options& options) {
  auto listed = entries(library);
  if (!listed) return std::unexpected(listed.error());
  std::vector<fs::path> own;
  for (const fs::path& e : *listed) {
    const std::string name = e.filename().string();
    if (name != "library.lock" && layout::is_library_data(name)) own.push_back(e);
  }
  // config.json sorts after all the others, which go by path: "a", "config.json", "z" becomes "a",
  // "z", "config.json". As the mark of a flat library it stays in place until the rest has moved.
  std::stable_sort(own.begin(), own.end(), [](const fs::path& a, const fs::path& b) {
    const bool ca = a.filename() == layout::config_file, cb = b.filename() == layout::config_file;
    return ca != cb ? cb : a < b;
  });
  for (const fs::path& e : own) {
    if (auto ok = ask(options, "move a library file"); !ok) return ok;
    if (auto ok = move_merging(e, mark / e.filename()); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<std::vector<fs::path>, io::Error> entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io::Error::os(ec.value(), "list " + folder.string()));
  std::vector<fs::path> out;
  for (auto i = fs::begin(it); i != fs::end(it); i.increment(ec)) {
    if (ec) break;
    out.push_back(i->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two folders are merged entry by entry and the emptied source is removed. What has moved is no
// longer in the source, so a merge that was cut off can be run again.
Result move_merging(const fs::path& source, const fs::path& target) {
  const auto source_type = own_type(source);
  const auto target_type = own_type(target);
  if (source_type == fs::file_type::directory && target_type == fs::file_type::directory) {
    auto listed = entries(source);
    if (!listed) return std::unexpected(listed.error());
    for (const fs::path& e : *listed)
      if (auto ok = move_merging(e, target / e.filename()); !ok) return ok;
    std::error_code ec;
    fs::remove(source, ec);
    if (ec) return std::unexpected(io::Error::os(ec.value(), "remove " + source.string()));
    return {};
  }
  // Never older over newer: the target's file stays, the source goes aside.
  if (source_type == fs::file_type::regular && target_type == fs::file_type::regular) {
    // A target changed at second 200 beats a source from second 100, which is kept under an .older
    // name. With equal times, or a time that cannot be read, the source is renamed onto the
    // target.
    const auto s = mtime_ns(source), t = mtime_ns(target);
    if (s && t && *t > *s) return gate::rename(source, aside_name(target));
  }
  return gate::rename(source, target);
}

Result write_version(const fs::path& library) {
  const fs::path file = layout::library_data(library) / layout::config_file;
  // A config.json that cannot be read or is not an object is left alone and counts as success.
  // When run_with later finds no version, it falls back on unfinished_meeting.
  auto text = io::read_all(file, io::settings_max_bytes);
  if (!text) return {};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  (*parsed)["library_version"] = gate::this_version;
  std::string out;
  try {
    out = parsed->dump(2, ' ', false, json::Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(io::Error::make(io::Kind::invalid_data, e.what()));
  }
  return atomic::write_atomic_str(file, out);
}

// Asks the lock files first, then the process ids in state.json, then whether meta.json names this
// device, and last how fresh state.json is.
bool in_use(const fs::path& meeting, const platform::ThisDevice& device, const clock::Clock& clock) {
  bool foreign = false;
  for (const char* name : {".lock", "session.lock"})
    if (lock_says_in_use(meeting / name, clock, foreign)) return true;
  if (auto state = read_json(meeting / "state.json", caps::state); state && state_says_in_use(*state)) return true;
  if (auto meta = read_json(meeting / layout::meta_file, caps::meta); meta && meta->is_object()) {
    auto dev = meta->find("device");
    if (dev != meta->end() && dev->is_object()) {
      auto name = dev->find("name");
      // The process ids above were tested on this machine, so its own meeting needs no further
      // proof. A lock left by another host breaks that reasoning and leaves the answer to the age
      // of state.json.
      if (name != dev->end() && name->is_string() && device.is(name->get<std::string>()) && !foreign) return false;
    }
  }
  struct stat st{};
  if (::stat((meeting / "state.json").c_str(), &st) != 0) return false;
  const auto modified = clock::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - modified).count();
  // A state.json written 599 s ago still means in use, one written 600 s ago does not. A time in
  // the future gives a negative age and so counts as in use.
  return age < 600;
}

std::expected<Outcome, io::Error> run(const fs::path& library, const Device& device, const clock::Clock& clock,
                                      const RunFolderTest& is_run_folder) {
  Options options;
  options.is_run_folder = is_run_folder;
  return run_with(library, device, clock, options);
}

std::expected<Outcome, io::Error> run_with(const fs::path& library, const Device& device, const clock::Clock& clock,
                                           const Options& options) {
  // A library from a newer build is refused before any folder or lock is made. The test is
  // repeated under the lock, since another process may have raised the version in between.
  if (auto v = version_of(library); v && *v > gate::this_version) return TooNew{*v};
  const fs::path mark = library / marker;
  const fs::path data = library / layout::data_folder;
  fs::path lock_file;
  if (is_dir(mark)) {
    lock_file = mark / "library.lock";
  } else if (is_dir(data)) {
    auto v = version_of(library);
    // Without a version, a run that left meetings is still unfinished while one of them is.
    if (v ? *v >= gate::this_version : !unfinished_meeting(library)) return Nothing{};
    lock_file = data / "library.lock";
  } else if (is_file(library / layout::config_file)) {
    // The lock file goes into the marker folder, so that folder must exist before acquire can
    // create the file.
    std::error_code ec;
    fs::create_directories(mark, ec);
    if (ec) return std::unexpected(io::Error::os(ec.value(), "mkdir " + mark.string()));
    lock_file = mark / "library.lock";
  } else {
    return Nothing{};
  }

  auto held = lock::acquire(lock_file, clock);
  if (!held) {
    if (auto* io = std::get_if<lock::LockError::Io>(&held.error().value())) return std::unexpected(io->error);
    return Locked{};
  }
  // Dropping the lock removes its file on every early way out.
  std::optional<lock::Lock> lock = std::move(*held);
  if (auto v = version_of(library); v && *v > gate::this_version) return TooNew{*v};

  if (is_dir(mark)) {
    if (auto ok = move_library_files(library, mark, options); !ok) return std::unexpected(ok.error());
    if (auto ok = ask(options, "rename the library's .quorvel.migrating"); !ok) return std::unexpected(ok.error());
    if (auto ok = move_merging(mark, data); !ok) return std::unexpected(ok.error());
    // The held lock file now lies in .quorvel: the lock goes on from there.
    const fs::path moved_lock = data / "library.lock";
    auto mine = lock::peek(moved_lock);
    // The move carried the lock file along, so the old Lock's path is gone: dropping it stops its
    // thread and leaves the moved file alone. A new Lock then adopts that file with the record it
    // holds and renews it at its new place.
    lock.reset();
    if (mine && *mine) lock.emplace(moved_lock, **mine);
  }

  Run state{library, device, clock, options, std::nullopt, {}};
  if (auto ok = walk_meetings(state); !ok) return std::unexpected(ok.error());
  if (state.done.left.empty()) {
    if (auto ok = ask(options, "write library_version"); !ok) return std::unexpected(ok.error());
    if (auto ok = write_version(library); !ok) return std::unexpected(ok.error());
  }
  if (!lock) return std::move(state.done);
  if (auto released = lock->release(); !released) return std::unexpected(released.error());
  return std::move(state.done);
}

}  // namespace core::contract::migrate

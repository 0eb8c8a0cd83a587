#include "intelligence/harness/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/lock.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/session.hpp"
#include "contract/written.hpp"
#include "intelligence/task.hpp"
#include "io/file.hpp"
#include "log/machine.hpp"
#include "platform.hpp"
#include "platform/env.hpp"

namespace core::intelligence::harness {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefix = "run-";
// A store no reader applies again, kept for a person to look at.
constexpr std::string_view set_aside_prefix = "set-aside-";

bool digits_only(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint32_t> pid_of(std::string_view s) {
  if (!digits_only(s) || s.size() > 10) return std::nullopt;
  const std::uint64_t v = std::stoull(std::string(s));
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The rest after a prefix: [host "-"] pid, the pid after the last "-".
std::optional<std::pair<std::optional<std::string>, std::uint32_t>> split_rest(std::string_view rest) {
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) {
    auto pid = pid_of(rest);
    if (!pid) return std::nullopt;
    return std::pair{std::optional<std::string>(), *pid};
  }
  if (dash == 0) return std::nullopt;
  auto pid = pid_of(rest.substr(dash + 1));
  if (!pid) return std::nullopt;
  return std::pair{std::optional<std::string>(std::string(rest.substr(0, dash))), *pid};
}

std::expected<void, io::Error> mkdir_gated(const fs::path& p, mode_t mode) {
  if (auto ok = contract::gate::check(p); !ok) return ok;
  if (::mkdir(p.c_str(), mode) != 0) return std::unexpected(io::Error::last_os("mkdir " + p.string()));
  return {};
}

fs::path canonical_or_error(const fs::path& p, io::Error& err, bool& ok) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  ok = !ec;
  if (ec) err = io::Error::os(ec.value(), "canonical " + p.string());
  return c;
}

bool alive(const fs::path& path, std::uint32_t pid, bool same_host) {
  if (same_host) return platform::ours(static_cast<std::int32_t>(pid));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return true;
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  const auto now = std::chrono::system_clock::now();
  if (modified > now) return true;
  return now - modified < std::chrono::seconds(3600);
}

}  // namespace

std::string host_token() {
  std::string t = contract::lock::host_name();
  for (char& c : t) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    if (!keep) c = '_';
  }
  return t.empty() ? "unknown" : t;
}

std::optional<std::pair<std::string, std::uint32_t>> parse_folder_name(std::string_view name) {
  if (!name.starts_with(prefix)) return std::nullopt;
  auto parts = split_rest(name.substr(prefix.size()));
  if (!parts || !parts->first) return std::nullopt;
  return std::pair{std::move(*parts->first), parts->second};
}

std::optional<std::pair<std::optional<std::string>, std::uint32_t>> parse_v1_folder_name(std::string_view name) {
  constexpr std::string_view v1 = ".quorvel-run-";
  if (!name.starts_with(v1)) return std::nullopt;
  return split_rest(name.substr(v1.size()));
}

fs::path RunFolder::path_in(const fs::path& data_folder) {
  return data_folder / ("run-" + host_token() + "-" + std::to_string(::getpid()));
}

std::expected<RunFolder, io::Error> RunFolder::create(const fs::path& path, std::string_view task) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    if (auto ok = contract::gate::remove_dir_all(path); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = contract::gate::check(path); !ok) return std::unexpected(ok.error());
  // Made whole under a name of its own (0700 by mkdtemp), then put in place.
  std::string tmpl = (path.parent_path() / ".run-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(io::Error::last_os("mkdtemp " + path.parent_path().string()));
  const fs::path made(tmpl);
  auto fail = [&](io::Error e) -> std::expected<RunFolder, io::Error> {
    std::error_code ignored;
    fs::remove_all(made, ignored);
    fs::remove_all(path, ignored);
    return std::unexpected(std::move(e));
  };
  if (auto ok = contract::atomic::write_atomic(made / "task.md", task); !ok) return fail(ok.error());
  if (auto ok = mkdir_gated(made / "tmp", 0700); !ok) return fail(ok.error());
  if (auto ok = contract::gate::rename(made, path); !ok) return fail(ok.error());
  io::Error err = io::Error::make(io::Kind::other, "");
  bool resolved = false;
  fs::path canonical = canonical_or_error(path, err, resolved);
  if (!resolved) return fail(err);
  return RunFolder(canonical);
}

std::vector<RunEntry> run_entries(const fs::path& data_folder) {
  std::vector<RunEntry> out;
  std::error_code ec;
  fs::directory_iterator it(data_folder, ec);
  if (ec) return out;
  const std::string here = host_token();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto parsed = parse_folder_name(name);
    if (!parsed) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    RunEntry e{it->path(), parsed->second, parsed->first == here, false};
    e.alive = alive(e.path, e.pid, e.same_host);
    out.push_back(std::move(e));
  }
  return out;
}

void sweep(const fs::path& data_folder) {
  const fs::path own = RunFolder::path_in(data_folder);
  for (const RunEntry& e : run_entries(data_folder))
    if (!e.alive && e.path != own) (void)contract::gate::remove_dir_all(e.path);
  // A folder still being filled under its temporary name is seconds old; one an hour old was left by a crash.
  std::error_code ec;
  for (fs::directory_iterator it(data_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".run-")) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    if (!alive(it->path(), 0, false)) (void)contract::gate::remove_dir_all(it->path());
  }
}

std::vector<std::uint32_t> at_work_here(const fs::path& data_folder) {
  std::vector<std::uint32_t> out;
  for (const RunEntry& e : run_entries(data_folder))
    if (e.alive && e.same_host) out.push_back(e.pid);
  return out;
}

bool agent_at_work(const fs::path& data_folder) {
  for (const RunEntry& e : run_entries(data_folder))
    if (e.alive) return true;
  return false;
}

bool inside_a_run() {
  return platform::env_text("QUORVEL_HARNESS_TASK").has_value();
}

std::expected<Scratch, io::Error> Scratch::make(std::string_view purpose) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl =
      (base / ("quorvel-" + std::string(purpose) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(io::Error::last_os("mkdtemp " + base.string()));
  fs::path made = fs::canonical(tmpl, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(tmpl, ignored);
    return std::unexpected(io::Error::os(ec.value(), "canonical " + tmpl));
  }
  return Scratch(made);
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// What a guard passes over: lock files, temporary siblings, the run log,
// the run folders and the stores of runs.
bool passed_over(const fs::path& rel_to_data) {
  bool first = true;
  for (const auto& part : rel_to_data) {
    const std::string name = part.string();
    if (name.ends_with(".lock") || name.find(".tmp-") != std::string::npos) return true;
    if (first && (name == contract::layout::log_dir || name.starts_with("run-") || name.starts_with(".run-") ||
                  name.starts_with("guard-")))
      return true;
    first = false;
  }
  return false;
}

bool passed_over_in(const fs::path& meeting, const fs::path& data, const fs::path& p) {
  const fs::path rel_meeting = p.lexically_relative(meeting);
  for (const auto& part : rel_meeting) {
    const std::string name = part.string();
    if (name.ends_with(".lock") || name.find(".tmp-") != std::string::npos) return true;
  }
  const fs::path rel = p.lexically_relative(data);
  if (rel.empty() || rel.begin()->string() == "..") return false;
  return passed_over(rel);
}

// The regular files under `folder` a guard keeps, links not followed.
std::vector<fs::path> files_under(const fs::path& meeting, const fs::path& data, const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (passed_over_in(meeting, data, it->path())) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) out.push_back(it->path());
  }
  return out;
}

bool large(const fs::path& meeting, const fs::path& data, const fs::path& p, std::uint64_t size) {
  if (size > guarded_max_bytes) return true;
  const fs::path rel = p.lexically_relative(data);
  (void)meeting;
  return !rel.empty() && rel.begin()->string() == contract::layout::audio_dir;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The same file as kept: same inode, size and modification time.
bool same_file(const Kept& k, const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_dev) == k.dev && static_cast<std::uint64_t>(st.st_ino) == k.ino &&
         static_cast<std::uint64_t>(st.st_size) == k.size && mtime_ns(st) == k.mtime_ns;
}

std::expected<void, io::Error> link_back(const fs::path& from, const fs::path& to) {
  if (auto ok = contract::gate::check(to); !ok) return ok;
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".tmp-guard");
  ::unlink(tmp.c_str());
  if (::link(from.c_str(), tmp.c_str()) != 0) return std::unexpected(io::Error::last_os("link " + to.string()));
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    auto e = io::Error::last_os("rename " + to.string());
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

std::string manifest_of(const std::vector<Kept>& files, const std::vector<fs::path>& made_in, bool recording) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  if (recording) m["recording"] = true;
  m["made_in"] = nlohmann::ordered_json::array();
  for (const auto& f : made_in) m["made_in"].push_back(f.string());
  m["files"] = nlohmann::ordered_json::array();
  for (const auto& k : files) {
    nlohmann::ordered_json e = {{"path", k.path.string()}, {"stored", k.stored}};
    if (k.linked) e.update({{"linked", true}, {"dev", k.dev}, {"ino", k.ino}, {"size", k.size}, {"mtime_ns", k.mtime_ns}});
    if (!k.bytes && !k.linked) e["absent"] = true;
    m["files"].push_back(std::move(e));
  }
  return m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

enum class Back { untouched, put, failed };

// Puts back one kept file as it is now. A recording segment changed in place
// while the meeting's recorder was at work is the recorder's, and so is a file
// whose writer noted it while this was deciding (`theirs`, asked last).
Back put_back(const Kept& k, const std::optional<fs::path>& store, bool recording,
              const std::function<bool()>& theirs) {
  auto done = [](std::expected<void, io::Error> ok) { return ok ? Back::put : Back::failed; };
  struct stat st{};
  const bool present = ::lstat(k.path.c_str(), &st) == 0;
  if (k.linked) {
    if (present && same_file(k, st)) return Back::untouched;
    if (present && static_cast<std::uint64_t>(st.st_dev) == k.dev && static_cast<std::uint64_t>(st.st_ino) == k.ino)
      // Changed in place: the link holds the same changed bytes.
      return recording && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) >= k.size ? Back::untouched
                                                                                             : Back::failed;
    if (!store || k.stored.empty()) return Back::failed;
    if (theirs()) return Back::untouched;
    if (present && S_ISDIR(st.st_mode)) (void)contract::gate::remove_dir_all(k.path);
    return done(link_back(*store / k.stored, k.path));
  }
  if (!present) {
    if (k.bytes && theirs()) return Back::untouched;
    if (k.bytes) return done(contract::atomic::write_atomic(k.path, *k.bytes));
    return Back::untouched;
  }
  if (!k.bytes) {
    // The tool made it (or made something unreadable there).
    if (theirs()) return Back::untouched;
    if (S_ISDIR(st.st_mode)) return done(contract::gate::remove_dir_all(k.path));
    return done(contract::gate::remove_file(k.path));
  }
  auto now = S_ISREG(st.st_mode) ? io::read_all(k.path, guarded_max_bytes) : std::expected<std::string, io::Error>();
  if (S_ISREG(st.st_mode) && now && *now == *k.bytes) return Back::untouched;
  if (theirs()) return Back::untouched;
  if (S_ISDIR(st.st_mode)) (void)contract::gate::remove_dir_all(k.path);
  return done(contract::atomic::write_atomic(k.path, *k.bytes));
}

bool noted_in(const std::set<fs::path>& noted, const fs::path& p) {
  return !noted.empty() && noted.contains(contract::written::same(p));
}

// A folder the program made or wrote in.
bool noted_within(const std::set<fs::path>& noted, const fs::path& folder) {
  const fs::path f = contract::written::same(folder);
  auto it = noted.lower_bound(f);
  if (it == noted.end()) return false;
  auto a = f.begin();
  for (auto b = it->begin(); a != f.end() && b != it->end() && *a == *b; ++a, ++b) {
  }
  return a == f.end();
}

// Puts back every kept file the program did not change itself. Without the
// journal (`noted` none) nothing is put back: what changed is only told.
void put_back_all(const std::vector<Kept>& files, const std::optional<fs::path>& store, bool recording,
                  const std::optional<std::set<fs::path>>& noted, Restored& r) {
  for (const Kept& k : files) {
    if (noted && noted_in(*noted, k.path)) continue;
    bool unknown = false;
    auto theirs = [&] {
      if (!noted) return unknown = true;
      if (!store) return false;
      auto now = contract::written::read(*store);
      return !now || noted_in(*now, k.path);
    };
    switch (put_back(k, store, recording, theirs)) {
      case Back::untouched:
        if (unknown) r.not_restored.push_back(k.path);
        break;
      case Back::put: r.paths.push_back(k.path); break;
      case Back::failed: r.not_restored.push_back(k.path); break;
    }
  }
}

// Removes what the tool made in the folders whose every file was kept.
void remove_made(const fs::path& meeting, const fs::path& data, const std::vector<fs::path>& made_in,
                 const std::vector<Kept>& files, const std::optional<std::set<fs::path>>& noted, Restored& r) {
  for (const auto& folder : made_in)
    for (const auto& p : files_under(meeting, data, folder)) {
      if (std::any_of(files.begin(), files.end(), [&](const Kept& k) { return k.path == p; })) continue;
      if (!noted) {
        r.not_restored.push_back(p);
        continue;
      }
      if (noted_in(*noted, p)) continue;
      if (contract::gate::remove_file(p))
        r.paths.push_back(p);
      else
        r.not_restored.push_back(p);
    }
}

std::string pid_text() { return std::to_string(::getpid()); }

// The files of one meeting as they are now, sorted by path.
std::vector<Stamp> stamps_of(const fs::path& meeting) {
  std::vector<Stamp> out;
  for (const auto& p : files_under(meeting, contract::layout::session_data(meeting), meeting)) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    out.push_back(Stamp{p, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), mtime_ns(st)});
  }
  std::sort(out.begin(), out.end(), [](const Stamp& a, const Stamp& b) { return a.path < b.path; });
  return out;
}

// The other meetings of the library a tool could reach, but for one whose
// recorder runs here or that a run of its own works on: those change by
// right while the tool works.
std::vector<fs::path> other_meetings(const fs::path& library, const fs::path& meeting) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(library, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory || it->path() == meeting) continue;
    const fs::path data = contract::layout::session_data(it->path());
    if (!fs::is_regular_file(data / "meta.json", sec)) continue;
    auto session = contract::session::Session::new_from_path(it->path());
    if (!session) continue;
    if (auto state = session->read_state(); state && state->pid && platform::pid_alive(static_cast<std::int32_t>(*state->pid)))
      continue;
    if (agent_at_work(data)) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<fs::path, std::vector<Stamp>>> others_of(const fs::path& library, const fs::path& meeting) {
  std::vector<std::pair<fs::path, std::vector<Stamp>>> out;
  for (auto& other : other_meetings(library, meeting)) {
    auto stamps = stamps_of(other);
    out.emplace_back(std::move(other), std::move(stamps));
  }
  return out;
}

// The library's own entries, sorted, as they are now: what lies at its top and
// in its data folder, but the data folder itself, the runs' stores, lock files
// and temporaries; a folder by its identity only. A meeting copied in under a
// new name shows here as a new folder. The files a guard keeps are left out.
std::vector<Stamp> entries_of(const fs::path& library, const std::vector<Kept>& kept) {
  std::vector<Stamp> out;
  const fs::path data = contract::layout::library_data(library);
  auto add = [&](const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (p == data || name.ends_with(".lock") || name.find(".tmp-") != std::string::npos ||
          name.starts_with(contract::written::store_prefix) || name.starts_with(set_aside_prefix))
        continue;
      if (std::any_of(kept.begin(), kept.end(), [&](const Kept& k) { return k.path == p; })) continue;
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0) continue;
      Stamp s{p, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0, 0};
      if (!S_ISDIR(st.st_mode)) {
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.mtime_ns = mtime_ns(st);
      }
      out.push_back(std::move(s));
    }
  };
  add(library);
  add(data);
  std::sort(out.begin(), out.end(), [](const Stamp& a, const Stamp& b) { return a.path < b.path; });
  return out;
}

// The files of `then` and `now` (each sorted by path) that differ: changed, removed or new.
void differing(const std::vector<Stamp>& then, const std::vector<Stamp>& now, std::vector<fs::path>& out) {
  auto a = then.begin();
  auto b = now.begin();
  while (a != then.end() || b != now.end()) {
    if (b == now.end() || (a != then.end() && a->path < b->path)) {
      out.push_back((a++)->path);
    } else if (a == then.end() || b->path < a->path) {
      out.push_back((b++)->path);
    } else {
      if (!(*a == *b)) out.push_back(a->path);
      ++a;
      ++b;
    }
  }
}

constexpr std::string_view run_file = "run.json";

// The run's mark, and whether its tool was confined, which needs nothing put back.
std::string run_text(const process::RunMark& mark, bool confined) {
  nlohmann::ordered_json j = {{"mark", mark.value}};
  if (confined) j["confined"] = true;
  if (mark.group) j["group"] = *mark.group;
  if (mark.since) j["since"] = *mark.since;
  if (mark.folder) j["folder"] = mark.folder->string();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The run folder a store's run.json names, when it is the one run folder its
// run could have had: named for the store's host and process, in the data
// folder of a meeting of the store's library.
std::optional<fs::path> run_folder_of(const fs::path& store, const std::string& text) {
  const std::string name = store.filename().string();
  if (!name.starts_with("guard-")) return std::nullopt;
  const fs::path folder(text);
  if (!folder.is_absolute() || folder.lexically_normal() != folder) return std::nullopt;
  if (folder.filename() != "run-" + name.substr(6)) return std::nullopt;
  const fs::path data = folder.parent_path();
  const fs::path meeting = data.parent_path();
  const fs::path library = store.parent_path().parent_path();
  if (contract::layout::library_data(library) != store.parent_path()) return std::nullopt;
  if (contract::layout::session_data(meeting) != data) return std::nullopt;
  std::error_code ec;
  if (meeting.parent_path() != library && !(fs::equivalent(meeting.parent_path(), library, ec) && !ec))
    return std::nullopt;
  return folder;
}


std::optional<process::RunMark> read_run(const fs::path& store, bool& confined) {
  confined = false;
  auto text = io::read_all(store / run_file, 4096);
  if (!text) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("mark") || !j["mark"].is_string()) return std::nullopt;
  if (auto c = j.find("confined"); c != j.end() && c->is_boolean()) confined = c->get<bool>();
  process::RunMark mark{j["mark"].get<std::string>(), std::nullopt, std::nullopt};
  if (auto g = j.find("group"); g != j.end() && g->is_number_integer() && g->get<std::int64_t>() > 0)
    mark.group = static_cast<pid_t>(g->get<std::int64_t>());
  if (auto t = j.find("since"); t != j.end() && t->is_number_unsigned()) mark.since = t->get<std::uint64_t>();
  // Only this program's own run folder in the store's meeting, as the store itself names it.
  if (auto f = j.find("folder"); f != j.end() && f->is_string()) mark.folder = run_folder_of(store, f->get<std::string>());
  return mark;
}

// How long the next reader gives a dead run's processes to be gone.
constexpr std::chrono::milliseconds ending_limit{5000};

}  // namespace

fs::path guard_store(const fs::path& library_folder) {
  return contract::layout::library_data(library_folder) / (std::string(contract::written::store_prefix) + host_token() + "-" + pid_text());
}

std::expected<Guarded, io::Error> Guarded::take(const fs::path& meeting_folder, Kind kind, std::string_view lang,
                                                const std::optional<fs::path>& store) {
  const fs::path data = contract::layout::session_data(meeting_folder);
  std::vector<fs::path> named{data / "context.json"};
  const fs::path minutes = data / ("minutes." + std::string(lang) + ".json");
  switch (kind) {
    case Kind::summary: named.push_back(data / "summaries.jsonl"); break;
    case Kind::minutes:
      named.push_back(data / "transcript.jsonl");
      named.push_back(minutes);
      break;
    case Kind::translate: named.push_back(minutes); break;
    case Kind::names: break;
  }
  std::vector<fs::path> paths = named;
  for (auto& p : files_under(meeting_folder, data, meeting_folder))
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  // The library's shared files, when the meeting is in one.
  const fs::path library = meeting_folder.parent_path();
  const fs::path library_data = contract::layout::library_data(library);
  std::error_code ec;
  if (fs::is_regular_file(library_data / contract::layout::config_file, ec))
    for (fs::path p : {library / "glossary.md", library_data / "voiceprints.json",
                       library_data / fs::path(contract::layout::config_file)})
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));

  Guarded g;
  g.made_in_.push_back(data);
  if (auto session = contract::session::Session::new_from_path(meeting_folder))
    if (auto state = session->read_state(); state && state->pid)
      g.recording_ = platform::pid_alive(static_cast<std::int32_t>(*state->pid));
  auto fail = [&](io::Error e) -> std::expected<Guarded, io::Error> {
    if (g.store_) (void)contract::gate::remove_dir_all(*g.store_);
    return std::unexpected(std::move(e));
  };
  if (store) {
    // The store and its journal before anything is read: every change the
    // program makes from then on is noted, and told apart from the tool's.
    if (auto ok = contract::gate::remove_dir_all(*store); !ok && ok.error().os_errno() != ENOENT)
      return std::unexpected(ok.error());
    if (auto ok = mkdir_gated(*store, 0700); !ok) return std::unexpected(ok.error());
    g.store_ = *store;
    // The store's name and this process's start: no other run, here or after, has the same.
    g.mark_ = process::RunMark{store->filename().string() + "-" +
                                   std::to_string(platform::process_start(::getpid()).value_or(0)),
                               std::nullopt, std::nullopt};
    if (auto ok = contract::atomic::write_atomic(*store / run_file, run_text(*g.mark_, false)); !ok)
      return fail(ok.error());
    if (auto ok = contract::atomic::write_atomic(*store / contract::written::journal, ""); !ok)
      return fail(ok.error());
  }
  if (fs::is_regular_file(library_data / contract::layout::config_file, ec)) {
    fs::path canonical = fs::canonical(library, ec);
    g.library_ = ec ? library : std::move(canonical);
    g.others_ = others_of(library, meeting_folder);
  }
  for (auto& p : paths) {
    Kept k;
    k.path = p;
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        large(meeting_folder, data, p, static_cast<std::uint64_t>(st.st_size))) {
      k.linked = true;
      k.dev = static_cast<std::uint64_t>(st.st_dev);
      k.ino = static_cast<std::uint64_t>(st.st_ino);
      k.size = static_cast<std::uint64_t>(st.st_size);
      k.mtime_ns = mtime_ns(st);
    } else if (auto bytes = io::read_all(p, guarded_max_bytes)) {
      k.bytes = std::move(*bytes);
    } else if (bytes.error().os_errno() != ENOENT) {
      return fail(bytes.error());
    }
    g.files_.push_back(std::move(k));
  }
  if (g.library_) g.entries_ = entries_of(library, g.files_);
  if (!store) return g;

  // The copies first, the list last: a store without its list is one being made.
  for (std::size_t i = 0; i < g.files_.size(); ++i) {
    Kept& k = g.files_[i];
    if (!k.bytes && !k.linked) continue;
    k.stored = std::to_string(i);
    const fs::path copy = *store / k.stored;
    if (k.linked) {
      // Where no hard link can be made the file is only watched: a change is reported, not undone.
      if (::link(k.path.c_str(), copy.c_str()) != 0) k.stored.clear();
    } else if (auto ok = contract::atomic::write_atomic(copy, *k.bytes); !ok) {
      return fail(ok.error());
    }
  }
  if (auto ok = contract::atomic::write_atomic(*store / "manifest.json", manifest_of(g.files_, g.made_in_, g.recording_));
      !ok)
    return fail(ok.error());
  return g;
}

namespace {

std::optional<fs::path> absolute_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal();
}

}  // namespace

void Guarded::starting(const fs::path& run_folder) const {
  if (!store_ || !mark_) return;
  process::RunMark mark = *mark_;
  mark.folder = absolute_folder(run_folder);
  // Without it the mark alone still tells the run's processes.
  (void)contract::atomic::write_atomic(*store_ / run_file, run_text(mark, false));
}

void Guarded::started(pid_t tool, bool confined, const fs::path& run_folder) const {
  if (!store_ || !mark_) return;
  process::RunMark mark = *mark_;
  mark.folder = absolute_folder(run_folder);
  mark.group = tool;
  mark.since = platform::process_start(tool);
  (void)contract::atomic::write_atomic(*store_ / run_file, run_text(mark, confined));
}

Restored Guarded::restore(bool tool_could_write) const {
  Restored r;
  // Outside a library there is no store, and no other writer of the program to tell apart.
  const std::optional<std::set<fs::path>> noted =
      tool_could_write && store_ ? contract::written::read(*store_) : std::set<fs::path>{};
  if (tool_could_write) {
    put_back_all(files_, store_, recording_, noted, r);
    if (!files_.empty() && !made_in_.empty()) {
      const fs::path& data = made_in_.front();
      remove_made(data.parent_path(), data, made_in_, files_, noted, r);
    }
  }
  // Done either way: what could not be put back is told now, and the store is
  // never applied later over what others write meanwhile.
  if (store_) (void)contract::gate::remove_dir_all(*store_);
  if (!tool_could_write) return r;
  std::vector<fs::path> changed;
  for (const auto& [other, then] : others_) differing(then, stamps_of(other), changed);
  if (library_ && !made_in_.empty()) {
    std::vector<fs::path> entries;
    differing(entries_, entries_of(made_in_.front().parent_path().parent_path(), files_), entries);
    for (auto& f : entries)
      if (!noted || !noted_within(*noted, f)) r.changed.push_back(std::move(f));
  }
  for (auto& p : changed)
    if (!noted || !noted_in(*noted, p)) r.changed.push_back(std::move(p));
  return r;
}

namespace {

// A store whose files are not all to be put back stays, under a name no reader applies.
void set_aside(const fs::path& store, std::string_view why, std::size_t files) {
  const fs::path aside = store.parent_path() / (std::string(set_aside_prefix) + store.filename().string());
  (void)contract::gate::remove_dir_all(aside);
  const bool moved = static_cast<bool>(contract::gate::rename(store, aside));
  log::machine::warn("agent", "guard_set_aside",
                     {{"why", log::Value::code(why)},
                      {"files", log::Value::count(static_cast<std::int64_t>(files))},
                      {"kept", log::Value::code(moved ? "yes" : "no")}});
  if (!moved) (void)contract::gate::remove_dir_all(store);
}

// A path as the folders it lies in really are, its last part left as it is.
fs::path real_parent(const fs::path& p) {
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return {};
  return parent / p.filename();
}

// The meeting folder of `library` a path lies in, as `take` keeps files: the
// first part below the library, a meeting there; none for anything else.
std::optional<fs::path> meeting_of(const fs::path& library, const fs::path& p) {
  const fs::path rel = p.lexically_relative(library);
  if (rel.empty() || rel.begin()->empty() || *rel.begin() == "." || *rel.begin() == "..") return std::nullopt;
  const fs::path meeting = library / *rel.begin();
  if (!contract::layout::is_session(meeting)) return std::nullopt;
  return meeting;
}

// Whether what a store lists is what a guard of `library` (real) could have
// kept there: files inside its meetings or its shared files, made-in folders
// that are its meetings' data folders, copies named by their number. The store
// is the library's shared folder, so a list that names anything else is
// outside input and nothing of it is applied.
bool fits_library(const fs::path& library, const std::vector<Kept>& files, const std::vector<fs::path>& made_in) {
  const fs::path data = contract::layout::library_data(library);
  const fs::path shared[] = {library / "glossary.md", data / "voiceprints.json", data / contract::layout::config_file};
  auto plain = [](const fs::path& p) { return p.is_absolute() && p.lexically_normal() == p; };
  for (const Kept& k : files) {
    if (!plain(k.path) || (!k.stored.empty() && !digits_only(k.stored))) return false;
    const fs::path real = real_parent(k.path);
    if (real.empty()) return false;
    if (std::find(std::begin(shared), std::end(shared), real) != std::end(shared)) continue;
    const auto meeting = meeting_of(library, real);
    if (!meeting || real == *meeting) return false;
  }
  for (const fs::path& folder : made_in) {
    if (!plain(folder)) return false;
    const fs::path real = real_parent(folder);
    const auto meeting = real.empty() ? std::nullopt : meeting_of(library, real);
    if (!meeting || contract::layout::session_data(*meeting) != real) return false;
  }
  return true;
}

}  // namespace

std::vector<fs::path> recover(const fs::path& library_folder) {
  std::vector<fs::path> out;
  const fs::path library_data = contract::layout::library_data(library_folder);
  const std::string here = host_token();
  std::vector<fs::path> stores;
  std::error_code ec;
  for (fs::directory_iterator it(library_data, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(contract::written::store_prefix)) continue;
    auto parsed = split_rest(std::string_view(name).substr(contract::written::store_prefix.size()));
    if (!parsed || !parsed->first) continue;
    const bool same_host = *parsed->first == here;
    // Only a run of this computer is known to have ended; another's store is left to it.
    if (!same_host || platform::ours(static_cast<std::int32_t>(parsed->second))) continue;
    stores.push_back(it->path());
  }
  for (const fs::path& store : stores) {
    auto text = io::read_all(store / "manifest.json", 64 << 20);
    if (!text) {
      // Never finished: its run never started, and nothing of it is to be put back.
      (void)contract::gate::remove_dir_all(store);
      continue;
    }
    auto m = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) continue;
    // Nothing of the run may still write while its files are put back.
    bool whole = true, confined = false;
    if (auto mark = read_run(store, confined)) whole = process::end_left_run(*mark, ending_limit);
    if (!whole) continue;
    // A confined tool could write nothing the store holds.
    if (confined) {
      (void)contract::gate::remove_dir_all(store);
      continue;
    }
    std::vector<Kept> files;
    std::vector<fs::path> made_in;
    bool readable = true;
    for (const auto& f : m.value("made_in", nlohmann::ordered_json::array()))
      if (f.is_string()) made_in.emplace_back(f.get<std::string>());
    for (const auto& e : m.value("files", nlohmann::ordered_json::array())) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
      Kept k;
      k.path = e["path"].get<std::string>();
      k.stored = e.value("stored", "");
      k.linked = e.value("linked", false);
      if (k.linked) {
        k.dev = e.value("dev", std::uint64_t{0});
        k.ino = e.value("ino", std::uint64_t{0});
        k.size = e.value("size", std::uint64_t{0});
        k.mtime_ns = e.value("mtime_ns", std::int64_t{0});
      } else if (!e.value("absent", false)) {
        auto bytes = io::read_all(store / k.stored, guarded_max_bytes);
        if (!bytes) {
          readable = false;
          continue;
        }
        k.bytes = std::move(*bytes);
      }
      files.push_back(std::move(k));
    }
    std::error_code real_ec;
    const fs::path library = fs::weakly_canonical(library_folder, real_ec);
    if (real_ec || !fits_library(library, files, made_in)) {
      set_aside(store, "unfit", files.size());
      continue;
    }
    // Without its journal the store cannot tell the tool's changes from what
    // the program wrote since: putting it back could undo a recording.
    const auto noted = contract::written::read(store);
    if (!noted) {
      set_aside(store, "no_journal", files.size());
      continue;
    }
    Restored r;
    put_back_all(files, store, m.value("recording", false), noted, r);
    for (const auto& folder : made_in) remove_made(folder.parent_path(), folder, {folder}, files, noted, r);
    out.insert(out.end(), r.paths.begin(), r.paths.end());
    if (!readable || !r.not_restored.empty())
      set_aside(store, readable ? "not_restored" : "unreadable", r.not_restored.size());
    else
      (void)contract::gate::remove_dir_all(store);
  }
  return out;
}

std::string instruction(const RunFolder& folder) {
  return "Read " + folder.task().string() +
         " \xE2\x80\x94 all of it; it can be long, and if your tools read files in parts, read every part \xE2\x80\x94 "
         "and do what it says. The file holds the material for this job and says what you may look up beyond it. "
         "Look things up only for that, and stop once you have it; do not study the program, its settings or the "
         "recording, write scripts, or install anything. Write your answer, and only your answer, to " +
         folder.answer().string() + ".";
}

std::string repair_instruction(const RunFolder& folder) {
  return "Your previous answer was rejected. Read " + folder.task().string() + " and " + folder.rejected().string() +
         ", fix everything rejected.md lists, and write the whole answer to " + folder.answer().string() + " again.";
}

std::string rejected_file(std::string_view answer, const submit::Rejection& refusal) {
  const std::size_t end = answer.find_last_not_of(" \t\r\n\f\v");
  const std::string_view body = end == std::string_view::npos ? std::string_view() : answer.substr(0, end + 1);
  std::string out = "# The answer that was rejected\n\n";
  out += body;
  out += "\n\n# Why\n\n";
  out += task::repair_request(refusal);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace core::intelligence::harness

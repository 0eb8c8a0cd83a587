#include "intelligence/harness/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/lock.hpp"
#include "contract/minutes/record.hpp"
#include "intelligence/task.hpp"
#include "io/file.hpp"
#include "platform.hpp"

namespace core::intelligence::harness {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefix = "run-";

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
  const char* v = std::getenv("QUORVEL_HARNESS_TASK");
  return v && *v;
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

std::expected<Guarded, io::Error> Guarded::take(const fs::path& meeting_folder, Kind kind, std::string_view lang) {
  const fs::path data = contract::layout::session_data(meeting_folder);
  std::vector<fs::path> paths{data / "context.json"};
  const fs::path minutes = data / ("minutes." + std::string(lang) + ".json");
  switch (kind) {
    case Kind::summary: paths.push_back(data / "summaries.jsonl"); break;
    case Kind::minutes:
      paths.push_back(data / "transcript.jsonl");
      paths.push_back(minutes);
      break;
    case Kind::translate: paths.push_back(minutes); break;
    case Kind::names: break;
  }
  Guarded g;
  for (auto& p : paths) {
    auto bytes = io::read_all(p);
    if (bytes) {
      g.files_.emplace_back(std::move(p), std::move(*bytes));
    } else if (bytes.error().os_errno() == ENOENT) {
      g.files_.emplace_back(std::move(p), std::nullopt);
    } else {
      return std::unexpected(bytes.error());
    }
  }
  return g;
}

Restored Guarded::restore() const {
  Restored r;
  auto note = [&](const fs::path& p, std::expected<void, io::Error> done) {
    r.paths.push_back(p);
    if (!done && !r.failed) r.failed = done.error();
  };
  for (const auto& [path, saved] : files_) {
    auto now = io::read_all(path);
    const bool absent = !now && now.error().os_errno() == ENOENT;
    if (absent) {
      if (saved) note(path, contract::atomic::write_atomic(path, *saved));
      continue;
    }
    if (!saved) {
      // The tool made it (or made something unreadable there).
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(path, ec)))
        note(path, contract::gate::remove_dir_all(path));
      else
        note(path, contract::gate::remove_file(path));
      continue;
    }
    if (now && *now == *saved) continue;
    if (!now) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(path, ec))) (void)contract::gate::remove_dir_all(path);
    }
    note(path, contract::atomic::write_atomic(path, *saved));
  }
  return r;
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

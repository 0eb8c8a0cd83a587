/*
 * Puts the running program within the user's reach: a symlink under the home folder, and copies of
 * the bundled skill folder in the places the agents found on this machine read from. The link is
 * settled first, since the program path it resolves also locates the skill; the copies follow, one
 * folder at a time. Both are built under a temporary name and renamed into place, so a
 * half-written one never carries the final name. A marker file inside each copy tells later runs
 * which folders they may replace. The outcome, success or failure, is printed as one JSON object.
 */
#include "place/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "intelligence/agents/find.hpp"
#include "io/file.hpp"
#include "platform/env.hpp"
#include "report/output.hpp"
#include "spawn/spawn.hpp"
#include "text/utf8.hpp"

namespace quorvel::place {

namespace fs = std::filesystem;
using core::io::Error;
using Json = cli::Json;

namespace {

// The views point at string literals in the table below. An empty folder list means the agent is
// known but gets no copy.
struct SkillRow {
  std::string_view id;
  std::vector<std::string_view> folders;
};

// Several agents share one folder, so a folder is not tied to a single id; skill_dirs() removes
// the repeats.
const std::vector<SkillRow>& skill_table() {
  static const std::vector<SkillRow> rows{
      {"claude", {".claude/skills"}},
      {"codex", {".agents/skills"}},
      {"copilot", {".agents/skills"}},
      {"cursor", {".agents/skills"}},
      {"opencode", {".agents/skills"}},
      {"grok", {".agents/skills"}},
      {"kimi", {".agents/skills"}},
      {"openclaw", {".agents/skills"}},
      {"pi", {".agents/skills"}},
      {"reasonix", {".agents/skills"}},
      {"minimax", {".agents/skills"}},
      {"omp", {".agents/skills"}},
      {"qwen", {".agents/skills"}},
      {"deveco", {".agents/skills"}},
      {"codebuddy", {".codebuddy/skills"}},
      {"workbuddy", {".workbuddy/skills"}},
      {"antigravity", {".gemini/antigravity-cli/skills", ".gemini/config/skills"}},
      {"hermes", {".hermes/skills"}},
      {"kiro", {".kiro/skills"}},
      {"qoder", {".qoder/skills"}},
      {"qoderclicn", {".qoder-cn/skills"}},
      {"trae", {".traecli/skills"}},
      {"codearts", {".codeartsdoer/skills"}},
      {"zeroclaw", {}},
      {"dim", {}},
  };
  return rows;
}

// Null for an id without a row. The pointer stays good for the whole run because the table is
// static and never changed.
const SkillRow* skill_row(std::string_view id) {
  for (const auto& r : skill_table())
    if (r.id == id) return &r;
  return nullptr;
}

// File names may hold bytes that are not UTF-8; they are replaced here so that the path can go
// into JSON.
std::string shown(const fs::path& p) { return core::text::utf8::replaced(p.string()); }

// The replace handler keeps dump from throwing on invalid UTF-8, and the indent of -1 keeps the
// object on one line.
void print(const Json& object) { cli::write_stdout(object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"); }

cli::Failure failed(std::string_view error, std::optional<fs::path> which = std::nullopt,
                    std::optional<Error> detail = std::nullopt) {
  cli::Failure f{.code = error, .exit = cli::Exit::failed};
  if (which) f.which = shown(*which);
  if (detail) f.detail = detail->message();
  return f;
}

// Compares the text only, without touching the disk: /a/./b equals /a/b, but two routes that meet
// through a symlink count as different.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// The program as the link should name it: through the link itself, its target.
fs::path program_path(const fs::path& link) {
  // When the program was started through the link, its own path can be the link's. With the same
  // file name and the same real folder, the link's target is returned instead; otherwise the new
  // link would point at itself. If the link cannot be read as a symlink, the program's path
  // stands.
  auto exe = spawn::own_executable();
  fs::path program = exe ? *exe : fs::path();
  if (program.filename() != link.filename() || !program.has_parent_path() || !link.has_parent_path()) return program;
  std::error_code ec1, ec2;
  const fs::path a = fs::canonical(program.parent_path(), ec1), b = fs::canonical(link.parent_path(), ec2);
  if (ec1 || ec2 || a != b) return program;
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return program;
  if (target.is_absolute()) return target;
  // A relative target counts from the folder that holds the link, here the same as the program's.
  return (program.has_parent_path() ? program.parent_path() : fs::path("/")) / target;
}

// A reason not to link to the program where it now sits, or nothing. macOS runs a quarantined app
// from a temporary AppTranslocation path, and a read-only volume may be a mounted disk image; a
// link to either could soon dangle. A statvfs that fails does not count as read-only.
std::optional<std::string_view> not_placed(const fs::path& program) {
  for (const auto& part : program)
    if (part == "AppTranslocation") return "translocated";
  const fs::path folder = program.has_parent_path() ? program.parent_path() : program;
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return "read_only";
  return std::nullopt;
}

// Makes or replaces the link in one rename; the failure, or nothing.
std::optional<cli::Failure> make_link(const fs::path& link, const fs::path& program) {
  const fs::path folder = link.has_parent_path() ? link.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed("cannot_write", folder, Error::os(ec.value()));
  // The temporary name sits in the link's own folder because rename works only within one file
  // system. A leftover from an interrupted run is unlinked first, as symlink refuses an existing
  // name.
  const fs::path tmp = folder / ".quorvel.new";
  ::unlink(tmp.c_str());
  if (::symlink(program.c_str(), tmp.c_str()) != 0) return failed("cannot_write", folder, Error::last_os());
  if (::rename(tmp.c_str(), link.c_str()) != 0) return failed("cannot_write", link, Error::last_os());
  return std::nullopt;
}

[[nodiscard]]
std::expected<void, Error> mark(const fs::path& copy) {
  const fs::path file = copy / marker;
  // O_NOFOLLOW makes the open fail if the marker's name is a symlink, so nothing outside the copy
  // is written through it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(Error::last_os("create " + file.string()));
  core::io::Fd owned(fd);
  return core::io::write_all(owned.get(), "This skill was placed by quorvel _place and is removed by quorvel uninstall.\n");
}

// Uses lstat, so a dangling symlink counts as existing too.
bool exists_own(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path link_path(const fs::path& home) { return home / ".local" / "bin" / "quorvel"; }

// Each distinct folder of the table once, relative to home and sorted; unique drops only
// neighbours, so the sort has to come first.
const std::vector<fs::path>& skill_dirs() {
  static const std::vector<fs::path> dirs = [] {
    std::vector<std::string> all;
    for (const auto& r : skill_table())
      for (auto f : r.folders) all.emplace_back(f);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return std::vector<fs::path>(all.begin(), all.end());
  }();
  return dirs;
}

// A real folder, not a symlink to one, holding the marker as a regular file. The marker's text is
// not read.
bool is_our_copy(const fs::path& copy) {
  struct stat st{};
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat((copy / marker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Judges by the shape of the target path first, so a link into an app bundle or install that has
// since been removed is still recognised. For example /Applications/X.app/Contents/Helpers/quorvel
// passes whatever X is.
bool is_our_link(const fs::path& link, const fs::path& program) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return false;
  if (!target.is_absolute()) target = (link.has_parent_path() ? link.parent_path() : fs::path("/")) / target;
  std::vector<fs::path> parts(target.begin(), target.end());
  const bool in_bundle = parts.size() >= 4 && parts[parts.size() - 1] == "quorvel" &&
                         parts[parts.size() - 2] == "Helpers" && parts[parts.size() - 3] == "Contents" &&
                         parts[parts.size() - 4].extension() == ".app";
  if (in_bundle) return true;
  // The install layout of this system: <prefix>/lib/quorvel/Helpers/quorvel.
  const bool installed = parts.size() >= 3 && parts[parts.size() - 1] == "quorvel" &&
                         parts[parts.size() - 2] == "Helpers" && parts[parts.size() - 3] == "quorvel";
  if (installed) return true;
  // Any other layout counts only when both paths exist and resolve to the same file.
  std::error_code e1, e2;
  const fs::path a = fs::canonical(target, e1), b = fs::canonical(program, e2);
  return !e1 && !e2 && a == b;
}

// A path that is already gone is success. A symlink is removed itself and its target left alone,
// because lstat does not follow it.
std::expected<void, Error> remove_any(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::last_os("stat " + p.string()));
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode))
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
  if (ec) return std::unexpected(Error::os(ec.value(), "remove " + p.string()));
  return {};
}

// Merges into an existing folder, overwriting files of the same name; a failure leaves what was
// copied so far. A symlink to a file is copied as that file's contents, since symlink_status
// reports it as no directory and copy_file follows it.
std::expected<void, Error> copy_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(Error::os(ec.value(), "mkdir " + to.string()));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(Error::os(ec.value(), "list " + from.string()));
  for (auto i = fs::begin(it); i != fs::end(it); i.increment(ec)) {
    if (ec) return std::unexpected(Error::os(ec.value(), "list " + from.string()));
    const fs::path name = i->path().filename();
    if (name == ".DS_Store") continue;
    const auto type = i->symlink_status(ec).type();
    if (ec) return std::unexpected(Error::os(ec.value(), "stat " + i->path().string()));
    if (type == fs::file_type::directory) {
      if (auto ok = copy_dir(i->path(), to / name); !ok) return ok;
      continue;
    }
    fs::copy_file(i->path(), to / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(Error::os(ec.value(), "copy " + i->path().string()));
  }
  return {};
}

fs::path running_program() {
  auto exe = spawn::own_executable();
  return exe ? *exe : fs::path();
}

cli::Ended cmd_place() {
  const auto home_env = core::platform::env_text("HOME");
  if (!home_env) return std::unexpected(failed("no_home"));
  const fs::path home(*home_env);
  const fs::path link = link_path(home);
  const fs::path program = program_path(link);

  Json link_json = Json::object();
  link_json["path"] = shown(link);
  // An unsuitable location is reported in the answer, not treated as a failure: the skill copies
  // below are still made.
  if (auto why = not_placed(program)) {
    link_json["state"] = "not_placed";
    link_json["why"] = std::string(*why);
  } else {
    struct stat st{};
    std::string state;
    // Only ENOENT means the name is free. Something there that is not a symlink is left untouched
    // and reported as not_a_link.
    if (::lstat(link.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(failed("cannot_write", link, Error::last_os()));
      if (auto refused = make_link(link, program)) return std::unexpected(std::move(*refused));
      state = "created";
    } else if (!S_ISLNK(st.st_mode)) {
      state = "not_a_link";
    } else {
      std::error_code ec;
      const fs::path target = fs::read_symlink(link, ec);
      // A link that already names the program is not rewritten, so repeated runs answer "kept".
      if (!ec && same_path(target, program)) {
        state = "kept";
      } else {
        if (auto refused = make_link(link, program)) return std::unexpected(std::move(*refused));
        state = "repointed";
      }
    }
    link_json["state"] = state;
  }

  // The skill lies beside the program's folder: <prefix>/lib/quorvel/Helpers/quorvel gives
  // <prefix>/lib/quorvel/Resources/skill/quorvel. Too short a path falls back to the current
  // folder.
  fs::path grand = program.parent_path().parent_path();
  if (program.parent_path().empty() || grand.empty()) grand = ".";
  const fs::path skill = grand / "Resources" / "skill" / "quorvel";
  std::error_code ec;
  if (!fs::is_regular_file(skill / "SKILL.md", ec)) return std::unexpected(failed("skill_missing", skill));

  const auto found = core::intelligence::agents::present(core::intelligence::agents::Search::here());
  std::vector<fs::path> wanted;
  Json agents = Json::array();
  bool zeroclaw = false;
  for (const auto& [id, name] : found) {
    // This agent has no skill folder, so the next check leaves it out of the agents list; the flag
    // is how the answer mentions it.
    if (id == "zeroclaw") zeroclaw = true;
    const SkillRow* row = skill_row(id);
    if (!row || row->folders.empty()) continue;
    Json a = Json::object();
    a["id"] = std::string(id);
    a["name"] = std::string(name);
    agents.push_back(std::move(a));
    for (auto f : row->folders) wanted.emplace_back(f);
  }

  Json placed = Json::array();
  for (const fs::path& folder : skill_dirs()) {
    const fs::path base = home / folder;
    const fs::path copy = base / "quorvel";
    const bool present = std::find(wanted.begin(), wanted.end(), folder) != wanted.end();
    // A folder whose agent is no longer found is still refreshed when it holds an earlier copy, so
    // old copies do not fall behind the program.
    const bool earlier = fs::is_directory(copy, ec);
    if (!present && !earlier) continue;
    // Someone else's folder of that name is theirs: left as it is.
    if (exists_own(copy) && !is_our_copy(copy)) continue;
    fs::create_directories(base, ec);
    if (ec) return std::unexpected(failed("cannot_write", base, Error::os(ec.value())));
    // The marker goes in before the rename; a copy without it would be taken for someone else's on
    // the next run and skipped.
    const fs::path tmp = base / ".quorvel.new";
    if (auto ok = remove_any(tmp); !ok) return std::unexpected(failed("cannot_write", base, ok.error()));
    if (auto ok = copy_dir(skill, tmp); !ok) return std::unexpected(failed("cannot_write", base, ok.error()));
    if (auto ok = mark(tmp); !ok) return std::unexpected(failed("cannot_write", base, ok.error()));
    // The old copy has to go first, since rename cannot replace a folder that is not empty.
    // Folders finished before a failure keep their new copy.
    if (auto ok = remove_any(copy); !ok) return std::unexpected(failed("cannot_write", copy, ok.error()));
    if (::rename(tmp.c_str(), copy.c_str()) != 0) return std::unexpected(failed("cannot_write", copy, Error::last_os()));
    placed.push_back(shown(copy));
  }

  Json out = Json::object();
  out["program"] = shown(program);
  out["link"] = std::move(link_json);
  out["skill"] = shown(skill);
  out["placed"] = std::move(placed);
  out["agents"] = std::move(agents);
  out["zeroclaw"] = zeroclaw;
  print(out);
  return 0;
}

// Turns the result into the process exit code. A failure is printed to standard output as JSON
// too, with which and detail present only when they were set.
int exit_of(const cli::Ended& ended) {
  if (ended) return *ended;
  const cli::Failure& f = ended.error();
  Json out = Json::object();
  out["error"] = std::string(f.code);
  if (f.which) out["which"] = std::string(*f.which);
  if (f.detail) out["detail"] = std::string(*f.detail);
  print(out);
  return cli::code_of(f.exit);
}

}  // namespace quorvel::place

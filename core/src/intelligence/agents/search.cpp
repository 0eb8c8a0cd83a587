/*
 * Works out the folder list that agent tools are sought in and joins it with colons.
 * search_folders gathers candidates in order of precedence: PATH, then the login shell's PATH with
 * the package managers' folders, then folders under home. It drops repeats and anything not
 * absolute at the end, so the steps before it may add such entries freely. agent_path keeps the
 * first result for the rest of the process.
 */
#include "intelligence/agents/search.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "io/file.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::agents {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view marker = "__QUORVEL_PATH__";

// Empty pieces are kept: "" gives one empty string and "/a::/b" gives three pieces. search_folders
// drops them later.
std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = text.find(':', at);
    out.emplace_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return out;
}

bool executable_shell_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The text is copied because a later passwd call may overwrite the storage getpwuid points to.
std::optional<std::string> account_shell() {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_shell || !*pw->pw_shell) return std::nullopt;
  return std::string(pw->pw_shell);
}

// The "prefix" of the user's npm settings, "~/" taken from the home folder.
std::optional<fs::path> npmrc_prefix(const fs::path& home) {
  auto text = io::read_all(home / ".npmrc", 1 << 20);
  if (!text) return std::nullopt;
  std::size_t at = 0;
  const std::string& t = *text;
  while (at <= t.size()) {
    const std::size_t nl = t.find('\n', at);
    std::string_view line = std::string_view(t).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && text::trim_white_space(line.substr(0, eq)) == "prefix") {
      // Quotes go before the "~/" test, so "~/tools" in quotes still resolves under home. The
      // first prefix line decides; an empty one leads to the relative folder "bin", which
      // search_folders drops.
      std::string_view value = text::trim_white_space(line.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      if (value.starts_with("~/")) return home / value.substr(2);
      return fs::path(value);
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

// Falls back to the account's shell when SHELL gives nothing. A shell that is missing or too slow
// just adds no folders; the fixed ones follow regardless. npm prefixes need "bin" added, while
// PNPM_HOME is itself the folder of executables.
std::vector<std::string> login_shell_list(const std::optional<std::string>& home) {
  std::vector<std::string> out;
  std::optional<std::string> shell = platform::env_text("SHELL");
  if (!shell) shell = account_shell();
  if (shell && fs::path(*shell).is_absolute() && executable_shell_file(*shell))
    if (auto got = login_shell_path(*shell, std::chrono::seconds(3)))
      for (auto& f : split_path(*got)) out.push_back(std::move(f));
  out.emplace_back("/opt/homebrew/bin");
  out.emplace_back("/usr/local/bin");
  if (auto npm = platform::env_text("NPM_CONFIG_PREFIX")) out.push_back((fs::path(*npm) / "bin").string());
  if (home)
    if (auto prefix = npmrc_prefix(*home)) out.push_back((*prefix / "bin").string());
  if (auto pnpm = platform::env_text("PNPM_HOME")) out.push_back(*pnpm);
  return out;
}

}  // namespace

std::optional<std::string> login_shell_path(const fs::path& shell, std::chrono::milliseconds limit) {
  // Startup files may print text of their own, so the value is put between two markers. PATH is
  // passed as an argument to "%s", not inside the format, so a percent sign in it prints as it is.
  const std::string script = "printf '\\n" + std::string(marker) + "%s" + std::string(marker) + "\\n' \"$PATH\"";
  // "-i" and "-l" together make the shell read both its interactive and its login startup files,
  // since either may extend PATH. The result is judged by the markers, not by the exit status.
  auto ran = platform::child::run(shell, {"-i", "-l", "-c", script}, {limit, 1024 * 1024});
  if (!ran) return std::nullopt;
  const std::string text = ran->out;  // invalid bytes never matter: only the marked part is kept
  const std::size_t first = text.find(marker);
  if (first == std::string::npos) return std::nullopt;
  const std::size_t from = first + marker.size();
  const std::size_t next = text.find(marker, from);
  if (next == std::string::npos) return std::nullopt;
  std::string value(text::trim_white_space(std::string_view(text).substr(from, next - from)));
  if (value.empty()) return std::nullopt;
  return value;
}

std::string search_folders() {
  const std::optional<std::string> home = platform::env_text("HOME");
  std::vector<std::string> agent_dirs;
  // Set but empty, it names no folders, and the login shell is not asked either.
  if (auto dirs = platform::env_value("QUORVEL_TEST_AGENT_DIRS"))
    agent_dirs = split_path(*dirs);
  else
    agent_dirs = login_shell_list(home);
  std::vector<std::string> all = split_path(platform::env_text("PATH").value_or(""));
  all.insert(all.end(), agent_dirs.begin(), agent_dirs.end());
  if (home) {
    all.push_back((fs::path(*home) / ".local" / "bin").string());
    all.push_back((fs::path(*home) / ".npm-global" / "bin").string());
    all.push_back((fs::path(*home) / "Library" / "pnpm").string());
  }
  std::set<std::string> taken;
  std::string joined;
  for (const std::string& f : all) {
    // The first mention of a folder wins and fixes its rank, so a folder already in PATH does not
    // move back when the login shell names it again.
    if (f.empty() || f.front() != '/' || !taken.insert(f).second) continue;
    // Folders built from HOME, an npm prefix or PNPM_HOME were not split and may contain a colon,
    // which the joined form can't express. One such folder makes the whole result empty, and
    // locate then finds nothing.
    if (f.find(':') != std::string::npos) return {};
    if (!joined.empty()) joined += ':';
    joined += f;
  }
  return joined;
}

const std::string& agent_path() {
  // Built on first use, once even with several threads calling. Later changes to the environment
  // are not seen here; search_folders has to be called for that.
  static const std::string once = search_folders();
  return once;
}

}  // namespace core::intelligence::agents

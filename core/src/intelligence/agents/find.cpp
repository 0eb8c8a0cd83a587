/*
 * Looks for the table's tools in the folders of a Search and reports what it finds. locate walks
 * the folders, find runs the file it gets to read a version, and detect does that for all rows at
 * once. present stops at locate, so it starts no process and also names tools whose version can't
 * be read. place_of works from a path alone and sorts it by how the tool was probably installed.
 */
#include "intelligence/agents/find.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "intelligence/agents/search.hpp"
#include "intelligence/process.hpp"
#include "platform/env.hpp"

namespace core::intelligence::agents {

namespace {

namespace fs = std::filesystem;

// stat follows links, so a link to an executable file passes, while a folder with its x bits set
// does not. One x bit is enough, whether or not it applies to this user.
bool executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Compares whole components, not characters, so "/opt/homebrew2/bin" is not under "/opt/homebrew".
bool starts_with_path(const fs::path& p, const fs::path& prefix) {
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

bool has_component(const fs::path& p, std::string_view name) {
  return std::any_of(p.begin(), p.end(), [&](const fs::path& c) { return c == name; });
}

}  // namespace

Search Search::here() {
  Search s;
  s.path = agent_path();
  // The variable moves the root under which present looks for fixed install places; the folders in
  // path are not affected by it.
  s.root = fs::path(platform::env_text("QUORVEL_TEST_AGENT_ROOT").value_or("/"));
  s.platform = "macos";
  return s;
}

// Candidates in the order they are tried: with extensions ".EXE; .CMD", "codex" gives codex.exe,
// codex.cmd and then plain codex. Without extensions, or when the name already has one, the bare
// name is the sole candidate.
std::vector<fs::path> names(const fs::path& folder, std::string_view executable,
                            const std::optional<std::string>& extensions) {
  std::vector<fs::path> out;
  if (extensions && fs::path(executable).extension().empty()) {
    std::string_view rest = *extensions;
    while (true) {
      const std::size_t semi = rest.find(';');
      std::string ext(rest.substr(0, semi));
      ext.erase(0, ext.find_first_not_of(" \t"));
      ext.erase(ext.find_last_not_of(" \t") + 1);
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!ext.empty()) out.push_back(folder / (std::string(executable) + ext));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  out.push_back(folder / executable);
  return out;
}

// Folder order outweighs the order of a row's executables: a second name in an early folder beats
// the first name in a later one. Empty entries are skipped, so the current folder is not searched
// on their account.
std::optional<fs::path> locate(const Row& row, const Search& search) {
  std::string_view rest = search.path;
  while (!rest.empty() || !search.path.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty())
      for (std::string_view exe : row.executables)
        for (const fs::path& candidate : names(folder, exe, search.extensions))
          if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A tool that gives no output within the call's 20 seconds, or prints no version, counts as not
// found; later folders are not tried for another copy.
std::optional<Seen> find(const Row& row, const Search& search) {
  auto path = locate(row, search);
  if (!path) return std::nullopt;
  const std::vector<std::string> args(row.version_args.begin(), row.version_args.end());
  auto out = process::output(*path, args, std::chrono::seconds(20));
  if (!out) return std::nullopt;
  auto version = parse_version(*out);
  if (!version) return std::nullopt;
  Seen seen{std::string(row.id), *path, *version, false};
  if (row.min_version) seen.too_old = older(*version, *row.min_version);
  return seen;
}

std::optional<std::string> parse_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A number may start the text, follow a character that is no letter or digit, or follow a "v".
    // In "sha256 v1.4.2" the 2 after "a" is passed over and 1.4.2 is taken.
    const bool starts = ascii_digit(text[i]) &&
                        (i == 0 || !ascii_alnum(text[i - 1]) || text[i - 1] == 'v');
    if (!starts) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool dot = false;
    while (end < text.size()) {
      if (ascii_digit(text[end])) {
        ++end;
      } else if (text[end] == '.' && end + 1 < text.size() && ascii_digit(text[end + 1])) {
        dot = true;
        ++end;
      } else {
        break;
      }
    }
    // A number without a dot, such as a build count, is skipped and the search goes on behind it.
    // A dot with no digit after it is left out, so "2.1." gives "2.1".
    if (dot) return std::string(text.substr(i, end - i));
    i = end;
  }
  return std::nullopt;
}

// Compares part by part as numbers, so 1.1.9 is older than 1.1.10 although it sorts after it as
// text. A missing part, or one that is not all digits, counts as 0, which makes 2.0 equal to
// 2.0.0.
bool older(std::string_view version, std::string_view minimum) {
  auto parts = [](std::string_view t) {
    std::vector<std::uint64_t> out;
    std::size_t at = 0;
    for (;;) {
      const std::size_t dot = t.find('.', at);
      const std::string_view p = t.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
      std::uint64_t v = 0;
      bool ok = !p.empty();
      for (char c : p) {
        if (!ascii_digit(c)) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out.push_back(ok ? v : 0);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    return out;
  };
  const auto a = parts(version), b = parts(minimum);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::vector<Seen> detect(const Search& search) {
  const auto all = rows();
  std::vector<std::optional<Seen>> found(all.size());
  {
    // Each thread writes its own element of a vector that is not resized meanwhile, so no lock is
    // needed. The block's end joins the threads, which must happen before found is read; results
    // then follow table order, not finishing order.
    std::vector<std::jthread> threads;
    threads.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      threads.emplace_back([&, i] { found[i] = find(all[i], search); });
  }
  std::vector<Seen> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> present(const Search& search) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const Row& r : rows())
    if (locate(r, search)) out.emplace_back(r.id, r.name);
  // This entry has no row, so it is looked up at its fixed place for the platform. The break keeps
  // it from being listed twice.
  if (const ChatOnly* c = chat_only("workbuddy"))
    for (const auto& place : c->places)
      if (place.platform == search.platform && executable_file(search.root / place.path)) {
        out.emplace_back(c->id, c->name);
        break;
      }
  return out;
}

std::string_view place_of(const fs::path& path, const std::optional<fs::path>& home) {
  std::error_code ec;
  // The link and its target can point to different installers, so most tests look at both. If the
  // path can't be resolved, it stands in for its own target.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  auto either = [&](auto test) { return test(path) || test(resolved); };
  // The order decides: a link in /opt/homebrew/bin that leads into node_modules is an npm install,
  // and the npm folders under home must be tested before home itself, or they would come out as
  // "user_local".
  if (either([](const fs::path& p) { return has_component(p, "node_modules"); })) return "npm_global";
  if (home) {
    for (const fs::path& sub : {fs::path(".npm-global"), fs::path(".nvm"), fs::path(".volta"), fs::path(".fnm"),
                                fs::path("Library") / "pnpm"})
      if (either([&](const fs::path& p) { return starts_with_path(p, *home / sub); })) return "npm_global";
  }
  if (starts_with_path(path, "/opt/homebrew") || starts_with_path(path, "/home/linuxbrew") ||
      either([](const fs::path& p) { return has_component(p, "Cellar") || has_component(p, "Caskroom"); }))
    return "homebrew";
  if (home && either([&](const fs::path& p) { return starts_with_path(p, *home); })) return "user_local";
  return "other";
}

}  // namespace core::intelligence::agents

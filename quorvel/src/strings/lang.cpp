#include "strings/lang.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "contract/layout.hpp"
#include "contract/session/config.hpp"
#include "io/error.hpp"

extern char** environ;

namespace quorvel::strings {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> codes{"zh", "en"};

bool white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Unicode White_Space trimmed from both ends.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto begin = std::int32_t{0};
  auto end = static_cast<std::int32_t>(s.size());
  while (begin < end) {
    std::int32_t i = begin;
    UChar32 c = 0;
    U8_NEXT(p, i, end, c);
    if (!white(c)) break;
    begin = i;
  }
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c = 0;
    U8_PREV(p, begin, i, c);
    if (!white(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Each broken sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool is_c_or_posix(std::string_view s) {
  const std::string lower = ascii_lower(s);
  return lower == "c" || lower == "posix";
}

// Chinese for a locale that names it, English for anything else.
Lang chinese_or_english(std::string_view value) {
  auto lang = Lang::from_locale(value);
  return lang && lang->is_zh() ? Lang::zh : Lang::en;
}

std::optional<Lang> from_apple_languages(std::string_view answer) {
  std::size_t start = 0;
  while (start <= answer.size()) {
    std::size_t cut = answer.find_first_of("(),\n", start);
    if (cut == std::string_view::npos) cut = answer.size();
    std::string_view piece = trim(answer.substr(start, cut - start));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    piece = trim(piece);
    if (!piece.empty()) return chinese_or_english(piece);
    start = cut + 1;
  }
  return std::nullopt;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

std::optional<Lang> Lang::exactly(std::string_view text) {
  const std::string code = ascii_lower(trim(text));
  if (code == codes[0]) return zh;
  if (code == codes[1]) return en;
  return std::nullopt;
}

std::optional<Lang> Lang::from_locale(std::string_view text) {
  const std::string name = ascii_lower(trim(text));
  if (name.size() < 2) return std::nullopt;
  if (name.starts_with(codes[0])) return zh;
  if (name.starts_with(codes[1])) return en;
  return std::nullopt;
}

std::string_view Lang::code() const { return codes[is_zh() ? 0 : 1]; }

std::optional<Lang> of_library(const fs::path& library) {
  std::ifstream in(core::contract::layout::library_data(library) / core::contract::layout::config_file,
                   std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("default_lang");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return Lang::exactly(it->get_ref<const std::string&>());
}

Lang system_with(const Lookup& env, const Lookup& prefs) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env(name);
    if (!value) continue;
    if (auto lang = Lang::from_locale(*value)) return *lang;
    const std::string_view head = trim(std::string_view(*value).substr(0, value->find_first_of("@.")));
    if (head.empty() || is_c_or_posix(head)) continue;
    // A third language: English, without asking further.
    return Lang::en;
  }
  if (const auto languages = prefs("AppleLanguages"))
    if (auto lang = from_apple_languages(*languages)) return *lang;
  const auto locale = prefs("AppleLocale");
  if (!locale) return Lang::en;
  return chinese_or_english(*locale);
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> global_default_with(const fs::path& program, std::string_view name) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  const std::string path = program.string();
  std::string read_word = "read", global = "-g", key(name);
  std::array<char*, 5> argv{const_cast<char*>(path.c_str()), read_word.data(), global.data(), key.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  out.close_end(1);
  err.close_end(1);

  // Both streams are drained so that the program never blocks on a full pipe.
  std::string captured;
  std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
  std::array<char, 4096> buf{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        if (i == 0) captured.append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return lossy_utf8(captured);
}

std::optional<std::string> global_default(std::string_view name) {
  return global_default_with("/usr/bin/defaults", name);
}

Lang system_language() { return system_with(process_env, global_default); }

Lang fallback() {
  if (auto app = core::contract::session::AppConfig::read(); app && app->library)
    if (auto lang = of_library(*app->library)) return *lang;
  return system_language();
}

Lang for_command(const std::optional<fs::path>& given, const std::optional<fs::path>& app_library, const Lookup& env,
                 const Lookup& prefs) {
  const std::optional<fs::path>& command_library = given ? given : app_library;
  if (command_library) {
    // A settings file that is there but refused: its language is not trusted.
    const auto settings = core::contract::session::Config::read(*command_library);
    if (!settings && !settings.error().is(core::io::Kind::not_found)) return system_with(env, prefs);
    if (auto lang = of_library(*command_library)) return *lang;
  }
  if (app_library)
    if (auto lang = of_library(*app_library)) return *lang;
  return system_with(env, prefs);
}

Lang for_command(const std::optional<fs::path>& given) {
  std::optional<fs::path> app_library;
  if (auto app = core::contract::session::AppConfig::read(); app && app->library) app_library = fs::path(*app->library);
  return for_command(given, app_library, process_env, global_default);
}

}  // namespace quorvel::strings

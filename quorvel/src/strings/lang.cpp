/*
 * Settles on Chinese or English from stored settings, the process environment and the macOS
 * preferences. A library's settings file is asked first and must hold an exact code; failing that,
 * system_with walks the locale variables and then the preferences, and ends in English, so a
 * caller is never left without a language. The lookups are passed in as functions, and the
 * overloads without them bind the real environment and the defaults tool.
 */
#include "strings/lang.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "contract/layout.hpp"
#include "contract/session/config.hpp"
#include "contract/session/queries.hpp"
#include "io/error.hpp"
#include "io/settings.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "text/utf8.hpp"

namespace quorvel::strings {

namespace fs = std::filesystem;
namespace session = core::contract::session;

namespace {

// The order matters: index 0 is Chinese and index 1 English in exactly, from_locale and code
// alike.
constexpr std::array<std::string_view, 2> codes{"zh", "en"};

// Changes only the bytes A to Z, so the result does not depend on the C locale and multi-byte
// UTF-8 passes through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

// Takes the printed list apart at brackets, commas and line breaks, and lets the first non-empty
// entry decide. For ("fr-FR", "zh-Hans") the piece before the bracket is empty and skipped, then
// fr-FR gives English; the later zh-Hans is not reached. Nullopt means the list had no entry at
// all.
std::optional<Lang> from_apple_languages(std::string_view answer) {
  std::size_t start = 0;
  while (start <= answer.size()) {
    std::size_t cut = answer.find_first_of("(),\n", start);
    if (cut == std::string_view::npos) cut = answer.size();
    std::string_view piece = session::trim_white_space(answer.substr(start, cut - start));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    piece = session::trim_white_space(piece);
    if (!piece.empty()) return chinese_or_english(piece);
    start = cut + 1;
  }
  return std::nullopt;
}

}  // namespace

// Accepts the bare code only, in either case and with white space around it: " ZH " is Chinese,
// while "zh-CN" gives nullopt.
std::optional<Lang> Lang::exactly(std::string_view text) {
  const std::string code = ascii_lower(session::trim_white_space(text));
  if (code == codes[0]) return zh;
  if (code == codes[1]) return en;
  return std::nullopt;
}

// Matches on the first two letters, so "zh_CN.UTF-8" and "zh-Hans" are both Chinese. Nullopt
// covers both an empty name and a third language; callers must tell these apart themselves.
std::optional<Lang> Lang::from_locale(std::string_view text) {
  const std::string name = ascii_lower(session::trim_white_space(text));
  if (name.size() < 2) return std::nullopt;
  if (name.starts_with(codes[0])) return zh;
  if (name.starts_with(codes[1])) return en;
  return std::nullopt;
}

std::string_view Lang::code() const { return codes[is_zh() ? 0 : 1]; }

std::optional<Lang> of_library(const fs::path& library) {
  // Before the command line is parsed nothing is reported: a file that does not
  // read, or is too large, leaves the language to the fallback.
  auto text = core::io::read_settings(core::contract::layout::library_data(library) / core::contract::layout::config_file);
  if (!text) return std::nullopt;
  // With the last argument false, malformed JSON yields a discarded value instead of an exception.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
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
    // Drops the encoding and modifier, so "C.UTF-8" becomes "C" and is passed over like an empty
    // value, while "fr_FR.UTF-8" becomes "fr_FR" and ends the search.
    const std::string_view head = session::trim_white_space(std::string_view(*value).substr(0, value->find_first_of("@.")));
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

// A value that is not valid UTF-8 counts as unset, so system_with moves on to the next variable.
std::optional<std::string> process_env(std::string_view name) {
  auto value = core::platform::env_text(name);
  if (!value || !core::text::utf8::valid(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> global_default_with(const fs::path& program, std::string_view name,
                                               const core::platform::child::Limits& limits) {
  // Most machines have no such tool: asked first, rather than starting a
  // child that can only fail, on every run of every command.
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  auto ran = core::platform::child::run(program, {"read", "-g", std::string(name)}, limits);
  // A cut answer is no answer: a preference list is never that long.
  if (!ran || !ran->exited_zero() || ran->out_cut) return std::nullopt;
  // Invalid bytes are replaced here rather than causing the answer to be refused, unlike in
  // process_env.
  return core::text::utf8::replaced(ran->out);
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

// An exact code wins; any other text, including an empty one, goes to the fallback.
Lang of_setting(std::string_view default_lang) {
  if (auto lang = Lang::exactly(default_lang)) return *lang;
  return fallback();
}

// The given library comes before the app's own, and the system language is last.
Lang for_command(const std::optional<fs::path>& given, const std::optional<fs::path>& app_library, const Lookup& env,
                 const Lookup& prefs) {
  const std::optional<fs::path>& command_library = given ? given : app_library;
  if (command_library) {
    // A settings file that is there but refused: its language is not trusted.
    const auto settings = core::contract::session::Config::read(*command_library);
    // A missing file is let through, so a library without settings can still take the app
    // library's language; any other error goes straight to the system language.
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

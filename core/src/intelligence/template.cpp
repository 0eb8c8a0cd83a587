/*
 * Finds the folder of prompt templates and reads a template from it. prompts_dir chooses the
 * folder; prompts_for and local_prompts_for also check that the kind's file is there, yet return
 * the folder, not the file. read looks directly in the folder it is given, so a local template is
 * reached by passing it the result of local_dir.
 */
#include "intelligence/template.hpp"

#include <cstdlib>
#include <system_error>

#include "contract/session/record.hpp"
#include "io/file.hpp"
#include "platform/env.hpp"
#include "platform/shipped.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::template_ {

namespace {

namespace fs = std::filesystem;

// A path that cannot be examined counts as not regular; no error is passed on.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> env_folder() {
  auto value = platform::env_text("QUORVEL_PROMPTS_DIR");
  if (!value) return std::nullopt;
  return fs::path(*value);
}

// File names need not be valid UTF-8, so paths are passed through the replacement before they
// enter a message.
std::string shown(const fs::path& p) { return text::utf8::replaced(p.string()); }

}  // namespace

std::string TemplateError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NotFound>) {
          std::string out = "no prompts directory found; looked in ";
          for (std::size_t i = 0; i < e.tried.size(); ++i) out += (i ? ", " : "") + shown(e.tried[i]);
          return out;
        } else if constexpr (std::is_same_v<T, Missing>) {
          return shown(e.file) + " is missing";
        } else {
          return shown(e.file) + ": " + e.error;
        }
      },
      v_);
}

std::string file_name(Kind kind) { return std::string(contract::session::word(kind)) + ".md"; }

// An empty environment path is treated like none. With no executable path either, the list is
// empty.
std::vector<fs::path> candidates(const std::optional<fs::path>& env, const std::optional<fs::path>& exe) {
  if (env && !env->empty()) return {*env};
  if (!exe) return {};
  return platform::shipped::candidates(*exe, "prompts");
}

std::expected<fs::path, TemplateError> prompts_dir() {
  const auto env = env_folder();
  const auto tried = candidates(env, platform::shipped::program());
  std::optional<fs::path> chosen;
  // The environment's folder is taken without a look inside, so a wrong one shows up later as a
  // missing template, not as a folder that was not found.
  if (env) {
    chosen = tried.front();
  } else {
    // The first candidate holding minutes.md wins, whatever kind is wanted later; the other
    // templates are not checked here.
    for (const auto& c : tried)
      if (regular(c / "minutes.md")) {
        chosen = c;
        break;
      }
  }
  if (!chosen) return std::unexpected(TemplateError::NotFound{tried});
  std::error_code ec;
  // Resolving links fails when the folder does not exist; the absolute path is then returned
  // unresolved.
  fs::path absolute = fs::absolute(*chosen, ec);
  if (ec) absolute = *chosen;
  fs::path real = fs::canonical(absolute, ec);
  return ec ? absolute : real;
}

std::expected<fs::path, TemplateError> prompts_for(Kind kind) {
  auto dir = prompts_dir();
  if (!dir) return dir;
  if (!regular(*dir / file_name(kind))) return std::unexpected(TemplateError::Missing{*dir / file_name(kind)});
  return dir;
}

std::expected<fs::path, TemplateError> local_prompts_for(Kind kind) {
  auto dir = prompts_dir();
  if (!dir) return dir;
  const fs::path file = local_dir(*dir) / file_name(kind);
  if (!regular(file)) return std::unexpected(TemplateError::Missing{file});
  return dir;
}

fs::path local_dir(const fs::path& prompts) { return prompts / "local"; }

std::expected<std::string, TemplateError> read(const fs::path& prompts, Kind kind) {
  const fs::path file = prompts / file_name(kind);
  // A prompt template of a few kilobytes.
  auto text = io::read_all(file, std::size_t{4} << 20);
  if (!text) {
    // The file can vanish after prompts_for has checked it, so absence is reported here in the
    // same form as there.
    if (text.error().is(io::Kind::not_found)) return std::unexpected(TemplateError::Missing{file});
    return std::unexpected(TemplateError::Unreadable{file, text.error().message()});
  }
  if (!text::utf8::valid(*text)) return std::unexpected(TemplateError::Unreadable{file, "not UTF-8 text"});
  return std::move(*text);
}

}  // namespace core::intelligence::template_

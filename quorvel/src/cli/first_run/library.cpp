/*
 * Settles which folder holds the library. library() shows the proposal, makes a path of the answer
 * and hands it to choose_library(). Only a file in the way repeats the question; a failure, an
 * interrupt or the end of input goes back to the caller.
 */
#include "cli/first_run/library.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cli/first_run/screen.hpp"
#include "cli/startup.hpp"
#include "platform/env.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::first_run {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using strings::table::text_by_id;

fs::path home() {
  return fs::path(core::platform::env_text("HOME").value_or(""));
}

// With the error code nothing is thrown: a path that cannot be looked at counts as no folder, and
// the next proposal is tried.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void library_prompt(std::string_view text) { screen::prompt(text); }

void say_out(std::string_view text) { screen::line(text); }

std::string shown(const fs::path& p) { return utf8_replaced(p.native()); }

}  // namespace

fs::path proposed_library(const LibraryOption& option) {
  const auto given = library_path_given(option);
  if (const auto* known = std::get_if<LibraryFolder>(&given)) return known->path;
  const fs::path cloud = home() / "Library" / "Mobile Documents";
  if (const auto notes = cloud / "iCloud~md~obsidian" / "Documents"; is_folder(notes)) return notes / "Quorvel";
  if (const auto drive = cloud / "com~apple~CloudDocs"; is_folder(drive)) return drive / "Quorvel";
  return home() / "Documents" / "Quorvel";
}

fs::path typed_path(std::string_view line) {
  std::string text(core::text::trim_white_space(line));
  // The size test leaves a lone quote mark alone.
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.size() > 1 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  std::string unescaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ' ') continue;
    unescaped.push_back(text[i]);
  }
  if (unescaped == "~") return home();
  // The slash goes too, since joining an absolute path would replace the home folder.
  if (unescaped.starts_with("~/")) return home() / unescaped.substr(2);
  return fs::path(unescaped);
}

LibraryStep library(Input& input, const LibraryOption& option, const OutputContext& ctx) {
  say_out("");
  say_out(text_by_id(ctx.lang, sentence::setup_choose_library));
  say_out(text_by_id(ctx.lang, sentence::setup_library_explained));
  const fs::path proposal = proposed_library(option);
  for (;;) {
    library_prompt(say::library_prompt(ctx.lang, shown(proposal)));
    auto read = input.read_line();
    if (const auto* why = std::get_if<Why>(&read)) return *why;
    const std::string& line = std::get<std::string>(read);
    const fs::path path = core::text::trim_white_space(line).empty() ? proposal : typed_path(line);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A missing path, or one whose status cannot be read, goes on to choose_library(), which makes
    // the folder or returns the failure.
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
      say_out(say::not_a_directory(ctx.lang, shown(path)));
      continue;
    }
    auto chosen = choose_library(path, ctx.lang, ctx.lang);
    if (!chosen) return std::move(chosen.error());
    return *chosen;
  }
}

}  // namespace quorvel::cli::first_run

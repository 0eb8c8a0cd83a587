/*
 * Turns the static help tables into the text a person reads. The main path is text_of: it finds
 * the row for a command or argument, takes the text in the wanted language, and then fills the
 * placeholders in two steps, first formats and recognisers, then download sizes. A command without
 * a row gives nothing at the first step, and that empty answer is passed straight up. The
 * remaining functions look up value names, or lay out the exit codes and the notes. No state is
 * kept between calls.
 */
#include "strings/help/help.hpp"

#include <algorithm>

#include "strings/bytes.hpp"
#include "strings/first_download.hpp"
#include "strings/recognizers.hpp"

namespace quorvel::strings::help {

namespace {

// The search goes on after the inserted text, so a replacement that contains the placeholder
// itself isn't expanded again and the loop ends. `from` must not be empty, as an empty string is
// found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Both parts must match exactly, so an argument is found only under its own command's path. The
// first match is enough because the tables are checked for duplicates at compile time.
std::optional<Text> row_of(std::string_view path, std::string_view arg) {
  for (const Text row : texts())
    if (row.path == path && row.arg == arg) return row;
  return std::nullopt;
}

// The row is a local copy, but the view it gives refers to the static table and stays valid after
// the return.
std::optional<std::string_view> raw_text_of(std::string_view path, std::string_view arg, Lang lang) {
  const auto row = row_of(path, arg);
  if (!row) return std::nullopt;
  return row->in(lang);
}

std::string formats(Lang lang) {
  const std::string_view separator = words(lang).separator;
  std::string out;
  for (std::size_t i = 0; i < FORMATS.size(); ++i) {
    // Skipped for the first item, so two formats A and B read \"A, B\" in English with no
    // separator at either end.
    if (i) out += separator;
    out += FORMATS[i];
  }
  return out;
}

std::string filled(std::string_view text, std::string_view formats, std::string_view recognizers) {
  std::string out(text);
  // Works on a copy one placeholder at a time, so a \"{recognizers}\" inside the formats would be
  // filled by the next step too.
  replace_all(out, "{formats}", formats);
  replace_all(out, "{recognizers}", recognizers);
  return out;
}

std::string sized(std::string text) {
  if (text.find("{download}") == std::string::npos && text.find("{installed}") == std::string::npos) return text;
  const auto sizes = first_download();
  // When the sizes are unknown the placeholder is replaced by nothing, so the person never sees
  // the braces.
  replace_all(text, "{download}", sizes ? human_bytes(sizes->download) : std::string());
  replace_all(text, "{installed}", sizes ? human_bytes(sizes->installed) : std::string());
  return text;
}

std::optional<std::string> text_of(std::string_view path, std::string_view arg, Lang lang) {
  auto raw = raw_text_of(path, arg, lang);
  if (!raw) return std::nullopt;
  // The manifest is parsed only for the texts that name the recognisers.
  std::string names = raw->find("{recognizers}") == std::string_view::npos ? std::string() : recognizers(lang);
  // The sizes are filled last, on the finished string. An empty recogniser list does no harm, as
  // it is passed only when the placeholder is absent.
  return sized(filled(*raw, formats(lang), names));
}

std::optional<std::string_view> zh_value_name(std::string_view path, std::string_view arg) {
  for (const ValueName row : zh_value_names())
    if (row.path == path && row.arg == arg) return row.zh;
  return std::nullopt;
}

// Only the word shown changes; the tables are still searched by the id itself. For example
// new_name is shown as new-name, and sessions as meeting.
std::string value_name_of(std::string_view id) {
  if (id == "spec") return "when";
  if (id == "audio") return "recording";
  if (id == "session" || id == "sessions") return "meeting";
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string exit_codes(Lang lang) {
  const ExitCodes& table = exit_code_words(lang);
  std::string out = "\n";
  out += table.heading;
  // The position in the table is the exit code, so the line for 5 is seven spaces, \"5\", two
  // spaces and the sixth meaning. The columns line up as long as the codes have one digit.
  for (std::size_t code = 0; code < table.meanings.size(); ++code) {
    out += "\n       ";
    out += std::to_string(code);
    out += "  ";
    out += table.meanings[code];
  }
  return out;
}

// Keeps the order of NOTES. For transcribe, which has two, the first creates the string and the
// second is appended after an empty line; a command with none leaves the optional empty, which
// differs from an empty text.
std::optional<std::string> notes_of(std::string_view path, Lang lang) {
  std::optional<std::string> out;
  for (const Note& note : NOTES) {
    if (note.path != path) continue;
    if (out) {
      *out += "\n\n";
      *out += note.in(lang);
    } else {
      out.emplace(note.in(lang));
    }
  }
  return out;
}

}  // namespace quorvel::strings::help

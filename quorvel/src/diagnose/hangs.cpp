/*
 * Copies hang records line by line through a list of accepted shapes. hang_files picks and numbers
 * the records, hang_entry reads and names each one, and filtered_hang tries the shapes in a fixed
 * order, where the first match decides and a line that matches none is dropped. One flag carries
 * over between lines: it is set by "images:" and cleared by a "stack" key, and image lines are
 * recognised only while it is set.
 */
#include "diagnose/hangs.hpp"

#include <algorithm>
#include <array>

#include "io/file.hpp"
#include "log/machine.hpp"
#include "log/value.hpp"
#include "text/utf8.hpp"

namespace quorvel::diagnose {

namespace fs = std::filesystem;

namespace {

// Keys whose value is kept if each character is allowed and otherwise becomes "?". The key itself
// stays, so a reader sees that a value was there. A key in neither table loses its line.
constexpr std::array<std::string_view, 20> reduced_keys{
    "os",       "app",      "pid",           "asked",           "stack",
    "machine",  "windows",  "playing",       "state_at",        "captured",
    "answered", "stuck_seconds", "run_loop_passes", "playing_sentence", "no_answer_seconds",
    "shown_meeting_lines", "quorvel-hang-record", "shown_meeting_read_at", "playing_sentence_index",
    "playing_position_seconds"};
constexpr std::array<std::string_view, 3> meeting_keys{"recording", "shown_meeting", "playing_meeting"};

bool hang_digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return hang_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool allowed(char c) {
  // Slashes and backslashes are left out on purpose of the test: a value holding a path fails it,
  // as does one with bytes outside ASCII.
  static constexpr std::string_view extra = " .:+-_(),*?#[]";
  return hang_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || extra.find(c) != std::string_view::npos;
}
bool all_allowed(std::string_view s) { return std::all_of(s.begin(), s.end(), allowed); }

template <std::size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Expects a line starting with "  0x" and splits at the first three double spaces, so the last
// piece may contain more of them. "  0x1000  AB12  x  /usr/lib/libfoo.so" becomes "  0x1000  AB12
// x  libfoo.so". Disallowed characters in the second or third piece drop the line, while in the
// file name they only turn it into "?".
std::optional<std::string> image_line(std::string_view line) {
  std::string_view rest = line.substr(4);
  std::vector<std::string_view> pieces;
  while (pieces.size() < 3) {
    const auto at = rest.find("  ");
    if (at == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 2);
  }
  if (pieces.size() < 3) return std::nullopt;
  pieces.push_back(rest);
  if (!all_allowed(pieces[1]) || !all_allowed(pieces[2])) return std::nullopt;
  std::string_view last = pieces[3];
  if (const auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last.remove_prefix(cut + 1);
  const std::string tail = all_allowed(last) ? std::string(last) : std::string("?");
  return "  0x" + std::string(pieces[0]) + "  " + std::string(pieces[1]) + "  " + std::string(pieces[2]) + "  " + tail;
}

// Accepts an indented frame number, two spaces and an address, as in "3  0x7f12". At most 16
// characters after "0x" are tested, so a shorter address passes only when it ends the line.
bool frame_line(std::string_view line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = line.substr(start);
  const auto at = rest.find("  0x");
  if (at == std::string_view::npos || at == 0) return false;
  if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(at), hang_digit)) return false;
  const std::string_view after = rest.substr(at + 4);
  const std::string_view looked = after.substr(0, std::min<std::size_t>(after.size(), 16));
  return std::all_of(looked.begin(), looked.end(), hex);
}

// A stamp-formed record name: 2026-01-05-101112.txt.
bool stamp_name(std::string_view name) {
  // A "d" stands for one digit and other characters for themselves. Equal length is checked first,
  // so one index serves both strings.
  static constexpr std::string_view form = "dddd-dd-dd-dddddd.txt";
  if (name.size() != form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i)
    if (form[i] == 'd' ? !hang_digit(name[i]) : name[i] != form[i]) return false;
  return true;
}

}  // namespace

std::string filtered_hang(std::string_view text, const std::optional<std::string>& home) {
  std::string out;
  bool images = false;
  auto write = [&](std::string_view line) {
    out += line;
    out += '\n';
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return is removed only as part of a line ending, not at the end of an unfinished
    // last line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    if (images && line.starts_with("  0x")) {
      if (auto kept = image_line(line)) write(*kept);
      // A refused image line is dropped here and not offered to the tests below.
      continue;
    }
    if (frame_line(line)) {
      write(line);
      continue;
    }
    if (line.starts_with("  - ") && all_allowed(line.substr(4))) {
      write(line);
      continue;
    }
    if (line == "images:") {
      write(line);
      images = true;
      continue;
    }
    // Splits at the first ": ", so "app: a: b" has the key "app" and the value "a: b".
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (among(reduced_keys, key)) {
      write(std::string(key) + ": " + (all_allowed(value) ? std::string(value) : std::string("?")));
      // Other keys leave the image list open; "stack" closes it.
      images = images && key != "stack";
    } else if (among(meeting_keys, key)) {
      // A lone "-" is written as it stands; other values take the log's meeting form instead of
      // the character test.
      write(std::string(key) + ": " + (value == "-" ? std::string("-") : core::log::Value::meeting(value).render()));
    }
  }
  // Runs over the whole output at the end, so it also reaches frame lines, which were copied
  // unchanged.
  return home ? core::log::home_as_tilde(out, *home) : out;
}

std::optional<File> hang_entry(const fs::path& hangs, std::size_t position, std::string_view name,
                               const std::optional<std::string>& home) {
  auto bytes = core::io::read_all(hangs / std::string(name), core::log::machine::read_max_bytes);
  if (!bytes) return std::nullopt;
  // A name of another form could carry free text, so it is replaced: "note.txt" as third record
  // becomes "hangs/hang-3.txt".
  std::string zip_name = stamp_name(name) ? "hangs/" + std::string(name)
                                          : "hangs/hang-" + std::to_string(position) + ".txt";
  return File{filtered_hang(core::text::utf8::replaced(*bytes), home), std::move(zip_name), Kind::hangs};
}

std::vector<File> hang_files(const fs::path& hangs, const std::optional<std::string>& home) {
  std::vector<std::string> names = folder_names(hangs);
  // Filtered before numbering, so other files in the folder do not affect the positions.
  std::erase_if(names, [](const std::string& n) { return !core::text::utf8::valid(n) || !n.ends_with(".txt"); });
  std::vector<File> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (auto f = hang_entry(hangs, i + 1, names[i], home)) out.push_back(std::move(*f));
  return out;
}

}  // namespace quorvel::diagnose

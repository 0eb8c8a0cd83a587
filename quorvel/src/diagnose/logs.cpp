/*
 * Gathers log text for a diagnostics package in steps that build on one another. Activity logs are
 * cut into lines keyed by time stamp and trimmed to a window. The warnings and errors among those
 * lines give a list of meeting names, which then helps decide which meeting folders qualify and in
 * what order they come. The run logs of the leading meetings are read last and reduced to lines in
 * the program's own form. Text is repaired to valid UTF-8 before it is cut into lines.
 */
#include "diagnose/logs.hpp"

#include <algorithm>

#include "contract/caps.hpp"
#include "contract/session/session.hpp"
#include "io/file.hpp"
#include "library/run_log_read.hpp"
#include "log/machine.hpp"
#include "log/value.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::diagnose {

namespace fs = std::filesystem;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool word_char(char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '_'; }

}  // namespace

// At least one digit has to follow the dot: "quorvel.log.1" and "app.log.12" pass, while
// "quorvel.log." and "quorvel.log.old" do not.
bool is_log_name(std::string_view name) {
  for (std::string_view base : {std::string_view("quorvel.log"), std::string_view("app.log")}) {
    if (name == base) return true;
    if (name.size() > base.size() + 1 && name.starts_with(base) && name[base.size()] == '.' &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, name.end(), digit))
      return true;
  }
  return false;
}

// Checks the shape and not the calendar: 'd' in the form stands for a digit and the other
// characters for themselves, so "2024-13-45T99:00:00" passes. The result has a fixed length, which
// lets stamps be compared as plain text.
std::optional<std::string> line_stamp(std::string_view line) {
  static constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd";
  if (line.size() < form.size()) return std::nullopt;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? !digit(line[i]) : line[i] != form[i]) return std::nullopt;
  }
  return std::string(line.substr(0, form.size()));
}

Lines stamped_lines(std::string_view text, const std::optional<std::string>& home) {
  Lines out;
  std::string stamp;
  for (std::string_view line : core::text::lines(text)) {
    if (core::text::is_blank(line)) continue;
    // A line without a stamp, such as the second line of a longer message, keeps the stamp of the
    // line before. Lines ahead of the first stamp get an empty key.
    if (auto s = line_stamp(line)) stamp = std::move(*s);
    out.push_back({stamp, home ? core::log::home_as_tilde(line, *home) : std::string(line)});
  }
  return out;
}

std::optional<File> log_entry(const fs::path& logs, std::string_view name, const std::optional<std::string>& home,
                              std::string_view since_text) {
  auto bytes = core::io::read_all(logs / std::string(name), core::log::machine::read_max_bytes);
  if (!bytes) return std::nullopt;
  Lines lines = stamped_lines(core::text::utf8::replaced(*bytes), home);
  // Text order equals time order here because the keys share one fixed form; `since_text` has to
  // be in that form too. Lines with an empty key cannot be placed in time and go as well. If none
  // remain, the file is still returned, without lines.
  std::erase_if(lines, [&](const Line& l) { return l.key.empty() || std::string_view(l.key) < since_text; });
  return File{std::move(lines), "logs/" + std::string(name), Kind::logs};
}

std::vector<File> activity_files(const fs::path& logs, const std::optional<std::string>& home,
                                 std::string_view since_text) {
  std::vector<File> out;
  for (const auto& name : folder_names(logs)) {
    if (!core::text::utf8::valid(name) || !is_log_name(name)) continue;
    if (auto f = log_entry(logs, name, home, since_text)) out.push_back(std::move(*f));
  }
  return out;
}

bool is_own_line(std::string_view text) {
  // Our lines: "<RFC 3339 time> <event>" and then only "key=value" fields.
  const auto first = text.find(' ');
  // The stamp check fixes the first 19 characters, and the parser then judges the whole first
  // word, including a fraction or zone.
  if (first == std::string_view::npos || !line_stamp(text) || !core::clock::parse_rfc3339(text.substr(0, first)))
    return false;
  std::string_view rest = text.substr(first + 1);
  const auto second = rest.find(' ');
  const std::string_view event = rest.substr(0, second);
  // In "2024-05-01T10:00:00Z saved mtg=ab" the event is "saved". "Frame 12 lost" after the same
  // time fails at the capital F.
  if (event.empty() || !std::all_of(event.begin(), event.end(), word_char)) return false;
  if (second == std::string_view::npos) return true;
  const std::string_view field = rest.substr(second + 1);
  const auto eq = field.find('=');
  // For "mtg=ab" the '=' is at 3 and "mtg" is checked as the key; "=ab" fails because its key
  // would be empty.
  return eq != std::string_view::npos && eq > 0 &&
         std::all_of(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(eq), word_char);
}

std::vector<std::string> mention_list(const std::vector<File>& files) {
  std::vector<std::string> list;
  for (const auto& f : files) {
    if (f.kind != Kind::logs) continue;
    const auto* lines = std::get_if<Lines>(&f.content);
    if (!lines) continue;
    for (const auto& line : *lines) {
      std::vector<std::string_view> fields;
      std::string_view t = line.text;
      while (true) {
        const auto sp = t.find(' ');
        // Without a further space this takes the rest of the line. Two spaces in a row yield an
        // empty field, so the level is found at index 1 only when single spaces separate the
        // fields.
        fields.push_back(t.substr(0, sp));
        if (sp == std::string_view::npos) break;
        t.remove_prefix(sp + 1);
      }
      if (fields.size() < 2 || (fields[1] != "WARN" && fields[1] != "ERROR")) continue;
      for (std::size_t i = 2; i < fields.size(); ++i) {
        if (!fields[i].starts_with("mtg=")) continue;
        const std::string value(fields[i].substr(4));
        // Erasing before appending moves a repeated name to the end: mentions a, b, a leave [b,
        // a], which the final reverse turns into [a, b].
        std::erase(list, value);
        list.push_back(value);
        break;
      }
    }
  }
  std::reverse(list.begin(), list.end());
  return list;
}

std::optional<MeetingRecord> meeting_record(const fs::path& folder, core::clock::Time since,
                                            const std::vector<std::string>& mentioned) {
  const std::string name = folder.filename().string();
  if (!core::text::utf8::valid(name)) return std::nullopt;
  // Mentions are compared with this rendered form and not with the folder's own name, so
  // `safe_name` must stay the rendered one for `order_meetings` too.
  const std::string safe = core::log::Value::meeting(name).render();
  // Any folder rendered this way would share the name, so it could not be told apart in the
  // mention list or in the package's paths.
  if (safe == "other") return std::nullopt;
  auto session = core::contract::session::Session::new_from_path(folder);
  if (!session) return std::nullopt;
  auto meta = session->read_meta();
  if (!meta) return std::nullopt;
  auto started = core::clock::parse_rfc3339(meta->started_at);
  if (!started) return std::nullopt;
  const bool named = std::find(mentioned.begin(), mentioned.end(), safe) != mentioned.end();
  // A mention outweighs age: a meeting from before the window is kept when a warning or error
  // named it.
  if (*started < since && !named) return std::nullopt;
  return MeetingRecord{*started, folder, safe};
}

void order_meetings(std::vector<MeetingRecord>& records, const std::vector<std::string>& mentioned) {
  auto place = [&](const MeetingRecord& r) {
    const auto at = std::find(mentioned.begin(), mentioned.end(), r.safe_name);
    return static_cast<std::size_t>(at - mentioned.begin());  // the list's size when not named
  };
  std::stable_sort(records.begin(), records.end(), [&](const MeetingRecord& a, const MeetingRecord& b) {
    // With mentions [b, a], records a, c, d, b get places 1, 2, 2, 0. So b and a lead, and c and
    // d, tied at the list's size, are ordered by start time.
    const auto pa = place(a), pb = place(b);
    if (pa != pb) return pa < pb;
    return a.started > b.started;
  });
}

std::vector<File> meeting_entries(const std::vector<MeetingRecord>& ordered, const std::optional<std::string>& home) {
  std::vector<File> out;
  // The limit counts meetings looked at, so one whose run log cannot be read still uses up a
  // place.
  for (std::size_t i = 0; i < ordered.size() && i < 5; ++i) {
    auto bytes = core::io::read_all(cli::run_log_of(ordered[i].path), core::contract::caps::run_log);
    if (!bytes) continue;
    // Child programs print into the run log too; only our own lines may leave.
    Lines lines = stamped_lines(core::text::utf8::replaced(*bytes), std::nullopt);
    // Filtering comes before the home folder is replaced, so the test sees each line as it was
    // written.
    std::erase_if(lines, [](const Line& l) { return !is_own_line(l.text); });
    if (home)
      for (auto& l : lines) l.text = core::log::home_as_tilde(l.text, *home);
    out.push_back(File{std::move(lines), "meetings/" + ordered[i].safe_name + "/run.log", Kind::meetings});
  }
  return out;
}

}  // namespace quorvel::diagnose

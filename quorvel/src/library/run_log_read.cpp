/*
 * Answers questions about a meeting's past from its run.log. Each query reads the file afresh
 * through lines_of, splits lines with words_of and, apart from was_discarded, searches from the
 * newest line back. Most take the second word of a line as its event and compare it whole;
 * last_failed_line looks for the text of a failure instead. The queries differ in what a matching
 * line without the wanted value does: latest_with goes on to older lines, while
 * os_error_in_run_log and last_failed_line stop there.
 */
#include "library/run_log_read.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "contract/caps.hpp"
#include "contract/layout.hpp"
#include "io/file.hpp"
#include "log/value.hpp"
#include "text/lines.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string_view>;

// The lines of run.log, newest last; none when it does not read.
std::optional<std::vector<std::string>> lines_of(const fs::path& meeting_folder) {
  // The read is bounded by caps::run_log; when it fails, callers get nullopt and not an empty
  // list.
  auto read = core::io::read_all(run_log_of(meeting_folder), core::contract::caps::run_log);
  if (!read) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : core::text::lines(*read)) lines.emplace_back(line);
  return lines;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into line, so they are valid only as long as the string behind it.
Words words_of(std::string_view line) {
  Words out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing spaces leave start equal to i at the end of the line, which would otherwise add an
    // empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool event_is(const Words& w, std::span<const std::string_view> names) {
  // Two words are the time and the event. Callers rely on this check before they touch w[1] or
  // w.begin() + 2.
  if (w.size() < 2) return false;
  for (auto n : names)
    if (w[1] == n) return true;
  return false;
}

// The rest of the first word after the event that begins with `prefix`.
std::optional<std::string> field_after_event(const Words& w, std::string_view prefix) {
  // Starts at the third word, so a time or event that happens to begin with the prefix is not
  // taken for a field.
  for (std::size_t i = 2; i < w.size(); ++i)
    if (w[i].starts_with(prefix)) return std::string(w[i].substr(prefix.size()));
  return std::nullopt;
}

// The latest line of the given events that carries `prefix`; lines without it are passed over.
std::optional<std::string> latest_with(const fs::path& folder, std::span<const std::string_view> events,
                                       std::string_view prefix) {
  auto lines = lines_of(folder);
  if (!lines) return std::nullopt;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    const Words w = words_of(*it);
    if (!event_is(w, events)) continue;
    if (auto v = field_after_event(w, prefix)) return v;
  }
  return std::nullopt;
}

// A signed 32-bit decimal with an optional sign and nothing else.
std::optional<std::int32_t> whole_number(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. The digit check then
  // refuses "+-5", which would otherwise read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  std::int32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // "12x" stops before the end and 2147483648 does not fit in 32 bits; both give nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

fs::path run_log_of(const fs::path& meeting_folder) {
  return core::contract::layout::session_data(meeting_folder) / core::contract::layout::log_dir / "run.log";
}

std::optional<std::string> last_run_log_event(const fs::path& meeting_folder) {
  static constexpr std::string_view failed[] = {"failed"};
  return latest_with(meeting_folder, failed, "error=");
}

std::optional<std::string> responsible_app_in_run_log(const fs::path& meeting_folder) {
  static constexpr std::string_view events[] = {"no_permission", "mic_on_failed", "resume_failed", "permission"};
  return latest_with(meeting_folder, events, "responsible=");
}

std::optional<std::int32_t> os_error_in_run_log(const fs::path& meeting_folder,
                                                std::span<const std::string_view> events) {
  if (events.empty()) return std::nullopt;
  auto lines = lines_of(meeting_folder);
  if (!lines) return std::nullopt;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    const Words w = words_of(*it);
    if (!event_is(w, events)) continue;
    // Only the latest line of those events counts.
    for (std::string_view word : w) {
      if (word.starts_with("os_status=")) {
        // 10 is the length of "os_status=", as 6 below is that of "errno=". A value that is not a
        // number is passed over, so "os_status=x errno=13" gives 13.
        if (auto n = whole_number(word.substr(10))) {
          trail::field("os_status", core::log::Value::count(*n));
          return n;
        }
      } else if (word.starts_with("errno=")) {
        if (auto n = whole_number(word.substr(6))) {
          trail::field("errno", core::log::Value::errno_value(*n));
          return n;
        }
      }
    }
    // An older line could belong to another failure, so a latest line without a number ends the
    // search.
    return std::nullopt;
  }
  return std::nullopt;
}

bool was_discarded(const fs::path& meeting_folder) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link still counts as a folder that
  // is there.
  if (const auto st = fs::symlink_status(meeting_folder, ec); ec || !fs::exists(st)) return true;
  auto lines = lines_of(meeting_folder);
  if (!lines) return false;
  static constexpr std::string_view discarded[] = {"discarded"};
  for (const auto& line : *lines)
    if (event_is(words_of(line), discarded)) return true;
  return false;
}

bool logged_by(const fs::path& meeting_folder, std::string_view event, std::uint32_t pid) {
  auto lines = lines_of(meeting_folder);
  if (!lines) return false;
  const std::string_view events[] = {event};
  // Compared as a whole word, so pid=12 does not match pid=123.
  const std::string named = "pid=" + std::to_string(pid);
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    const Words w = words_of(*it);
    if (event_is(w, events) && std::find(w.begin() + 2, w.end(), named) != w.end()) return true;
  }
  return false;
}

std::optional<std::string> latest_of(const fs::path& meeting_folder, std::span<const std::string_view> events) {
  auto lines = lines_of(meeting_folder);
  if (!lines) return std::nullopt;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it)
    if (const Words w = words_of(*it); event_is(w, events)) return std::string(w[1]);
  return std::nullopt;
}

std::optional<std::string> last_failed_line(const fs::path& meeting_folder, std::string_view key) {
  auto lines = lines_of(meeting_folder);
  if (!lines) return std::nullopt;
  const std::string prefix = std::string(key) + "=";
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    // The spaces on both sides demand a word before and after, but not that failed is the event.
    // The newest such line decides, whether or not it carries the key.
    if (it->find(" failed ") == std::string::npos) continue;
    for (std::string_view word : words_of(*it))
      if (word.starts_with(prefix)) return std::string(word.substr(prefix.size()));
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvel::cli

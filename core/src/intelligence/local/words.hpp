#pragma once
// The words file of a local prompt set (words.json beside the templates):
// every word a pass puts into a prompt, offers in a schema or writes into the
// minutes, in the job's language, and the length limits of the answers'
// texts; filling its templates and making the date phrases of the prompts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/local/failure.hpp"

namespace core::intelligence::local::words {

struct Limits {
  std::uint32_t topic = 0, what = 0, todo = 0, when_said = 0, spelling = 0, term_note = 0, topic_name = 0, point = 0,
                name = 0, step = 0, due = 0, overview = 0;
  bool operator==(const Limits&) const = default;
};

struct Words {
  std::vector<std::string> kinds, term_kinds, owner_status, name_how;
  std::string earlier_head, own_head, nobody, not_said;
  std::vector<std::string> kinds_shown;
  std::string leave_out;
  std::vector<std::string> standing;
  std::string group, group_item;
  std::vector<std::string> weekdays, months;
  std::string date, today, tomorrow, week_day;
  std::vector<std::string> weeks;
  std::string week_line, day_sep, month_end;
  Limits limits;
  bool operator==(const Words&) const = default;
};

// The text of words.json read into Words; the reader's message when it does not fit.
std::expected<Words, std::string> read(std::string_view text);
// Whether the lists are as long as the passes need.
bool counts_hold(const Words& words);
// words.json of the prompt folder, read and checked.
std::expected<Words, Failure> load(const std::filesystem::path& prompt_folder);

using Values = std::vector<std::pair<std::string_view, std::string>>;
// Every {name} of the list replaced by its value; anything else stays as written.
std::string fill(std::string_view tmpl, const Values& values);

// `date` filled for the day.
std::string date_text(const Words& words, std::chrono::year_month_day day);
// The `week_day` texts of week `k` (0 the meeting's own week, from the meeting's day on).
std::vector<std::string> week_days(const Words& words, std::chrono::year_month_day meeting, int k);
// The calendar lines made from the first YYYY-MM-DD date of `text`; "" without one.
std::string calendar(const Words& words, std::string_view text);

// The note of a list entry: what stands between its first opening and its last
// closing bracket (ASCII or full-width), trimmed; none when that is blank.
std::optional<std::string> note(std::string_view entry);

}  // namespace core::intelligence::local::words

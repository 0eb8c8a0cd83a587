#pragma once
// The words file of a local prompt set (words.json beside the templates):
// every word a pass puts into a prompt, offers in a schema or writes into the
// minutes, in the job's language, and the length limits of the answers'
// texts; the bundle of one language's words and templates read from the local
// prompts folder; filling the phrases and making the calendar and the step
// groups of the next-steps prompt.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/local.hpp"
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

// One language's words and templates, read afresh for every job.
struct Prompts {
  Words words;
  // "notes", "owner", "topics", "assign", "write", "steps", "overview", "names" and "fix".
  std::map<std::string, std::string, std::less<>> passes;
  // "summary" and "translate", after their local edits.
  std::map<std::string, std::string, std::less<>> jobs;
};

// The text of words.json read into Words; the reader's message when it does not fit.
[[nodiscard]] std::expected<Words, std::string> read(std::string_view text);
// Whether the lists are as long as the passes need.
bool counts_hold(const Words& words);
// The language's folder of the local prompts folder read: its words.json
// checked, its pass templates, the shared "fix" and the edited job templates.
// Any failure is a `start` failure of the job.
[[nodiscard]] std::expected<Prompts, Failure> load(const std::filesystem::path& local_dir, std::string_view lang);

// The text between an entry's first opening and last closing round bracket
// (either width), trimmed; none when there is no such pair or only white space.
std::optional<std::string> note(std::string_view entry);

using Values = Pairs;
// Every {name} of the list replaced by its value; anything else stays as written.
std::string fill(std::string_view tmpl, const Values& values);

// `date` filled for the day.
std::string date_phrase(const Words& words, std::chrono::year_month_day day);
// The `week_day` texts of week `k` (0 the meeting's own week, from the meeting's day on).
std::vector<std::string> week_days(const Words& words, std::chrono::year_month_day meeting, int k);
// The calendar lines made from the first YYYY-MM-DD date of `text`; "" without one.
std::string calendar(const Words& words, std::string_view text);

// One group of actions the next steps are asked for: its id, owner (empty: nobody) and matter.
struct StepGroup {
  struct Item {
    std::string todo;
    std::optional<std::string> said;  // what was said about its time
  };
  std::string id, owner, matter;
  std::vector<Item> items;
};
// `group` filled; an empty owner shown as `nobody`.
std::string group_line(const Words& words, std::string_view id, std::string_view owner, std::string_view matter);
// `group_item` filled; nothing said shown as `not_said`.
std::string item_line(const Words& words, const std::optional<std::string>& said, std::string_view todo);
// One text per group, its head line and its items' lines joined by line feeds.
std::vector<std::string> groups(const std::vector<StepGroup>& groups, const Words& words);

}  // namespace core::intelligence::local::words

/*
 * Supplies a complete set of words for tests, such as headings, list entries, date patterns and
 * length limits. Tests dump it to text and pass it to the words reader, some after breaking one
 * entry.
 */
#pragma once
// A words.json that meets every rule, as a JSON value to change per test.
#include <nlohmann/json.hpp>

namespace local_test {

// Each call builds a fresh value, so a change in one test cannot reach another. Keep kinds and
// kinds_shown equally long, because the reader refuses lists that do not match. The weekdays must
// start on Monday and the months on January, since dates are named by position. Names in braces
// are placeholders filled in later.
inline nlohmann::ordered_json words_json() {
  return {
      {"kinds", {"decision", "discussion", "question"}},
      {"term_kinds", {"name", "product"}},
      {"owner_status", {"named", "nobody"}},
      {"name_how", {"self", "addressed", "mentioned"}},
      {"earlier_head", "Earlier lines:"},
      {"own_head", "Lines of this window:"},
      {"nobody", "nobody"},
      {"not_said", "not said"},
      {"kinds_shown", {"decided", "talked (open)", "asked"}},
      {"leave_out", "(none)"},
      {"standing", {"(settled)", "(open)"}},
      {"group", "Group {id}: {owner} on {matter}"},
      {"group_item", "- {todo} ({said})"},
      {"weekdays", {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"}},
      {"months", {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
                  "November", "December"}},
      {"date", "{weekday} {day} {month}"},
      {"today", "Today is {date} {year}."},
      {"tomorrow", "Then {date1} and {date2} ({weekday2})."},
      {"week_day", "{date}"},
      {"weeks", {"this week", "next week", "the week after"}},
      {"week_line", "{label}: {days}"},
      {"day_sep", "; "},
      {"month_end", "Month ends {date}."},
      {"limits",
       {{"topic", 40}, {"what", 200}, {"todo", 120}, {"when_said", 40}, {"spelling", 40}, {"term_note", 80},
        {"topic_name", 40}, {"point", 600}, {"name", 40}, {"step", 160}, {"due", 40}, {"overview", 800}}},
  };
}

}  // namespace local_test

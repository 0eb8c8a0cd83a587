/*
 * Builds the phrase that names a meeting as a source, degrading step by step as its records fail
 * to read. meeting_label settles the title first, then the start instant, and month_day turns that
 * instant into a date in this computer's zone.
 */
#include "intel/label.hpp"

#include <chrono>

#include "contract/render/times.hpp"
#include "contract/render/zone.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::intel {

namespace {

namespace say = strings::table::say;

std::string month_day(strings::Lang lang, std::chrono::sys_seconds at) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(core::contract::render::local_zone().wall(at))};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const unsigned month = static_cast<unsigned>(day.month());
  // Chinese takes the bare month number, other languages the table. For March, (3 + 11) % 12 is 2,
  // which is "Mar".
  const std::string name = lang == strings::Lang::zh ? std::to_string(month) : months[(month + 11) % 12];
  return say::month_day(lang, name, static_cast<unsigned>(day.day()));
}

}  // namespace

std::string meeting_label(const core::contract::session::Session& meeting, strings::Lang lang) {
  auto meta = meeting.read_meta();
  std::string title = meta ? std::string(core::text::trim_white_space(meta->title)) : std::string();
  // The title is trimmed first, so one of blanks alone also gives way to the id.
  if (title.empty()) title = meeting.id();
  if (!meta) return say::from_meeting_undated(lang, title);
  auto start = core::contract::render::instant_of(meta->started_at);
  if (!start) return say::from_meeting_undated(lang, title);
  return say::from_meeting(lang, title, month_day(lang, *start));
}

}  // namespace quorvel::intel

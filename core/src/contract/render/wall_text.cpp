/*
 * Writes a time as text from its own calendar fields, with no zone lookup. Each function splits
 * the time through fields_of and pads the numbers with zeros to a fixed width.
 */
#include "contract/render/wall_text.hpp"

#include <fmt/format.h>

namespace core::contract::render {

namespace {

struct Fields {
  std::chrono::year_month_day day;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

Fields fields_of(std::chrono::sys_seconds wall) {
  // Rounds down, not towards zero, so the time of day stays within 0 to 24 hours before 1970 too:
  // -60 seconds is 23:59 on 1969-12-31.
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  return {std::chrono::year_month_day{day}, std::chrono::hh_mm_ss<std::chrono::seconds>{wall - day}};
}

}  // namespace

std::string clock_text(std::chrono::sys_seconds wall) {
  const auto f = fields_of(wall);
  return fmt::format("{:02}:{:02}", f.time.hours().count(), f.time.minutes().count());
}

std::string date_text(std::chrono::sys_seconds wall) {
  const auto f = fields_of(wall);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(f.day.year()), static_cast<unsigned>(f.day.month()),
                     static_cast<unsigned>(f.day.day()));
}

std::string compact_text(std::chrono::sys_seconds wall) {
  const auto f = fields_of(wall);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(f.day.year()),
                     static_cast<unsigned>(f.day.month()), static_cast<unsigned>(f.day.day()), f.time.hours().count(),
                     f.time.minutes().count(), f.time.seconds().count());
}

}  // namespace core::contract::render

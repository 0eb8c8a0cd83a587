#pragma once
// A reading carried as a UTC time (`Zone::wall`), or a UTC time itself, as
// text by its own fields. The formatting library reads a system time in the
// process's zone, which would move a wall reading into that zone once more.
#include <chrono>
#include <string>

namespace core::contract::render {

// "14:05".
std::string clock_text(std::chrono::sys_seconds wall);
// "2026-01-31".
std::string date_text(std::chrono::sys_seconds wall);
// "20260131T140500".
std::string compact_text(std::chrono::sys_seconds wall);

}  // namespace core::contract::render

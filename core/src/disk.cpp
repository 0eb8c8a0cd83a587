/*
 * Asks the operating system two things about a path: how many bytes an unprivileged user can still
 * write there, and whether two paths lie on the same device. Both answer nothing when the call
 * fails or when a path holds a NUL byte, since c_str() would end there and a different path would
 * be measured. An environment variable can replace the byte count with a comma-separated list of
 * readings, used up across the whole process.
 */
#include "disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace core::disk {

namespace {

// Blanks around the number and one leading plus are accepted: " +42 " gives 42, while "+", "-1"
// and "4 2" give none.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(blanks) - first + 1);
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Each reading in the process takes the next entry; the last one repeats.
std::optional<std::uint64_t> overridden(std::string_view list) {
  // With "5,,7" successive calls give 5, none, 7 and 7 again; an empty entry does not parse.
  static std::atomic<std::uint64_t> readings{0};
  std::uint64_t n = readings.fetch_add(1);
  std::vector<std::string_view> entries;
  for (std::size_t at = 0;;) {
    auto comma = list.find(',', at);
    entries.push_back(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return parse_count(entries[n < entries.size() ? n : entries.size() - 1]);
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& p) {
  if (const char* list = std::getenv("QUORVEL_FREE_BYTES")) return overridden(list);
  if (p.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t avail = st.f_bavail;
  std::uint64_t frag = st.f_frsize;
  // A product past 64 bits is reported as the largest count, not wrapped to a small one.
  if (frag != 0 && avail > std::numeric_limits<std::uint64_t>::max() / frag)
    return std::numeric_limits<std::uint64_t>::max();
  return avail * frag;
}

std::optional<bool> same_volume(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native().find('\0') != std::string::npos || b.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return std::nullopt;
  return sa.st_dev == sb.st_dev;
}

}  // namespace core::disk

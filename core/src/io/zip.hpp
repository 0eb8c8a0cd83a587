#pragma once
// Zip archives built in memory through libzip, opened on the first archive
// rather than at every start. Every entry carries the time 1980-01-01 00:00,
// so an archive's bytes never depend on the clock or the zone.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"

namespace core::io::zip {

struct Entry {
  std::string_view name;   // the path inside the archive, UTF-8
  std::string_view bytes;  // must outlive the call
  bool stored = false;     // kept as it is instead of deflated
};

// The archive of the entries, in order; the error of the zip library when it
// fails, or the loader's when the library cannot be opened.
[[nodiscard]] std::expected<std::string, Error> in_memory(const std::vector<Entry>& entries);

}  // namespace core::io::zip

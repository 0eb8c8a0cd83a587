#pragma once
// The one reader behind both wordings, on nlohmann's reading events: it
// defines the strict reader's `parse` (json/strict.hpp), and the settings
// reader (json/settings.hpp) is built on it. The types both share stay in
// json/strict.hpp, below everything else here, so the dependencies go one way:
// strict, then the shape check, then this reader, then the settings reader.
#include <cstddef>
#include <expected>
#include <string_view>

#include "json/shape.hpp"
#include "json/strict.hpp"

namespace core::json::detail {

// How a reading words its failures, how deep it may go and what it checks.
struct Mode {
  bool settings = false;
  std::size_t max_depth = 128;
  const Shape* shape = nullptr;  // with the settings wording only
};

[[nodiscard]] std::expected<Json, Error> read(std::string_view text, const ParseOptions& options, const Mode& mode);

}  // namespace core::json::detail

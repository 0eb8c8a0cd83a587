#pragma once
// The on-device summary's records: each item of its answer's `background`.
#include <expected>
#include <string>
#include <vector>

#include "json/strict.hpp"

namespace core::intelligence::local::summary {

struct Background {
  std::string term;
  std::string text;
  bool operator==(const Background&) const = default;
};

// The `background` list of a summary answer (required).
std::expected<std::vector<Background>, std::string> read_background(const json::Json& answer);

}  // namespace core::intelligence::local::summary

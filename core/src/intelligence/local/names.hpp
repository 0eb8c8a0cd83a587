#pragma once
// The answer of the pass that names speakers: where a name is said, and how.
#include <expected>
#include <string>
#include <vector>

#include "json/strict.hpp"

namespace core::intelligence::local::names {

struct Said {
  std::string line;
  std::string name;
  std::string how;
  bool operator==(const Said&) const = default;
};

struct Answer {
  std::vector<Said> names;
  bool operator==(const Answer&) const = default;
};

std::expected<Answer, std::string> read_answer(const json::Json& value);

}  // namespace core::intelligence::local::names

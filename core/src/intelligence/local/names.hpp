#pragma once
// The answer of the pass that names speakers: where a name is said, and how.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"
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

[[nodiscard]] std::expected<Answer, std::string> read_answer(const json::Json& value);

// The unnamed speakers' labels (not "?", no name), by number, each once.
std::vector<std::string> unnamed(const std::vector<input::Line>& lines);

// Name guesses for the unnamed speakers, window by window, each backed by the
// lines that say it; every refused proposal counted in `tally`.
[[nodiscard]]
std::expected<json::Json, Failure> run(client::Model& model, const words::Prompts& prompts, const input::Input& input,
                                       const std::function<bool()>& stop, minutes::Diagnostics& tally);

}  // namespace core::intelligence::local::names

#pragma once
// One transcript window's pass of the minutes job: its notes, the owners of
// its actions, and the respellings of misheard words that the program can
// confirm (the heard words are in the line, sound like the new ones, bring in
// a spelling the meeting knows and overwrite none that is right already).
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/records.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"

namespace core::intelligence::local::minutes {

// The glossary's spellings, the speakers' names and the attendees: sorted, once each, none blank.
std::vector<std::string> protected_spellings(const input::Input& input);

// The schema of the respellings of a window's own lines.
json::Json fixes_schema(const std::vector<input::Line>& lines, const Stretch& window);

struct Respelled {
  std::vector<std::pair<std::string, std::string>> corrected;
  std::vector<sound::Fix> fixed;
};

// The respellings of the window's own lines that stand; `notes` are this window's.
[[nodiscard]]
std::expected<Respelled, Failure> respell(client::Model& model, const words::Prompts& prompts,
                                          const input::Input& input, const Stretch& window,
                                          const std::vector<Window>& earlier, const Notes& notes,
                                          Diagnostics& diagnostics);

[[nodiscard]]
std::expected<Window, Failure> corrections_pass(client::Model& model, const words::Prompts& prompts,
                                                const input::Input& input, const std::vector<std::uint64_t>& counts,
                                                const Stretch& window, const std::vector<Window>& earlier,
                                                bool corrections, Diagnostics& diagnostics);

}  // namespace core::intelligence::local::minutes

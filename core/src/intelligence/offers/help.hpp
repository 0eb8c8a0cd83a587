#pragma once
// Effort levels and switches as a tool describes itself: the values in
// parentheses on a flag's help line, the list after "Valid values are:" in a
// refusal, and whether its help lists a switch's flag at all.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "intelligence/agents/table.hpp"
#include "intelligence/offers/offer.hpp"

namespace core::intelligence::offers {

// The tool ran, but what it printed cannot be read.
struct Unreadable {};
// Its help names no such flag: the installed tool takes no effort.
struct NotListed {};
using Levels = std::vector<std::string>;

using FlagValues = std::variant<NotListed, Levels, Unreadable>;
// Nothing: the row asks nothing of the tool.
using EffortReading = std::optional<std::variant<Unreadable, NotListed, Levels>>;
using SwitchReading = std::optional<std::variant<Unreadable, Switches>>;

std::optional<std::string> help_text(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                     const OfferLimits& limits);
bool lists_flag(std::string_view line, std::string_view flag);
bool mentions_flag(std::string_view help, std::string_view flag);
FlagValues flag_values(std::string_view help, std::string_view flag);
std::optional<Levels> split_values(std::string_view text);
std::optional<Levels> refusal_values(std::string_view text);

// The first "--" literal of a switch's argument list, at least two characters.
std::optional<std::string_view> switch_flag(agents::Args args);

EffortReading read_efforts(const agents::Row& row, const std::filesystem::path& tool, const OfferLimits& limits);
SwitchReading read_switches(const agents::Row& row, const std::filesystem::path& tool, const OfferLimits& limits);

}  // namespace core::intelligence::offers

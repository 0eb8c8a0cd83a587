#pragma once
// Options that are only meaningful beside another option.
#include <optional>

#include "cli/grammar/definition.hpp"
#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"

namespace quorvel::cli {

// After a successful parse: an option given without the option it needs, as
// a missing-required-argument error.
std::optional<ParseError> dependent_option_check(const CommandDef& root, const Matches& matches);

}  // namespace quorvel::cli

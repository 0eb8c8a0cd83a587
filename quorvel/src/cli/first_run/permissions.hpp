#pragma once
// The first run's capture permissions: explained, and asked for after Return
// unless both have been answered already.
#include <variant>

#include "cli/first_run/input.hpp"
#include "cli/setup_mode/terms.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::first_run {

std::variant<setup::CommandOutcome, Why> permissions(Input& input, strings::Lang lang);

}  // namespace quorvel::cli::first_run

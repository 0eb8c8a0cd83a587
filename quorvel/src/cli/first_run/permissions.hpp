#pragma once
// The first run's capture permissions: explained, and each track's standing
// told. Nothing asks on this platform, so nothing waits for the person.
#include "cli/setup_mode/terms.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::first_run {

setup::CommandOutcome permissions(strings::Lang lang);

}  // namespace quorvel::cli::first_run

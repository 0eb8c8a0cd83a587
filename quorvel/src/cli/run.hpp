#pragma once
#include "cli/dispatch.hpp"

namespace quorvel::cli {

// Runs one command and gives the process's exit code.
int run(int argc, char** argv, const Services& services = {});

}  // namespace quorvel::cli

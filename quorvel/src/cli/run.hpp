#pragma once

namespace quorvel::cli {

// Runs one command and gives the process's exit code.
int run(int argc, char** argv);

}  // namespace quorvel::cli

#pragma once
// The lines the first run's questions print. They go to standard output,
// except with --json: there standard output carries the run's one result
// object, and the questions go to standard error beside their prompts.
#include <string_view>

namespace quorvel::cli::first_run::screen {

// Chosen once, before the first question.
void keep_stdout_for_result(bool json);
// One line, its line end added.
void line(std::string_view text);

}  // namespace quorvel::cli::first_run::screen

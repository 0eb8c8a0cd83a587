#pragma once
// The lines the first run's questions print. They go to standard output,
// except with --json: there standard output carries the run's one result
// object, and the questions go to standard error beside their prompts. Lines
// and prompts are wrapped to the terminal's width as help is.
#include <string_view>

namespace quorvel::cli::first_run::screen {

// Chosen once, before the first question.
void keep_stdout_for_result(bool json);
// One line, its line end added.
void line(std::string_view text);
// A prompt on standard error, the answer typed after it on the same line.
void prompt(std::string_view text);
// Ends the line of the last prompt when nothing did: an answer read from a
// pipe is not echoed, and the next text would follow on the prompt's line.
// Whether it wrote a line end.
bool end_prompt();

}  // namespace quorvel::cli::first_run::screen

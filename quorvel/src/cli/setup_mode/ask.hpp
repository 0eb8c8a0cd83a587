#pragma once
// One question on the terminal for `setup --mode`: the prompt on standard
// error, one line read on a thread of its own so that Ctrl-C is noticed
// within 100 ms, the echo off for a hidden answer and always back on.
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::cli::setup_mode {

struct Closed {};       // end of input
struct Interrupted {};  // SIGINT or SIGTERM while waiting
using Asked = std::variant<std::string, Closed, Interrupted>;

Asked ask(std::string_view prompt, bool hidden);

}  // namespace quorvel::cli::setup_mode

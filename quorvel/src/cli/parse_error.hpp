#pragma once
// Parse errors worded like every other failure of the program: one machine
// code ("usage" or "value_missing"), one sentence in the user's language with
// a pointer to the right help, exit code 2.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/grammar/definition.hpp"
#include "cli/grammar/dependent.hpp"
#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

// What a parse failure is reported as.
struct ParseReport {
  std::string code;
  std::optional<std::string> which;
  std::string sentence;
  std::optional<std::string> detail;
  bool print_which = true;

  bool operator==(const ParseReport&) const = default;
};

// The command line as the driver's pre-scans saw it: the arguments without
// the program name, and the index of the command word among them.
struct Invocation {
  std::span<const std::string> tokens;
  std::optional<std::size_t> command_word;
};

// "quorvel --help", or "quorvel " + path + " --help".
std::string help_hint(std::optional<std::string_view> path);

// The first empty value on the command line, before parsing. `root` is the
// declared (not localised) root.
std::optional<ParseReport> empty_value_check(const CommandDef& root, const Invocation& invocation, strings::Lang lang);

// Any parse failure but help, version and a missing command or sub-command.
ParseReport reword(const ParseError& error, const Invocation& invocation, strings::Lang lang);

// Reports through the emitter; gives the exit code 2.
int report(const OutputContext& ctx, const ParseReport& report);

}  // namespace quorvel::cli

#pragma once
// What the driver learns from the raw arguments before the parser sees them:
// the output switches, the --until date and time joined into one value, the
// library named on the line, the command word and the command's path. These
// scans never fail: whatever they do not recognise is left to the parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/definition.hpp"
#include "clock.hpp"
#include "library/times.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli {

// Some argument is exactly `flag` (no "=value" form, wherever it stands).
bool has_exact(std::span<const std::string> args, std::string_view flag);

// The text with broken UTF-8 sequences replaced by U+FFFD.
std::string utf8_replaced(std::string_view text);

// A --until date and time typed as two arguments joined into one (the program
// name, when given first, is copied like any argument).
std::vector<std::string> join_until(std::span<const std::string> args, core::clock::Time now);

// What the option pre-scan found among the tokens (arguments without the
// program name).
struct PreScan {
  std::optional<std::string> library;  // the --library value the parse will settle on
  bool library_after_command = false;
  std::optional<std::string> command_word;
  std::optional<std::size_t> command_index;

  bool operator==(const PreScan&) const = default;
};
PreScan pre_scan(const CommandDef& root, std::span<const std::string> tokens);

// The canonical names of the command and its nested sub-commands, joined by
// "."; nothing when the command word names no command.
std::optional<std::string> command_path(const CommandDef& root, std::span<const std::string> tokens,
                                        const PreScan& scan);

// The grammar's words the command trail needs.
trail::GrammarWords grammar_words(const CommandDef& root);
// Appends the dotted path of every command below `command` ("a.x", then "a"
// after its children), siblings in the grammar's order.
void subcommand_names(const CommandDef& command, const std::string& prefix, std::vector<std::string>& paths);

// Whether the word names a command the table runs as a background job.
bool is_background_command(std::string_view word);

// Everything settled before parsing.
struct Startup {
  bool json = false;
  bool quiet = false;
  strings::Lang lang = strings::Lang::en;
  bool background = false;
  core::clock::Time now{};
  std::vector<std::string> arguments;  // after the --until joining; the program name first
  std::vector<std::string> tokens;     // the same without the program name, as UTF-8
  PreScan scan;
  std::optional<std::string> command_path;

  OutputContext context() const { return {json, quiet, lang, background, background}; }
};

}  // namespace quorvel::cli

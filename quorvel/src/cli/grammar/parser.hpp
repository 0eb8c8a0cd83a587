#pragma once
// The parser over the grammar's tree. It knows only the structure: which
// words are options, values, positionals and sub-commands; every judgement of
// a value's meaning is the command's.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/grammar/definition.hpp"
#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"
#include "cli/grammar/records.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

// Parses the arguments (without the program name) against the root. Help and
// version requests, and a missing command, come back as errors of their kinds.
[[nodiscard]] std::expected<Matches, ParseError> get_matches(const CommandDef& root, std::span<const std::string> args);

// The whole road of one command line: the root declared and localised for
// `lang`, the arguments parsed, the dependent-option check, the record built.
[[nodiscard]] std::expected<Cli, ParseError> parse(std::span<const std::string> args, strings::Lang lang);
// The same against a root already declared (and localised).
[[nodiscard]] std::expected<Cli, ParseError> parse_with(const CommandDef& root, std::span<const std::string> args);

// The root of a run in the run's language: declared, then localised.
CommandDef localized_root(strings::Lang lang);

}  // namespace quorvel::cli

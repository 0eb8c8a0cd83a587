#pragma once
// What the parser reports when a command line does not fit the grammar: a
// kind, the context values that name what went wrong, and its own English
// message. Requests for help and for the version come back the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::cli {

enum class ErrorKind : std::uint8_t {
  invalid_value,       // an option without its value, or a value of the wrong form
  unknown_argument,    // an option or a word no argument takes
  invalid_subcommand,  // a word where a sub-command must stand
  no_equals,           // an option that needs "=" before its value
  value_validation,    // a value refused by its type (a number)
  too_many_values,     // a value given to a flag, or one too many
  too_few_values,
  wrong_number_of_values,
  argument_conflict,  // two arguments that exclude each other, or one given twice
  missing_required_argument,
  missing_subcommand,  // options but no sub-command where one is required
  invalid_utf8,
  display_help,             // -h or --help
  display_help_on_missing,  // nothing given where a command or sub-command is required
  display_version,          // -V or --version
  other,
};

enum class ContextKind : std::uint8_t {
  invalid_arg,           // the argument at fault, as the parser names it ("--title <title>")
  prior_arg,             // the argument it conflicts with
  invalid_value,         // the value at fault
  suggested_arg,         // a close option name ("--source")
  suggested_subcommand,  // close command names
  invalid_subcommand,    // the word that names no sub-command
};

using ContextValue = std::variant<std::string, std::vector<std::string>>;

// A context value as one text: a list joined by ", ".
std::string context_text(const ContextValue& value);

class ParseError {
 public:
  ParseError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  // The parser's own message, plain text; its first line says what happened.
  const std::string& message() const { return message_; }

  ParseError& with(ContextKind kind, ContextValue value);
  const ContextValue* get(ContextKind kind) const;
  // The value as one text, when present.
  std::optional<std::string> text(ContextKind kind) const;
  const std::vector<std::pair<ContextKind, ContextValue>>& context() const { return context_; }

  // The names of the command the parser was in (empty for the root): the
  // help to show for display_help and display_help_on_missing.
  const std::vector<std::string>& command_path() const { return path_; }
  ParseError& at(std::vector<std::string> path) {
    path_ = std::move(path);
    return *this;
  }
  // display_help: true for --help (the long help), false for -h.
  bool long_help() const { return long_help_; }
  ParseError& long_form(bool on) {
    long_help_ = on;
    return *this;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::vector<std::pair<ContextKind, ContextValue>> context_;
  std::vector<std::string> path_;
  bool long_help_ = false;
};

}  // namespace quorvel::cli

/*
 * Checks, against a fixed table, that an option needing another was not given alone. Only the
 * top-level command's own matches are looked at, and a run without a sub-command passes. Rows are
 * tried in order and the first one broken makes the error, so one missing option is reported at a
 * time.
 */
#include "cli/grammar/dependent.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

namespace {

// An option given without the option it needs, checked on the command that
// matched at the top level.
struct Needs {
  std::string_view command;
  std::string_view option;
  std::string_view needs;
};

constexpr std::array<Needs, 5> dependent_options{{
    {"start", "summaries", "follow"},
    {"status", "summaries", "follow"},
    {"agents", "model", "try"},
    {"agents", "effort", "try"},
    {"setup", "confirm", "move_library"},
}};

}  // namespace

std::optional<ParseError> dependent_option_check(const CommandDef& root, const Matches& matches) {
  const Matches* top = matches.subcommand();
  if (!top) return std::nullopt;
  const CommandDef* def = root.find_subcommand(top->name());
  if (!def) return std::nullopt;
  for (const auto& row : dependent_options) {
    if (row.command != top->name()) continue;
    if (!top->given(row.option) || top->given(row.needs)) continue;
    // The table holds ids, while the message needs the name the user types, so it is taken from
    // the definition. A row whose needed argument is unknown or has no long name is passed over.
    const ArgDef* needed = def->find_arg(row.needs);
    if (!needed || !needed->long_name) continue;
    const std::string shown = "--" + *needed->long_name;
    return ParseError(ErrorKind::missing_required_argument,
                      "error: the following required arguments were not provided:\n  " + shown)
        .with(ContextKind::invalid_arg, std::vector<std::string>{shown})
        .at({top->name()});
  }
  return std::nullopt;
}

}  // namespace quorvel::cli

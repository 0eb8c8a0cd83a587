#pragma once
// The command-line grammar as data: a tree of commands, each with its
// arguments. The tree is declared once per run (table.cpp), rewritten for the
// run's language by the help localisation, then read by the parser and the
// help renderer. Adding a command's arguments is adding rows to its list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

class Matches;

// What the parser does when it meets an argument.
enum class Action : std::uint8_t {
  set,      // one value; given at most once
  append,   // one or more values (min_values..max_values); given at most once
  flag,     // no value; true when given; given at most once
  help,     // prints the help of the command it stands on
  version,  // prints the version line (the root only)
};

// How the parser reads a value. Everything a command judges itself is text.
enum class ValueKind : std::uint8_t {
  text,        // any valid UTF-8, the empty text included
  path,        // any valid UTF-8 but not empty
  number_u32,  // decimal digits only, 0 to 4294967295
  word,        // exactly one of the argument's `words` (letter case counts)
};

struct ArgDef {
  std::string id{};
  // Long name without the leading "--"; short name without the "-". An
  // argument with neither is positional.
  std::optional<std::string> long_name{};
  std::optional<char> short_name{};
  Action action = Action::set;
  ValueKind value = ValueKind::text;
  bool required = false;
  // The next word is this option's value even when it begins with a hyphen.
  bool hyphen_values = false;
  // A word that looks like a negative number ("-3") is taken as a value.
  bool negative_numbers = false;
  // Declared value names (upper case, such as "SESSION"); the localisation
  // replaces them. Empty: the id in capitals is shown.
  std::vector<std::string> value_names{};
  // For ValueKind::word: the words taken. Help never lists them: the help
  // text names them in the reader's language.
  std::vector<std::string> words{};
  std::string help{};
  std::optional<std::string> long_help{};
  // Section of the help page; none: "Arguments" for positionals, "Options"
  // otherwise.
  std::optional<std::string> heading{};
  // Place in the help page; none: declaration order (positionals after the
  // numbered ones).
  std::optional<int> display_order{};
  // Declared on the root and accepted on every command, anywhere on the line.
  bool global = false;
  // Parses, but no help page lists it.
  bool hidden = false;
  // An empty value reaches the command's handler: the empty-value check
  // before parsing lets it through.
  bool empty_ok = false;
  // Ids of arguments of the same command that may not stand with this one.
  std::vector<std::string> conflicts_with{};
  // For `append`: how many values one occurrence takes.
  std::size_t min_values = 1;
  std::size_t max_values = 1;

  bool positional() const { return !long_name && !short_name; }
  bool takes_value() const { return action == Action::set || action == Action::append; }
  bool many() const { return action == Action::append && max_values > 1; }
  // The first value name, else the id in capitals.
  std::string value_name() const;
  // How the parser names the argument in its messages: "--title <TITLE>",
  // "<SWITCH>", "<SESSIONS>...", "--stats", "-h".
  std::string display() const;
};

// A yes or no about one run of a command: the same for every run, or read off
// the sub-command and options it was given (`command`: the command's own
// matches, under the root).
struct Judgement {
  bool fixed = false;
  bool (*by_form)(const Matches& command) = nullptr;

  bool of(const Matches& command) const { return by_form ? by_form(command) : fixed; }
};

// How a run names its meeting: not at all; by an id or a folder's path that
// must be given (`session`), or may be (`session`, optional); by several
// (`sessions`); or by the meeting folder itself, as the program hands it to
// its recorder and jobs (`session`, a path).
enum class NamesMeeting : std::uint8_t { none, one, one_if_given, several, folder };

// What a run of a top-level command may do, as the start-up and dispatch read
// it: a column of the command table.
struct CommandFlags {
  // The run changes nothing: the machine log marks it read-only.
  Judgement read_only{};
  // The run may write into a library: refused in one a newer version made.
  Judgement may_write{};
  // An agent tool may run it during one of its runs even in a form that
  // writes: it then only queues for the run to answer, or writes outside the
  // library only where told to. Every read-only form is allowed besides.
  bool inside_agent_run = false;
  // A background job: nothing printed, and a panic's notice kept off
  // standard error.
  bool background = false;
  // Unreadable library settings the gate meets are also echoed to its log.
  bool says_unreadable_settings = false;
  // Started with its standard error appending to a run log: it is tidied on
  // its way there.
  bool tidied_stderr = false;
  // The meeting a run names, found before the command runs; the record's
  // field must agree, which the table checks when it compiles.
  NamesMeeting meeting = NamesMeeting::none;
  // The recording process: it notes its group's out-of-memory count at start.
  bool recorder = false;
  // The engine trial itself, which other commands start to try their engines
  // in: it is handed no trial of its own.
  bool engine_trial = false;
  // A --library of its own after the command word, which then names the
  // library of the whole run.
  bool own_library_option = false;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::optional<std::string> long_about;
  std::optional<std::string> before_help;
  std::optional<std::string> after_help;
  std::optional<std::string> after_long_help;
  // The root only: the version the version flag prints.
  std::optional<std::string> version;
  // The layout of the help page, in the renderer's template fields
  // ("{before-help}", "{about-with-newline}", "{usage-heading}", "{usage}",
  // "{all-args}", "{after-help}"); none: the default layout.
  std::optional<std::string> help_template;
  // Heading of the list of sub-commands, and their placeholder in the usage.
  std::string subcommand_heading = "Commands";
  std::string subcommand_value_name = "COMMAND";
  // Started by the program itself: no command list shows it.
  bool hidden = false;
  // A sub-command must be given.
  bool subcommand_required = false;
  // Given with nothing at all, the command's help is shown instead of running.
  bool help_when_bare = false;
  // A command under the root: what its runs may do (none for the root and
  // the sub-commands).
  CommandFlags flags{};
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;

  ArgDef* find_arg(std::string_view id);
  const ArgDef* find_arg(std::string_view id) const;
  // By name only (there are no aliases).
  CommandDef* find_subcommand(std::string_view name);
  const CommandDef* find_subcommand(std::string_view name) const;
  // The command reached by following the names of `path` from this one;
  // nothing when a name names no sub-command.
  CommandDef* at_path(std::span<const std::string> path);
  const CommandDef* at_path(std::span<const std::string> path) const;
  // The same for a path of names joined by single spaces ("people forget");
  // empty is this command.
  CommandDef* at_path(std::string_view spaced);
  const CommandDef* at_path(std::string_view spaced) const;
  // Positional arguments in declaration order.
  std::vector<const ArgDef*> positionals() const;
  bool has_visible_subcommands() const;
};

// The text with ASCII letters in capitals: how an id becomes a value name.
std::string ascii_upper(std::string_view text);

// Splits a command path written with single spaces into its names.
std::vector<std::string> split_path(std::string_view spaced);

}  // namespace quorvel::cli

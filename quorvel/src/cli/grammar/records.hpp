#pragma once
// The result of a parse: `Cli` with the global options and one `Command`,
// whose variant names the command and carries its arguments' values. Fields
// are named after the argument ids, in declaration order. An optional field is
// absent when its argument was not given (never an empty text in its place);
// a flag is false when not given.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/definition.hpp"
#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"

namespace quorvel::cli {

namespace commands {

using Text = std::string;
using OptText = std::optional<std::string>;
using Path = std::filesystem::path;
using OptPath = std::optional<std::filesystem::path>;

struct StartArgs {
  OptText title{};
  OptText source{};
  OptText until{};
  OptText participants{};
  bool stats = false;
  bool follow = false;
  bool summaries = false;
  std::optional<std::uint32_t> schedule{};
};

// The action records of the commands that own sub-commands: one variant per
// sub-command, in the order of its help, with its arguments' values.
struct PeopleAction {
  struct List {};
  struct Forget {
    Text name;
    bool confirm = false;
  };
  struct Rename {
    Text name;
    Text new_name;
    bool confirm = false;
  };
  using Variant = std::variant<List, Forget, Rename>;
  Variant value;
};

struct GlossaryAction {
  struct Add {
    Text spelling;
    // Several misheard forms are one text with commas; the command splits it.
    OptText alias{};
    OptText note{};
  };
  struct Remove {
    Text spelling;
  };
  using Variant = std::variant<Add, Remove>;
  Variant value;
};

struct ConfigAction {
  struct Get {
    Text key;
  };
  struct Set {
    Text key;
    // May be empty (clearing the default tags) or a negative number.
    Text value;
  };
  using Variant = std::variant<Get, Set>;
  Variant value;
};

struct ScheduleAction {
  struct Add {
    // The words of the spec in the order typed; the command joins them.
    std::vector<Text> spec;
    OptText title{};
  };
  struct List {};
  struct Remove {
    // The number as typed: the command reads it.
    Text id;
  };
  struct Off {};
  using Variant = std::variant<Add, List, Remove, Off>;
  Variant value;
};

struct ModelsAction {
  struct Get {
    OptText recognizer{};
    bool local = false;
  };
  struct Plan {
    OptText recognizer{};
    bool local = false;
  };
  struct Remove {
    bool local = false;  // always true: the parser requires it
    bool confirm = false;
  };
  using Variant = std::variant<Get, Plan, Remove>;
  Variant value;
};

struct PermissionsAction {
  struct Ask {};
  using Variant = std::variant<Ask>;
  Variant value;
};

struct AudioAction {
  struct Clear {
    bool confirm = false;
  };
  struct Gc {
    bool confirm = false;
  };
  using Variant = std::variant<Clear, Gc>;
  Variant value;
};

struct LogsAction {
  struct Debug {
    Text switch_;  // "on" or "off": the parser takes no other word
    OptText length{};
  };
  using Variant = std::variant<Debug>;
  Variant value;
};

struct SetupArgs {
  // Setup's own --library, else the global one: both name one folder.
  OptPath library{};
  OptText lang{};
  OptText mode{};
  OptText agent{};
  OptText model{};
  OptText effort{};
  OptText endpoint{};
  bool test = false;
  bool agree = false;
  bool accept_terms = false;
  OptPath move_library{};
  bool confirm = false;
};

struct Start {
  StartArgs args;
};
struct Stop {
  OptText session;
  bool wait = false;
  bool discard = false;
};
struct Status {
  OptText session;
  bool all = false;
  bool follow = false;
  bool summaries = false;
};
// `switch` and `try` are keywords: their fields take a trailing underscore.
struct Mic {
  Text switch_;
  OptText session;
};
struct Pause {
  OptText session;
};
struct Resume {
  OptText session;
};
struct Doctor {};
struct Label {
  Text session;
  Text speaker;
  Text name;
  OptText line;
  bool no_enroll = false;
};
struct People {
  std::optional<PeopleAction> action;
};
struct Summarize {
  Text session;
  OptText lang;
  OptText range;
};
struct Minutes {
  Text session;
  OptText lang;
};
struct Prompt {
  Text session;
  Text task;
  OptText lang;
  OptText range;
  OptPath out;
};
struct Submit {
  Text session;
  Text task;
  OptText file;
  OptText lang;
  OptText range;
};
struct Context {
  Text session;
  OptText set;
};
struct Glossary {
  std::optional<GlossaryAction> action;
};
struct Config {
  std::optional<ConfigAction> action;
};
struct Agents {
  bool fresh = false;
  OptText try_;
  OptText model;
  OptText effort;
};
struct Export {
  Text session;
  Text to;
  OptText lang;
  OptPath out;
};
struct Transcribe {
  Path audio;
  OptText title;
  OptText out;
  OptText participants;
  bool stats = false;
  bool realtime = false;
};
struct Setup {
  SetupArgs args;
};
struct Schedule {
  ScheduleAction action;
};
struct Models {
  ModelsAction action;
};
struct Permissions {
  std::optional<PermissionsAction> action;
};
struct Audio {
  AudioAction action;
};
struct Logs {
  LogsAction action;
};
struct Diagnose {
  bool confirm = false;
};
struct Feedback {
  Text message;
  OptText contact;
  bool no_diagnostics = false;
  bool confirm = false;
};
struct Run {
  Path session;
  Text source;
  OptText pace;
  OptText until;
  bool stats = false;
};
struct After {
  Path session;
};
struct Owed {};
struct Transcripts {};
struct IntervalSummary {
  Path session;
  Text lang;
};
struct Try {
  Text id;
  OptText model;
  OptText effort;
};
struct Permission {
  Text which;
  bool ask = false;
};
struct HearTone {
  bool here = false;
};
struct Place {};
struct Rename {
  Text session;
  Text title;
};
struct Retranscribe {
  Text session;
};
struct Delete {
  std::vector<Text> sessions;
  bool confirm = false;
};
struct Uninstall {
  bool confirm = false;
};

}  // namespace commands

// One alternative per command, in the fixed order of the command table (the
// dispatch order and the order of the root's help).
struct Command {
  using Variant =
      std::variant<commands::Start, commands::Stop, commands::Status, commands::Mic, commands::Pause, commands::Resume,
                   commands::Doctor, commands::Label, commands::People, commands::Summarize, commands::Minutes,
                   commands::Prompt, commands::Submit, commands::Context, commands::Glossary, commands::Config,
                   commands::Agents, commands::Export, commands::Transcribe, commands::Setup, commands::Schedule,
                   commands::Models, commands::Permissions, commands::Audio, commands::Logs, commands::Diagnose,
                   commands::Feedback, commands::Run, commands::After, commands::Owed, commands::Transcripts,
                   commands::IntervalSummary, commands::Try, commands::Permission, commands::HearTone, commands::Place,
                   commands::Rename, commands::Retranscribe, commands::Delete, commands::Uninstall>;
  Variant value;

  // Adds the 40 commands, with their arguments, to the root.
  static CommandDef augment_subcommands(CommandDef root);
  // Builds the variant of the command that matched (`matches` are the
  // root's). Fails only when the matches and the grammar disagree.
  static std::expected<Command, ParseError> from_arg_matches(const Matches& matches);
  // The record of `setup` from its matches and the root's: setup's own
  // --library wins over the global one, which fills it otherwise.
  static std::expected<commands::SetupArgs, ParseError> setup_from_arg_matches(const Matches& setup,
                                                                               const Matches& root);
};

struct Cli {
  bool json = false;
  bool quiet = false;
  // The global --library; for `setup`, its own --library when given there.
  std::optional<std::filesystem::path> library;
  Command command;

  // Completes a root named "quorvel": the version, the one-line description,
  // the three global options and then every command; a command is required.
  static CommandDef augment_args(CommandDef root);
  // The root of a run: `augment_args` on a root named "quorvel".
  static CommandDef declare();
  static std::expected<Cli, ParseError> from_arg_matches(const Matches& matches);
};

// The program's version, as the version flag prints it after the name.
inline constexpr std::string_view program_version = "1.0.0";

}  // namespace quorvel::cli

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
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar/definition.hpp"
#include "cli/grammar/error.hpp"
#include "cli/grammar/matches.hpp"
#include "lifecycle/start_args.hpp"
#include "notes/glossary_action.hpp"
#include "people/action.hpp"

namespace quorvel::cli {

namespace commands {

using Text = std::string;
using OptText = std::optional<std::string>;
using Path = std::filesystem::path;
using OptPath = std::optional<std::filesystem::path>;

// The action records of the commands that own sub-commands: one variant per
// sub-command, in the order of its help, with its arguments' values.
struct ConfigAction {
  struct Get {
    Text key;
    bool operator==(const Get&) const = default;
  };
  struct Set {
    Text key;
    // May be empty (clearing the default tags) or a negative number.
    Text value;
    bool operator==(const Set&) const = default;
  };
  using Variant = std::variant<Get, Set>;
  Variant value;
  bool operator==(const ConfigAction&) const = default;
};

struct ScheduleAction {
  struct Add {
    // The words of the spec in the order typed; the command joins them.
    std::vector<Text> spec;
    OptText title{};
    bool operator==(const Add&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Remove {
    // The number as typed: the command reads it.
    Text id;
    bool operator==(const Remove&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  using Variant = std::variant<Add, List, Remove, Off>;
  Variant value;
  bool operator==(const ScheduleAction&) const = default;
};

struct ModelsAction {
  struct Get {
    OptText recognizer{};
    bool local = false;
    bool operator==(const Get&) const = default;
  };
  struct Plan {
    OptText recognizer{};
    bool local = false;
    bool operator==(const Plan&) const = default;
  };
  struct Remove {
    bool local = false;  // always true: the parser requires it
    bool confirm = false;
    bool operator==(const Remove&) const = default;
  };
  using Variant = std::variant<Get, Plan, Remove>;
  Variant value;
  bool operator==(const ModelsAction&) const = default;
};

struct PermissionsAction {
  struct Ask {
    bool operator==(const Ask&) const = default;
  };
  using Variant = std::variant<Ask>;
  Variant value;
  bool operator==(const PermissionsAction&) const = default;
};

struct AudioAction {
  struct Clear {
    bool confirm = false;
    bool operator==(const Clear&) const = default;
  };
  struct Gc {
    bool confirm = false;
    bool operator==(const Gc&) const = default;
  };
  using Variant = std::variant<Clear, Gc>;
  Variant value;
  bool operator==(const AudioAction&) const = default;
};

struct LogsAction {
  struct Debug {
    Text switch_;  // "on" or "off": the parser takes no other word
    OptText length{};
    bool operator==(const Debug&) const = default;
  };
  using Variant = std::variant<Debug>;
  Variant value;
  bool operator==(const LogsAction&) const = default;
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
  OptText key_env{};
  bool test = false;
  bool agree = false;
  bool accept_terms = false;
  OptPath move_library{};
  bool confirm = false;
  bool operator==(const SetupArgs&) const = default;
};

struct Start {
  StartArgs args;
  bool operator==(const Start&) const = default;
};
struct Stop {
  OptText session{};
  bool wait = false;
  bool discard = false;
  bool operator==(const Stop&) const = default;
};
struct Status {
  OptText session{};
  bool all = false;
  bool follow = false;
  bool summaries = false;
  bool operator==(const Status&) const = default;
};
// `switch` and `try` are keywords: their fields take a trailing underscore.
struct Mic {
  Text switch_;
  OptText session{};
  bool operator==(const Mic&) const = default;
};
struct Pause {
  OptText session{};
  bool operator==(const Pause&) const = default;
};
struct Resume {
  OptText session{};
  bool operator==(const Resume&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Label {
  Text session;
  Text speaker;
  Text name;
  OptText line{};
  bool no_enroll = false;
  bool operator==(const Label&) const = default;
};
struct People {
  std::optional<PeopleAction> action{};
  bool operator==(const People&) const = default;
};
struct Summarize {
  Text session;
  OptText lang{};
  OptText range{};
  bool operator==(const Summarize&) const = default;
};
struct Minutes {
  Text session;
  OptText lang{};
  bool operator==(const Minutes&) const = default;
};
struct Prompt {
  Text session;
  Text task;
  OptText lang{};
  OptText range{};
  OptPath out{};
  bool operator==(const Prompt&) const = default;
};
struct Submit {
  Text session;
  Text task;
  OptText file{};
  OptText lang{};
  OptText range{};
  bool operator==(const Submit&) const = default;
};
struct Context {
  Text session;
  OptText set{};
  bool operator==(const Context&) const = default;
};
struct Glossary {
  std::optional<GlossaryAction> action{};
  bool operator==(const Glossary&) const = default;
};
struct Config {
  std::optional<ConfigAction> action{};
  bool operator==(const Config&) const = default;
};
struct Agents {
  bool fresh = false;
  OptText try_{};
  OptText model{};
  OptText effort{};
  bool operator==(const Agents&) const = default;
};
struct Export {
  Text session;
  Text to;
  OptText lang{};
  OptPath out{};
  bool operator==(const Export&) const = default;
};
struct Transcribe {
  Path audio;
  OptText title{};
  OptText out{};
  OptText participants{};
  bool stats = false;
  bool realtime = false;
  bool operator==(const Transcribe&) const = default;
};
struct Setup {
  SetupArgs args;
  bool operator==(const Setup&) const = default;
};
struct Schedule {
  ScheduleAction action;
  bool operator==(const Schedule&) const = default;
};
struct Models {
  ModelsAction action;
  bool operator==(const Models&) const = default;
};
struct Permissions {
  std::optional<PermissionsAction> action{};
  bool operator==(const Permissions&) const = default;
};
struct Audio {
  AudioAction action;
  bool operator==(const Audio&) const = default;
};
struct Logs {
  LogsAction action;
  bool operator==(const Logs&) const = default;
};
struct Diagnose {
  bool confirm = false;
  bool operator==(const Diagnose&) const = default;
};
struct Feedback {
  Text message;
  OptText contact{};
  bool no_diagnostics = false;
  bool confirm = false;
  bool operator==(const Feedback&) const = default;
};
struct Run {
  Path session;
  Text source;
  OptText pace{};
  OptText until{};
  bool stats = false;
  bool operator==(const Run&) const = default;
};
struct After {
  Path session;
  bool operator==(const After&) const = default;
};
struct Owed {
  bool operator==(const Owed&) const = default;
};
struct Transcripts {
  bool operator==(const Transcripts&) const = default;
};
struct IntervalSummary {
  Path session;
  Text lang;
  bool operator==(const IntervalSummary&) const = default;
};
struct Try {
  Text id;
  OptText model{};
  OptText effort{};
  bool operator==(const Try&) const = default;
};
struct Permission {
  Text which;
  bool ask = false;
  bool operator==(const Permission&) const = default;
};
struct HearTone {
  bool here = false;
  bool operator==(const HearTone&) const = default;
};
struct Place {
  bool operator==(const Place&) const = default;
};
struct EngineTrial {
  Text trial;
  bool operator==(const EngineTrial&) const = default;
};
struct Rename {
  Text session;
  Text title;
  bool operator==(const Rename&) const = default;
};
struct Retranscribe {
  Text session;
  bool operator==(const Retranscribe&) const = default;
};
struct Delete {
  std::vector<Text> sessions;
  bool confirm = false;
  bool operator==(const Delete&) const = default;
};
struct Uninstall {
  bool confirm = false;
  bool operator==(const Uninstall&) const = default;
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
                   commands::EngineTrial, commands::Rename, commands::Retranscribe, commands::Delete, commands::Uninstall>;
  Variant value;

  bool operator==(const Command&) const = default;

  // Adds the 41 commands, with their arguments and flags, to the root.
  static CommandDef augment_subcommands(CommandDef root);
  // The table's flags of the command of that name; none set for a name it
  // does not hold.
  static const CommandFlags& flags_of(std::string_view name);
  // Builds the variant of the command that matched (`matches` are the
  // root's). Fails only when the matches and the grammar disagree.
  [[nodiscard]] static std::expected<Command, ParseError> from_arg_matches(const Matches& matches);
  // The record of `setup` from its matches and the root's: setup's own
  // --library wins over the global one, which fills it otherwise.
  [[nodiscard]]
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
  [[nodiscard]] static std::expected<Cli, ParseError> from_arg_matches(const Matches& matches);
};

// The program's version, as the version flag prints it after the name.
inline constexpr std::string_view program_version = "1.0.0";

}  // namespace quorvel::cli

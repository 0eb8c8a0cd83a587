#pragma once
// What the files of the declared grammar share: the ways a row of arguments
// is written, the reading of one command's matches into its record, and each
// command's declaration and conversion, one group of commands per file.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/records.hpp"

namespace quorvel::cli::table {

using Result = std::expected<Command, ParseError>;

// --- Rows --------------------------------------------------------------------------

// The rows of the public commands give no help: it is strings/help's. A hidden
// command's or argument's help is its own, in English.

// A positional argument; its value name is the id in capitals.
ArgDef positional(std::string_view id, bool required, std::string help = {});
// A long option taking one value, named after the id ("_" becomes "-").
ArgDef option(std::string_view id, std::string help = {});
// A long flag named after the id.
ArgDef flag(std::string_view id, std::string help = {});
// `-h`/`--help`, which every command and sub-command answers.
ArgDef help_flag();

template <typename F>
ArgDef with(ArgDef arg, F edit) {
  edit(arg);
  return arg;
}

// A sub-command of a public command, with its arguments.
CommandDef subcommand(std::string_view name, std::vector<ArgDef> args = {});

// --- Reading matches -------------------------------------------------------------------

// Takes values out of one command's matches; the first missing value is kept
// as the conversion's failure.
class Reader {
 public:
  explicit Reader(const Matches& m) : m_(m) {}

  bool flag(std::string_view id) const { return m_.given(id); }
  commands::OptText opt_text(std::string_view id) const { return m_.value(id); }
  commands::Text text(std::string_view id);
  commands::OptPath opt_path(std::string_view id) const;
  commands::Path path(std::string_view id) { return commands::Path(text(id)); }
  // One or more values in command-line order.
  std::vector<commands::Text> list(std::string_view id);
  std::optional<std::uint32_t> opt_u32(std::string_view id);

  // The failure met while reading, if any.
  const std::optional<ParseError>& error() const { return error_; }

  // The command's record, or the first failure met while reading it.
  template <typename T>
  [[nodiscard]]
  Result done(T record) const {
    if (error_) return std::unexpected(*error_);
    return Command{Command::Variant{std::move(record)}};
  }

 private:
  void fail(std::string_view id);

  const Matches& m_;
  std::optional<ParseError> error_;
};

// "the following required argument was not provided: <id>"
ParseError missing_argument(std::string_view id);
// "the subcommand '<name>' wasn't recognized"
ParseError unknown_subcommand(const Matches& sub);
// "a subcommand is required but one was not provided"
ParseError no_subcommand();

// --- What a run may do -----------------------------------------------------------------

// The judgements of a row's flags that are the same for every run; a rule
// that reads the run's form is a small function beside its command.
inline constexpr Judgement yes{.fixed = true};
constexpr Judgement by_form(bool (*rule)(const Matches& command)) { return Judgement{.by_form = rule}; }

// The name of the sub-command given, or empty.
std::string_view sub_name(const Matches& command);
// Whether the sub-command's matches (or the command's) hold the argument.
bool sub_given(const Matches& command, std::string_view id);

// --- The commands, by group ---------------------------------------------------------------

// Meeting follow-up and minutes commands.
void declare_doctor(CommandDef& c);
void declare_label(CommandDef& c);
void declare_context(CommandDef& c);
void declare_export(CommandDef& c);
void declare_summarize(CommandDef& c);
void declare_minutes(CommandDef& c);
void declare_prompt(CommandDef& c);
void declare_submit(CommandDef& c);
void declare_agents(CommandDef& c);
[[nodiscard]] Result build_doctor(const Matches& m);
[[nodiscard]] Result build_label(const Matches& m);
[[nodiscard]] Result build_context(const Matches& m);
[[nodiscard]] Result build_export(const Matches& m);
[[nodiscard]] Result build_summarize(const Matches& m);
[[nodiscard]] Result build_minutes(const Matches& m);
[[nodiscard]] Result build_prompt(const Matches& m);
[[nodiscard]] Result build_submit(const Matches& m);
[[nodiscard]] Result build_agents(const Matches& m);
bool prompt_read_only(const Matches& command);
bool context_read_only(const Matches& command);
bool context_may_write(const Matches& command);
bool agents_read_only(const Matches& command);

// Setup.
void declare_setup(CommandDef& c);

// Config, people, audio, logs and glossary.
void declare_people(CommandDef& c);
void declare_glossary(CommandDef& c);
void declare_config(CommandDef& c);
void declare_audio(CommandDef& c);
void declare_logs(CommandDef& c);
[[nodiscard]] Result build_people(const Matches& m);
[[nodiscard]] Result build_glossary(const Matches& m);
[[nodiscard]] Result build_config(const Matches& m);
[[nodiscard]] Result build_audio(const Matches& m);
[[nodiscard]] Result build_logs(const Matches& m);
bool people_read_only(const Matches& command);
bool people_may_write(const Matches& command);
bool glossary_read_only(const Matches& command);
bool glossary_may_write(const Matches& command);
bool config_read_only(const Matches& command);
bool config_may_write(const Matches& command);
bool audio_read_only(const Matches& command);
bool audio_may_write(const Matches& command);

// Schedule, models and permissions.
void declare_schedule(CommandDef& c);
void declare_models(CommandDef& c);
void declare_permissions(CommandDef& c);
[[nodiscard]] Result build_schedule(const Matches& m);
[[nodiscard]] Result build_models(const Matches& m);
[[nodiscard]] Result build_permissions(const Matches& m);
bool schedule_read_only(const Matches& command);
bool schedule_may_write(const Matches& command);
bool models_read_only(const Matches& command);
bool models_may_write(const Matches& command);
bool permissions_read_only(const Matches& command);

// Diagnose, feedback, rename, retranscribe, delete and uninstall.
void declare_diagnose(CommandDef& c);
void declare_feedback(CommandDef& c);
void declare_rename(CommandDef& c);
void declare_retranscribe(CommandDef& c);
void declare_delete(CommandDef& c);
void declare_uninstall(CommandDef& c);
[[nodiscard]] Result build_diagnose(const Matches& m);
[[nodiscard]] Result build_feedback(const Matches& m);
[[nodiscard]] Result build_rename(const Matches& m);
[[nodiscard]] Result build_retranscribe(const Matches& m);
[[nodiscard]] Result build_delete(const Matches& m);
[[nodiscard]] Result build_uninstall(const Matches& m);
bool read_only_unless_confirmed(const Matches& command);
bool delete_may_write(const Matches& command);

// The hidden commands.
void declare_run(CommandDef& c);
void declare_after(CommandDef& c);
void declare_interval_summary(CommandDef& c);
void declare_try(CommandDef& c);
void declare_permission(CommandDef& c);
void declare_hear_tone(CommandDef& c);
void declare_engine_trial(CommandDef& c);
[[nodiscard]] Result build_run(const Matches& m);
[[nodiscard]] Result build_after(const Matches& m);
[[nodiscard]] Result build_owed(const Matches& m);
[[nodiscard]] Result build_transcripts(const Matches& m);
[[nodiscard]] Result build_interval_summary(const Matches& m);
[[nodiscard]] Result build_try(const Matches& m);
[[nodiscard]] Result build_permission(const Matches& m);
[[nodiscard]] Result build_hear_tone(const Matches& m);
[[nodiscard]] Result build_place(const Matches& m);
[[nodiscard]] Result build_engine_trial(const Matches& m);
bool permission_read_only(const Matches& command);

}  // namespace quorvel::cli::table

// The declared grammar: the root, its global options and the 41 commands in
// their fixed order, each with its arguments and the conversion of its matches
// into its record. This file holds the root, the command table and the
// recording and status commands; the other groups of commands have files of
// their own. The words of the public commands' help are not declared here:
// they are strings/help's, in both languages, and the help localisation puts
// them in place before anything is shown. Only the hidden commands and hidden
// arguments carry help of their own, in English.
#include <charconv>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli {

namespace table {

namespace {

// Derives the spelling of an option from its id by turning underscores into hyphens, so an id
// "dry_run" becomes "dry-run". The id itself stays as it was, and matches are looked up by the id,
// not by this spelling.
std::string long_of(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace

// --- Rows ---------------------------------------------------------------------

ArgDef positional(std::string_view id, bool required, std::string help) {
  // No long name is set here, unlike in option and flag, so the argument is known by its place.
  // The order in which a command lists its positionals therefore matters.
  ArgDef arg;
  arg.id = std::string(id);
  arg.required = required;
  arg.value_names = {ascii_upper(id)};
  arg.help = std::move(help);
  return arg;
}

ArgDef option(std::string_view id, std::string help) {
  ArgDef arg;
  // The id is the key the build functions read the value back with. The long name and the value
  // name are only derived from it, and a caller can replace them afterwards, as the global library
  // option does with its value name.
  arg.id = std::string(id);
  arg.long_name = long_of(id);
  arg.value_names = {ascii_upper(id)};
  arg.help = std::move(help);
  return arg;
}

ArgDef flag(std::string_view id, std::string help) {
  ArgDef arg;
  arg.id = std::string(id);
  arg.long_name = long_of(id);
  // Only the action sets a flag apart from an option here. No value name is filled in, because a
  // flag takes no value and is read back as given or not given.
  arg.action = Action::flag;
  arg.help = std::move(help);
  return arg;
}

ArgDef help_flag() {
  ArgDef arg;
  arg.id = "help";
  arg.long_name = "help";
  arg.short_name = 'h';
  arg.action = Action::help;
  arg.help = "Print help";
  // Continues the numbering of the global options, which take 1000 to 1002 in Cli::augment_args;
  // the version flag follows with 1011.
  arg.display_order = 1010;
  return arg;
}

CommandDef subcommand(std::string_view name, std::vector<ArgDef> args) {
  // No help flag is added at this point. ensure_help_flag reaches nested commands by recursion
  // once the declare function of their parent has returned.
  CommandDef c;
  c.name = std::string(name);
  c.args = std::move(args);
  return c;
}

// --- Reading matches into records ------------------------------------------------

ParseError missing_argument(std::string_view id) {
  return ParseError(ErrorKind::missing_required_argument,
                    "the following required argument was not provided: " + std::string(id));
}

ParseError unknown_subcommand(const Matches& sub) {
  // The name goes in twice: once inside the message and once as context, so that code handling the
  // error can read it without taking the message apart.
  return ParseError(ErrorKind::invalid_subcommand, "the subcommand '" + sub.name() + "' wasn't recognized")
      .with(ContextKind::invalid_subcommand, sub.name());
}

ParseError no_subcommand() {
  return ParseError(ErrorKind::missing_subcommand, "a subcommand is required but one was not provided");
}

commands::Text Reader::text(std::string_view id) {
  // A build function fills its whole record in one expression, so a missing value cannot stop it
  // halfway. The failure is noted in error_ and an empty string stands in for the value; the
  // string alone does not tell a missing argument from an empty one.
  auto v = m_.value(id);
  if (!v) fail(id);
  return v.value_or(std::string{});
}

commands::OptPath Reader::opt_path(std::string_view id) const {
  // Absence is a normal outcome here and leaves error_ untouched, which is why this reader can be
  // const while text and list cannot.
  auto v = m_.value(id);
  if (!v) return std::nullopt;
  return commands::Path(*v);
}

std::vector<commands::Text> Reader::list(std::string_view id) {
  auto v = m_.values(id);
  // An empty list counts as a missing argument, so a record whose reads all succeeded has at least
  // one entry in a field filled from here.
  if (v.empty()) fail(id);
  return v;
}

std::optional<std::uint32_t> Reader::opt_u32(std::string_view id) {
  // Returns nothing both for an option that was not given and for one that is not a number. Only
  // the second records a failure, so error_ has to be consulted to tell them apart.
  auto v = m_.value(id);
  if (!v) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be consumed and must fit 32 bits. "12" gives 12; "12x" stops at the x,
  // "-1" and an empty text do not start a number, and 4294967296 is out of range, so all four
  // fail.
  if (ec != std::errc{} || end != v->data() + v->size()) {
    fail(id);
    return std::nullopt;
  }
  return n;
}

void Reader::fail(std::string_view id) {
  // The first failure is kept and later ones are dropped. Braced initialisers are evaluated from
  // left to right, so in a build function the leftmost field that fails decides which argument the
  // error names.
  if (!error_) error_ = missing_argument(id);
}

// --- What a run may do ---------------------------------------------------------------

std::string_view sub_name(const Matches& command) {
  // Yields an empty view when no sub-command matched, so a caller can compare the result with a
  // name without a null check.
  const Matches* sub = command.subcommand();
  return sub ? std::string_view(sub->name()) : std::string_view{};
}

bool sub_given(const Matches& command, std::string_view id) {
  const Matches* sub = command.subcommand();
  // Looks at both levels, since an option may have been matched on the sub-command or on the
  // command itself. Without a sub-command only the command is asked.
  return (sub && sub->given(id)) || command.given(id);
}

namespace {

using namespace commands;

ArgDef version_flag() {
  // Cli::augment_args puts this on the root. ensure_help_flag hands down the help flag alone, so
  // commands do not gain a version flag from it.
  ArgDef arg;
  arg.id = "version";
  arg.long_name = "version";
  arg.short_name = 'V';
  arg.action = Action::version;
  arg.help = "Print version";
  arg.display_order = 1011;
  return arg;
}

// --- The recording and status commands ------------------------------------------------

void declare_start(CommandDef& c) {
  c.args = {
      option("title"),
      option("source"),
      with(option("until"), [](ArgDef& a) { a.hyphen_values = true; }),
      with(option("participants"), [](ArgDef& a) { a.negative_numbers = true; }),
      flag("stats"),
      flag("follow"),
      flag("summaries"),
      with(option("schedule", "The recording schedule that started this meeting"),
           [](ArgDef& a) {
             // Goes together with opt_u32 in build_start: the kind declared here and the reader
             // used there have to agree on the range of the number.
             a.value = ValueKind::number_u32;
             a.hidden = true;
           }),
  };
}

// The ids must be spelled as in declare_start, since the two functions are tied together by these
// strings alone and the compiler does not compare them. The values are also positional: title and
// source are both read with opt_text, so swapping them would still compile and fill the wrong
// fields.
[[nodiscard]]
Result build_start(const Matches& m) {
  Reader r(m);
  StartArgs args{r.opt_text("title"), r.opt_text("source"), r.opt_text("until"), r.opt_text("participants"),
                 r.flag("stats"),     r.flag("follow"),     r.flag("summaries"), r.opt_u32("schedule")};
  return r.done(Start{std::move(args)});
}

void declare_stop(CommandDef& c) {
  c.args = {
      positional("session", false),
      flag("wait"),
      flag("discard"),
  };
}

[[nodiscard]]
Result build_stop(const Matches& m) {
  Reader r(m);
  return r.done(Stop{r.opt_text("session"), r.flag("wait"), r.flag("discard")});
}

void declare_status(CommandDef& c) {
  // all and follow each name the other as a conflict. Keep both entries in step when one of the
  // ids changes.
  c.args = {
      positional("session", false),
      with(flag("all"), [](ArgDef& a) { a.conflicts_with = {"follow"}; }),
      with(flag("follow"), [](ArgDef& a) { a.conflicts_with = {"all"}; }),
      flag("summaries"),
  };
}

[[nodiscard]]
Result build_status(const Matches& m) {
  Reader r(m);
  return r.done(Status{r.opt_text("session"), r.flag("all"), r.flag("follow"), r.flag("summaries")});
}

void declare_mic(CommandDef& c) {
  // The required positional stands before the optional one, so a line with a single word can fill
  // the switch and leave the session out.
  c.args = {
      positional("switch", true),
      positional("session", false),
  };
}

// switch is read with text, which records an error when it is absent, although the declaration
// already marks it required. session is read with opt_text, and its optional field is what makes
// the row say one_if_given.
[[nodiscard]]
Result build_mic(const Matches& m) {
  Reader r(m);
  return r.done(Mic{r.text("switch"), r.opt_text("session")});
}

// Shared by the pause and resume rows. An argument added here appears on both commands, and both
// build functions would have to read it.
void declare_session_only(CommandDef& c) { c.args = {positional("session", false)}; }

[[nodiscard]]
Result build_pause(const Matches& m) {
  Reader r(m);
  return r.done(Pause{r.opt_text("session")});
}

[[nodiscard]]
Result build_resume(const Matches& m) {
  Reader r(m);
  return r.done(Resume{r.opt_text("session")});
}

void declare_transcribe(CommandDef& c) {
  // audio is declared as a path and read back with Reader::path in build_transcribe; change the
  // two together.
  c.args = {
      with(positional("audio", true), [](ArgDef& a) { a.value = ValueKind::path; }),
      option("title"),
      option("out"),
      with(option("participants"), [](ArgDef& a) { a.negative_numbers = true; }),
      flag("stats"),
      flag("realtime"),
  };
}

[[nodiscard]]
Result build_transcribe(const Matches& m) {
  Reader r(m);
  return r.done(Transcribe{r.path("audio"), r.opt_text("title"), r.opt_text("out"), r.opt_text("participants"),
                           r.flag("stats"), r.flag("realtime")});
}

// One row of the command table. A command's arguments are the rows its
// `declare` adds; a command with sub-commands declares them there too, and its
// `build` reads the sub-command that matched into its action record. Its
// flags say what a run of it may do; a flag that depends on the sub-command
// or the options given names the rule that reads them.
struct Row {
  // The key for both lookups, flags_of and from_arg_matches. Each stops at the first row with a
  // matching name, so names have to be unique.
  std::string_view name;
  bool hidden;
  // Given alone, the help is shown; given with options only, a missing
  // sub-command is reported.
  bool subcommand_required;
  // Null for a command without arguments of its own, such as _owed. augment_subcommands then skips
  // the call, and the command still gets its help flag.
  void (*declare)(CommandDef&);
  // None for setup, whose record also reads the root's matches.
  Result (*build)(const Matches&);
  // What a run of it may do.
  CommandFlags flags = {};
  // A hidden command's own help; the public commands' is strings/help's.
  std::string_view about = {};
};

constexpr Row rows[] = {
    {"start", false, false, declare_start, build_start, {.may_write = yes}},
    {"stop", false, false, declare_stop, build_stop, {.may_write = yes, .meeting = NamesMeeting::one_if_given}},
    {"status", false, false, declare_status, build_status, {.read_only = yes, .meeting = NamesMeeting::one_if_given}},
    {"mic", false, false, declare_mic, build_mic, {.may_write = yes, .meeting = NamesMeeting::one_if_given}},
    {"pause", false, false, declare_session_only, build_pause, {.may_write = yes, .meeting = NamesMeeting::one_if_given}},
    {"resume", false, false, declare_session_only, build_resume, {.may_write = yes, .meeting = NamesMeeting::one_if_given}},
    // Not refused in a newer library: it reports that library as one it cannot write.
    {"doctor", false, false, declare_doctor, build_doctor},
    {"label", false, false, declare_label, build_label, {.may_write = yes, .meeting = NamesMeeting::one}},
    {"people", false, false, declare_people, build_people,
     {.read_only = by_form(people_read_only), .may_write = by_form(people_may_write)}},
    {"summarize", false, false, declare_summarize, build_summarize,
     {.may_write = yes, .inside_agent_run = true, .meeting = NamesMeeting::one}},
    {"minutes", false, false, declare_minutes, build_minutes,
     {.may_write = yes, .inside_agent_run = true, .meeting = NamesMeeting::one}},
    {"prompt", false, false, declare_prompt, build_prompt,
     {.read_only = by_form(prompt_read_only), .inside_agent_run = true, .meeting = NamesMeeting::one}},
    {"submit", false, false, declare_submit, build_submit, {.may_write = yes, .meeting = NamesMeeting::one}},
    {"context", false, false, declare_context, build_context,
     {.read_only = by_form(context_read_only), .may_write = by_form(context_may_write), .meeting = NamesMeeting::one}},
    {"glossary", false, false, declare_glossary, build_glossary,
     {.read_only = by_form(glossary_read_only), .may_write = by_form(glossary_may_write)}},
    {"config", false, false, declare_config, build_config,
     {.read_only = by_form(config_read_only), .may_write = by_form(config_may_write)}},
    {"agents", false, false, declare_agents, build_agents, {.read_only = by_form(agents_read_only)}},
    {"export", false, false, declare_export, build_export, {.inside_agent_run = true, .meeting = NamesMeeting::one}},
    {"transcribe", false, false, declare_transcribe, build_transcribe, {.may_write = yes}},
    {"setup", false, false, declare_setup, nullptr, {.may_write = yes, .own_library_option = true}},
    {"schedule", false, true, declare_schedule, build_schedule,
     {.read_only = by_form(schedule_read_only), .may_write = by_form(schedule_may_write)}},
    {"models", false, true, declare_models, build_models,
     {.read_only = by_form(models_read_only), .may_write = by_form(models_may_write)}},
    {"permissions", false, false, declare_permissions, build_permissions,
     {.read_only = by_form(permissions_read_only)}},
    {"audio", false, true, declare_audio, build_audio,
     {.read_only = by_form(audio_read_only), .may_write = by_form(audio_may_write)}},
    {"logs", false, true, declare_logs, build_logs},
    {"diagnose", false, false, declare_diagnose, build_diagnose, {.read_only = by_form(read_only_unless_confirmed)}},
    {"feedback", false, false, declare_feedback, build_feedback, {.read_only = by_form(read_only_unless_confirmed)}},
    {"_run", true, false, declare_run, build_run,
     {.may_write = yes,
      .background = true,
      .says_unreadable_settings = true,
      .meeting = NamesMeeting::folder,
      .recorder = true},
     "The recording process. Started by `start`, not by people"},
    {"_after", true, false, declare_after, build_after,
     {.may_write = yes,
      .background = true,
      .says_unreadable_settings = true,
      .tidied_stderr = true,
      .meeting = NamesMeeting::folder},
     "Write the minutes a sealed meeting is owed. Started by the seal, not by people (the jobs after a meeting)"},
    {"_owed", true, false, nullptr, build_owed,
     {.may_write = yes, .background = true, .says_unreadable_settings = true, .tidied_stderr = true},
     "Work what the library's finished meetings still owe, one item at a time. Started by `doctor`, not by people "
     "(the owed-work runner)"},
    {"_transcripts", true, false, nullptr, build_transcripts,
     {.may_write = yes, .background = true, .says_unreadable_settings = true, .tidied_stderr = true},
     "Transcribe the meetings recorded before the models were here, one at a time. Started by `models get`, not by "
     "people (the transcription catch-up)"},
    {"_summary", true, false, declare_interval_summary, build_interval_summary,
     {.may_write = yes, .background = true, .meeting = NamesMeeting::folder},
     "A summary on the library's interval: `summarize`, started by the recording process, not by people (the "
     "interval summary job)"},
    {"_try", true, false, declare_try, build_try, {},
     "`agents --try`, in the process its agent is started from: spawned by `agents --try`, not by people (the "
     "agent test)"},
    {"_permission", true, false, declare_permission, build_permission, {.read_only = by_form(permission_read_only)},
     "Read one permission's standing answer and print its token. Spawned by `doctor`, not by people (the "
     "permission probes)"},
    {"_hear-tone", true, false, declare_hear_tone, build_hear_tone, {.read_only = yes},
     "For the end-to-end check: play a \xE2\x88\x92"
     "60 dBFS tone from a child process and hear it through the "
     "system track's tap code, muted. Not for people; prints one JSON object (the tone self-test)"},
    {"_place", true, false, nullptr, build_place, {},
     "Put this program where a person and their agents find it: the command `quorvel` in `~/.local/bin` as a link "
     "to it, and this build's skill in the skill directory of every agent on this machine. Not for people: the "
     "install script runs it once the app is in place, and the companion app at every launch; prints one JSON "
     "object on standard output (placing the command and the skill)"},
    {"_trial", true, false, declare_engine_trial, build_engine_trial, {.inside_agent_run = true, .engine_trial = true},
     "Create one speech engine and use it once, so that a model the engine library cannot take ends this process "
     "and not the one that asked. Spawned by the program before it loads an engine, not by people (the engine "
     "trial)"},
    {"rename", false, false, declare_rename, build_rename, {.may_write = yes, .meeting = NamesMeeting::one}},
    {"retranscribe", false, false, declare_retranscribe, build_retranscribe,
     {.may_write = yes, .meeting = NamesMeeting::one}},
    {"delete", false, false, declare_delete, build_delete,
     {.read_only = by_form(read_only_unless_confirmed),
      .may_write = by_form(delete_may_write),
      .meeting = NamesMeeting::several}},
    {"uninstall", false, false, declare_uninstall, build_uninstall, {.read_only = by_form(read_only_unless_confirmed)}},
};

// Compares the number of rows with the number of record types and nothing more. It also keeps the
// indexes used by meeting_column_fits within both lists.
static_assert(std::size(rows) == std::variant_size_v<Command::Variant>);

// How a record names its meeting, read off its fields.
template <typename T>
constexpr NamesMeeting named_by_fields() {
  // The requires expression is never evaluated, so a member can be named without an object, and a
  // record lacking it simply moves on to the next branch. sessions is tested first, so a record
  // with both members would count as several.
  if constexpr (requires { T::sessions; }) {
    static_assert(std::is_same_v<decltype(T::sessions), std::vector<Text>>);
    return NamesMeeting::several;
  } else if constexpr (requires { T::session; }) {
    using Field = decltype(T::session);
    // The field's type carries the rule. A plain Text always has a value, hence exactly one
    // meeting; an OptText may be empty, hence one_if_given, as for mic.
    if constexpr (std::is_same_v<Field, Text>) {
      return NamesMeeting::one;
    } else if constexpr (std::is_same_v<Field, OptText>) {
      return NamesMeeting::one_if_given;
    } else {
      // Reached only for a session field that is neither text type. Anything but a Path stops the
      // build here, so a new field type needs a branch of its own.
      static_assert(std::is_same_v<Field, Path>, "a meeting is named by an id, a path or a folder");
      return NamesMeeting::folder;
    }
  } else {
    // Rows that leave out the meeting column depend on this being equal to the default in
    // CommandFlags.
    return NamesMeeting::none;
  }
}

// A command whose record names a meeting says so in its row, and the other
// way round: dispatch finds the meeting of every command that names one.
template <std::size_t... I>
constexpr bool meeting_column_fits(std::index_sequence<I...>) {
  // Expands to one comparison per row, joined with &&. For I = 1 it sets the stop row's
  // one_if_given against the session field of the second alternative; one mismatch makes the whole
  // result false and stops the build.
  return ((rows[I].flags.meeting == named_by_fields<std::variant_alternative_t<I, Command::Variant>>()) && ...);
}
static_assert(meeting_column_fits(std::make_index_sequence<std::size(rows)>{}),
              "a row's meeting column disagrees with its record's fields");

// Every command and sub-command answers -h and --help.
void ensure_help_flag(CommandDef& c) {
  bool has = false;
  // Goes by the action, not by the id, so a help argument under another name also counts. A second
  // call on the same command adds nothing.
  for (const auto& a : c.args) has = has || a.action == Action::help;
  if (!has) c.args.push_back(help_flag());
  for (auto& sub : c.subcommands) ensure_help_flag(sub);
}

}  // namespace

}  // namespace table

// Takes the root by value and returns it with one command appended per row. The root's own
// arguments are not touched, so its help flag has to come from the caller.
CommandDef Command::augment_subcommands(CommandDef root) {
  for (const auto& row : table::rows) {
    CommandDef c;
    c.name = std::string(row.name);
    c.about = std::string(row.about);
    c.hidden = row.hidden;
    c.subcommand_required = row.subcommand_required;
    c.help_when_bare = row.subcommand_required;
    c.flags = row.flags;
    // The declare functions in view assign c.args as a whole, which would wipe out anything added
    // earlier. The help flag can therefore only be added afterwards, when the nested commands
    // exist as well.
    if (row.declare) row.declare(c);
    table::ensure_help_flag(c);
    root.subcommands.push_back(std::move(c));
  }
  return root;
}

const CommandFlags& Command::flags_of(std::string_view name) {
  // Static because the function returns a reference, which must stay valid after the call. An
  // unknown name gets these default flags, not an error.
  static constexpr CommandFlags none{};
  for (const auto& row : table::rows)
    if (row.name == name) return row.flags;
  return none;
}

std::expected<Command, ParseError> Command::from_arg_matches(const Matches& matches) {
  const Matches* sub = matches.subcommand();
  // Checked before the loop, since the rows are compared with the sub-command's name. A line
  // without any command and one with an unknown command thus end in different errors.
  if (!sub) return std::unexpected(table::no_subcommand());
  for (const auto& row : table::rows) {
    if (row.name != sub->name()) continue;
    if (row.build) return row.build(*sub);
    // Reached only by the row with a null build, which is setup. It needs the root's matches as
    // well as its own, and build takes just one set, so the record is put together and wrapped in
    // the variant here.
    auto args = setup_from_arg_matches(*sub, matches);
    if (!args) return std::unexpected(args.error());
    return Command{Command::Variant{commands::Setup{std::move(*args)}}};
  }
  return std::unexpected(table::unknown_subcommand(*sub));
}

CommandDef Cli::augment_args(CommandDef root) {
  using table::flag;
  using table::option;
  using table::with;
  root.version = std::string(program_version);
  root.subcommand_required = true;
  root.help_when_bare = true;
  // Works on its own copy of the argument and returns it, so the builders stay unaware of global
  // options. The order is passed in each time to keep json, quiet and library in sequence.
  auto global = [](ArgDef arg, int order) {
    arg.global = true;
    arg.display_order = order;
    return arg;
  };
  root.args.push_back(global(flag("json"), 1000));
  root.args.push_back(global(flag("quiet"), 1001));
  // An empty library reaches the library lookup, which names it missing.
  root.args.push_back(global(with(option("library"),
                                  [](ArgDef& a) {
                                    a.value_names = {"PATH"};
                                    a.empty_ok = true;
                                  }),
                             1002));
  // Added by hand because augment_subcommands runs ensure_help_flag on each row's command and not
  // on the root.
  root.args.push_back(table::help_flag());
  root.args.push_back(table::version_flag());
  return Command::augment_subcommands(std::move(root));
}

CommandDef Cli::declare() {
  // Only the name is set here; version, global options and commands come from augment_args. Each
  // call builds a new tree, and the caller owns it.
  CommandDef root;
  root.name = "quorvel";
  return augment_args(std::move(root));
}

std::expected<Cli, ParseError> Cli::from_arg_matches(const Matches& matches) {
  // The command is read first, and its error is returned before any global option is looked at.
  auto command = Command::from_arg_matches(matches);
  if (!command) return std::unexpected(command.error());
  Cli cli{matches.given("json"), matches.given("quiet"), std::nullopt, std::move(*command)};
  // Tests whether a value is present, not whether it has text. An empty library, which the
  // declaration allows, is therefore stored as an empty path and stays distinct from an option
  // that was not given.
  if (auto library = matches.value("library")) cli.library = std::filesystem::path(*library);
  // Setup's own --library and the global one are one value: the one written
  // after `setup` fills both.
  if (const auto* setup = std::get_if<commands::Setup>(&cli.command.value); setup && setup->args.library) {
    // Has to come after the assignment from the global option, because it replaces that value. For
    // other commands get_if returns null and the global value stands.
    cli.library = setup->args.library;
  }
  return cli;
}

}  // namespace quorvel::cli

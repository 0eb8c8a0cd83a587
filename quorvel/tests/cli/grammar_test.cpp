// The command-line grammar and its parser: the command table, global options,
// help and version requests, every command's records as typed and what the
// parser refuses of it, the conversion of matches that disagree with the
// grammar, and the parser's error kinds over a small grammar of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/grammar/parser.hpp"
#include "cli/grammar/suggest.hpp"
#include "cli/help_page.hpp"
#include "cli/parse_error.hpp"

namespace grammar_test {

using namespace quorvel::cli;
using quorvel::strings::Lang;
using Args = std::vector<std::string>;

// The English grammar is built on the first call and then shared by the tests that use it. It is
// returned as a const reference, so a test that needs a different grammar has to build its own.
const CommandDef& root_en() {
  static const CommandDef root = localized_root(Lang::en);
  return root;
}

// Runs the whole path from words to a Cli record, including the dependent-option check that
// follows the grammar. Tests that want the grammar's verdict alone call get_matches instead.
std::expected<Cli, ParseError> parse_en(const Args& args) { return parse_with(root_en(), args); }

ParseError failure(const Args& args) {
  auto cli = parse_en(args);
  EXPECT_FALSE(cli.has_value()) << "parsed: " << ::testing::PrintToString(args);
  // This return has to come before cli.error(), because reading the error of a std::expected that
  // holds a value is undefined behaviour.
  if (cli) return ParseError(ErrorKind::other, "parsed");
  return cli.error();
}

// Parses a line that must succeed and returns a copy of its command record, so the result outlives
// the local cli. On failure it records the reason and returns T{}, which means T must be default
// constructible and the caller's later checks run against an empty record.
template <typename T>
T parsed_as(const Args& args) {
  auto cli = parse_en(args);
  if (!cli) {
    ADD_FAILURE() << ::testing::PrintToString(args) << ": " << cli.error().message();
    return T{};
  }
  // std::get_if gives null when the line parsed as a different command. The index printed below is
  // that command's place in table_order, so variant 2 means "status".
  const T* v = std::get_if<T>(&cli->command.value);
  if (!v) {
    ADD_FAILURE() << ::testing::PrintToString(args) << " gave variant " << cli->command.value.index();
    return T{};
  }
  return *v;
}

// --- The command table --------------------------------------------------------------

const std::vector<std::string> table_order{
    "start",  "stop",        "status",     "mic",    "pause",    "resume",       "doctor",       "label",
    "people", "summarize",   "minutes",    "prompt", "submit",   "context",      "glossary",     "config",
    "agents", "export",      "transcribe", "setup",  "schedule", "models",       "permissions",  "audio",
    "logs",   "diagnose",    "feedback",   "_run",   "_after",   "_owed",        "_transcripts", "_summary",
    "_try",   "_permission", "_hear-tone", "_place", "_trial",   "rename",       "retranscribe", "delete",
    "uninstall"};

TEST(CommandTable, FortyOneCommandsInTheirOrderTenHidden) {
  const CommandDef root = Cli::declare();
  // This must be a fatal check: the loop indexes root.subcommands up to the size of table_order
  // and would read past the end of a shorter table.
  ASSERT_EQ(root.subcommands.size(), table_order.size());
  std::size_t hidden = 0;
  for (std::size_t i = 0; i < table_order.size(); ++i) {
    const auto& c = root.subcommands[i];
    EXPECT_EQ(c.name, table_order[i]);
    // Ties the hidden flag to the leading underscore in both directions, so a hidden command
    // without the underscore fails just as a visible command with it does.
    EXPECT_EQ(c.hidden, c.name.starts_with("_")) << c.name;
    // The bool counts as 0 or 1, so the sum is the number of hidden commands checked after the
    // loop.
    hidden += c.hidden;
  }
  EXPECT_EQ(hidden, 10u);
  EXPECT_EQ(root.version, "1.0.0");
  EXPECT_TRUE(root.subcommand_required);
}

// What each command's runs may do: 'y' and 'n' for the same answer on every
// run, 'f' for a rule read off the run's form (dispatch's test pins the forms),
// then the other flags set, by name.
TEST(CommandTable, EachCommandsFlags) {
  struct Case {
    std::string name;
    char read_only;
    char may_write;
    // The words are joined by single spaces in the order the others lambda adds them. "background
    // gate" matches, while "gate background" would fail for the same flags.
    std::string others;
  };
  const std::vector<Case> cases = {
      {"start", 'n', 'y', ""},
      {"stop", 'n', 'y', ""},
      {"status", 'y', 'n', ""},
      {"mic", 'n', 'y', ""},
      {"pause", 'n', 'y', ""},
      {"resume", 'n', 'y', ""},
      {"doctor", 'n', 'n', ""},
      {"label", 'n', 'y', ""},
      {"people", 'f', 'f', ""},
      {"summarize", 'n', 'y', "agent"},
      {"minutes", 'n', 'y', "agent"},
      {"prompt", 'f', 'n', "agent"},
      {"submit", 'n', 'y', ""},
      {"context", 'f', 'f', ""},
      {"glossary", 'f', 'f', ""},
      {"config", 'f', 'f', ""},
      {"agents", 'f', 'n', ""},
      {"export", 'n', 'n', "agent"},
      {"transcribe", 'n', 'y', ""},
      {"setup", 'n', 'y', ""},
      {"schedule", 'f', 'f', ""},
      {"models", 'f', 'f', ""},
      {"permissions", 'f', 'n', ""},
      {"audio", 'f', 'f', ""},
      {"logs", 'n', 'n', ""},
      {"diagnose", 'f', 'n', ""},
      {"feedback", 'f', 'n', ""},
      {"_run", 'n', 'y', "background gate"},
      {"_after", 'n', 'y', "background gate tidied"},
      {"_owed", 'n', 'y', "background gate tidied"},
      {"_transcripts", 'n', 'y', "background gate tidied"},
      {"_summary", 'n', 'y', "background"},
      {"_try", 'n', 'n', ""},
      {"_permission", 'f', 'n', ""},
      {"_hear-tone", 'y', 'n', ""},
      {"_place", 'n', 'n', ""},
      {"_trial", 'n', 'n', "agent"},
      {"rename", 'n', 'y', ""},
      {"retranscribe", 'n', 'y', ""},
      {"delete", 'f', 'f', ""},
      {"uninstall", 'f', 'n', ""},
  };
  // by_form is tested first, so a judgement that depends on the form of the run gives 'f' whatever
  // its fixed field holds. Only a judgement without a form rule is read as 'y' or 'n'.
  auto kind = [](const Judgement& j) { return j.by_form ? 'f' : j.fixed ? 'y' : 'n'; };
  auto others = [](const CommandFlags& f) {
    std::string out;
    auto add = [&](bool set, const char* word) {
      if (!set) return;
      // The space goes in only before a second or later word, so a row with no flags gives "" and
      // a row with one flag has no stray space to upset the comparison.
      if (!out.empty()) out += ' ';
      out += word;
    };
    add(f.inside_agent_run, "agent");
    add(f.background, "background");
    add(f.says_unreadable_settings, "gate");
    add(f.tidied_stderr, "tidied");
    return out;
  };
  const CommandDef root = Cli::declare();
  ASSERT_EQ(root.subcommands.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CommandDef& def = root.subcommands[i];
    // The rows are matched by position, so a name out of place ends the test here. Going on would
    // compare the flags of two different commands.
    ASSERT_EQ(def.name, c.name);
    EXPECT_EQ(kind(def.flags.read_only), c.read_only) << c.name;
    EXPECT_EQ(kind(def.flags.may_write), c.may_write) << c.name;
    EXPECT_EQ(others(def.flags), c.others) << c.name;
    // The lookup by name reads the same row.
    const CommandFlags& named = Command::flags_of(c.name);
    EXPECT_EQ(named.read_only.by_form, def.flags.read_only.by_form) << c.name;
    EXPECT_EQ(named.may_write.by_form, def.flags.may_write.by_form) << c.name;
    EXPECT_EQ(others(named), c.others) << c.name;
  }
  // A name that isn't in the table gets a row that answers no to everything. "people forget" is
  // among them because the lookup takes a command name alone, not a command followed by its
  // sub-command.
  for (const std::string unknown : {"", "frobnicate", "people forget"}) {
    const CommandFlags& none = Command::flags_of(unknown);
    EXPECT_EQ(kind(none.read_only), 'n') << unknown;
    EXPECT_EQ(kind(none.may_write), 'n') << unknown;
    EXPECT_EQ(others(none), "") << unknown;
  }
}

TEST(CommandTable, EveryCommandIsReachableByNameAndAnswersHelp) {
  for (const auto& name : table_order) {
    for (const std::string flag : {"-h", "--help"}) {
      // Help is reported before required arguments are checked, which lets this loop cover
      // commands such as "mic" and "label" without giving them any values.
      auto err = failure({name, flag});
      EXPECT_EQ(err.kind(), ErrorKind::display_help) << name;
      // The path holds the commands that were entered, without the program's own name, so help
      // asked for on a top-level command has exactly one element.
      EXPECT_EQ(err.command_path(), Args{name});
      // Both spellings give the same error kind, and only this flag tells them apart: -h asks for
      // the short help and --help for the long one.
      EXPECT_EQ(err.long_help(), flag == "--help");
    }
  }
}

TEST(CommandTable, BareCommandsYieldTheirVariant) {
  // The variant's index is the command's place in the table.
  for (const std::string name :
       {"start", "stop", "status", "pause", "resume", "doctor", "people", "_owed", "_transcripts", "_place"}) {
    auto cli = parse_en({name});
    // gtest evaluates the streamed text only when the assertion fails, so cli.error() isn't read
    // on a successful parse. The assertion is fatal because the next lines dereference cli.
    ASSERT_TRUE(cli) << name << ": " << cli.error().message();
    // Finds the expected index by name: "start" gives 0, "status" gives 2 and "_owed" gives 29.
    // Moving a command in the table without moving its variant alternative, or the other way
    // round, fails here.
    const auto at = std::find(table_order.begin(), table_order.end(), name) - table_order.begin();
    EXPECT_EQ(cli->command.value.index(), static_cast<std::size_t>(at)) << name;
  }
}

TEST(CommandTable, HiddenCommandsParseButNoListShowsThem) {
  auto cli = parse_en({"_owed", "--library", "/tmp/lib"});
  ASSERT_TRUE(cli);
  EXPECT_TRUE(std::holds_alternative<commands::Owed>(cli->command.value));
  // The library is a global option, so its value is read from the Cli itself and not from the
  // command's record.
  EXPECT_EQ(cli->library, std::filesystem::path("/tmp/lib"));
  for (const CommandDef& c : root_en().subcommands) {
    // Hidden commands still parse, but names_a_command has to answer false for them, and true for
    // every visible one.
    EXPECT_EQ(names_a_command(root_en(), c.name), !c.hidden) << c.name;
  }
}

// --- Root, global options, help and version -------------------------------------------

TEST(Root, NothingAtAllAsksForTheRootsHelp) {
  auto err = failure({});
  EXPECT_EQ(err.kind(), ErrorKind::display_help_on_missing);
  // An empty path stands for the root, so the help to be shown is the program's own.
  EXPECT_TRUE(err.command_path().empty());
}

TEST(Root, OptionsWithoutACommandAreAMissingCommand) {
  // An option alone is enough to change the answer: with no words at all the root's help is asked
  // for, but "--json" by itself is reported as a missing command.
  EXPECT_EQ(failure({"--json"}).kind(), ErrorKind::missing_subcommand);
  EXPECT_EQ(failure({"--library", "/x", "--quiet"}).kind(), ErrorKind::missing_subcommand);
}

TEST(Root, HelpIsAnOptionNotACommand) {
  auto err = failure({"help"});
  EXPECT_EQ(err.kind(), ErrorKind::invalid_subcommand);
  EXPECT_EQ(err.text(ContextKind::invalid_subcommand), "help");
  // A null entry means no suggestion was attached at all, which is different from an entry that
  // holds an empty text.
  EXPECT_EQ(err.get(ContextKind::suggested_subcommand), nullptr);
  EXPECT_EQ(failure({"--help"}).kind(), ErrorKind::display_help);
  EXPECT_EQ(failure({"-h"}).kind(), ErrorKind::display_help);
  // Help wins over what would fail later, and names the command it stood on.
  auto on_mic = failure({"mic", "--help"});
  // "mic" also lacks its required switch word here, yet the help request is what gets reported.
  EXPECT_EQ(on_mic.kind(), ErrorKind::display_help);
  EXPECT_EQ(on_mic.command_path(), Args{"mic"});
  // Words are read from left to right, so --help is met while the parser is still at the root.
  // "start" is never entered and the path stays empty, unlike "mic --help" above.
  EXPECT_TRUE(failure({"--help", "start"}).command_path().empty());
}

TEST(Root, VersionOnTheRootOnly) {
  for (const std::string flag : {"-V", "--version"}) {
    auto err = failure({flag});
    EXPECT_EQ(err.kind(), ErrorKind::display_version);
    // The message is the complete text to print and includes its final newline.
    EXPECT_EQ(err.message(), "quorvel 1.0.0\n");
  }
  auto err = failure({"stop", "-V"});
  // The version flags belong to the root alone. Once "stop" has been entered, -V is just an option
  // that command doesn't have.
  EXPECT_EQ(err.kind(), ErrorKind::unknown_argument);
  EXPECT_EQ(err.text(ContextKind::invalid_arg), "-V");
}

TEST(Root, GlobalOptionsStandAnywhere) {
  // All four lines must give the same global values. The last one puts --json between the command
  // and its meeting, which shows that a flag doesn't swallow the word that follows it.
  const std::vector<Args> lines{
      {"--json", "--quiet", "--library", "/l", "status"},
      {"status", "--json", "--quiet", "--library=/l"},
      {"status", "meeting", "--library", "/l", "--json", "--quiet"},
      {"--quiet", "status", "--json", "meeting", "--library", "/l"},
  };
  for (const auto& line : lines) {
    auto cli = parse_en(line);
    ASSERT_TRUE(cli) << ::testing::PrintToString(line);
    EXPECT_TRUE(cli->json);
    EXPECT_TRUE(cli->quiet);
    EXPECT_EQ(cli->library, std::filesystem::path("/l"));
    EXPECT_TRUE(std::holds_alternative<commands::Status>(cli->command.value));
  }
  auto bare = parse_en({"status"});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->json);
  // With no --library the optional is empty. This differs from "--library=", which stores an empty
  // path.
  EXPECT_FALSE(bare->library);
}

TEST(Root, GlobalOptionsAreGivenOnceAndLibraryNeedsItsValue) {
  auto no_value = failure({"status", "--library"});
  EXPECT_EQ(no_value.kind(), ErrorKind::invalid_value);
  EXPECT_EQ(no_value.text(ContextKind::invalid_arg), "--library <path>");
  // The error does carry an invalid value, and it is the empty string. The option was recognised,
  // but nothing followed it.
  EXPECT_EQ(no_value.text(ContextKind::invalid_value), "");
  // The limit of one covers the whole line: the flag is given once before the command and once
  // after it, and the two still conflict.
  EXPECT_EQ(failure({"--json", "status", "--json"}).kind(), ErrorKind::argument_conflict);
  // A flag takes no value, so "=yes" counts as one value too many and isn't read as a way to turn
  // the flag on.
  EXPECT_EQ(failure({"--json=yes", "status"}).kind(), ErrorKind::too_many_values);
  // An empty library reaches the library lookup.
  auto empty = parse_en({"status", "--library="});
  ASSERT_TRUE(empty);
  // The optional holds an empty path here, so code that reads it can tell "given but empty" from
  // "not given".
  EXPECT_EQ(empty->library, std::filesystem::path(""));
}

TEST(Root, CommandsThatOwnSubcommands) {
  // Required: alone asks for the command's help; with an option, a missing
  // sub-command.
  auto alone = failure({"schedule"});
  EXPECT_EQ(alone.kind(), ErrorKind::display_help_on_missing);
  EXPECT_EQ(alone.command_path(), Args{"schedule"});
  // --json stands before the command, so nothing follows "models" and the line still counts as the
  // command alone. The next check puts the option after the command, and that changes the error
  // kind.
  EXPECT_EQ(failure({"--json", "models"}).kind(), ErrorKind::display_help_on_missing);
  EXPECT_EQ(failure({"schedule", "--json"}).kind(), ErrorKind::missing_subcommand);
  // Optional: alone runs with no action.
  auto people = parsed_as<commands::People>({"people"});
  EXPECT_FALSE(people.action);
  // An option after the command doesn't count as an action, so "config --json" still runs with
  // none.
  EXPECT_FALSE(parsed_as<commands::Config>({"config", "--json"}).action);
}

// --- start -------------------------------------------------------------------------------

TEST(Start, AloneEverythingAbsent) {
  auto start = parsed_as<commands::Start>({"start"}).args;
  // Each of these is an optional, so the check is that none holds a value. An empty string given
  // as a title would fail it.
  EXPECT_FALSE(start.title || start.source || start.until || start.participants || start.schedule);
  EXPECT_FALSE(start.stats || start.follow || start.summaries);
}

TEST(Start, ValuesReachTheRecordAsTyped) {
  struct Case {
    Args args;
    commands::StartArgs want;
  };
  // Values are stored as typed, without trimming or changing case: "= 7 " keeps both spaces and
  // "MIC" stays in capitals. --until takes whatever word comes next, so "--until --follow" stores
  // "--follow" as its value and leaves the follow flag unset. --schedule is the exception in being
  // turned into a number, and 4294967295 is the largest value that fits in 32 unsigned bits.
  const std::vector<Case> cases{
      {{"start", "--until", "-5m"}, {.until = "-5m"}},
      {{"start", "--until=-5m"}, {.until = "-5m"}},
      {{"start", "--until", "--follow"}, {.until = "--follow"}},
      {{"start", "--participants", "-3"}, {.participants = "-3"}},
      {{"start", "--participants", "abc"}, {.participants = "abc"}},
      {{"start", "--participants= 7 "}, {.participants = " 7 "}},
      {{"start", "--source", "MIC"}, {.source = "MIC"}},
      {{"start", "--source", "file:talk.wav"}, {.source = "file:talk.wav"}},
      {{"start", "--title=--json"}, {.title = "--json"}},
      {{"start", "--title="}, {.title = ""}},
      {{"start", "--schedule", "3", "--until", "+1h"}, {.until = "+1h", .schedule = 3}},
      {{"start", "--schedule", "4294967295"}, {.schedule = 4294967295u}},
      {{"start", "--follow", "--summaries", "--stats"}, {.stats = true, .follow = true, .summaries = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parsed_as<commands::Start>(c.args).args;
    // Comparing field by field makes a failure name the field at fault, and the trace above adds
    // the command line.
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.source, c.want.source);
    EXPECT_EQ(got.until, c.want.until);
    EXPECT_EQ(got.participants, c.want.participants);
    EXPECT_EQ(got.schedule, c.want.schedule);
    EXPECT_EQ(got.stats, c.want.stats);
    EXPECT_EQ(got.follow, c.want.follow);
    EXPECT_EQ(got.summaries, c.want.summaries);
  }
  // A title given as "--json" is still only a title for the parser.
  EXPECT_FALSE(parse_en({"start", "--title=--json"})->json);
}

TEST(Start, WhatTheParserRefuses) {
  struct Case {
    Args args;
    ErrorKind kind;
    // Holds no value when the error names no argument, as in the row with invalid UTF-8.
    std::optional<std::string> arg;
  };
  // The three bad --schedule values fail at two different steps. "x" and 4294967296, one above the
  // 32-bit limit, are accepted as the option's value and then fail as numbers. "-1" starts with a
  // hyphen and isn't taken as a value at all, so the option is reported as having none.
  const std::vector<Case> cases{
      {{"start", "--participants"}, ErrorKind::invalid_value, "--participants <participants>"},
      {{"start", "--participants", "--follow"}, ErrorKind::invalid_value, "--participants <participants>"},
      {{"start", "--title"}, ErrorKind::invalid_value, "--title <title>"},
      {{"start", "--schedule", "x"}, ErrorKind::value_validation, "--schedule <schedule>"},
      {{"start", "--schedule", "4294967296"}, ErrorKind::value_validation, "--schedule <schedule>"},
      {{"start", "--schedule", "-1"}, ErrorKind::invalid_value, "--schedule <schedule>"},
      {{"start", "--title", "A", "--title", "B"}, ErrorKind::argument_conflict, "--title <title>"},
      {{"start", "--stats", "--stats"}, ErrorKind::argument_conflict, "--stats"},
      {{"start", "meeting"}, ErrorKind::unknown_argument, "meeting"},
      {{"start", "--sorce", "mic"}, ErrorKind::unknown_argument, "--sorce"},
      {{"start", "--stats=yes"}, ErrorKind::too_many_values, "--stats"},
      {{"start", "--title", "\xff\xfe"}, ErrorKind::invalid_utf8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto err = failure(c.args);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    EXPECT_EQ(err.text(ContextKind::invalid_arg), c.arg);
    // Each of these mistakes is found after "start" has been entered, so each error has to carry
    // that command's path.
    EXPECT_EQ(err.command_path(), Args{"start"});
  }
  EXPECT_EQ(failure({"start", "--schedule", "x"}).text(ContextKind::invalid_value), "x");
}

TEST(Start, SummariesWithoutFollowPassesTheParserButNotTheDependentCheck) {
  // get_matches applies the grammar alone, and --summaries without --follow is valid there. The
  // same words are refused below because parse_with also checks options that depend on one
  // another.
  auto matches = get_matches(root_en(), Args{"start", "--summaries"});
  ASSERT_TRUE(matches);
  auto err = failure({"start", "--summaries"});
  EXPECT_EQ(err.kind(), ErrorKind::missing_required_argument);
  // The error names the option that has to be added, not the --summaries that was typed.
  EXPECT_EQ(err.text(ContextKind::invalid_arg), "--follow");
}

// --- The recording and status commands ------------------------------------------------

TEST(RecordingCommands, MeetingIsOptional) {
  EXPECT_FALSE(parsed_as<commands::Stop>({"stop"}).session);
  EXPECT_FALSE(parsed_as<commands::Pause>({"pause"}).session);
  EXPECT_FALSE(parsed_as<commands::Resume>({"resume"}).session);
  auto stop = parsed_as<commands::Stop>({"stop", "--discard", "Weekly", "--wait"});
  // The meeting is found between the two flags, so the order of flags and positionals doesn't
  // matter.
  EXPECT_EQ(stop.session, "Weekly");
  EXPECT_TRUE(stop.wait && stop.discard);
  // "." goes into the record unchanged, so giving it a meaning is left to whatever reads the
  // record.
  EXPECT_EQ(parsed_as<commands::Resume>({"resume", "."}).session, ".");
}

TEST(RecordingCommands, MicTakesItsWordThenTheMeeting) {
  auto mic = parsed_as<commands::Mic>({"mic", "ON"});
  // The word keeps its capitals because the parser doesn't judge it here. The switch of "logs
  // debug" is different: there "ON" is refused by the parser.
  EXPECT_EQ(mic.switch_, "ON");
  EXPECT_FALSE(mic.session);
  mic = parsed_as<commands::Mic>({"mic", "off", "Weekly"});
  EXPECT_EQ(mic.switch_, "off");
  EXPECT_EQ(mic.session, "Weekly");

  auto missing = failure({"mic"});
  EXPECT_EQ(missing.kind(), ErrorKind::missing_required_argument);
  // A positional is named by its value name in angle brackets, while options are named with their
  // dashes.
  EXPECT_EQ(missing.text(ContextKind::invalid_arg), "<switch>");
  auto extra = failure({"mic", "off", "Weekly", "more"});
  EXPECT_EQ(extra.kind(), ErrorKind::unknown_argument);
  // "mic" takes at most two words. The third has no place left, and the error names that word and
  // not the command.
  EXPECT_EQ(extra.text(ContextKind::invalid_arg), "more");
  EXPECT_EQ(failure({"stop", "a", "b"}).kind(), ErrorKind::unknown_argument);
}

TEST(RecordingCommands, StatusFollowExcludesAllEitherWay) {
  for (const Args& args : {Args{"status", "--all", "--follow"}, Args{"status", "--follow", "--all"}}) {
    auto err = failure(args);
    EXPECT_EQ(err.kind(), ErrorKind::argument_conflict);
    // The error names the option typed first as the one at fault and the option typed second as
    // the prior one. For "--all --follow" those are "--all" and "--follow", and they swap when the
    // order does.
    EXPECT_EQ(err.text(ContextKind::invalid_arg), "--" + args[1].substr(2));
    EXPECT_EQ(err.text(ContextKind::prior_arg), "--" + args[2].substr(2));
  }
  auto all = parsed_as<commands::Status>({"status", "--all", "Weekly"});
  EXPECT_TRUE(all.all);
  EXPECT_EQ(all.session, "Weekly");
  EXPECT_EQ(failure({"status", "--summaries"}).kind(), ErrorKind::missing_required_argument);
  auto follow = parsed_as<commands::Status>({"status", "--follow", "--summaries"});
  EXPECT_TRUE(follow.follow && follow.summaries);
}

TEST(RecordingCommands, Transcribe) {
  auto t = parsed_as<commands::Transcribe>(
      {"transcribe", "talk.m4a", "--participants", "-3", "--out", "x", "--realtime", "--title", "T"});
  EXPECT_EQ(t.audio, std::filesystem::path("talk.m4a"));
  // The count stays as text, so "-3" is stored and not refused at this stage.
  EXPECT_EQ(t.participants, "-3");
  EXPECT_EQ(t.out, "x");
  EXPECT_EQ(t.title, "T");
  EXPECT_TRUE(t.realtime);
  EXPECT_FALSE(t.stats);
  // A negative number reaches a value; nothing else hyphen-led does.
  EXPECT_EQ(failure({"transcribe", "a.wav", "--participants", "-x"}).kind(), ErrorKind::invalid_value);
  EXPECT_EQ(failure({"transcribe", "a.wav", "--participants"}).kind(), ErrorKind::invalid_value);
  EXPECT_EQ(failure({"transcribe"}).kind(), ErrorKind::missing_required_argument);
  // An empty word is refused where a path is expected, and the error names the positional by its
  // value name.
  auto empty = failure({"transcribe", ""});
  EXPECT_EQ(empty.kind(), ErrorKind::invalid_value);
  EXPECT_EQ(empty.text(ContextKind::invalid_arg), "<recording>");
  EXPECT_EQ(failure({"transcribe", "a.wav", "--title", "x", "--title", "y"}).kind(), ErrorKind::argument_conflict);
  // The recording is refused for its encoding before it can become a path.
  EXPECT_EQ(failure({"transcribe", "\xc3\x28.wav"}).kind(), ErrorKind::invalid_utf8);
}

// --- Every other command: records as typed, and what the parser refuses ------------------

template <typename T>
Command cmd(T record) {
  // Wraps a command's record in the Command type that parsing produces, so an expected result can
  // be written as a plain record. T has to be one of the variant's alternatives.
  return Command{Command::Variant{std::move(record)}};
}

// One command line and the complete command it must become.
struct Parses {
  Args args;
  Command want;
};

void expect_records(const std::vector<Parses>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto cli = parse_en(c.args);
    // The ASSERT returns from this helper, not from the test that called it. A line that fails to
    // parse therefore ends the table, and its later rows aren't tried.
    ASSERT_TRUE(cli) << cli.error().message();
    // The index is compared before the whole value, so a line that became the wrong command shows
    // two numbers, which say more than a bare "false" from the next check.
    EXPECT_EQ(cli->command.value.index(), c.want.value.index());
    // The whole record is compared. Fields left out of an expected record keep their defaults, so
    // an option that sets something it shouldn't is caught as well.
    EXPECT_TRUE(cli->command == c.want);
  }
}

struct Refused {
  Args args;
  ErrorKind kind;
  // The argument at fault, as the parser names it; none when it names none.
  std::optional<std::string> arg;
};

// Every row is tried even after one fails, because only non-fatal checks are used here and in
// failure().
void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto err = failure(c.args);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    EXPECT_EQ(err.text(ContextKind::invalid_arg), c.arg) << err.message();
  }
}

using namespace commands;
// The command, not the library's config that cli/library.hpp names in quorvel::cli.
using commands::Config;

TEST(FollowUpCommands, RecordsAsTyped) {
  // An option given with an empty value isn't the same as one left out: "--set=" stores an empty
  // string, while plain "context W" stores nothing. Expected values are given by position, so
  // std::nullopt fills the place of an option that wasn't typed, such as the language in the
  // "prompt" row.
  expect_records({
      {{"doctor"}, cmd(Doctor{})},
      {{"label", "Weekly", "S1", "Ann Lee"}, cmd(Label{"Weekly", "S1", "Ann Lee"})},
      {{"label", "W", "--no-enroll", "Speaker 2", "Bo", "--line", "u000123"},
       cmd(Label{"W", "Speaker 2", "Bo", "u000123", true})},
      {{"context", "W"}, cmd(Context{"W"})},
      {{"context", "W", "--set", "-"}, cmd(Context{"W", "-"})},
      {{"context", "W", "--set="}, cmd(Context{"W", ""})},
      {{"export", "W", "--to", "PDF"}, cmd(Export{"W", "PDF"})},
      {{"export", "--to", "md", "W", "--lang", "en", "--out", "notes"}, cmd(Export{"W", "md", "en", Path("notes")})},
      {{"summarize", "W", "--lang", "EN", "--range", "300:600"}, cmd(Summarize{"W", "EN", "300:600"})},
      {{"summarize", "W", "--lang="}, cmd(Summarize{"W", ""})},
      {{"minutes", "W", "--lang", "fr"}, cmd(Minutes{"W", "fr"})},
      {{"prompt", "W", "Summary", "--range", "300:600", "--out", "p.txt"},
       cmd(Prompt{"W", "Summary", std::nullopt, "300:600", Path("p.txt")})},
      {{"submit", "W", "minutes", "-"}, cmd(Submit{"W", "minutes", "-"})},
      {{"submit", "W", "names"}, cmd(Submit{"W", "names"})},
      {{"submit", "W", "summary", "", "--range", "0:60"}, cmd(Submit{"W", "summary", "", std::nullopt, "0:60"})},
      {{"agents"}, cmd(Agents{})},
      {{"agents", "--fresh"}, cmd(Agents{true})},
      {{"agents", "--try", "claude", "--model", "m", "--effort", "high"}, cmd(Agents{false, "claude", "m", "high"})},
  });
}

TEST(FollowUpCommands, WhatTheParserRefuses) {
  // Positionals that are all absent are reported in one error, joined by commas in the order they
  // are declared, as the bare "label" row shows. When --fresh and --try conflict, the one typed
  // first is named, so swapping them changes the expected argument.
  expect_refused({
      {{"label", "W", "S1"}, ErrorKind::missing_required_argument, "<name>"},
      {{"label"}, ErrorKind::missing_required_argument, "<meeting>, <speaker>, <name>"},
      {{"label", "W", "S1", "N", "--line"}, ErrorKind::invalid_value, "--line <line>"},
      {{"export", "W"}, ErrorKind::missing_required_argument, "--to <to>"},
      {{"export", "W", "--to", "md", "--out", ""}, ErrorKind::invalid_value, "--out <out>"},
      {{"doctor", "--all"}, ErrorKind::unknown_argument, "--all"},
      {{"doctor", "W"}, ErrorKind::unknown_argument, "W"},
      {{"summarize"}, ErrorKind::missing_required_argument, "<meeting>"},
      {{"minutes", "W", "--range", "1:2"}, ErrorKind::unknown_argument, "--range"},
      {{"prompt", "W"}, ErrorKind::missing_required_argument, "<task>"},
      {{"prompt", "W", "summary", "x"}, ErrorKind::unknown_argument, "x"},
      {{"prompt", "W", "summary", "--out", ""}, ErrorKind::invalid_value, "--out <out>"},
      {{"submit", "W", "minutes", "f", "extra"}, ErrorKind::unknown_argument, "extra"},
      {{"submit", "W", "minutes", "--lang", "en", "--lang", "zh"}, ErrorKind::argument_conflict, "--lang <lang>"},
      {{"context", "W", "--set"}, ErrorKind::invalid_value, "--set <file>"},
      {{"agents", "--fresh", "--try", "claude"}, ErrorKind::argument_conflict, "--fresh"},
      {{"agents", "--try", "claude", "--fresh"}, ErrorKind::argument_conflict, "--try <try>"},
      // The dependent-option check right after parsing.
      {{"agents", "--model", "m"}, ErrorKind::missing_required_argument, "--try"},
      {{"agents", "--effort", "high"}, ErrorKind::missing_required_argument, "--try"},
  });
}

TEST(Setup, RecordsAsTyped) {
  // Modes, languages and ids are stored exactly as typed, "BYOK" and "EN" included. The last rows
  // hold combinations that parse without complaint, which shows how far the parser's own checks
  // go.
  expect_records({
      {{"setup"}, cmd(commands::Setup{})},
      {{"setup", "--lang", "EN", "--mode", "BYOK", "--endpoint", "https://h/v1", "--model", "m", "--test", "--agree"},
       cmd(commands::Setup{
           {.lang = "EN", .mode = "BYOK", .model = "m", .endpoint = "https://h/v1", .test = true, .agree = true}})},
      {{"setup", "--mode", "harness", "--agent", "claude", "--effort", "high"},
       cmd(commands::Setup{{.mode = "harness", .agent = "claude", .effort = "high"}})},
      {{"setup", "--move-library", "/x", "--confirm", "--accept-terms"},
       cmd(commands::Setup{{.accept_terms = true, .move_library = Path("/x"), .confirm = true}})},
      // Refused by the setup command, not the parser.
      {{"setup", "--move-library", "/x", "--library", "/y"},
       cmd(commands::Setup{{.library = Path("/y"), .move_library = Path("/x")}})},
      {{"setup", "--agent", "x"}, cmd(commands::Setup{{.agent = "x"}})},
  });
}

TEST(Setup, ItsLibraryAndTheGlobalOneAreOneValue) {
  struct Case {
    Args args;
    // The one value expected in two places: the global option of the Cli and the library field of
    // setup's record.
    std::optional<Path> both;
  };
  // When the option is given on both sides of "setup", the later one, setup's own, wins in both
  // places. "--library /a setup --library /b" has to give /b twice, with no conflict reported.
  const std::vector<Case> cases{
      {{"setup", "--lang", "en"}, std::nullopt},
      {{"--library", "/a", "setup", "--lang", "en"}, Path("/a")},
      {{"setup", "--library", "/b"}, Path("/b")},
      {{"--library", "/a", "setup", "--library", "/b"}, Path("/b")},
      {{"--library", "/y", "setup", "--move-library", "/x"}, Path("/y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto cli = parse_en(c.args);
    ASSERT_TRUE(cli) << cli.error().message();
    // Both places are compared with the same value. If only setup's record were updated, the
    // global option would still be /a in the fourth row.
    EXPECT_EQ(cli->library, c.both);
    EXPECT_EQ(std::get<commands::Setup>(cli->command.value).args.library, c.both);
  }
  // Another command leaves setup's option alone.
  EXPECT_EQ(failure({"status", "--library", "/a", "--library", "/b"}).kind(), ErrorKind::argument_conflict);
}

TEST(Setup, WhatTheParserRefuses) {
  // Seven fixed rows. The loop below adds two for each of its eight options, which makes 23 cases
  // in all.
  std::vector<Refused> cases{
      {{"setup", "--accept_terms"}, ErrorKind::unknown_argument, "--accept_terms"},
      {{"setup", "now"}, ErrorKind::unknown_argument, "now"},
      {{"setup", "--move-library", ""}, ErrorKind::invalid_value, "--move-library <path>"},
      {{"setup", "--library", ""}, ErrorKind::invalid_value, "--library <path>"},
      {{"setup", "--mode"}, ErrorKind::invalid_value, "--mode <mode>"},
      {{"setup", "--test", "--test"}, ErrorKind::argument_conflict, "--test"},
      {{"setup", "--confirm"}, ErrorKind::missing_required_argument, "--move-library"},
  };
  // --move-library excludes these eight, whichever stands first.
  for (std::string other : {"lang", "mode", "agent", "model", "effort", "endpoint", "test", "agree"}) {
    Args with_other{"--" + other};
    // "test" and "agree" are flags. Giving them the extra word "v" would leave a stray positional
    // and change the error that is being tested.
    if (other != "test" && other != "agree") with_other.push_back("v");
    Args first{"setup", "--move-library", "/x"};
    first.insert(first.end(), with_other.begin(), with_other.end());
    // --move-library stands first here, so it is the argument named as being at fault. In the
    // reversed line below it is the other option.
    cases.push_back({first, ErrorKind::argument_conflict, "--move-library <path>"});
    Args second{"setup"};
    second.insert(second.end(), with_other.begin(), with_other.end());
    second.insert(second.end(), {"--move-library", "/x"});
    // The option's own word plus a value makes two elements, so the size tells whether the
    // expected name needs a value part.
    const bool valued = with_other.size() == 2;
    // Builds the name as the parser prints it: "lang" gives "--lang <lang>" and "test" gives just
    // "--test".
    cases.push_back({second, ErrorKind::argument_conflict, "--" + other + (valued ? " <" + other + ">" : "")});
  }
  // The value names of two of them differ from their ids.
  for (auto& c : cases) {
    // The loop above assumed that the value name equals the option's id. These two lines replace
    // the two names where it doesn't, and they must run before the cases are checked.
    if (c.arg == "--agent <agent>") c.arg = "--agent <id>";
    if (c.arg == "--endpoint <endpoint>") c.arg = "--endpoint <url>";
  }
  expect_refused(cases);
  auto conflict = failure({"setup", "--lang", "en", "--move-library", "/x"});
  // The prior argument is the other half of the conflict, here the option typed second.
  EXPECT_EQ(conflict.text(ContextKind::prior_arg), "--move-library <path>");
}

TEST(LibraryCommands, RecordsAsTyped) {
  using P = PeopleAction;
  using G = GlossaryAction;
  using C = ConfigAction;
  // "people" alone holds no action, while "people list" holds a List action, and the two records
  // aren't equal. The parser neither splits nor checks these values: "k8s,cube" stays one string.
  // In "config set", "-5" is accepted as the value because it is a negative number.
  expect_records({
      {{"people"}, cmd(People{})},
      {{"people", "list"}, cmd(People{P{P::List{}}})},
      {{"people", "forget", "Alice"}, cmd(People{P{P::Forget{"Alice"}}})},
      {{"people", "forget", "--confirm", "Alice"}, cmd(People{P{P::Forget{"Alice", true}}})},
      {{"people", "forget", "Alice", "--confirm"}, cmd(People{P{P::Forget{"Alice", true}}})},
      {{"people", "rename", "Alice", "Bob", "--confirm"}, cmd(People{P{P::Rename{"Alice", "Bob", true}}})},
      {{"people", "rename", "Ann Lee", "Ann"}, cmd(People{P{P::Rename{"Ann Lee", "Ann"}}})},
      {{"glossary"}, cmd(Glossary{})},
      {{"glossary", "add", "Kubernetes", "--alias", "k8s,cube"}, cmd(Glossary{G{G::Add{"Kubernetes", "k8s,cube"}}})},
      {{"glossary", "add", "--note", "n", "a|b"}, cmd(Glossary{G{G::Add{"a|b", std::nullopt, "n"}}})},
      {{"glossary", "remove", "K8S"}, cmd(Glossary{G{G::Remove{"K8S"}}})},
      {{"config"}, cmd(Config{})},
      {{"config", "get", "default_lang"}, cmd(Config{C{C::Get{"default_lang"}}})},
      {{"config", "set", "summary_interval_min", "-5"}, cmd(Config{C{C::Set{"summary_interval_min", "-5"}}})},
      {{"config", "set", "default_tags", ""}, cmd(Config{C{C::Set{"default_tags", ""}}})},
      {{"audio", "clear"}, cmd(Audio{AudioAction{AudioAction::Clear{}}})},
      {{"audio", "gc", "--confirm"}, cmd(Audio{AudioAction{AudioAction::Gc{true}}})},
      {{"logs", "debug", "on"}, cmd(Logs{LogsAction{LogsAction::Debug{"on"}}})},
      {{"logs", "debug", "on", "--for", "2h"}, cmd(Logs{LogsAction{LogsAction::Debug{"on", "2h"}}})},
      {{"logs", "debug", "--for", "30m", "on"}, cmd(Logs{LogsAction{LogsAction::Debug{"on", "30m"}}})},
      {{"logs", "debug", "off", "--for", "1h"}, cmd(Logs{LogsAction{LogsAction::Debug{"off", "1h"}}})},
  });
}

TEST(LibraryCommands, WhatTheParserRefuses) {
  // A hyphen-led word that isn't a number is taken for an option, so "config set k -x" fails as an
  // unknown argument although "-5" is accepted in the same place.
  expect_refused({
      {{"people", "forget"}, ErrorKind::missing_required_argument, "<name>"},
      {{"people", "rename", "Alice"}, ErrorKind::missing_required_argument, "<new_name>"},
      {{"people", "forget", "--confirm=yes", "A"}, ErrorKind::too_many_values, "--confirm"},
      {{"people", "forget", "A", "B"}, ErrorKind::unknown_argument, "B"},
      {{"people", "list", "--confirm"}, ErrorKind::unknown_argument, "--confirm"},
      {{"config", "set", "audio_retention"}, ErrorKind::missing_required_argument, "<value>"},
      {{"config", "get"}, ErrorKind::missing_required_argument, "<key>"},
      {{"config", "set", "k", "--x"}, ErrorKind::unknown_argument, "--x"},
      {{"config", "set", "k", "-x"}, ErrorKind::unknown_argument, "-x"},
      {{"audio", "clear", "--confirm", "--confirm"}, ErrorKind::argument_conflict, "--confirm"},
      {{"glossary", "remove"}, ErrorKind::missing_required_argument, "<spelling>"},
      {{"glossary", "remove", "a", "b"}, ErrorKind::unknown_argument, "b"},
      {{"glossary", "add", "a", "--alias"}, ErrorKind::invalid_value, "--alias <alias>"},
      {{"logs", "debug"}, ErrorKind::missing_required_argument, "<switch>"},
      {{"logs", "debug", "on", "--for"}, ErrorKind::invalid_value, "--for <length>"},
      {{"logs", "debug", "on", "--length", "1h"}, ErrorKind::unknown_argument, "--length"},
  });
  // The on/off word is the one value this parser judges, letter case counting.
  for (std::string word : {"ON", "yes", "Off", ""}) {
    // Only the exact words "on" and "off" are accepted in the rows above. Here a capital letter,
    // another word and an empty word are each refused in the same way.
    auto err = failure({"logs", "debug", word});
    EXPECT_EQ(err.kind(), ErrorKind::invalid_value) << word;
    EXPECT_EQ(err.text(ContextKind::invalid_arg), "<switch>");
    // The error carries the word as typed, even when it is empty.
    EXPECT_EQ(err.text(ContextKind::invalid_value), word);
  }
  // No help sub-command, and no merge: renaming to a known name merges.
  for (const Args& args : {Args{"config", "help"}, Args{"people", "help"}, Args{"glossary", "help"},
                           Args{"audio", "help"}, Args{"logs", "help"}, Args{"people", "merge", "A", "B"}}) {
    auto err = failure(args);
    EXPECT_EQ(err.kind(), ErrorKind::invalid_subcommand) << ::testing::PrintToString(args);
    // args[1] is the word in the sub-command's place, so the "merge" row expects "merge" and its
    // two names play no part in the error.
    EXPECT_EQ(err.text(ContextKind::invalid_subcommand), args[1]);
  }
  // audio and logs need a sub-command: alone, their help; with an option, a missing one.
  for (std::string name : {"audio", "logs"}) {
    auto alone = failure({name});
    EXPECT_EQ(alone.kind(), ErrorKind::display_help_on_missing);
    EXPECT_EQ(alone.command_path(), Args{name});
    // The option after the command makes the line count as more than the command alone, so the
    // error changes from a request for help to a missing sub-command.
    EXPECT_EQ(failure({name, "--json"}).kind(), ErrorKind::missing_subcommand);
  }
  auto help = failure({"people", "forget", "-h"});
  EXPECT_EQ(help.kind(), ErrorKind::display_help);
  // The path lists every level that was entered, so help can be shown for "forget" and not for
  // "people" as a whole. The extra parentheses keep the comma in the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(help.command_path(), (Args{"people", "forget"}));
}

TEST(UpkeepCommands, RecordsAsTyped) {
  using S = ScheduleAction;
  using M = ModelsAction;
  // The words after "schedule add" are kept as a list exactly as they were split: "mon,thu"
  // "09:30+90m" gives two entries, while the same text given as one argument gives one. An option
  // may stand before or after them without joining the list. "remove -1" parses because a negative
  // number may be a value, and the id is stored as text.
  expect_records({
      {{"schedule", "add", "09:30"}, cmd(Schedule{S{S::Add{{"09:30"}}}})},
      {{"schedule", "add", "mon,thu", "09:30+90m"}, cmd(Schedule{S{S::Add{{"mon,thu", "09:30+90m"}}}})},
      {{"schedule", "add", "mon,thu 09:30+90m"}, cmd(Schedule{S{S::Add{{"mon,thu 09:30+90m"}}}})},
      {{"schedule", "add", "--title", "Standup", "mon,thu", "09:30"},
       cmd(Schedule{S{S::Add{{"mon,thu", "09:30"}, "Standup"}}})},
      {{"schedule", "add", "mon,thu", "09:30", "--title", "Standup"},
       cmd(Schedule{S{S::Add{{"mon,thu", "09:30"}, "Standup"}}})},
      {{"schedule", "list"}, cmd(Schedule{S{S::List{}}})},
      {{"schedule", "remove", "-1"}, cmd(Schedule{S{S::Remove{"-1"}}})},
      {{"schedule", "remove", "x"}, cmd(Schedule{S{S::Remove{"x"}}})},
      {{"schedule", "off"}, cmd(Schedule{S{S::Off{}}})},
      {{"models", "get"}, cmd(Models{M{M::Get{}}})},
      {{"models", "get", "--local"}, cmd(Models{M{M::Get{std::nullopt, true}}})},
      {{"models", "plan", "--recognizer", "NAME"}, cmd(Models{M{M::Plan{"NAME"}}})},
      {{"models", "remove", "--local"}, cmd(Models{M{M::Remove{true, false}}})},
      {{"models", "remove", "--confirm", "--local"}, cmd(Models{M{M::Remove{true, true}}})},
      {{"permissions"}, cmd(Permissions{})},
      {{"permissions", "ask"}, cmd(Permissions{PermissionsAction{PermissionsAction::Ask{}}})},
  });
}

TEST(UpkeepCommands, WhatTheParserRefuses) {
  // "remove -1" is accepted in the table above, but "remove -x" is read as an option and refused.
  // --local and --recognizer exclude each other, and the one typed first is named. "models remove"
  // can't run without --local, so that option is reported like any other required argument.
  expect_refused({
      {{"schedule", "add", "--title", "Standup"}, ErrorKind::missing_required_argument, "<when>..."},
      {{"schedule", "add", "09:30", "--title"}, ErrorKind::invalid_value, "--title <title>"},
      {{"schedule", "remove"}, ErrorKind::missing_required_argument, "<id>"},
      {{"schedule", "remove", "1", "2"}, ErrorKind::unknown_argument, "2"},
      {{"schedule", "remove", "-x"}, ErrorKind::unknown_argument, "-x"},
      {{"schedule", "list", "x"}, ErrorKind::unknown_argument, "x"},
      {{"schedule", "off", "--confirm"}, ErrorKind::unknown_argument, "--confirm"},
      {{"models", "plan", "--recognizer", "n", "--local"}, ErrorKind::argument_conflict, "--recognizer <name>"},
      {{"models", "get", "--local", "--recognizer", "n"}, ErrorKind::argument_conflict, "--local"},
      {{"models", "get", "--recognizer"}, ErrorKind::invalid_value, "--recognizer <name>"},
      {{"models", "remove"}, ErrorKind::missing_required_argument, "--local"},
      {{"models", "get", "extra"}, ErrorKind::unknown_argument, "extra"},
      {{"permissions", "ask", "--confirm"}, ErrorKind::unknown_argument, "--confirm"},
      {{"permissions", "ask", "x"}, ErrorKind::unknown_argument, "x"},
  });
  // The word "help" is no sub-command here either, both for commands that require one and for
  // "permissions", where it is optional.
  for (const Args& args : {Args{"schedule", "help"}, Args{"models", "help"}, Args{"permissions", "help"}}) {
    EXPECT_EQ(failure(args).kind(), ErrorKind::invalid_subcommand) << args[0];
  }
  auto bare = failure({"models"});
  EXPECT_EQ(bare.kind(), ErrorKind::display_help_on_missing);
  EXPECT_EQ(bare.command_path(), Args{"models"});
  // Compare this with the bare "models" above: the option after the command turns the request for
  // help into a missing sub-command.
  EXPECT_EQ(failure({"models", "--quiet"}).kind(), ErrorKind::missing_subcommand);
}

TEST(MeetingCommands, RecordsAsTyped) {
  // A word after "--" is a value even when it starts with a hyphen, which is how "-draft" becomes
  // a title and "-x" a meeting. A lone "-" needs no such help. "delete" gathers its meetings from
  // both sides of --confirm into one list and keeps their order.
  expect_records({
      {{"diagnose"}, cmd(Diagnose{})},
      {{"diagnose", "--confirm"}, cmd(Diagnose{true})},
      {{"feedback", "--message", "-"}, cmd(Feedback{"-"})},
      {{"feedback", "--message", "", "--confirm"}, cmd(Feedback{"", std::nullopt, false, true})},
      {{"feedback", "--no-diagnostics", "--message", "It hangs", "--contact", "a@b.c"},
       cmd(Feedback{"It hangs", "a@b.c", true})},
      {{"rename", ".", "Weekly sync"}, cmd(Rename{".", "Weekly sync"})},
      {{"rename", "W", ""}, cmd(Rename{"W", ""})},
      {{"rename", "W", "--", "-draft"}, cmd(Rename{"W", "-draft"})},
      {{"rename", "W", "-"}, cmd(Rename{"W", "-"})},
      {{"retranscribe", "W"}, cmd(commands::Retranscribe{"W"})},
      {{"delete", "a", "b", "c", "--confirm"}, cmd(Delete{{"a", "b", "c"}, true})},
      {{"delete", "--confirm", "a", "b"}, cmd(Delete{{"a", "b"}, true})},
      {{"delete", "a", "--confirm", "b"}, cmd(Delete{{"a", "b"}, true})},
      {{"delete", "a", "--", "-x"}, cmd(Delete{{"a", "-x"}})},
      {{"uninstall"}, cmd(Uninstall{})},
      {{"uninstall", "--confirm"}, cmd(Uninstall{true})},
  });
}

TEST(MeetingCommands, WhatTheParserRefuses) {
  // "delete --confirm" still lacks its meetings, because a flag doesn't stand in for a required
  // positional. The dots in "<meeting>..." mark an argument that takes several values.
  expect_refused({
      {{"feedback"}, ErrorKind::missing_required_argument, "--message <message>"},
      {{"feedback", "--message"}, ErrorKind::invalid_value, "--message <message>"},
      {{"feedback", "--message", "a", "--message", "b"}, ErrorKind::argument_conflict, "--message <message>"},
      {{"feedback", "text"}, ErrorKind::unknown_argument, "text"},
      {{"rename", "W"}, ErrorKind::missing_required_argument, "<title>"},
      {{"rename", "a", "b", "c"}, ErrorKind::unknown_argument, "c"},
      // A hyphen-led title is an option unless it follows "--".
      {{"rename", "W", "-draft"}, ErrorKind::unknown_argument, "-d"},
      {{"retranscribe"}, ErrorKind::missing_required_argument, "<meeting>"},
      {{"retranscribe", "a", "b"}, ErrorKind::unknown_argument, "b"},
      {{"delete"}, ErrorKind::missing_required_argument, "<meeting>..."},
      {{"delete", "--confirm"}, ErrorKind::missing_required_argument, "<meeting>..."},
      {{"uninstall", "now"}, ErrorKind::unknown_argument, "now"},
      {{"diagnose", "--confirm", "--confirm"}, ErrorKind::argument_conflict, "--confirm"},
  });
}

TEST(HiddenCommands, RecordsAsTyped) {
  // --until accepts a word that starts with hyphens, so "--5s" is stored and not looked up as an
  // option. The "_owed" row expects an empty record although --library was given, because that
  // value belongs to the Cli and not to the command.
  expect_records({
      {{"_run", "/lib/m", "--source", "mic"}, cmd(commands::Run{Path("/lib/m"), "mic"})},
      {{"_run", "m", "--source", "file:/a.wav", "--pace", "realtime", "--until", "2030-01-01T00:00:00Z", "--stats"},
       cmd(commands::Run{Path("m"), "file:/a.wav", "realtime", "2030-01-01T00:00:00Z", true})},
      {{"_run", "m", "--source", "both", "--until", "--5s"}, cmd(commands::Run{Path("m"), "both", std::nullopt, "--5s"})},
      {{"_after", "/lib/m"}, cmd(After{Path("/lib/m")})},
      {{"_owed", "--library", "/l"}, cmd(Owed{})},
      {{"_transcripts"}, cmd(Transcripts{})},
      {{"_summary", "/lib/m", "--lang", "zh"}, cmd(IntervalSummary{Path("/lib/m"), "zh"})},
      {{"_try", "claude", "--model", "x"}, cmd(Try{"claude", "x"})},
      {{"_try", "claude", "--effort", "low"}, cmd(Try{"claude", std::nullopt, "low"})},
      {{"_permission", "system", "--ask"}, cmd(Permission{"system", true})},
      {{"_permission", "camera"}, cmd(Permission{"camera"})},
      {{"_hear-tone"}, cmd(HearTone{})},
      {{"_hear-tone", "--here"}, cmd(HearTone{true})},
      {{"_place"}, cmd(Place{})},
      {{"_trial", R"(["recognizer","a"])"}, cmd(EngineTrial{R"(["recognizer","a"])"})},
  });
}

TEST(HiddenCommands, WhatTheParserRefuses) {
  // In the first two rows "_run" lacks either its option or its positional, and only the absent
  // one is named. An empty meeting is another matter: the word was given, so the error is about
  // its value.
  expect_refused({
      {{"_run", "m"}, ErrorKind::missing_required_argument, "--source <source>"},
      {{"_run", "--source", "mic"}, ErrorKind::missing_required_argument, "<meeting>"},
      {{"_run", "", "--source", "mic"}, ErrorKind::invalid_value, "<meeting>"},
      {{"_after"}, ErrorKind::missing_required_argument, "<meeting>"},
      {{"_summary", "m"}, ErrorKind::missing_required_argument, "--lang <lang>"},
      {{"_try"}, ErrorKind::missing_required_argument, "<id>"},
      {{"_permission"}, ErrorKind::missing_required_argument, "<which>"},
      {{"_owed", "x"}, ErrorKind::unknown_argument, "x"},
      {{"_place", "--here"}, ErrorKind::unknown_argument, "--here"},
      {{"_trial"}, ErrorKind::missing_required_argument, "<trial>"},
  });
}

// Which empty values the check before parsing lets through to a command
// that judges them itself, on the program's own grammar.
TEST(EmptyValues, ThoseACommandJudgesReachIt) {
  const CommandDef root = Cli::declare();
  // Runs only the check for empty values. Nothing is parsed, so these lines aren't tested here for
  // other mistakes.
  auto checked = [&](const Args& args) { return empty_value_check(root, Invocation{args, 0}, Lang::en); };
  for (const Args& args : std::vector<Args>{
           {"feedback", "--message", ""},
           {"feedback", "--message="},
           {"context", "W", "--set", ""},
           {"submit", "W", "summary", ""},
           {"summarize", "W", "--lang", ""},
           {"minutes", "W", "--lang="},
           {"prompt", "W", "summary", "--lang", " "},
           {"export", "W", "--to", "pdf", "--lang", ""},
           {"config", "set", "default_tags", ""},
           {"rename", "W", ""},
           {"feedback", "--message", "x", "--contact", "  "},
           {"setup", "--mode", ""},
           {"setup", "--mode", "harness", "--agent", " ", "--model=", "--effort", ""},
           {"setup", "--mode", "byok", "--endpoint", "\t"},
       }) {
    // No report means that the empty value is let through. Values made only of blanks, such as " "
    // or a tab, are in this list too and have to pass in the same way.
    EXPECT_EQ(checked(args), std::nullopt) << ::testing::PrintToString(args);
  }
  struct Case {
    Args args;
    // How the report names the value: an option with its dashes, as in "--alias", and a positional
    // in capitals, as in "SPELLING".
    std::string which;
  };
  for (const Case& c : std::vector<Case>{
           {{"glossary", "add", ""}, "SPELLING"},
           {{"glossary", "add", "x", "--alias", ""}, "--alias"},
           {{"logs", "debug", "on", "--for", ""}, "--for"},
           {{"logs", "debug", " "}, "SWITCH"},
           {{"setup", "--move-library", " "}, "--move-library"},
           {{"setup", "--lang="}, "--lang"},
           {{"setup", "--library", ""}, "--library"},
           {{"export", "W", "--to", ""}, "--to"},
           {{"export", "W", "--to", "pdf", "--out", ""}, "--out"},
           {{"label", "W", "S1", ""}, "NAME"},
           {{"schedule", "add", ""}, "SPEC"},
           {{"delete", ""}, "SESSIONS"},
           {{"agents", "--try", ""}, "--try"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto report = checked(c.args);
    // Must be fatal, because the next lines read through the optional. The rows with a single
    // space show that blanks count as empty in this check.
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, "value_missing");
    EXPECT_EQ(report->which, c.which);
  }
}

TEST(Conversion, ActionRecordsFromMatchesThatDisagree) {
  // Builds matches by hand and converts them without running the parser, which makes it possible
  // to reach states the grammar would have refused.
  auto with_sub = [](std::string command, std::optional<std::string> sub) {
    Matches root("quorvel");
    // set_subcommand returns a reference to the stored matches, so the next level is added in
    // place. Adding it to a separate copy would leave root without it.
    Matches& c = root.set_subcommand(Matches(std::move(command)));
    // The sub-command's matches have a name and nothing else, so each argument it requires is
    // absent.
    if (sub) c.set_subcommand(Matches(*sub));
    return Command::from_arg_matches(root);
  };
  // A required argument missing from a sub-command's matches.
  auto forget = with_sub("people", "forget");
  ASSERT_FALSE(forget);
  // The conversion names an argument by its bare id, "name", where the parser's own errors show it
  // as "<name>".
  EXPECT_EQ(forget.error().message(), "the following required argument was not provided: name");
  auto rename = with_sub("people", "rename");
  ASSERT_FALSE(rename);
  // "rename" lacks both of its names here, but the conversion stops at the first. The parser, by
  // contrast, reports all absent arguments together.
  EXPECT_EQ(rename.error().message(), "the following required argument was not provided: name");
  auto spec = with_sub("schedule", "add");
  ASSERT_FALSE(spec);
  // The id is "spec", although the parser shows the same argument to the user as "<when>...".
  EXPECT_EQ(spec.error().message(), "the following required argument was not provided: spec");
  auto word = with_sub("logs", "debug");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message(), "the following required argument was not provided: switch");
  // A command that needs a sub-command: none, or one it doesn't know.
  for (std::string name : {"schedule", "models", "audio", "logs"}) {
    // std::nullopt leaves the command without any sub-command, which must give a different error
    // kind from the unknown name tried below.
    auto none = with_sub(name, std::nullopt);
    ASSERT_FALSE(none) << name;
    EXPECT_EQ(none.error().kind(), ErrorKind::missing_subcommand);
    EXPECT_EQ(none.error().message(), "a subcommand is required but one was not provided");
    auto bogus = with_sub(name, "bogus");
    ASSERT_FALSE(bogus) << name;
    EXPECT_EQ(bogus.error().kind(), ErrorKind::invalid_subcommand);
    EXPECT_EQ(bogus.error().message(), "the subcommand 'bogus' wasn't recognized");
  }
  // One whose sub-command may be left out reads one it doesn't know as none.
  EXPECT_TRUE(*with_sub("people", "bogus") == cmd(People{}));
  // For these commands an unknown sub-command isn't an error in the conversion. The record simply
  // has no action, the same as when the command stands alone.
  EXPECT_TRUE(*with_sub("config", "bogus") == cmd(Config{}));
  EXPECT_TRUE(*with_sub("glossary", "bogus") == cmd(Glossary{}));
  EXPECT_TRUE(*with_sub("permissions", "bogus") == cmd(Permissions{}));
  // Setup's record reads flags only: nothing can be missing.
  EXPECT_TRUE(*with_sub("setup", std::nullopt) == cmd(commands::Setup{}));
}

// --- Converting matches -------------------------------------------------------------------

TEST(Conversion, MatchesThatDisagreeWithTheGrammar) {
  // Matches for the program alone, with no command set, so the conversion has nothing to choose a
  // record by.
  auto none = Command::from_arg_matches(Matches("quorvel"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::missing_subcommand);
  EXPECT_EQ(none.error().message(), "a subcommand is required but one was not provided");

  Matches root("quorvel");
  // The parser would have refused this name, so only matches built by hand can bring it to the
  // conversion.
  root.set_subcommand(Matches("bogus"));
  auto unknown = Command::from_arg_matches(root);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::invalid_subcommand);
  EXPECT_EQ(unknown.error().message(), "the subcommand 'bogus' wasn't recognized");

  Matches mic("quorvel");
  mic.set_subcommand(Matches("mic"));
  auto missing = Command::from_arg_matches(mic);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::missing_required_argument);
  // "mic" is a known command, so the failure comes from reading its record: the required switch is
  // absent, and it is named by its id.
  EXPECT_EQ(missing.error().message(), "the following required argument was not provided: switch");
}

// --- Suggestions ----------------------------------------------------------------------------

TEST(Suggestions, EditDistanceAndThreshold) {
  EXPECT_EQ(edit_distance("status", "status"), 0u);
  // One letter, the "a", has to be inserted.
  EXPECT_EQ(edit_distance("sttus", "status"), 1u);
  EXPECT_EQ(edit_distance("stauts", "status"), 1u);  // a swap of neighbours is one edit
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  // Two letters are replaced, k by s and e by i, and a g is added at the end, which makes three
  // edits.
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_TRUE(close_enough("mc", "mic"));
  EXPECT_FALSE(close_enough("x", "mic"));
  // The two words differ in length by nine letters, so at least nine edits are needed, however
  // many letters they share.
  EXPECT_FALSE(close_enough("strt", "sort-of-start"));
  // Two slips only in a long word.
  EXPECT_FALSE(close_enough("bogus", "logs"));
  // "stax" becomes "start" by replacing x with r and adding t. Two edits are too many for a word
  // this short.
  EXPECT_FALSE(close_enough("stax", "start"));
  // Also two edits, a swap of "go" and an added "i", but the word is long enough for both to be
  // allowed.
  EXPECT_TRUE(close_enough("--recgonzer", "--recognizer"));
  const Args names{"start", "stop", "status"};
  EXPECT_EQ(suggestions("stp", names), (Args{"stop"}));
  // "start" is one edit away from "stat" and "status" is two, so only the first is offered.
  EXPECT_EQ(suggestions("stat", names), (Args{"start"}));
  EXPECT_EQ(suggestions("sto", names), (Args{"stop"}));
  // "stop" and "step" are each one edit away and both are returned, in the order of the list.
  // "start" needs two edits and is left out.
  EXPECT_EQ(suggestions("stap", Args{"stop", "step", "start"}), (Args{"stop", "step"}));
  EXPECT_TRUE(suggestions("zzzz", names).empty());
}

TEST(Suggestions, MistypedCommandsAndOptions) {
  // This local hides the cmd() helper for the rest of the test, so expected records can't be built
  // with that helper here.
  auto cmd = failure({"sttus"});
  EXPECT_EQ(cmd.kind(), ErrorKind::invalid_subcommand);
  EXPECT_EQ(cmd.text(ContextKind::invalid_subcommand), "sttus");
  EXPECT_EQ(cmd.text(ContextKind::suggested_subcommand), "status");
  // Hidden commands are never suggested.
  auto hidden = failure({"_ow"});
  EXPECT_EQ(hidden.get(ContextKind::suggested_subcommand), nullptr);

  auto opt = failure({"start", "--sorce", "mic"});
  EXPECT_EQ(opt.text(ContextKind::suggested_arg), "--source");
  // The mistyped option stands after "status", and the suggestion is a global option. Suggestions
  // therefore aren't limited to the options of the command itself.
  EXPECT_EQ(failure({"status", "--jsn"}).text(ContextKind::suggested_arg), "--json");
  EXPECT_EQ(failure({"start", "--schedul", "1"}).get(ContextKind::suggested_arg), nullptr);  // hidden
}

// --- The parser over a grammar of its own ---------------------------------------------------

CommandDef small_grammar() {
  CommandDef root;
  root.name = "tool";
  root.subcommand_required = true;
  ArgDef verbose{.id = "verbose", .long_name = "verbose", .short_name = 'v', .action = Action::flag};
  // No action is set, so this option uses the default one, and the tests below show it taking a
  // single value. Being global, it may be typed after any command.
  ArgDef global_out{.id = "out", .long_name = "out", .global = true};
  ArgDef help{.id = "help", .long_name = "help", .short_name = 'h', .action = Action::help};
  // The verbose flag is left out of the root on purpose of the tests' lines: it is added only to
  // "del", where the -vl3 cluster uses it.
  root.args = {global_out, help};

  CommandDef del;
  del.name = "del";
  // "items" has neither a long nor a short name, which makes it a positional. "tag" takes two or
  // three values at a time, and "key" is an option that is nevertheless required.
  del.args = {
      ArgDef{.id = "items", .action = Action::append, .required = true, .max_values = 100},
      verbose,
      ArgDef{.id = "tag",
             .long_name = "tag",
             .short_name = 't',
             .action = Action::append,
             .min_values = 2,
             .max_values = 3},
      ArgDef{.id = "key", .long_name = "key", .required = true},
      ArgDef{.id = "level", .short_name = 'l'},
      help,
  };
  CommandDef people;
  people.name = "people";
  CommandDef forget;
  forget.name = "forget";
  forget.args = {ArgDef{.id = "name", .required = true}, help};
  // The definitions are nested from the inside out. "forget" gets its arguments before this line
  // copies it into "people", and "people" is complete before it is copied into root. A change made
  // to either afterwards wouldn't reach the grammar.
  people.subcommands = {forget};
  people.args = {help};
  root.subcommands = {del, people};
  return root;
}

TEST(Parser, ManyValuesShortClustersAndTheDoubleDash) {
  const CommandDef g = small_grammar();
  // In the cluster "-vl3", v is a flag and l takes the rest, "3", as its value. The items "a" and
  // "b" are gathered around the options, and after "--" both "-c" and "--out" are plain items.
  auto m = get_matches(g, Args{"del", "a", "-vl3", "b", "--key", "k", "--", "-c", "--out"});
  ASSERT_TRUE(m) << m.error().message();
  // The reference points into m, so it can be used only while m is alive.
  const Matches& del = *m->subcommand();
  EXPECT_EQ(del.values("items"), (Args{"a", "b", "-c", "--out"}));
  EXPECT_TRUE(del.given("verbose"));
  EXPECT_EQ(del.value("level"), "3");
  // "--out" came after "--", so it must not have been read as the global option as well.
  EXPECT_FALSE(m->given("out"));

  auto tags = get_matches(g, Args{"del", "a", "--key=k", "-t", "x", "y", "z"});
  ASSERT_TRUE(tags);
  // One -t takes the three words that follow it, which is its maximum. The item "a" was typed
  // earlier, so the required positional is already there.
  EXPECT_EQ(tags->subcommand()->values("tag"), (Args{"x", "y", "z"}));
  auto few = get_matches(g, Args{"del", "a", "--key", "k", "--tag", "x"});
  ASSERT_FALSE(few);
  // --tag got a single value and needs at least two, so this is its own error kind and not a plain
  // absence of a value.
  EXPECT_EQ(few.error().kind(), ErrorKind::too_few_values);
}

TEST(Parser, RequiredArgumentsAreReportedTogether) {
  auto m = get_matches(small_grammar(), Args{"del", "--out", "o"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::missing_required_argument);
  // Both required arguments appear in one text in the order they are declared. No value names are
  // set in this grammar, so the ids are shown in capitals: "key" gives "--key <KEY>".
  EXPECT_EQ(m.error().text(ContextKind::invalid_arg), "<ITEMS>..., --key <KEY>");
}

TEST(Parser, SubcommandsBelowACommand) {
  const CommandDef g = small_grammar();
  auto m = get_matches(g, Args{"people", "forget", "Ann", "--out", "o"});
  ASSERT_TRUE(m);
  // The option was typed two levels down, after "forget Ann", but its value is read from the
  // matches of the root.
  EXPECT_EQ(m->value("out"), "o");
  EXPECT_EQ(m->subcommand()->subcommand()->name(), "forget");
  EXPECT_EQ(m->subcommand()->subcommand()->value("name"), "Ann");
  auto help = get_matches(g, Args{"people", "forget", "-h"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().command_path(), (Args{"people", "forget"}));
  // A word that names no sub-command of a command without positionals.
  auto wrong = get_matches(g, Args{"people", "forgot"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::invalid_subcommand);
  // "forgot" is one letter away from "forget", so the sub-command is suggested in the same way as
  // a mistyped top-level command.
  EXPECT_EQ(wrong.error().text(ContextKind::suggested_subcommand), "forget");
  // A word that resembles nothing gets the same error kind, so the kind doesn't depend on there
  // being a suggestion.
  EXPECT_EQ(get_matches(g, Args{"people", "zzz"}).error().kind(), ErrorKind::invalid_subcommand);
}

}  // namespace grammar_test

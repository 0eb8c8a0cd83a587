// The command-line grammar and its parser: the command table, global options,
// help and version requests, the forms of start and of the recording and
// status commands, and the parser's error kinds over a small grammar of its
// own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/grammar/parser.hpp"
#include "cli/grammar/suggest.hpp"
#include "cli/help_page.hpp"

namespace {

using namespace quorvel::cli;
using quorvel::strings::Lang;
using Args = std::vector<std::string>;

const CommandDef& root_en() {
  static const CommandDef root = localized_root(Lang::en);
  return root;
}

std::expected<Cli, ParseError> parse_en(const Args& args) { return parse_with(root_en(), args); }

ParseError failure(const Args& args) {
  auto cli = parse_en(args);
  EXPECT_FALSE(cli.has_value()) << "parsed: " << ::testing::PrintToString(args);
  if (cli) return ParseError(ErrorKind::other, "parsed");
  return cli.error();
}

template <typename T>
T parsed_as(const Args& args) {
  auto cli = parse_en(args);
  if (!cli) {
    ADD_FAILURE() << ::testing::PrintToString(args) << ": " << cli.error().message();
    return T{};
  }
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
    "_try",   "_permission", "_hear-tone", "_place", "rename",   "retranscribe", "delete",       "uninstall"};

TEST(CommandTable, FortyCommandsInTheirOrderNineHidden) {
  const CommandDef root = Cli::declare();
  ASSERT_EQ(root.subcommands.size(), table_order.size());
  std::size_t hidden = 0;
  for (std::size_t i = 0; i < table_order.size(); ++i) {
    const auto& c = root.subcommands[i];
    EXPECT_EQ(c.name, table_order[i]);
    EXPECT_EQ(c.hidden, c.name.starts_with("_")) << c.name;
    hidden += c.hidden;
  }
  EXPECT_EQ(hidden, 9u);
  EXPECT_EQ(root.version, "1.0.0");
  EXPECT_TRUE(root.subcommand_required);
}

TEST(CommandTable, EveryCommandIsReachableByNameAndAnswersHelp) {
  for (const auto& name : table_order) {
    for (const std::string flag : {"-h", "--help"}) {
      auto err = failure({name, flag});
      EXPECT_EQ(err.kind(), ErrorKind::display_help) << name;
      EXPECT_EQ(err.command_path(), Args{name});
      EXPECT_EQ(err.long_help(), flag == "--help");
    }
  }
}

TEST(CommandTable, BareCommandsYieldTheirVariant) {
  // The variant's index is the command's place in the table.
  for (const std::string name :
       {"start", "stop", "status", "pause", "resume", "doctor", "people", "_owed", "_transcripts", "_place"}) {
    auto cli = parse_en({name});
    ASSERT_TRUE(cli) << name << ": " << cli.error().message();
    const auto at = std::find(table_order.begin(), table_order.end(), name) - table_order.begin();
    EXPECT_EQ(cli->command.value.index(), static_cast<std::size_t>(at)) << name;
  }
}

TEST(CommandTable, HiddenCommandsParseButNoListShowsThem) {
  auto cli = parse_en({"_owed", "--library", "/tmp/lib"});
  ASSERT_TRUE(cli);
  EXPECT_TRUE(std::holds_alternative<commands::Owed>(cli->command.value));
  EXPECT_EQ(cli->library, std::filesystem::path("/tmp/lib"));
  for (const CommandDef& c : root_en().subcommands) {
    EXPECT_EQ(names_a_command(root_en(), c.name), !c.hidden) << c.name;
  }
}

// --- Root, global options, help and version -------------------------------------------

TEST(Root, NothingAtAllAsksForTheRootsHelp) {
  auto err = failure({});
  EXPECT_EQ(err.kind(), ErrorKind::display_help_on_missing);
  EXPECT_TRUE(err.command_path().empty());
}

TEST(Root, OptionsWithoutACommandAreAMissingCommand) {
  EXPECT_EQ(failure({"--json"}).kind(), ErrorKind::missing_subcommand);
  EXPECT_EQ(failure({"--library", "/x", "--quiet"}).kind(), ErrorKind::missing_subcommand);
}

TEST(Root, HelpIsAnOptionNotACommand) {
  auto err = failure({"help"});
  EXPECT_EQ(err.kind(), ErrorKind::invalid_subcommand);
  EXPECT_EQ(err.text(ContextKind::invalid_subcommand), "help");
  EXPECT_EQ(err.get(ContextKind::suggested_subcommand), nullptr);
  EXPECT_EQ(failure({"--help"}).kind(), ErrorKind::display_help);
  EXPECT_EQ(failure({"-h"}).kind(), ErrorKind::display_help);
  // Help wins over what would fail later, and names the command it stood on.
  auto on_mic = failure({"mic", "--help"});
  EXPECT_EQ(on_mic.kind(), ErrorKind::display_help);
  EXPECT_EQ(on_mic.command_path(), Args{"mic"});
  EXPECT_TRUE(failure({"--help", "start"}).command_path().empty());
}

TEST(Root, VersionOnTheRootOnly) {
  for (const std::string flag : {"-V", "--version"}) {
    auto err = failure({flag});
    EXPECT_EQ(err.kind(), ErrorKind::display_version);
    EXPECT_EQ(err.message(), "quorvel 1.0.0\n");
  }
  auto err = failure({"stop", "-V"});
  EXPECT_EQ(err.kind(), ErrorKind::unknown_argument);
  EXPECT_EQ(err.text(ContextKind::invalid_arg), "-V");
}

TEST(Root, GlobalOptionsStandAnywhere) {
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
  EXPECT_FALSE(bare->library);
}

TEST(Root, GlobalOptionsAreGivenOnceAndLibraryNeedsItsValue) {
  auto no_value = failure({"status", "--library"});
  EXPECT_EQ(no_value.kind(), ErrorKind::invalid_value);
  EXPECT_EQ(no_value.text(ContextKind::invalid_arg), "--library <path>");
  EXPECT_EQ(no_value.text(ContextKind::invalid_value), "");
  EXPECT_EQ(failure({"--json", "status", "--json"}).kind(), ErrorKind::argument_conflict);
  EXPECT_EQ(failure({"--json=yes", "status"}).kind(), ErrorKind::too_many_values);
  // An empty library reaches the library lookup.
  auto empty = parse_en({"status", "--library="});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->library, std::filesystem::path(""));
}

TEST(Root, CommandsThatOwnSubcommands) {
  // Required: alone asks for the command's help; with an option, a missing
  // sub-command.
  auto alone = failure({"schedule"});
  EXPECT_EQ(alone.kind(), ErrorKind::display_help_on_missing);
  EXPECT_EQ(alone.command_path(), Args{"schedule"});
  EXPECT_EQ(failure({"--json", "models"}).kind(), ErrorKind::display_help_on_missing);
  EXPECT_EQ(failure({"schedule", "--json"}).kind(), ErrorKind::missing_subcommand);
  // Optional: alone runs with no action.
  auto people = parsed_as<commands::People>({"people"});
  EXPECT_FALSE(people.action);
  EXPECT_FALSE(parsed_as<commands::Config>({"config", "--json"}).action);
}

// --- start -------------------------------------------------------------------------------

TEST(Start, AloneEverythingAbsent) {
  auto start = parsed_as<commands::Start>({"start"}).args;
  EXPECT_FALSE(start.title || start.source || start.until || start.participants || start.schedule);
  EXPECT_FALSE(start.stats || start.follow || start.summaries);
}

TEST(Start, ValuesReachTheRecordAsTyped) {
  struct Case {
    Args args;
    commands::StartArgs want;
  };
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
    std::optional<std::string> arg;
  };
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
    EXPECT_EQ(err.command_path(), Args{"start"});
  }
  EXPECT_EQ(failure({"start", "--schedule", "x"}).text(ContextKind::invalid_value), "x");
}

TEST(Start, SummariesWithoutFollowPassesTheParserButNotTheDependentCheck) {
  auto matches = get_matches(root_en(), Args{"start", "--summaries"});
  ASSERT_TRUE(matches);
  auto err = failure({"start", "--summaries"});
  EXPECT_EQ(err.kind(), ErrorKind::missing_required_argument);
  EXPECT_EQ(err.text(ContextKind::invalid_arg), "--follow");
}

// --- The recording and status commands ------------------------------------------------

TEST(RecordingCommands, MeetingIsOptional) {
  EXPECT_FALSE(parsed_as<commands::Stop>({"stop"}).session);
  EXPECT_FALSE(parsed_as<commands::Pause>({"pause"}).session);
  EXPECT_FALSE(parsed_as<commands::Resume>({"resume"}).session);
  auto stop = parsed_as<commands::Stop>({"stop", "--discard", "Weekly", "--wait"});
  EXPECT_EQ(stop.session, "Weekly");
  EXPECT_TRUE(stop.wait && stop.discard);
  EXPECT_EQ(parsed_as<commands::Resume>({"resume", "."}).session, ".");
}

TEST(RecordingCommands, MicTakesItsWordThenTheMeeting) {
  auto mic = parsed_as<commands::Mic>({"mic", "ON"});
  EXPECT_EQ(mic.switch_, "ON");
  EXPECT_FALSE(mic.session);
  mic = parsed_as<commands::Mic>({"mic", "off", "Weekly"});
  EXPECT_EQ(mic.switch_, "off");
  EXPECT_EQ(mic.session, "Weekly");

  auto missing = failure({"mic"});
  EXPECT_EQ(missing.kind(), ErrorKind::missing_required_argument);
  EXPECT_EQ(missing.text(ContextKind::invalid_arg), "<switch>");
  auto extra = failure({"mic", "off", "Weekly", "more"});
  EXPECT_EQ(extra.kind(), ErrorKind::unknown_argument);
  EXPECT_EQ(extra.text(ContextKind::invalid_arg), "more");
  EXPECT_EQ(failure({"stop", "a", "b"}).kind(), ErrorKind::unknown_argument);
}

TEST(RecordingCommands, StatusFollowExcludesAllEitherWay) {
  for (const Args& args : {Args{"status", "--all", "--follow"}, Args{"status", "--follow", "--all"}}) {
    auto err = failure(args);
    EXPECT_EQ(err.kind(), ErrorKind::argument_conflict);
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
  EXPECT_EQ(t.participants, "-3");
  EXPECT_EQ(t.out, "x");
  EXPECT_EQ(t.title, "T");
  EXPECT_TRUE(t.realtime);
  EXPECT_FALSE(t.stats);
  // A negative number reaches a value; nothing else hyphen-led does.
  EXPECT_EQ(failure({"transcribe", "a.wav", "--participants", "-x"}).kind(), ErrorKind::invalid_value);
  EXPECT_EQ(failure({"transcribe", "a.wav", "--participants"}).kind(), ErrorKind::invalid_value);
  EXPECT_EQ(failure({"transcribe"}).kind(), ErrorKind::missing_required_argument);
  auto empty = failure({"transcribe", ""});
  EXPECT_EQ(empty.kind(), ErrorKind::invalid_value);
  EXPECT_EQ(empty.text(ContextKind::invalid_arg), "<recording>");
  EXPECT_EQ(failure({"transcribe", "a.wav", "--title", "x", "--title", "y"}).kind(), ErrorKind::argument_conflict);
  EXPECT_EQ(failure({"transcribe", "\xc3\x28.wav"}).kind(), ErrorKind::invalid_utf8);
}

// --- Converting matches -------------------------------------------------------------------

TEST(Conversion, MatchesThatDisagreeWithTheGrammar) {
  auto none = Command::from_arg_matches(Matches("quorvel"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::missing_subcommand);
  EXPECT_EQ(none.error().message(), "a subcommand is required but one was not provided");

  Matches root("quorvel");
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
  EXPECT_EQ(missing.error().message(), "the following required argument was not provided: switch");
}

// --- Suggestions ----------------------------------------------------------------------------

TEST(Suggestions, EditDistanceAndThreshold) {
  EXPECT_EQ(edit_distance("status", "status"), 0u);
  EXPECT_EQ(edit_distance("sttus", "status"), 1u);
  EXPECT_EQ(edit_distance("stauts", "status"), 1u);  // a swap of neighbours is one edit
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_TRUE(close_enough("mc", "mic"));
  EXPECT_FALSE(close_enough("x", "mic"));
  EXPECT_FALSE(close_enough("strt", "sort-of-start"));
  const Args names{"start", "stop", "status"};
  EXPECT_EQ(suggestions("stp", names), (Args{"stop"}));
  EXPECT_EQ(suggestions("stat", names), (Args{"start"}));
  EXPECT_EQ(suggestions("sto", names), (Args{"stop"}));
  EXPECT_EQ(suggestions("stax", names), (Args{"start", "stop"}));
  EXPECT_TRUE(suggestions("zzzz", names).empty());
}

TEST(Suggestions, MistypedCommandsAndOptions) {
  auto cmd = failure({"sttus"});
  EXPECT_EQ(cmd.kind(), ErrorKind::invalid_subcommand);
  EXPECT_EQ(cmd.text(ContextKind::invalid_subcommand), "sttus");
  EXPECT_EQ(cmd.text(ContextKind::suggested_subcommand), "status");
  // Hidden commands are never suggested.
  auto hidden = failure({"_ow"});
  EXPECT_EQ(hidden.get(ContextKind::suggested_subcommand), nullptr);

  auto opt = failure({"start", "--sorce", "mic"});
  EXPECT_EQ(opt.text(ContextKind::suggested_arg), "--source");
  EXPECT_EQ(failure({"status", "--jsn"}).text(ContextKind::suggested_arg), "--json");
  EXPECT_EQ(failure({"start", "--schedul", "1"}).get(ContextKind::suggested_arg), nullptr);  // hidden
}

// --- The parser over a grammar of its own ---------------------------------------------------

CommandDef small_grammar() {
  CommandDef root;
  root.name = "tool";
  root.subcommand_required = true;
  ArgDef verbose{.id = "verbose", .long_name = "verbose", .short_name = 'v', .action = Action::flag};
  ArgDef global_out{.id = "out", .long_name = "out", .global = true};
  ArgDef help{.id = "help", .long_name = "help", .short_name = 'h', .action = Action::help};
  root.args = {global_out, help};

  CommandDef del;
  del.name = "del";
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
  people.subcommands = {forget};
  people.args = {help};
  root.subcommands = {del, people};
  return root;
}

TEST(Parser, ManyValuesShortClustersAndTheDoubleDash) {
  const CommandDef g = small_grammar();
  auto m = get_matches(g, Args{"del", "a", "-vl3", "b", "--key", "k", "--", "-c", "--out"});
  ASSERT_TRUE(m) << m.error().message();
  const Matches& del = *m->subcommand();
  EXPECT_EQ(del.values("items"), (Args{"a", "b", "-c", "--out"}));
  EXPECT_TRUE(del.given("verbose"));
  EXPECT_EQ(del.value("level"), "3");
  EXPECT_FALSE(m->given("out"));

  auto tags = get_matches(g, Args{"del", "a", "--key=k", "-t", "x", "y", "z"});
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->subcommand()->values("tag"), (Args{"x", "y", "z"}));
  auto few = get_matches(g, Args{"del", "a", "--key", "k", "--tag", "x"});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().kind(), ErrorKind::too_few_values);
}

TEST(Parser, RequiredArgumentsAreReportedTogether) {
  auto m = get_matches(small_grammar(), Args{"del", "--out", "o"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::missing_required_argument);
  EXPECT_EQ(m.error().text(ContextKind::invalid_arg), "<ITEMS>..., --key <KEY>");
}

TEST(Parser, SubcommandsBelowACommand) {
  const CommandDef g = small_grammar();
  auto m = get_matches(g, Args{"people", "forget", "Ann", "--out", "o"});
  ASSERT_TRUE(m);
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
  EXPECT_EQ(wrong.error().text(ContextKind::suggested_subcommand), "forget");
  EXPECT_EQ(get_matches(g, Args{"people", "zzz"}).error().kind(), ErrorKind::invalid_subcommand);
}

}  // namespace

// Parse errors re-worded: the empty-value check before parsing, the
// dependent-option check after it, and one machine code and sentence for
// every other failure.
#include "cli/parse_error.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/grammar/parser.hpp"
#include "json/strict.hpp"

namespace {

using namespace quorvel::cli;
using quorvel::strings::Lang;
using Args = std::vector<std::string>;

// The command word as the driver's pre-scan finds it: the first word that is
// not an option (the global --library takes the next word).
std::optional<std::size_t> command_word(const Args& tokens) {
  // The position is returned, not the word, because Invocation carries an index into the tokens.
  // {"--json", "schedule", "--bogus"} gives 1: the first token is skipped as an option and the
  // second is the answer.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The search ends at "--", so a word that stands behind it is not taken for the command here.
    if (tokens[i] == "--") return std::nullopt;
    // The extra step passes over the value. With {"--library"} alone it moves past the end, the
    // loop stops and there is no command word, hence the root's hint in the cases below. The
    // joined form --library=/x is one token and is skipped as an ordinary option. Values of other
    // options are not skipped: a word after --title placed before the command would be returned.
    if (tokens[i] == "--library") {
      ++i;
      continue;
    }
    // The size test keeps [0] within the string and lets a lone "-" or an empty argument count as
    // a word. So {""} gives 0, not nullopt.
    if (tokens[i].size() > 1 && tokens[i][0] == '-') continue;
    return i;
  }
  return std::nullopt;
}

// Takes tokens through the real parser and hands its error to reword, so a case checks both the
// kind of error the grammar yields and the sentence made from it.
ParseReport reworded(const Args& tokens, Lang lang = Lang::en) {
  const CommandDef root = localized_root(lang);
  auto cli = parse_with(root, tokens);
  // Tokens that parse leave no error to re-word. ADD_FAILURE records that without returning, which
  // an ASSERT could not do here since those need a void function; the empty report then lets the
  // caller go on to its own comparisons.
  if (cli) {
    ADD_FAILURE() << "parsed: " << ::testing::PrintToString(tokens);
    return {};
  }
  return reword(cli.error(), Invocation{tokens, command_word(tokens)}, lang);
}

// `which` is the argument at fault as the report names it: an option, a stray word or a refused
// value. It stays empty when the report names none, as for an unknown command or a missing switch.
struct ParseCase {
  Args tokens;
  std::string code;
  std::optional<std::string> which;
  std::string sentence;
};

TEST(Reword, EnglishSentencesByKind) {
  // The hint in each sentence depends on how far the command line was understood: {"sttus"} names
  // no command and gets the root's help, while {"start", "--sorce", "mic"} gets that of start. A
  // missing --follow leaves `which` empty, though the sentence names the option.
  const std::vector<ParseCase> cases{
      {{"sttus"}, "usage", std::nullopt, "There is no sttus command. The closest match is status. See quorvel --help."},
      {{"help"}, "usage", std::nullopt, "There is no help command. See quorvel --help."},
      {{"bogus"}, "usage", std::nullopt, "There is no bogus command. See quorvel --help."},
      {{"start", "--sorce", "mic"},
       "usage",
       "--sorce",
       "There is no --sorce option. The closest match is --source. See quorvel start --help."},
      {{"pause", "Weekly", "extra"},
       "usage",
       "extra",
       "This command doesn't accept \"extra\". See quorvel pause --help."},
      {{"start", "--title"}, "value_missing", "--title", "--title was given no value. See quorvel start --help."},
      {{"--library"}, "value_missing", "--library", "--library was given no value. See quorvel --help."},
      {{"start", "--schedule", "x"}, "usage", "x", "--schedule can't be x. See quorvel start --help."},
      {{"status", "--summaries"}, "usage", std::nullopt, "--follow is missing. See quorvel status --help."},
      {{"status", "--all", "--follow"},
       "usage",
       "--all",
       "--all can't be used together with --follow. See quorvel status --help."},
      {{"start", "--title", "A", "--title", "B"},
       "usage",
       "--title",
       "--title can't be used together with --title. See quorvel start --help."},
      {{"mic"}, "usage", std::nullopt, "The switch is missing. See quorvel mic --help."},
      {{"transcribe"}, "usage", std::nullopt, "The recording is missing. See quorvel transcribe --help."},
      {{"start", "--stats=yes"}, "usage", "yes", "That is the wrong number of values. See quorvel start --help."},
      {{"start", "--title", "\xff"},
       "usage",
       std::nullopt,
       "That path contains characters that can't be read. See quorvel start --help."},
      {{""}, "usage", std::nullopt, "One item on this command line is empty. See quorvel --help."},
      {{"stop", "-V"}, "usage", "-V", "There is no -V option. See quorvel stop --help."},
      // A command that names no visible command points at the root's help.
      {{"_run", "--bogus"}, "usage", "--bogus", "There is no --bogus option. See quorvel --help."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tokens));
    const ParseReport r = reworded(c.tokens);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.which, c.which);
    EXPECT_EQ(r.sentence, c.sentence);
    EXPECT_TRUE(r.print_which);
    // ASSERT comes before the dereference, since `detail` is optional. It returns from the whole
    // test, so a report without a detail also ends the remaining cases.
    ASSERT_TRUE(r.detail);
    EXPECT_FALSE(r.detail->empty());
    // The detail has to be a single line, even where the parser's own message might run over
    // several.
    EXPECT_EQ(r.detail->find('\n'), std::string::npos);
  }
}

TEST(Reword, ChineseSentences) {
  EXPECT_EQ(reworded({"mic"}, Lang::zh).sentence, "缺少开关。见 quorvel mic --help。");
  EXPECT_EQ(reworded({"start", "--title"}, Lang::zh).sentence, "--title 后面没有写值。见 quorvel start --help。");
  EXPECT_EQ(reworded({"sttus"}, Lang::zh).sentence, "没有 sttus 这个命令。最接近的是 status。见 quorvel --help。");
}

// Errors are built by hand here, with some or all of their context left out, to reach the fallback
// wording. Each kind must still give a full sentence when it cannot name the option or command.
TEST(Reword, ContextTheParserLeftOut) {
  // With no tokens and no command word there is nothing for the hint to name, so each sentence
  // below ends with the root's help.
  const Invocation none{{}, std::nullopt};
  auto sentence = [&](ParseError e) { return reword(e, none, Lang::en).sentence; };
  EXPECT_EQ(sentence(ParseError(ErrorKind::unknown_argument, "x")),
            "One of those options isn't recognized. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::invalid_subcommand, "x")), "There is no such command. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::no_equals, "x")),
            "That option needs an equals sign before its value. See quorvel --help.");
  // The argument is quoted as the context holds it, value name included: "--to <to>" is not cut
  // down to "--to".
  EXPECT_EQ(sentence(ParseError(ErrorKind::no_equals, "x").with(ContextKind::invalid_arg, "--to <to>")),
            "--to <to> needs an equals sign before its value. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::argument_conflict, "x")),
            "Two of those options can't be used together. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::argument_conflict, "x").with(ContextKind::invalid_arg, "--a")),
            "--a can't be used together with the option before it. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::missing_required_argument, "x")),
            "A required option is missing. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::invalid_value, "x")),
            "One of those options was given a value it doesn't accept. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::other, "x")), "This command line can't be read. See quorvel --help.");
  EXPECT_EQ(sentence(ParseError(ErrorKind::unknown_argument, "x").with(ContextKind::suggested_arg, "")),
            "One item on this command line is empty. See quorvel --help.");
  // Several names close to a mistyped one; hidden names are dropped.
  auto several = ParseError(ErrorKind::invalid_subcommand, "x")
                     .with(ContextKind::invalid_subcommand, "stp")
                     .with(ContextKind::suggested_subcommand, Args{"stop", "_place", "start"});
  // Of the three suggestions "_place" is dropped for its leading underscore, and the two that
  // remain call for the plural wording, joined by "and".
  EXPECT_EQ(sentence(several), "There is no stp command. The closest matches are stop and start. See quorvel --help.");
  auto only_hidden = ParseError(ErrorKind::invalid_subcommand, "x")
                         .with(ContextKind::invalid_subcommand, "_ow")
                         .with(ContextKind::suggested_subcommand, Args{"_owed"});
  // Once "_owed" is dropped no suggestion is left, and the whole "closest match" sentence goes
  // with it.
  EXPECT_EQ(sentence(only_hidden), "There is no _ow command. See quorvel --help.");
  // Positionals and options missing together.
  auto both = ParseError(ErrorKind::missing_required_argument, "x")
                  .with(ContextKind::invalid_arg, Args{"<switch>", "<meeting>"})
                  .at({"mic"});
  // Two missing positionals make the verb plural. The error is placed at mic, yet the hint is the
  // root's, because the hint follows the invocation, which has no command word here.
  EXPECT_EQ(sentence(both), "The switch and the meeting are missing. See quorvel --help.");
}

TEST(Reword, HintNamesTheSubcommandWhenOneIsTyped) {
  // Commands with sub-commands point at the sub-command's help once one is
  // named; with none declared here yet, the command's own.
  const Args tokens{"--json", "schedule", "--bogus"};
  // The error carries no command path, so the "schedule" in the expected hint can come from the
  // invocation alone: index 1, after --json.
  auto err = ParseError(ErrorKind::unknown_argument, "x").with(ContextKind::invalid_arg, "--bogus");
  EXPECT_EQ(reword(err, Invocation{tokens, 1}, Lang::en).sentence,
            "There is no --bogus option. See quorvel schedule --help.");
  EXPECT_EQ(help_hint(std::nullopt), "quorvel --help");
  EXPECT_EQ(help_hint("config set"), "quorvel config set --help");
}

// --- The empty-value check -------------------------------------------------------------------

// The declared grammar, plus sub-commands and positionals the check knows by
// name (config set, rename, label), as later rows add them.
CommandDef check_grammar() {
  // The real grammar is the base, and changes are made to this local value, so a test that
  // declares its own root does not see them.
  CommandDef root = Cli::declare();
  auto positional = [](std::string id) {
    ArgDef a;
    a.id = id;
    // The value name matters to the tests: the report gives it as `which`, so an empty meeting
    // comes out as "SESSION".
    a.value_names = {id == "session" ? "SESSION" : "VALUE"};
    return a;
  };
  // The result of the lookup is dereferenced unchecked, here and below, so config, rename, label
  // and feedback must stay declared in the real grammar.
  CommandDef& config = *root.find_subcommand("config");
  CommandDef set;
  set.name = "set";
  // Order is what ties words to positionals: in {"config", "set", "title", ""} the word "title" is
  // the key and the empty one the value.
  set.args = {positional("key"), positional("value")};
  config.subcommands.push_back(set);
  // Assigning replaces whatever arguments the command had, so session is sure to be the first
  // positional. For feedback the message is appended, which keeps its declared options.
  root.find_subcommand("rename")->args = {positional("session"), positional("title")};
  root.find_subcommand("label")->args = {positional("session"), positional("speaker")};
  ArgDef message;
  message.id = "message";
  message.long_name = "message";
  message.empty_ok = true;
  root.find_subcommand("feedback")->args.push_back(message);
  return root;
}

// Nothing is parsed here: the check works on raw tokens, which is why command lines that the
// parser would refuse can be passed in.
std::optional<ParseReport> checked(const Args& tokens, Lang lang = Lang::en) {
  return empty_value_check(check_grammar(), Invocation{tokens, command_word(tokens)}, lang);
}

TEST(EmptyValueCheck, EmptyOptionValues) {
  // Both spellings are covered, value as the next token and value after "=", and a value of spaces
  // counts as empty in either.
  for (const Args& tokens : {Args{"start", "--title", ""}, Args{"start", "--title", "  "}, Args{"start", "--title="},
                             Args{"start", "--until= "}}) {
    SCOPED_TRACE(::testing::PrintToString(tokens));
    auto r = checked(tokens);
    ASSERT_TRUE(r);
    // For "--until= " this cuts at the "=" and leaves "--until". For "--title" find returns npos,
    // and substr then keeps the whole token.
    const std::string option = tokens[1].substr(0, tokens[1].find('='));
    EXPECT_EQ(*r, (ParseReport{"value_missing", option, option + " was given no value.", std::nullopt, true}));
  }
  EXPECT_EQ(checked({"status", "--library="}), std::nullopt);  // an empty library reaches its lookup
  // The message may be empty because check_grammar marks it empty_ok.
  EXPECT_EQ(checked({"feedback", "--message", ""}), std::nullopt);
  EXPECT_EQ(checked({"start", "--title", "A"}), std::nullopt);
  EXPECT_EQ(checked({"start", "--stats", ""}), std::nullopt);  // a flag takes no value; the parser reports
  EXPECT_EQ(checked({"start", "-x="}), std::nullopt);
}

TEST(EmptyValueCheck, EmptyPositionals) {
  auto label = checked({"label", ""});
  ASSERT_TRUE(label);
  // The last field differs from the option cases: a positional's value name is recorded in `which`
  // but print_which is false.
  EXPECT_EQ(*label, (ParseReport{"value_missing", "SESSION", "The meeting can't be empty.", std::nullopt, false}));
  auto zh = checked({"label", ""}, Lang::zh);
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->sentence, "会议不能为空。");
  auto audio = checked({"transcribe", " "});
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->which, "AUDIO");
  EXPECT_EQ(audio->sentence, "The recording can't be empty.");

  // Whether a setting may be emptied depends on its key: default_tags may, while title on the next
  // line may not.
  EXPECT_EQ(checked({"config", "set", "default_tags", ""}), std::nullopt);
  EXPECT_TRUE(checked({"config", "set", "title", ""}));
  // An empty title is let through, but the meeting to rename must be given, as the next line
  // shows.
  EXPECT_EQ(checked({"rename", "Weekly", ""}), std::nullopt);
  EXPECT_TRUE(checked({"rename", ""}));
  // No positional there, or no command at all: the parser reports.
  EXPECT_EQ(checked({"stop", "a", ""}), std::nullopt);
  EXPECT_EQ(checked({"nosuch", ""}), std::nullopt);
  // The command word itself is skipped, and so is "--".
  EXPECT_EQ(checked({""}), std::nullopt);
  EXPECT_TRUE(checked({"label", "--", ""}));
}

// --- The dependent-option check ---------------------------------------------------------------

TEST(DependentOptions, NeededOptionMustBeGivenToo) {
  const CommandDef root = Cli::declare();
  // The check needs matches, so the tokens must parse first. --summaries without --follow does
  // parse; the missing partner is noticed afterwards.
  auto check = [&](const Args& tokens) {
    auto m = get_matches(root, tokens);
    EXPECT_TRUE(m) << ::testing::PrintToString(tokens);
    return m ? dependent_option_check(root, *m) : std::nullopt;
  };
  for (const std::string command : {"start", "status"}) {
    auto err = check({command, "--summaries"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ErrorKind::missing_required_argument);
    EXPECT_EQ(err->text(ContextKind::invalid_arg), "--follow");
    EXPECT_EQ(err->command_path(), Args{command});
    EXPECT_FALSE(check({command, "--follow", "--summaries"}));
    EXPECT_FALSE(check({command}));
  }
}

// --- Reporting ------------------------------------------------------------------------------

TEST(Report, OneJsonObjectOnStandardOutputAndExitCodeTwo) {
  // report writes to standard output and its result serves as an exit code, so it is run in a
  // child whose standard output is a pipe.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    OutputContext ctx;
    ctx.json = true;
    const int code = report(ctx, reworded({"start", "--sorce"}));
    // _exit does not flush stdio, and output to a pipe is held in a buffer, so without this the
    // text could be lost. _exit itself keeps the child from running the test program's exit
    // handlers.
    std::fflush(stdout);
    _exit(code);
  }
  // The parent's copy of the write end must go before reading: while it is open, read would never
  // return 0 and the loop below would not end.
  close(out[1]);
  std::string text;
  char buf[4096];
  // A pipe may deliver the text in pieces, so they are gathered until end of file. Reading comes
  // before waitpid so that a child with much to write cannot block on a full pipe.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first newline is also the last character, so the object takes up exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto json = quorvel::cli::Json::parse(text);
  EXPECT_EQ(json["error"], "usage");
  EXPECT_EQ(json["which"], "--sorce");
  EXPECT_EQ(json["fix"], "There is no --sorce option. The closest match is --source. See quorvel start --help.");
  // The parser's own wording is kept in `detail`, beside the re-worded sentence in `fix`.
  EXPECT_EQ(json["detail"], "error: unexpected argument '--sorce' found");
}

}  // namespace

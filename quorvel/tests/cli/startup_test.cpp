// The driver's scans of the raw arguments before parsing.
#include "cli/startup.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/grammar/records.hpp"

using namespace quorvel::cli;
using Args = std::vector<std::string>;

namespace {

// A fixed instant keeps the results below independent of the day the tests are run.
const core::clock::Time now = core::clock::Time{std::chrono::seconds{1'748'764'800}};  // 2025-06-01T08:00:00Z

TEST(Startup, SwitchesMatchOnlyTheExactArgument) {
  // The scan knows nothing of the grammar: a "--json" that stands where the value of --title
  // belongs still counts, and so does one after "--" on the next line.
  EXPECT_TRUE(has_exact(Args{"quorvel", "start", "--title", "--json"}, "--json"));
  EXPECT_TRUE(has_exact(Args{"quorvel", "feedback", "--", "--json"}, "--json"));
  EXPECT_FALSE(has_exact(Args{"quorvel", "--json=yes"}, "--json"));
  EXPECT_FALSE(has_exact(Args{"quorvel", "--json\xff"}, "--json"));
  EXPECT_TRUE(has_exact(Args{"quorvel", "--quiet", "start"}, "--quiet"));
}

TEST(Startup, UntilDateAndTimeAreJoined) {
  struct Case {
    Args in;
    Args out;
  };
  // Joining needs a plain calendar date followed by a word that is not an option. So "9am" is
  // joined though it is no valid time, and an empty word leaves "2025-06-01 " with its trailing
  // space, while 2025-02-30 is left alone because no such day exists. The "=" form comes out as
  // two arguments once joined.
  const std::vector<Case> cases = {
      {{"q", "start", "--until", "2025-06-01", "09:30"}, {"q", "start", "--until", "2025-06-01 09:30"}},
      {{"q", "start", "--until=2025-06-01", "09:30"}, {"q", "start", "--until", "2025-06-01 09:30"}},
      {{"q", "start", "--until", "+90m", "--stats"}, {"q", "start", "--until", "+90m", "--stats"}},
      {{"q", "start", "--until", "2025-06-01", "--stats"}, {"q", "start", "--until", "2025-06-01", "--stats"}},
      {{"q", "start", "--until", "2025-06-01"}, {"q", "start", "--until", "2025-06-01"}},
      {{"q", "start", "--until", "2025-06-01", "9am"}, {"q", "start", "--until", "2025-06-01 9am"}},
      {{"q", "start", "--until", "2025-06-01", ""}, {"q", "start", "--until", "2025-06-01 "}},
      {{"q", "start", "--until", "2025-06-01T09:30", "x"}, {"q", "start", "--until", "2025-06-01T09:30", "x"}},
      {{"q", "start", "--until", "tomorrow", "09:30"}, {"q", "start", "--until", "tomorrow", "09:30"}},
      {{"q", "--until", "2025-06-01", "09:30", "--until", "2025-06-02", "10:00"},
       {"q", "--until", "2025-06-01 09:30", "--until", "2025-06-02 10:00"}},
      {{"q", "--until", "2025-02-30", "09:30"}, {"q", "--until", "2025-02-30", "09:30"}},
      {{"q", "--until", "\xff", "09:30"}, {"q", "--until", "\xff", "09:30"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument show where one ends, so a failed join can be told from a
    // correct one: [2025-06-01][09:30] against [2025-06-01 09:30].
    for (const auto& a : c.in) shown += "[" + a + "]";
    EXPECT_EQ(join_until(c.in, now), c.out) << shown;
  }
}

TEST(Startup, UntilValuesThatRead) {
  // Spaces around an offset are allowed, an offset may be negative, and a date and time may go
  // without a zone.
  for (const char* yes : {"+90m", "-10s", " +1h ", "2025-03-04T17:30:00+08:00", "2025-03-04 17:30", "2025-03-04T17:30"})
    EXPECT_TRUE(until_reads(yes, now)) << yes;
  // An offset needs a whole number and a lower-case unit, and one too large to hold is refused,
  // not wrapped round. A time needs its date, and the hour 24 is out of range.
  for (const char* no : {"17:30", "+90", "+1.5h", "+90M", "+", "+99999999999999999h", "2025-03-04 24:00", "soon", ""})
    EXPECT_FALSE(until_reads(no, now)) << no;
}

TEST(Startup, PreScanFindsTheLibraryAndTheCommandWord) {
  const CommandDef root = Cli::declare();
  struct Case {
    Args tokens;
    PreScan want;
  };
  // The expected fields are the library, whether a --library stands after the command word, the
  // word and its index. In {"--library", "/a", "status", "--library", "/b"} the second is true
  // although the value kept is the first one, "/a". {"--library", "start"} has no command, since
  // start is used up as the value.
  const std::vector<Case> cases = {
      {{"--library", "/tmp/lib", "status"}, {"/tmp/lib", false, "status", 2}},
      {{"status", "--library", "/tmp/lib"}, {"/tmp/lib", true, "status", 0}},
      {{"status", "--library=/tmp/lib"}, {"/tmp/lib", true, "status", 0}},
      {{"--library", "/a", "status", "--library", "/b"}, {"/a", true, "status", 2}},
      {{"--quiet", "start"}, {std::nullopt, false, "start", 1}},
      {{"--library", "start"}, {"start", false, std::nullopt, std::nullopt}},
      {{"--", "--library", "x"}, {std::nullopt, false, "--library", 1}},
      // setup's own --library fills both records: the run follows that value.
      {{"--library", "/a", "setup", "--library", "/b"}, {"/b", true, "setup", 2}},
      {{"--library", "/a", "setup", "--lang", "en"}, {"/a", false, "setup", 2}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.tokens) shown += "[" + a + "]";
    EXPECT_EQ(pre_scan(root, c.tokens), c.want) << shown;
  }
}

TEST(Startup, CommandPathFollowsSubCommands) {
  const CommandDef root = Cli::declare();
  // command_path takes the result of pre_scan on the same tokens, so the two are tested as a pair.
  auto path_of = [&](const Args& tokens) { return command_path(root, tokens, pre_scan(root, tokens)); };
  EXPECT_EQ(path_of({"start", "--title", "x"}), "start");
  EXPECT_EQ(path_of({"--json", "status", "--all"}), "status");
  EXPECT_EQ(path_of({"sttus"}), std::nullopt);
  EXPECT_EQ(path_of({}), std::nullopt);
  EXPECT_EQ(path_of({"_run", "/lib/m"}), "_run");
  // Sub-commands, where the grammar declares them.
  for (const auto& sub : root.subcommands) {
    if (sub.subcommands.empty()) continue;
    const auto& first = sub.subcommands.front();
    // The --library and its value between the two words must be stepped over, or "/x" would be
    // tried as the sub-command.
    EXPECT_EQ(path_of({sub.name, "--library", "/x", first.name}), sub.name + "." + first.name);
  }
}

TEST(Startup, GrammarWordsNameEveryCommandAndOption) {
  const auto words = grammar_words(Cli::declare());
  // The count is pinned, so adding or removing a top-level command means changing it here.
  EXPECT_EQ(words.top_level.size(), 41u);
  EXPECT_EQ(words.top_level.front(), "start");
  EXPECT_NE(std::find(words.paths.begin(), words.paths.end(), "_hear-tone"), words.paths.end());
  for (const char* option : {"--json", "--quiet", "--library", "--title", "--until"})
    EXPECT_NE(std::find(words.long_options.begin(), words.long_options.end(), option), words.long_options.end())
        << option;
  EXPECT_TRUE(std::is_sorted(words.long_options.begin(), words.long_options.end()));
  // This finds equal neighbours, which proves there are no duplicates because the list is sorted,
  // as the line above checks.
  EXPECT_EQ(std::adjacent_find(words.long_options.begin(), words.long_options.end()), words.long_options.end());
}

TEST(Startup, SubcommandPathsComeChildrenFirstInGrammarOrder) {
  auto named = [](std::string n, std::vector<CommandDef> subs = {}) {
    CommandDef c;
    c.name = std::move(n);
    c.subcommands = std::move(subs);
    return c;
  };
  // subcommand_names appends to the vector it is given, so each call starts with a fresh one.
  auto paths = [](const CommandDef& c, const std::string& prefix) {
    std::vector<std::string> out;
    subcommand_names(c, prefix, out);
    return out;
  };
  // The command passed in is not listed itself: "t" is missing from the result, and its name does
  // not become a prefix either.
  EXPECT_EQ(paths(named("t", {named("a"), named("b"), named("c")}), ""), (Args{"a", "b", "c"}));
  const CommandDef nested = named("t", {named("a", {named("x"), named("y")})});
  EXPECT_EQ(paths(nested, ""), (Args{"a.x", "a.y", "a"}));
  // The prefix is put before each path with a dot, the parent's own included: "p.a" still follows
  // its children.
  EXPECT_EQ(paths(nested, "p"), (Args{"p.a.x", "p.a.y", "p.a"}));
  EXPECT_TRUE(paths(named("t"), "").empty());
  // The driver's list holds every command and nested path once.
  const auto words = grammar_words(Cli::declare());
  EXPECT_NE(std::find(words.paths.begin(), words.paths.end(), "schedule.add"), words.paths.end());
  // A smaller iterator means an earlier place, so the nested path must come before its parent.
  EXPECT_LT(std::find(words.paths.begin(), words.paths.end(), "schedule.add"),
            std::find(words.paths.begin(), words.paths.end(), "schedule"));
}

TEST(Startup, OnlyTheFiveJobsRunInTheBackground) {
  for (const char* yes : {"_run", "_owed", "_after", "_summary", "_transcripts"}) EXPECT_TRUE(is_background_command(yes));
  // The leading underscore does not decide it: "_try" has one and is refused, and "run" without it
  // is not "_run".
  for (const char* no : {"_try", "_permission", "_hear-tone", "_place", "_trial", "status", "run"})
    EXPECT_FALSE(is_background_command(no));
  Startup s;
  s.background = true;
  const auto ctx = s.context();
  // Setting `background` alone is enough for the context to ask for the outcome to be logged as
  // well.
  EXPECT_TRUE(ctx.background && ctx.log_outcome);
}

TEST(Startup, BrokenUtf8IsReplaced) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one. The bad byte becomes one U+FFFD, three bytes in UTF-8, and its neighbours stay.
  EXPECT_EQ(utf8_replaced("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_replaced("会议"), "会议");
}

}  // namespace

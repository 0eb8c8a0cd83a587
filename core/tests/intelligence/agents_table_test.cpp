// The tool table and the command lines built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "intelligence/agents/table.hpp"

namespace a = core::intelligence::agents;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

namespace {

// The fixed path, prompt and folders let a test write the expected list out word for word. The id
// must be in the table, because the looked-up row is dereferenced at once. A refused build makes
// std::get throw, so the test fails there instead of comparing an empty list.
Args args_of(std::string_view id, a::Choice choice = {}, a::Switches sw = {}, std::chrono::seconds limit = 3600s) {
  auto built = a::build(*a::row(id), "/bin/tool", "PROMPT", "/run", "/run/tmp", choice, limit, sw);
  return std::get<a::Invocation>(built).args;
}

// The mirror of args_of: it expects a refusal, and std::get throws if the choice was accepted
// after all.
a::Refusal refusal_of(std::string_view id, a::Choice choice) {
  return std::get<a::Refusal>(a::build(*a::row(id), "/bin/tool", "P", "/run", "/run/tmp", choice, 60s, {}));
}

}  // namespace

// The lookup is case-sensitive. A chat-only tool has a display name but no row, so a caller
// holding its id gets null from row and must ask chat_only instead.
TEST(AgentTable, LookupsAreExactAndKnowTheChatOnlyTool) {
  // Size, first and last id pin the table's order, so adding a row or moving an end one means
  // changing these lines too.
  EXPECT_EQ(a::rows().size(), 24u);
  EXPECT_EQ(a::rows().front().id, "claude");
  EXPECT_EQ(a::rows().back().id, "codearts");
  EXPECT_EQ(a::row("Claude"), nullptr);
  EXPECT_EQ(a::row("workbuddy"), nullptr);
  EXPECT_EQ(a::name_of("workbuddy"), "WorkBuddy");
  ASSERT_NE(a::chat_only("workbuddy"), nullptr);
  EXPECT_EQ(a::chat_only("claude"), nullptr);
  EXPECT_EQ(a::name_of("kiro"), "Kiro CLI");
}

// Each case compares the whole list, because the place of an option matters as much as its
// presence: kiro's effort goes before the prompt, zeroclaw's model between its own options.
TEST(AgentTable, CommandLinesPutTheInsertedArgumentsInPlace) {
  struct Case {
    std::string_view id;
    a::Choice choice;
    a::Switches sw;
    Args want;
  };
  // The limit is 3600 s for every case here. It reaches antigravity as 60m and openclaw as plain
  // 3600, so the unit belongs to the row.
  const std::vector<Case> cases{
      {"zeroclaw", {"m1", std::nullopt}, {}, {"agent", "-a", "m1", "-m", "PROMPT"}},
      {"trae", {}, {}, {"exec", "-C", "/run", "--json", "-o", "/dev/null", "--", "PROMPT"}},
      {"antigravity",
       {std::nullopt, "high"},
       {},
       {"-p", "PROMPT", "--output-format", "json", "--print-timeout", "60m", "--dangerously-skip-permissions",
        "--effort", "high"}},
      {"kiro", {std::nullopt, "low"}, {}, {"chat", "--no-interactive", "--trust-tools=read,write", "--effort", "low",
                                          "PROMPT"}},
      {"claude",
       {"opus", std::nullopt},
       {.no_session = true},
       {"-p", "PROMPT", "--output-format", "json", "--permission-mode", "dontAsk", "--allowedTools", "Read", "Grep",
        "Glob", "Write", "Edit", "--disallowedTools", "AskUserQuestion", "--no-session-persistence", "--model",
        "opus"}},
      {"codex",
       {std::nullopt, "high"},
       {.no_session = true, .allow_web = true},
       {"exec", "PROMPT", "-C", "/run", "--skip-git-repo-check", "-s", "workspace-write", "--ephemeral", "-c",
        "web_search=\"live\"", "-c", "model_reasoning_effort=high", "--json"}},
      {"openclaw", {}, {}, {"agent", "exec", "PROMPT", "--cwd", "/run", "--json", "--timeout", "3600"}},
  };
  for (const auto& c : cases) EXPECT_EQ(args_of(c.id, c.choice, c.sw), c.want) << c.id;
  EXPECT_EQ(args_of("openclaw", {}, {}, 90s).back(), "90");
  // Index 5 is the value after --print-timeout. Part minutes round up, so 61 s becomes 2m and the
  // tool is not told a shorter time than the limit.
  EXPECT_EQ(args_of("antigravity", {}, {}, 61s)[5], "2m");
  EXPECT_EQ(a::minutes_text(3600s), "60m");
  EXPECT_EQ(a::minutes_text(90s), "2m");
}

// A position past the end is treated as the end. The list has two arguments and insert_at is 9, so
// --safe comes third.
TEST(AgentTable, AnInsertionPlaceBeyondTheListAppends) {
  static constexpr a::Arg one_shot[] = {a::lit("run"), a::slot(a::Slot::prompt)};
  static constexpr a::Arg task[] = {a::lit("--safe")};
  a::Row row{.id = "x", .one_shot = one_shot, .insert_at = 9, .task_args = task};
  auto inv = std::get<a::Invocation>(a::build(row, "/t", "P", "/r", "/r/tmp", {}, 60s, {}));
  EXPECT_EQ(inv.args, (Args{"run", "P", "--safe"}));
}

TEST(AgentTable, ChoicesATooCannotTakeAreRefused) {
  EXPECT_EQ(refusal_of("kiro", {"m", std::nullopt}), a::Refusal::no_model);
  EXPECT_EQ(refusal_of("cursor", {std::nullopt, "high"}), a::Refusal::no_effort);
  EXPECT_EQ(refusal_of("cursor", {"m", "high"}), a::Refusal::no_effort);
  // The effort alone is accepted for this tool, as the command line test shows; the refusal is
  // about the pair.
  EXPECT_EQ(refusal_of("antigravity", {"m", "high"}), a::Refusal::model_with_effort);
  // Settings never become options of the tool: only listed values or plain names pass.
  EXPECT_EQ(refusal_of("claude", {"--dangerously-skip-permissions", std::nullopt}), a::Refusal::unsafe_model);
  // The space is what fails here: a name with one is not a plain name, even though it would still
  // be a single argument.
  EXPECT_EQ(refusal_of("claude", {"opus 4", std::nullopt}), a::Refusal::unsafe_model);
  EXPECT_EQ(refusal_of("claude", {std::nullopt, "-x"}), a::Refusal::unsafe_effort);
  // Slash, dot, at sign, plus and colon all occur in model names and must go on passing the
  // plain-name rule.
  EXPECT_EQ(args_of("opencode", {"anthropic/claude-3.5@v2+x:1", std::nullopt}).back(), "anthropic/claude-3.5@v2+x:1");
}

// Walks the whole table, so a new row is held to these rules without being named here.
TEST(AgentTable, EveryToolIsConfinedToTheRunFolder) {
  // Two tools have no mode between asking for every step and full access; they keep theirs.
  const std::set<std::string_view> no_narrower{"antigravity", "dim"};
  // These are searched as substrings, so a longer argument that merely contains one, such as a
  // rule starting with Bash, counts as well.
  const std::vector<std::string_view> forbidden{"danger-full-access", "full-access", "--dangerously-skip-permissions",
                                                "--add-dir", "--allow-all-paths", "Bash", "shell", "run_shell_command",
                                                "//**", "--approve-mcps"};
  const std::vector<std::string_view> web{"WebFetch", "WebSearch", "web_search", "web_fetch", "url", "webfetch"};
  for (const a::Row& r : a::rows()) {
    const Args plain = args_of(r.id);
    // Some tools take their permissions from the environment, so names and values are joined into
    // one text and searched like the arguments.
    std::string env;
    const auto built = a::build(r, "/t", "P", "/run", "/run/tmp", {}, 60s, {});
    for (const auto& [k, v] : std::get<a::Invocation>(built).env) env += k + "=" + v + "\n";
    for (const auto& arg : plain) {
      for (auto f : forbidden) {
        // The exception covers the list of access words only; the web words below are still
        // checked for these two tools.
        if (!no_narrower.contains(r.id)) {
          EXPECT_EQ(arg.find(f), std::string::npos) << r.id << ": " << arg;
        }
      }
      for (auto w : web) EXPECT_EQ(arg.find(w), std::string::npos) << r.id << ": " << arg;
    }
    for (auto w : web) EXPECT_EQ(env.find(w), std::string::npos) << r.id;
    EXPECT_EQ(env.find("\"*\":\"allow\""), std::string::npos) << r.id;
  }
  // The counterpart of the loop: with the switch on, the same words do appear, which shows that
  // their absence above comes from the switch and not from a misspelt word.
  const Args claude_web = args_of("claude", {}, {.allow_web = true});
  EXPECT_NE(std::find(claude_web.begin(), claude_web.end(), "WebFetch"), claude_web.end());
  auto opencode = std::get<a::Invocation>(
      a::build(*a::row("opencode"), "/t", "P", "/run", "/run/tmp", {}, 60s, {.allow_web = true}));
  // This tool's web permission travels as JSON text in the last environment entry, not as an
  // argument.
  EXPECT_NE(opencode.env.back().second.find("\"webfetch\":\"allow\""), std::string::npos);
}

// A prompt goes either to stdin or into the arguments. For codearts it must not show up in the
// arguments as well, and for claude stdin_bytes stays unset.
TEST(AgentTable, TheInvocationCarriesFolderStdinAndFormat) {
  auto inv = std::get<a::Invocation>(a::build(*a::row("codearts"), "/t", "PROMPT", "/run", "/run/tmp", {}, 60s, {}));
  EXPECT_EQ(inv.stdin_bytes, "PROMPT");
  EXPECT_EQ(std::count(inv.args.begin(), inv.args.end(), "PROMPT"), 0);
  EXPECT_EQ(inv.dir, "/run");
  EXPECT_EQ(inv.printed, a::PrintedForm::opencode);
  EXPECT_FALSE(std::get<a::Invocation>(a::build(*a::row("claude"), "/t", "P", "/r", "/r/t", {}, 60s, {})).stdin_bytes);
}

TEST(AgentTable, ChoicesAreJudgedAgainstAnOffer) {
  using K = a::Verdict::Kind;
  const a::Row& claude = *a::row("claude");
  // An empty list that was read differs from one that was not: here no model is on offer, so opus
  // is refused with nothing to suggest.
  a::Listed read_empty{.models = {}, .efforts = std::vector<std::string>{"low"}, .models_read = true,
                       .efforts_read = true};
  auto v = a::accepts_listed(claude, {"opus", std::nullopt}, read_empty);
  EXPECT_EQ(v.kind, K::model_not_listed);
  EXPECT_TRUE(v.offered.empty());
  v = a::accepts_listed(claude, {std::nullopt, "max"}, read_empty);
  EXPECT_EQ(v.kind, K::effort_not_listed);
  EXPECT_EQ(v.offered, (std::vector<std::string>{"low"}));
  // The fallback offer holds no list to judge by, so even made-up names are accepted.
  EXPECT_EQ(a::accepts_listed(claude, {"anything", "anything"}, a::fallback(claude)).kind, K::accepted);
  // What the tool itself cannot take is reported before the offer is consulted: the answer is
  // no_model, not model_not_listed.
  EXPECT_EQ(a::accepts_listed(*a::row("kiro"), {"m", std::nullopt}, {}).kind, K::no_model);
  EXPECT_EQ(a::accepts_listed(*a::row("antigravity"), {"m", "low"}, {}).kind, K::model_with_effort);
  // A default offer is not the fallback: with no efforts in it, claude's effort is refused as
  // no_effort.
  EXPECT_EQ(a::accepts_listed(claude, {std::nullopt, "low"}, a::Listed{}).kind, K::no_effort);
}

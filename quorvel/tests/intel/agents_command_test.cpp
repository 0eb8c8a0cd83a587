// The agents command run as a process against stand-in tools: the listing
// with each tool's offer, read in parallel and kept in the offers cache, and
// `--try` with its refusals and outcomes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "agents/command.hpp"
#include "json/strict.hpp"
#include "../support/end_line.hpp"
#include "support/files.hpp"
#include "../support/program.hpp"
#include "support/stand_in.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = core::json::Json;
using program_test::Outcome;
using test_support::slurp;
using test_support::spill;

namespace {

class Agents : public ::testing::Test {
 protected:
  fs::path tools() const { return scratch.root() / "tools"; }
  fs::path runs(std::string_view name) const { return scratch.root() / (std::string(name) + ".runs"); }
  // The log is created by the first logged run, so a missing file means the tool was never asked,
  // or only for its version. Lines are counted, so an argument with a line break in it would count
  // more than once.
  std::size_t count(std::string_view name) const {
    if (!fs::exists(runs(name))) return 0;
    const std::string t = slurp(runs(name));
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }
  // A tool that prints `version` for its version flag, logs every other run with its arguments, and answers by them.
  void tool(std::string_view name, std::string_view version_flag, std::string_view version, std::string_view cases) {
    // The version branch looks at the first argument only and exits before the log line. The
    // second case matches all the arguments joined by spaces, so a pattern such as -p* takes a
    // whole prompt run; a run that matches nothing is still logged, then exits 1. The texts land
    // inside single quotes in the script, so they must not hold one themselves.
    test_support::stand_in(tools(), name,
                           "case \"$1\" in " + std::string(version_flag) + ") echo '" + std::string(version) +
                               "'; exit 0 ;; esac\necho \"$*\" >> '" + runs(name).string() + "'\ncase \"$*\" in\n" +
                               std::string(cases) + "\n  *) exit 1 ;;\nesac");
  }
  // The help text is the source of what other tests expect: "(low|high)" becomes the efforts low
  // and high, and the --no-session-persistence line is why a try passes that switch. Calling this
  // again with another version replaces the script, which is how a test plays an upgrade.
  void claude(std::string_view version = "2.1.0 (Claude Code)") {
    tool("claude", "--version", version,
         "  --help) echo 'Usage: claude'; echo '  --effort LEVEL  Effort (low|high)';"
         " echo '  --no-session-persistence  Keep nothing' ;;\n"
         "  -p*) echo '{\"type\":\"result\",\"result\":\"OK\"}' ;;");
  }
  // The executable is called agent while the listing's id is cursor, so its runs are counted with
  // count("agent").
  void cursor() { tool("agent", "-v", "1.0.0", "  --list-models) printf 'fast-1 - Fast\\nfast-2 - Two\\n' ;;"); }
  // With no cases, any run but the version probe is logged and fails, so a count of 0 proves that
  // the tool was left alone.
  void old_qwen() { tool("qwen", "-v", "0.1.0", ""); }

  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    env.push_back("QUORVEL_TEST_AGENT_DIRS=" + tools().string());
    return scratch.run(args, env);
  }
  // Output that doesn't parse fails the test but returns a null value, which is not equal to the
  // empty array expected when no tool is found.
  static Json agents_of(const Outcome& o) {
    auto v = core::json::parse(o.out);
    EXPECT_TRUE(v) << o.out << o.err;
    return v ? (*v)["agents"] : Json();
  }
  // The pointer is into the array passed in, so that array has to outlive its use.
  static const Json* entry(const Json& agents, std::string_view id) {
    for (const Json& a : agents)
      if (a["id"] == id) return &a;
    return nullptr;
  }

  program_test::Scratch scratch;
};

}  // namespace

TEST_F(Agents, NoToolFound) {
  fs::create_directories(tools());
  const auto text = run({"agents"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "No agent that can write minutes was found on this computer.\n");
  const auto json = run({"--json", "agents"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(agents_of(json), Json::array());
}

TEST_F(Agents, ListsEveryToolWithItsOfferInBothLanguages) {
  claude();
  cursor();
  old_qwen();
  const auto o = run({"--json", "agents"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Json agents = agents_of(o);
  ASSERT_EQ(agents.size(), 3u) << o.out;
  // Comparing the dumped text pins the order of the keys and their absence too: Cursor's row has
  // no efforts at all, and only the outdated tool's row has too_old.
  EXPECT_EQ(agents[0].dump(), R"({"id":"claude","name":"Claude Code","version":"2.1.0","ok":true,"min_version":"2.0.0",)"
                              R"("models":[{"id":"sonnet"},{"id":"opus"},{"id":"fable"}],"efforts":["low","high"]})");
  EXPECT_EQ(agents[1].dump(), R"({"id":"cursor","name":"Cursor","version":"1.0.0","ok":true,"min_version":null,)"
                              R"("models":[{"id":"fast-1"},{"id":"fast-2"}]})");
  EXPECT_EQ(agents[2].dump(), R"({"id":"qwen","name":"Qwen Code","version":"0.1.0","ok":false,"min_version":"0.20.0",)"
                              R"("models":[],"too_old":true})");
  EXPECT_EQ(count("qwen"), 0u);  // too old: the row's own offer, the tool not asked

  const auto en = run({"agents"});
  EXPECT_EQ(en.out, "claude · Claude Code 2.1.0\ncursor · Cursor 1.0.0\n"
                    "qwen · Qwen Code 0.1.0: too old, needs 0.20.0 or newer\n");
  const auto zh = run({"agents"}, {"LANG=zh_CN.UTF-8"});
  EXPECT_EQ(zh.out, "claude · Claude Code 2.1.0\ncursor · Cursor 1.0.0\n"
                    "qwen · Qwen Code 0.1.0：版本太旧，需要 0.20.0 或更新\n");
}

TEST_F(Agents, TheCacheSparesTheToolsUntilTheToolOrTheProgramChanges) {
  claude();
  cursor();
  ASSERT_EQ(run({"agents"}).code, 0);
  // These first counts are the unit for the rest of the test: each full reading adds 2 lines for
  // claude and 1 for agent, so the later expectations are multiples of them.
  const std::size_t claude_runs = count("claude"), cursor_runs = count("agent");
  EXPECT_EQ(claude_runs, 2u);  // its help, for the efforts and for the switches
  EXPECT_EQ(cursor_runs, 1u);
  ASSERT_EQ(run({"agents"}).code, 0);
  EXPECT_EQ(count("claude"), claude_runs);
  EXPECT_EQ(count("agent"), cursor_runs);

  // A new version of one tool: only that one is read again.
  claude("2.2.0 (Claude Code)");
  // The version probe isn't logged, so the rise from 2 to 4 comes only from claude's help being
  // read again; agent stays at 1.
  EXPECT_EQ(agents_of(run({"--json", "agents"}))[0]["version"], "2.2.0");
  EXPECT_EQ(count("claude"), 2 * claude_runs);
  EXPECT_EQ(count("agent"), cursor_runs);

  // A damaged cache file is read past, and written again.
  spill(scratch.app() / "agents" / "cursor.json", "{\"path\": [");
  // The spilled text is cut off inside an array, so it can't be parsed. Cursor must then be asked
  // once more, from 1 run to 2, and the file must end up whole.
  ASSERT_EQ(run({"agents"}).code, 0);
  EXPECT_EQ(count("agent"), 2 * cursor_runs);
  EXPECT_TRUE(core::json::parse(slurp(scratch.app() / "agents" / "cursor.json")));

  // Another build of the program: every entry is read again.
  const fs::path copy = scratch.root() / "quorvel-copy";
  // Copied before QUORVEL_BIN is changed below, while the variable still names the original
  // program.
  fs::copy_file(std::getenv("QUORVEL_BIN"), copy);
  ::chmod(copy.c_str(), 0755);
  test_support::Env env;
  env.set("QUORVEL_BIN", copy.string());
  ASSERT_EQ(run({"agents"}).code, 0);
  // Three readings of 2 runs each make 6: the first listing, the new version, and the copied
  // program.
  EXPECT_EQ(count("claude"), 3 * claude_runs);
  EXPECT_EQ(count("agent"), 3 * cursor_runs);
  // --fresh asks again once the kept reading is a minute old; right after a reading it is still kept.
  ASSERT_EQ(run({"agents", "--fresh"}).code, 0);
  EXPECT_EQ(count("agent"), 3 * cursor_runs);
}

TEST_F(Agents, AHungToolHoldsTheListingOnlyUntilItsDeadline) {
  claude();
  // An ACP peer that never answers, and a listing and a help that never end.
  const std::string pids = (scratch.root() / "pids").string();
  // exec puts sleep in the place of the shell under the same process id, so the id written to the
  // file is that of the process that hangs.
  const std::string hang = "echo $$ >> '" + pids + "'; exec sleep 600";
  tool("kimi", "-V", "1.0.0", "  acp) " + hang + " ;;");
  tool("agy", "--version", "1.2.0", "  models) " + hang + " ;;\n  --help) " + hang + " ;;");
  const auto start = std::chrono::steady_clock::now();
  const auto o = run({"--json", "agents"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_LT(took, 25s);
  const Json agents = agents_of(o);
  // The agy script is listed under the id antigravity, and the rows are looked up by id, so this
  // test doesn't depend on their order.
  ASSERT_EQ(agents.size(), 3u) << o.out;
  // The hung tools are listed with their rows' own offers; the other as it said.
  EXPECT_EQ((*entry(agents, "kimi"))["models"], Json::array());
  EXPECT_EQ((*entry(agents, "antigravity"))["efforts"], Json::parse(R"(["low","medium","high","xhigh","max"])"));
  EXPECT_EQ((*entry(agents, "claude"))["efforts"], Json::parse(R"(["low","high"])"));
  // Each hung run was ended with its process group.
  const std::string started = slurp(pids);
  // Only three commands hang (acp, models and --help), so four ids mean that one of them was
  // started more than once.
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 4) << started;
  for (std::size_t at = 0; at < started.size();) {
    const std::size_t nl = started.find('\n', at);
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody has waited for still exists, so this also requires that it was reaped.
    EXPECT_NE(::kill(std::stoi(started.substr(at, nl - at)), 0), 0);
    at = nl + 1;
  }
}

TEST_F(Agents, TwoListingsAtOnceLeaveWholeCacheFiles) {
  claude();
  cursor();
  const pid_t one = scratch.start({"agents"}, {"QUORVEL_TEST_AGENT_DIRS=" + tools().string()});
  const auto two = run({"agents"});
  EXPECT_EQ(two.code, 0);
  // Both listings must have ended before the folder is read, or a file still being written could
  // be taken for a broken one.
  EXPECT_EQ(scratch.wait(one).code, 0);
  for (const auto& e : fs::directory_iterator(scratch.app() / "agents")) {
    // A temporary file left behind under another ending fails here; a half-written entry fails at
    // the parse below.
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
    EXPECT_TRUE(core::json::parse(slurp(e.path()))) << e.path();
  }
}

TEST_F(Agents, TryRunsTheShortTestWithTheToolsSwitches) {
  claude();
  const auto o = run({"agents", "--try", "claude"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Claude Code works.\n");
  // A help run logs just "--help", so finding the switch here shows that it was handed to the test
  // run itself.
  const std::string logged = slurp(runs("claude"));
  EXPECT_NE(logged.find("--no-session-persistence"), std::string::npos) << logged;
  const auto json = run({"--json", "agents", "--try", "claude", "--effort", "high"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(core::json::parse(json.out).value_or(Json())["ok"], true) << json.out;
}

TEST_F(Agents, TryRefusesWhatCannotBeRun) {
  claude();
  cursor();
  // Each case runs twice: with --json, where machine and which are the expected "error" and
  // "which" fields, and without it, where says must appear in the error output.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string_view machine;
    std::string_view which;
    std::string_view says;
  };
  for (const auto& c : std::vector<Case>{
           {{"--try", "Claude"}, 2, "no_such_agent", "Claude", "There is no agent called Claude."},
           {{"--try", "kiro", "--model", "x"}, 2, "unsupported_choice", "--model", "Kiro CLI can't be given a model"},
           {{"--try", "antigravity", "--model", "m", "--effort", "low"}, 2, "unsupported_choice", "--effort",
            "Antigravity can't take both a model and a reasoning effort."},
           {{"--try", "cursor", "--model", "nope"}, 2, "unsupported_choice", "--model",
            "Cursor has no model called nope on this computer. It has: fast-1, fast-2."},
           {{"--try", "claude", "--effort", "max"}, 2, "unsupported_choice", "--effort",
            "Claude Code doesn't take the reasoning effort max on this computer. It takes: low, high."},
           {{"--try", "codex"}, 6, "agent_missing", "codex", "Codex isn't on this computer."},
       }) {
    std::vector<std::string> args{"--json", "agents"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = run(args);
    EXPECT_EQ(o.code, c.code) << c.args[1] << o.out << o.err;
    const auto v = core::json::parse(o.out).value_or(Json());
    EXPECT_EQ(v.value("error", ""), c.machine) << o.out;
    EXPECT_EQ(v.value("which", ""), c.which) << o.out;
    std::vector<std::string> plain{"agents"};
    plain.insert(plain.end(), c.args.begin(), c.args.end());
    const auto text = run(plain);
    EXPECT_NE(text.err.find(c.says), std::string::npos) << text.err;
  }
  // Cursor's models were read, kept, and read once more when the kept list lacked the model chosen again.
  EXPECT_EQ(count("agent"), 2u);
}

TEST_F(Agents, ATestThatFailsSaysWhatTheToolSaid) {
  // The script itself exits 0 after its echo, so the failure has to be read from is_error in the
  // answer. Its --help run matches no case and exits 1, which must not keep the test instruction
  // from being sent.
  tool("claude", "--version", "2.1.0", "  -p*) echo '{\"type\":\"result\",\"is_error\":true,\"result\":\"not logged in\"}' ;;");
  const auto o = run({"--json", "agents", "--try", "claude"});
  EXPECT_EQ(o.code, 6) << o.err;
  const auto v = core::json::parse(o.out).value_or(Json());
  EXPECT_EQ(v.value("error", ""), "agent_failed") << o.out;
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v.value("detail", ""), "not logged in");
  const auto text = run({"agents", "--try", "claude"});
  EXPECT_NE(text.err.find("Claude Code couldn't complete a short test instruction; its own words are below."),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("not logged in"), std::string::npos);
}

TEST(AgentsTry, TheChildsLastEndLineBecomesTheCommandsOutcome) {
  program_test::Scratch scratch;
  scratch.share_home();
  const quorvel::trail::Scope own;
  const fs::path log = scratch.app() / "logs" / "quorvel.log";
  // Only the third line may win for 4242. The first is an earlier end of the same process, 14242
  // merely contains the number, and the last line is a start, not an end. The winner also carries
  // a further field and a carriage return, neither of which may leak into the code.
  spill(log, "2026-01-01T00:00:00.000Z INFO quorvel[4242] agents end code=agent_failed\n"
             "2026-01-01T00:00:01.000Z INFO quorvel[14242] agents end code=bad_config\n"
             "2026-01-01T00:00:02.000Z ERROR quorvel[4242] agents end code=agent_timed_out why=timeout\r\n"
             "2026-01-01T00:00:03.000Z INFO quorvel[4242] agents start code=other\n");
  quorvel::agents::adopt_child_outcome(4242);
  EXPECT_EQ(program_test::end_fields(6)["code"], "agent_timed_out");
  // A child that wrote no end line leaves the outcome as it was.
  quorvel::agents::adopt_child_outcome(777);
  EXPECT_EQ(program_test::end_fields(6)["code"], "agent_timed_out");
}

// By shell convention 130 is 128 + 2 (SIGINT) and 137 is 128 + 9 (SIGKILL), but a program may also
// return such a number itself. So 140 without the signal flag stays the child's own code, and 130
// counts as an interruption with or without the flag once Ctrl-C was passed on. A child that
// answers a passed-on Ctrl-C with 1 keeps its 1.
TEST(AgentsTry, AChildsOwnCodeAbove128IsPassedOnAndOnlyAPassedOnCtrlCIsAnInterruption) {
  using quorvel::agents::ChildEnd;
  using quorvel::agents::child_end;
  struct Case {
    quorvel::spawn::Exited exited;
    bool passed_on;
    ChildEnd end;
  };
  for (const auto& c : std::vector<Case>{
           {{140, false}, false, ChildEnd::own_code},
           {{6, false}, false, ChildEnd::own_code},
           {{137, true}, false, ChildEnd::signalled},
           {{130, true}, true, ChildEnd::interrupted},
           {{130, false}, true, ChildEnd::interrupted},
           {{1, false}, true, ChildEnd::own_code},
       })
    EXPECT_EQ(child_end(c.exited, c.passed_on), c.end) << c.exited.status << " " << c.passed_on;
}

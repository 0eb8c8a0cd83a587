// One agent run through stand-in tools, one per way a run can end.
#include <gtest/gtest.h>

#include <signal.h>

#include "contract/layout.hpp"
#include "intelligence/harness/run.hpp"
#include "support/stand_in.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace h = core::intelligence::harness;
namespace a = core::intelligence::agents;
namespace fs = std::filesystem;
using core::contract::session::Kind;
using namespace std::chrono_literals;
using test_support::slurp;
using test_support::spill;

namespace {

// Each test gets a new fixture, with a temporary folder that serves as the meeting itself, a
// context.json to guard and one run folder. A test may call run several times on that same run
// folder, so what one tool leaves there is still in place when the next run is asked for.
class AgentRun : public ::testing::Test {
 protected:
  AgentRun() {
    data = core::contract::layout::session_data(dir.path());
    fs::create_directories(data);
    spill(data / "context.json", "{\"ctx\":true}\n");
    // Made in the constructor's body, and so kept in an optional, because the run folder lies
    // inside data, which has to exist first.
    folder.emplace(*h::RunFolder::create(h::RunFolder::path_in(data), "TASK"));
  }

  // Runs a shell body as if it were the tool named by id: the row found for that id decides how it
  // is called and read, while the body decides what it does. The body works in the run folder, so
  // a plain answer.json there is the answer file.
  h::Asked run(std::string_view id, std::string_view body, a::Choice choice = {}, std::chrono::seconds limit = 20s,
               core::intelligence::process::StopCheck stop = core::intelligence::process::never) {
    h::Settings s;
    s.limit = limit;
    s.row = a::row(id);
    s.program = test_support::stand_in(dir / "bin", std::string(id) + "-" + std::to_string(made++), body);
    s.choice = std::move(choice);
    s.stop = std::move(stop);
    // Taken anew for each run, so what is put back afterwards is the state just before this run
    // and not that of the test's start.
    auto guarded = h::Guarded::take(dir.path(), Kind::names, "en");
    return h::ask(s, *folder, Kind::names, *guarded, false);
  }

  // The reference points into asked, so a caller must keep the Asked in a variable or finish with
  // the result in the same expression. On an answer the test is marked failed and a static
  // placeholder is returned; its code is not_submitted, but the recorded failure stops that from
  // passing as a match.
  static const h::Failed& failed(const h::Asked& asked) {
    static const h::Failed none{std::nullopt, h::Failure::NotSubmitted{}};
    if (auto* f = std::get_if<h::Failed>(&asked.result)) return *f;
    ADD_FAILURE() << "an answer: " << std::get<std::string>(asked.result);
    return none;
  }
  // Returns a copy, so it may be used on a temporary Asked. On a failed run it records the cause
  // chain and gives an empty text, and the test goes on.
  static std::string answer(const h::Asked& asked) {
    if (auto* s = std::get_if<std::string>(&asked.result)) return *s;
    ADD_FAILURE() << "failed: " << std::get<h::Failed>(asked.result).failure.cause().chain();
    return {};
  }

  test_support::TempDir dir{"agentrun"};
  fs::path data;
  std::optional<h::RunFolder> folder;
  int made = 0;
};

// A killed process whose parent has not yet reaped it still has a stat entry, with the state Z
// straight after the name in brackets, as in "12 (sleep) Z 1". It no longer runs, so it counts as
// gone just as a missing entry does.
bool gone(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

}  // namespace

TEST_F(AgentRun, AnswersFromTheFileOrTheReply) {
  // Written, then the tool hangs until its limit: the answer counts.
  EXPECT_EQ(answer(run("claude", "echo '{\"a\":1}' > answer.json; exec sleep 60", {}, 1s)), "{\"a\":1}\n");
  // Only white space in the file: the JSON object of the final reply is the answer.
  EXPECT_EQ(answer(run("claude", "printf ' \\n' > answer.json; echo '{\"type\":\"result\",\"result\":\"here {\\\"b\\\":2} it is\"}'")),
            "{\"b\":2}");
  // A stale answer of an earlier run is never taken.
  spill(folder->answer(), "{\"old\":true}");
  // The reply has no JSON object to fall back on, so the old file is the only thing that could
  // pass for an answer; not_submitted shows it was not read.
  EXPECT_EQ(failed(run("claude", "echo '{\"type\":\"result\",\"result\":\"no json here\"}'")).failure.code(),
            "not_submitted");
}

// Each failure is checked at three levels: its own code, the code the job reports and the full
// cause chain. Several endings share "exited" and "agent_failed", and only the chain tells a login
// problem from a rate limit.
TEST_F(AgentRun, EveryEndingHasItsCode) {
  struct Case {
    std::string_view id, body, code, job_code, chain;
  };
  // The first case writes an answer and still fails, because the tool exits with 1; a tool stopped
  // at its limit keeps its answer. The fourth exits with 0, but its reply is marked as an error,
  // which counts as exited too.
  const std::vector<Case> cases{
      {"claude", "echo '{}' > answer.json; exit 1", "exited", "agent_failed", "agent.exited"},
      {"claude", "echo 'Error: 401 Unauthorized' >&2; exit 3", "exited", "agent_failed", "agent.exited.auth"},
      {"claude", "kill -9 $$", "killed", "agent_failed", "agent.killed"},
      {"claude", "echo '{\"type\":\"result\",\"is_error\":true,\"result\":\"quota exceeded\"}'", "exited",
       "agent_failed", "agent.exited.rate_limited"},
      {"claude", "echo '{\"type\":\"result\",\"result\":\"done\"}'", "not_submitted", "not_submitted",
       "agent.not_submitted"},
      {"kiro", "echo never started > started", "refused", "bad_config", "agent.refused"},
  };
  for (const auto& c : cases) {
    // Only kiro is given a model here, and that run is refused.
    const a::Choice choice = c.id == "kiro" ? a::Choice{"m", std::nullopt} : a::Choice{};
    const auto asked = run(c.id, c.body, choice);
    const h::Failed& f = failed(asked);
    EXPECT_EQ(f.failure.code(), c.code) << c.body;
    EXPECT_EQ(f.failure.job_code(), c.job_code) << c.body;
    EXPECT_EQ(f.cause().chain(), c.chain) << c.body;
  }
  // The kiro body would have made this file in its working folder, so its absence shows the
  // refusal came before any start.
  EXPECT_FALSE(fs::exists(folder->path() / "started"));
  h::Settings nothing;
  nothing.row = a::row("claude");
  nothing.program = dir / "no-such-tool";
  // Here auto makes a copy of the Failed, which is needed because the Asked it lies in is gone at
  // the end of the statement.
  const auto missing =
      failed(h::ask(nothing, *folder, Kind::names, *h::Guarded::take(dir.path(), Kind::names, "en"), false));
  // The prefix is 18 characters long; what follows it depends on the spawn error and is left open.
  EXPECT_EQ(missing.cause().chain().substr(0, 18), "agent.start.spawn.");
  EXPECT_TRUE(missing.said);
}

// An ignored signal stays ignored across fork and exec, so the shell, its background sleep and the
// subshell all outlast TERM and only KILL can end them. Each of the three writes its pid for the
// check below, and wait keeps the shell itself alive until the limit of one second.
TEST_F(AgentRun, AToolThatIgnoresTermIsKilledAtItsDeadlineWithItsWholeGroup) {
  const fs::path pids = dir / "pids";
  const auto start = std::chrono::steady_clock::now();
  const auto asked = run("claude",
                         "trap '' TERM; sleep 60 & echo $! >> " + pids.string() +
                             "; (trap '' TERM; sleep 60) & echo $! >> " + pids.string() + "; echo $$ >> " +
                             pids.string() + "; wait",
                         {}, 1s);
  const h::Failed& f = failed(asked);
  EXPECT_EQ(f.failure.code(), "timed_out");
  EXPECT_EQ(f.failure.job_code(), "agent_timed_out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // of their 60
  std::vector<pid_t> left;
  std::istringstream in(slurp(pids));
  for (pid_t p; in >> p;) left.push_back(p);
  ASSERT_EQ(left.size(), 3u);
  // Polled rather than checked once, since two of the three are not children of this test and may
  // take a moment to disappear after the kill.
  for (pid_t p : left) EXPECT_TRUE(test_support::wait_for([&] { return gone(p); })) << p;
}

TEST_F(AgentRun, AnInterruptionStopsAtOnceWithNoUsageAndNoWords) {
  const auto start = std::chrono::steady_clock::now();
  // Turns true 300 ms after the start, which leaves the tool time to print its usage line first.
  // The run must then drop that usage, and must end well before both the 30 s limit and the tool's
  // 60 s sleep.
  auto stop = [start] { return std::chrono::steady_clock::now() - start > 300ms; };
  const auto asked = run("codex", "echo '{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":1}}'; exec sleep 60",
                         {}, 30s, stop);
  const h::Failed& f = failed(asked);
  EXPECT_EQ(f.failure.code(), "interrupted");
  EXPECT_FALSE(f.said);
  EXPECT_FALSE(asked.usage);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // of the limit's 30
}

// The tool reports its turn as completed and then sleeps on without exiting. The answer still
// comes from the file, and the usage from the event: 4 tokens in, 2 out.
TEST_F(AgentRun, AClosedStreamThatGoesQuietEndsTheRunAsAnExit) {
  const auto asked = run("codex",
                         "echo '{\"x\":1}' > answer.json; echo '{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":"
                         "4,\"output_tokens\":2}}'; exec sleep 60");
  EXPECT_EQ(answer(asked), "{\"x\":1}\n");
  EXPECT_EQ(asked.usage, (h::Usage{4, 2}));
}

TEST_F(AgentRun, ModelsTheToolSaysItRanOn) {
  // The JSON is left open inside modelUsage; each call below adds its models, the two closing
  // braces and the closing shell quote.
  const std::string claude_on = "echo '{}' > answer.json; echo '{\"type\":\"result\",\"result\":\"x\",\"modelUsage\":{";
  const auto sub = run("claude", claude_on + "\"claude-sonnet-4\":{}}}'", {"opus", std::nullopt});
  EXPECT_EQ(failed(sub).failure.code(), "substituted");
  EXPECT_EQ(std::get<h::Failure::Substituted>(failed(sub).failure.value()).models, "claude-sonnet-4");
  // One matching model is enough and case does not matter: "claude-Opus-4" contains "opus", so the
  // extra "x" does no harm.
  EXPECT_EQ(answer(run("claude", claude_on + "\"x\":{},\"claude-Opus-4\":{}}}'", {"opus", std::nullopt})), "{}\n");

  const std::string qoder_on = "echo '{}' > answer.json; echo '{\"type\":\"result\",\"result\":\"x\",\"modelUsage\":{";
  // For qoder the reported name need not resemble the one asked for: "anything-real" passes for
  // "m1", while "auto" counts as a substitution.
  EXPECT_EQ(failed(run("qoder", qoder_on + "\"auto\":{}}}'", {"m1", std::nullopt})).failure.code(), "substituted");
  EXPECT_EQ(answer(run("qoder", qoder_on + "\"anything-real\":{}}}'", {"m1", std::nullopt})), "{}\n");

  // With ModelReport::none the usage is not looked at, even when it is there. Otherwise names come
  // in the order written, z before a, and a line that is not JSON is skipped.
  EXPECT_EQ(h::reported_models(a::ModelReport::none, R"({"modelUsage":{"a":{}}})"), std::vector<std::string>{});
  EXPECT_EQ(h::reported_models(a::ModelReport::contains, "{\"modelUsage\":{\"z\":{},\"a\":{}}}\nnot json\n"),
            (std::vector<std::string>{"z", "a"}));
}

TEST_F(AgentRun, TheToolsWorldFolderEnvironmentAndStandardInput) {
  // The body copies its standard input into answer.json, so the answer shows exactly what the tool
  // was sent.
  const auto asked = run("codearts",
                         "cat > answer.json; { pwd; echo \"$PWD|$TMPDIR|$TMP|$TEMP|$QUORVEL_HARNESS_TASK\"; } > seen; "
                         "echo '{\"type\":\"text\",\"part\":{\"text\":\"ok\"}}'");
  EXPECT_EQ(answer(asked), h::instruction(*folder));
  const std::string p = folder->path().string();
  EXPECT_EQ(slurp(folder->path() / "seen"), p + "\n" + p + "|" + p + "/tmp|" + p + "/tmp|" + p + "/tmp|names\n");
  EXPECT_EQ(slurp(folder->tmp() / "prompt.txt"), h::instruction(*folder));

  h::Settings first;
  first.row = a::row("claude");
  first.program = test_support::stand_in(dir / "bin", "claude-path", "echo \"$PATH\" > answer.json");
  first.path_first = dir / "own bin";
  auto guarded = h::Guarded::take(dir.path(), Kind::names, "en");
  const std::string path = answer(h::ask(first, *folder, Kind::names, *guarded, false));
  EXPECT_TRUE(path.starts_with((dir / "own bin").string() + ":")) << path;
  // A colon separates the entries of PATH, so this folder would be read as two, one ending in "a"
  // and one named "b". It must therefore not be put in front.
  first.path_first = dir / "a:b";
  EXPECT_FALSE(answer(h::ask(first, *folder, Kind::names, *guarded, false)).starts_with((dir / "a").string()));

  const auto open = run("opencode", "echo \"$OPENCODE_PERMISSION\" > answer.json");
  EXPECT_NE(answer(open).find("\"*\":\"deny\""), std::string::npos);
}

TEST_F(AgentRun, GuardedFilesArePutBackAndARefusalTouchesNothing) {
  EXPECT_EQ(answer(run("claude", "rm ../context.json; echo '{}' > answer.json")), "{}\n");
  EXPECT_EQ(slurp(data / "context.json"), "{\"ctx\":true}\n");

  h::Settings s;
  s.row = a::row("kiro");
  s.program = dir / "unused";
  s.choice = {"m", std::nullopt};
  auto guarded = h::Guarded::take(dir.path(), Kind::names, "en");
  // Changed after the guard was taken but before the run. Had the refusal gone on to put files
  // back, the earlier content would replace this text.
  spill(data / "context.json", "changed before the run");
  EXPECT_EQ(failed(h::ask(s, *folder, Kind::names, *guarded, false)).failure.code(), "refused");
  EXPECT_EQ(slurp(data / "context.json"), "changed before the run");
}

// The tool replaces the data folder with a plain file of the same name, so no path below it can be
// created. The file that could not be put back is listed in not_restored, while the result still
// says how the run itself ended.
TEST_F(AgentRun, APutBackThatFailsIsToldApartFromHowTheRunWent) {
  const auto asked = run("claude", "d=$(dirname \"$PWD\"); rm -rf \"$d\"; printf x > \"$d\"; echo '{}'; exit 0");
  // The tool took the data folder (its run folder with it): the meeting's file cannot be put back.
  EXPECT_EQ(asked.not_restored, (std::vector<fs::path>{data / "context.json"}));
  ASSERT_TRUE(std::holds_alternative<h::Failed>(asked.result));
  EXPECT_EQ(failed(asked).failure.code(), "not_submitted");
}

TEST(AgentTry, TheShortTestRun) {
  test_support::TempDir dir("try");
  const auto ok = test_support::stand_in(dir / "bin", "claude-ok",
                                         "pwd > " + (dir / "where").string() + "; echo '{\"type\":\"result\",\"result\":\"OK\"}'");
  EXPECT_FALSE(h::try_agent(*a::row("claude"), ok, {}, 20s, {}, core::intelligence::process::never));
  // Cuts off the newline that pwd adds; with it the path would never exist and the check below
  // would prove nothing.
  const fs::path where = slurp(dir / "where").substr(0, slurp(dir / "where").size() - 1);
  EXPECT_TRUE(where.filename().string().starts_with("quorvel-try-"));
  EXPECT_FALSE(fs::exists(where));

  const auto bad = test_support::stand_in(dir / "bin", "claude-bad", "echo '{\"type\":\"result\",\"is_error\":true,\"result\":\"not logged in\"}'");
  auto f = h::try_agent(*a::row("claude"), bad, {}, 20s, {}, core::intelligence::process::never);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->failure.code(), "exited");
  EXPECT_EQ(f->said, "not logged in");
  EXPECT_EQ(f->cause().chain(), "agent.exited.auth");
  auto refused = h::try_agent(*a::row("cursor"), bad, {std::nullopt, "high"}, 20s, {}, core::intelligence::process::never);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure.code(), "refused");
}

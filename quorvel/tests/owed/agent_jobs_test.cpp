// Jobs written by an agent tool: the library's agent settings checked in
// order, a minutes job run end to end through a stand-in tool, and Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <sstream>

#include "../library/library_fixture.hpp"
#include "../support/program.hpp"
#include "contract/layout.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/speakers.hpp"
#include "intel/agent_backend.hpp"
#include "intelligence/harness/folder.hpp"
#include "owed/jobs.hpp"
#include "owed/seams.hpp"
#include "support/file_stamp.hpp"
#include "support/jobs.hpp"
#include "support/lines.hpp"
#include "support/log_text.hpp"
#include "support/poll.hpp"
#include "support/stand_in.hpp"

namespace fs = std::filesystem;
namespace owed = quorvel::owed;
using core::contract::session::Kind;
using core::contract::session::Session;
using core::contract::session::State;
using library_test::Env;
using library_test::slurp;
using library_test::spill;
using quorvel::strings::Lang;

namespace {

// Where this process seeks agent tools, fixed before anything seeks one.
const fs::path& tools() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvel-agent-tools-" + std::to_string(::getpid()));
    fs::create_directories(d);
    ::setenv("QUORVEL_TEST_AGENT_DIRS", d.c_str(), 1);
    return d;
  }();
  return dir;
}
const bool tools_set = (tools(), true);
struct ToolsGone {
  ~ToolsGone() {
    std::error_code ec;
    fs::remove_all(tools(), ec);
  }
} tools_gone;

core::contract::session::Intelligence harness(std::optional<std::string> agent, std::optional<std::string> model = {},
                                              std::optional<std::string> effort = {}) {
  core::contract::session::Intelligence i;
  i.mode = core::contract::session::IntelligenceMode::harness;
  i.agent = std::move(agent);
  i.model = std::move(model);
  i.effort = std::move(effort);
  return i;
}

const char* good_minutes = R"({"corrections":[],"minutes":{"summary":"{S1} ships friday","recap":[],"next_steps":[]}})";

// A stand-in's answers to the listing's questions, so that only a run does the rest.
const std::string probes = "case \"$1\" in --version) echo 2.1.0; exit 0;; --help) exit 0;; esac\n";
// A stand-in shell's own id as the program sees it, in $own: in a confined
// tool's PID namespace of its own, $$ and $! are other numbers.
const std::string own_id = "read -r own _ < /proc/self/stat";

// A claude stand-in: version 2.1.0; a run answers "no" first and, once rejected.md is there, a good answer.
std::string claude_body() {
  return std::string("case \"$1\" in --version) echo '2.1.0 (Claude Code)'; exit 0;; --help) exit 0;; esac\n"
                     "if [ -f rejected.md ]; then printf '%s' '") +
         good_minutes +
         "' > answer.json; else echo no > answer.json; fi\n"
         "echo '{\"type\":\"result\",\"result\":\"done\",\"usage\":{\"input_tokens\":7,\"output_tokens\":9}}'\n";
}

}  // namespace

TEST(AgentBackend, RefusalsInTheirOrder) {
  namespace i = quorvel::intel;
  fs::remove_all(tools());
  fs::create_directories(tools());
  test_support::stand_in(tools(), "codex", "echo 'codex-cli 0.50.0'");
  test_support::stand_in(tools(), "claude", "echo '2.1.0 (Claude Code)'");
  const quorvel::strings::Cmd plain;
  struct Case {
    core::contract::session::Intelligence settings;
    std::string_view code, which;
    int exit;
    std::string_view says;
  };
  const std::vector<Case> cases{
      {harness("   "), "bad_config", "intelligence.agent", 2, "quorvel setup --mode harness --agent <id>"},
      {harness("workbuddy"), "agent_missing", "workbuddy", 6, "WorkBuddy"},
      {harness("Claude"), "bad_config", "intelligence.agent", 2, "intelligence.agent"},
      // The table decides before the disk is searched: kiro is not installed.
      {harness("kiro", "m1"), "bad_config", "intelligence.model", 2, "Kiro CLI"},
      {harness("cursor", std::nullopt, "high"), "bad_config", "intelligence.effort", 2, "Cursor"},
      {harness("kimi"), "agent_missing", "kimi", 6, "quorvel setup --mode skill"},
      {harness("codex"), "agent_missing", "codex", 6, "0.100.0"},
      {harness("antigravity", "m", "low"), "agent_missing", "antigravity", 6, "Antigravity"},
      {harness("claude", "--dangerously-skip-permissions"), "bad_config", "intelligence.model", 2, "sonnet, opus"},
      {harness("claude", std::nullopt, "-x"), "bad_config", "intelligence.effort", 2, "low, medium"},
  };
  for (const auto& c : cases) {
    auto got = i::agent_backend(c.settings, plain, Lang::en);
    ASSERT_FALSE(got) << c.settings.agent.value_or("");
    EXPECT_EQ(got.error().code, c.code) << c.settings.agent.value_or("");
    EXPECT_EQ(got.error().which, c.which) << c.settings.agent.value_or("");
    EXPECT_EQ(quorvel::cli::code_of(got.error().exit), c.exit);
    EXPECT_NE(got.error().sentence->find(c.says), std::string::npos) << *got.error().sentence;
  }
  // The too-old sentence names both versions.
  auto old = i::agent_backend(harness("codex"), plain, Lang::en);
  EXPECT_NE(old.error().sentence->find("0.50.0"), std::string::npos) << *old.error().sentence;

  auto ok = i::agent_backend(harness(" claude ", " opus "), plain, Lang::en);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->row->id, "claude");
  EXPECT_EQ(ok->seen.version, "2.1.0");
  EXPECT_EQ(i::agent_choice(harness("claude", " opus ", "  ")).model, "opus");
  EXPECT_FALSE(i::agent_choice(harness("claude", " opus ", "  ")).effort);
}

class AgentJobs : public ::testing::Test {
 protected:
  AgentJobs() {
    fs::remove_all(tools());
    fs::create_directories(tools());
    lib = env_.library_with("lib", R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "harness", "agent": "claude"}})");
    State st = Env::done_state();
    st.pending_intelligence = {test_support::job(Kind::minutes, "en")};
    session.emplace(env_.meeting(lib, "m1", "Weekly", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", st));
    core::contract::session::TranscriptLine l;
    l.id = "u000001";
    l.t0 = 1;
    l.t1 = 2;
    l.speaker = "S1";
    l.text = "we ship friday";
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    EXPECT_TRUE(session->append_transcript(l));
    core::contract::session::Speakers sp;
    sp.speakers["S1"].seconds = 1;
    EXPECT_TRUE(session->lock_speakers()->write(sp));
    prompts = env_.root() / "prompts";
    for (const char* kind : {"minutes", "names", "summary", "translate"})
      spill(prompts / (std::string(kind) + ".md"), "{{transcript}}");
    seams_.jobs.prompts_dir = [this]() -> std::expected<fs::path, std::string> { return prompts; };
  }
  fs::path data() const { return core::contract::layout::session_data(session->dir()); }

  Env env_;
  fs::path lib, prompts;
  std::optional<Session> session;
  owed::Seams seams_ = owed::default_seams();
};

TEST_F(AgentJobs, AMinutesJobIsWrittenByTheToolWithOneRepair) {
  test_support::stand_in(tools(), "claude",
                         claude_body() + "cp rejected.md " + (env_.root() / "rejected.seen").string() + " 2>/dev/null\n"
                                         "echo \"$QUORVEL_HARNESS_TASK\" > " + (env_.root() / "task.seen").string());
  EXPECT_EQ(owed::cmd_after(session->dir().string(), core::clock::system(), seams_), 0);

  auto minutes = core::contract::minutes::read(session->dir(), "en");
  ASSERT_TRUE(minutes && *minutes) << test_support::run_log_text(session->dir());
  EXPECT_EQ((*minutes)->generated_by.mode, core::contract::session::GeneratedBy::harness);
  EXPECT_TRUE(session->read_state()->pending_intelligence.empty());
  EXPECT_TRUE(slurp(env_.root() / "rejected.seen").starts_with("# The answer that was rejected\n\nno\n\n# Why\n"));
  EXPECT_EQ(slurp(env_.root() / "task.seen"), "minutes\n");

  const std::string log = test_support::run_log_text(session->dir());
  std::size_t runs = 0;
  for (std::size_t at = log.find(" agent_run "); at != std::string::npos; at = log.find(" agent_run ", at + 1)) ++runs;
  EXPECT_EQ(runs, 2u) << log;
  EXPECT_NE(log.find("agent_run task=minutes agent=claude place=other version=2.1.0"), std::string::npos) << log;
  EXPECT_NE(log.find("repair=yes input_tokens=7 output_tokens=9"), std::string::npos) << log;

  // The run folder stays with its task.md until a later task of the meeting sweeps it; ours is not swept by us.
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("run-")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / "task.md"));
}

TEST_F(AgentJobs, TheRunPassesTheSwitchesTheToolOffers) {
  const fs::path seen = env_.root() / "args.seen";
  test_support::stand_in(tools(), "claude",
                         "case \"$1\" in --help) echo '  --no-session-persistence  Do not keep the session'; exit 0;; "
                         "esac\necho \"$@\" >> " + seen.string() + "\n" + claude_body());
  EXPECT_EQ(owed::cmd_after(session->dir().string(), core::clock::system(), seams_), 0);
  const std::string args = slurp(seen);
  EXPECT_NE(args.find(" --no-session-persistence"), std::string::npos) << args;

}

TEST_F(AgentJobs, AMissingToolLeavesTheJobQueuedWithoutATry) {
  (void)owed::cmd_after(session->dir().string(), core::clock::system(), seams_);
  const auto left = session->read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].running);
  EXPECT_EQ(left[0].last_error, "agent_missing");
  EXPECT_EQ(left[0].tries, 0u);
  EXPECT_FALSE(fs::exists(data() / "log" / "run.log") && test_support::run_log_text(session->dir()).find("agent_run") != std::string::npos);
}

TEST_F(AgentJobs, CtrlCEndsTheRunAndTheToolsGroupAtOnce) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path pids = env_.root() / "tool.pids";
  test_support::stand_in(tools(), "claude",
                         probes +
                         "trap '' TERM INT\n" + own_id + "\n(trap '' TERM INT; read -r s _ < /proc/self/stat; echo \"$own $s\" > " +
                             pids.string() + "; exec sleep 120) &\nwait");
  program_test::Scratch scratch;
  const pid_t kid = scratch.start({"_after", session->dir().string()},
                                  {"QUORVEL_TEST_AGENT_DIRS=" + tools().string(), "QUORVEL_PROMPTS_DIR=" + prompts.string(),
                                   "HOME=" + env_.root().string()});
  ASSERT_TRUE(test_support::wait_for([&] { return slurp(pids).find(' ') != std::string::npos; }, std::chrono::seconds(60)))
      << slurp(scratch.root() / "stderr");
  pid_t tool = 0, sleeper = 0;
  std::istringstream(slurp(pids)) >> tool >> sleeper;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(kid, SIGINT), 0);
  const auto outcome = scratch.wait(kid);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(60));  // of the tool's 120
  EXPECT_FALSE(outcome.timed_out);
  auto gone = [](pid_t p) {
    const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(test_support::wait_for([&] { return gone(tool) && gone(sleeper); }));
  const auto left = session->read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  // Given up, not failed: the entry is free again and the try not counted.
  EXPECT_FALSE(left[0].running);
  EXPECT_EQ(left[0].tries, 0u);

  // The folder the ended process left is swept by the next task of the meeting, which then succeeds.
  const fs::path left_behind = data() / ("run-" + core::intelligence::harness::host_token() + "-" + std::to_string(kid));
  EXPECT_TRUE(fs::exists(left_behind / "task.md"));
  test_support::stand_in(tools(), "claude", claude_body());
  EXPECT_EQ(owed::cmd_after(session->dir().string(), core::clock::system(), seams_), 0);
  EXPECT_FALSE(fs::exists(left_behind));
  auto minutes = core::contract::minutes::read(session->dir(), "en");
  EXPECT_TRUE(minutes && *minutes);
}

namespace {

bool gone(pid_t p) {
  const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::istringstream in(slurp(file));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

}  // namespace

class AgentJobsRun : public AgentJobs {
 protected:
  std::vector<std::string> vars() const {
    return {"QUORVEL_TEST_AGENT_DIRS=" + tools().string(), "QUORVEL_PROMPTS_DIR=" + prompts.string(),
            "HOME=" + env_.root().string()};
  }
  std::vector<std::string> on_meeting(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--library", lib.string()});
    args.push_back(session->dir().string());
    return args;
  }
};

TEST_F(AgentJobsRun, AJobKilledMidRunTakesItsToolAlongAndTheMeetingIsPutBackBeforeItIsReadAgain) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path pids = env_.root() / "tool.pids";
  const std::string transcript = slurp(data() / "transcript.jsonl");
  ASSERT_FALSE(transcript.empty());
  ASSERT_FALSE(fs::exists(data() / "context.json"));
  test_support::stand_in(tools(), "claude",
                         probes +
                         "printf 'not a line\\n' >> " + (data() / "transcript.jsonl").string() + "\n"
                         "printf '{\"broken\":' > " + (data() / "context.json").string() + "\n"
                         "echo $$ > " + pids.string() + "\nexec sleep 120");
  program_test::Scratch scratch;
  // Only a tool that could not be confined can change the meeting's files.
  scratch.without_namespaces();
  const pid_t kid = scratch.start(on_meeting({"minutes"}), vars());
  ASSERT_TRUE(test_support::wait_for([&] { return !pids_in(pids).empty(); }, std::chrono::seconds(60)))
      << slurp(scratch.root() / "stderr");
  const pid_t tool = pids_in(pids)[0];
  ASSERT_NE(slurp(data() / "transcript.jsonl"), transcript);
  ASSERT_EQ(::kill(kid, SIGKILL), 0);
  (void)scratch.wait(kid);
  EXPECT_TRUE(test_support::wait_for([&] { return gone(tool); }));

  // The next reader puts the meeting back before it reads it.
  const fs::path out = env_.root() / "exported";
  fs::create_directories(out);
  auto exported = scratch.run(on_meeting({"--json", "export", "--to", "vtt", "--out", out.string()}), vars());
  EXPECT_EQ(exported.code, 0) << exported.out << exported.err;
  EXPECT_EQ(slurp(data() / "transcript.jsonl"), transcript);
  EXPECT_FALSE(fs::exists(data() / "context.json"));

  test_support::stand_in(tools(), "claude", claude_body());
  auto next = scratch.run(on_meeting({"minutes"}), vars());
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  auto minutes = core::contract::minutes::read(session->dir(), "en");
  EXPECT_TRUE(minutes && *minutes);
  EXPECT_EQ(slurp(data() / "transcript.jsonl"), transcript);
}

TEST_F(AgentJobsRun, AfterAKilledRunTheNextReaderEndsWhatTheToolStartedBeforeItPutsTheMeetingBack) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path pids = env_.root() / "writers.pids";
  const fs::path scribble = data() / "scribble.txt";
  const fs::path transcript = data() / "transcript.jsonl";
  const std::string before = slurp(transcript);
  const fs::path writer = env_.root() / "writer.sh";
  spill(writer, "echo $$ >> " + pids.string() + "\nwhile :; do printf 'not a line\\n' >> " + transcript.string() +
                    "; echo x >> " + scribble.string() + "; sleep 0.02; done\n");
  // One writer stays in the tool's group with nothing of its environment; the other leaves for a session of its own.
  // They start once the program has noted the tool's group, as it does the moment the tool runs.
  const std::string run_note = (core::contract::layout::library_data(lib) /
                                ("guard-" + core::intelligence::harness::host_token() + "-$PPID") / "run.json")
                                   .string();
  test_support::stand_in(tools(), "claude",
                         probes + "until grep -q \"\\\"group\\\":$$\" " + run_note + "; do sleep 0.01; done\n"
                                  "env -i /bin/sh " + writer.string() + " </dev/null >/dev/null 2>&1 &\n"
                                  "setsid /bin/sh " + writer.string() + " </dev/null >/dev/null 2>&1 &\n"
                                  "exec sleep 120");
  program_test::Scratch scratch;
  scratch.without_namespaces();
  const pid_t kid = scratch.start(on_meeting({"minutes"}), vars());
  ASSERT_TRUE(test_support::wait_for([&] { return pids_in(pids).size() == 2 && fs::exists(scribble); },
                                     std::chrono::seconds(20)))
      << slurp(scratch.root() / "stderr");
  ASSERT_EQ(::kill(kid, SIGKILL), 0);
  (void)scratch.wait(kid);
  const auto writers = pids_in(pids);
  // The program's end alone leaves them writing.
  for (pid_t p : writers) ASSERT_FALSE(gone(p)) << p;

  const fs::path out = env_.root() / "exported";
  fs::create_directories(out);
  // An ordinary reader: from a user namespace beside the run's, the environments of its processes cannot be read.
  program_test::Scratch reader;
  auto exported = reader.run(on_meeting({"--json", "export", "--to", "vtt", "--out", out.string()}), vars());
  EXPECT_EQ(exported.code, 0) << exported.out << exported.err;
  // Ended before anything was put back, so nothing they wrote is left and nothing more comes.
  for (pid_t p : writers) EXPECT_TRUE(gone(p)) << p;
  EXPECT_FALSE(fs::exists(scribble));
  EXPECT_EQ(slurp(transcript), before);
  for (pid_t p : writers) ::kill(p, SIGKILL);
}

// What the tool starts in a session of its own with an emptied environment
// ends with a killed program: confined at once, with its PID namespace;
// unconfined by the next command, which finds it in the run folder.
TEST_F(AgentJobsRun, NothingTheToolStartedOutlivesAKilledProgram) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    const fs::path pids = env_.root() / (confined ? "confined.pids" : "unconfined.pids");
    test_support::stand_in(tools(), "claude",
                           probes + "setsid env -i sh -c '" + own_id + "; echo $own > " + pids.string() +
                               "; exec sleep 300' </dev/null >/dev/null 2>&1 &\nexec sleep 120");
    program_test::Scratch scratch;
    if (!confined) scratch.without_namespaces();
    const pid_t kid = scratch.start(on_meeting({"minutes"}), vars());
    ASSERT_TRUE(test_support::wait_for([&] { return !pids_in(pids).empty(); }, std::chrono::seconds(60)))
        << slurp(scratch.root() / "stderr");
    const pid_t sleeper = pids_in(pids)[0];
    ASSERT_FALSE(gone(sleeper));
    ASSERT_EQ(::kill(kid, SIGKILL), 0);
    (void)scratch.wait(kid);
    if (confined) {
      EXPECT_TRUE(test_support::wait_for([&] { return gone(sleeper); })) << sleeper;
    } else {
      EXPECT_FALSE(gone(sleeper));
      program_test::Scratch next;
      auto status = next.run({"--library", lib.string(), "--json", "status", "--all"}, vars());
      EXPECT_EQ(status.code, 0) << status.out << status.err;
      EXPECT_TRUE(gone(sleeper)) << sleeper;
    }
    ::kill(sleeper, SIGKILL);
  }
}

TEST_F(AgentJobsRun, AClosedTerminalOrCtrlBackslashEndsTheRunAsCtrlCDoes) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  for (const int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const fs::path pids = env_.root() / ("tool-" + std::to_string(sig) + ".pids");
    test_support::stand_in(tools(), "claude",
                           probes +
                           "printf 'not a line\\n' >> " + (data() / "transcript.jsonl").string() + "\n"
                           "trap '' TERM INT HUP QUIT\n" + own_id + "\necho $own > " + pids.string() + "\nexec sleep 120");
    const std::string transcript = slurp(data() / "transcript.jsonl");
    program_test::Scratch scratch;
    const pid_t kid = scratch.start(on_meeting({"minutes"}), vars());
    ASSERT_TRUE(test_support::wait_for([&] { return !pids_in(pids).empty(); }, std::chrono::seconds(20)))
        << slurp(scratch.root() / "stderr");
    const pid_t tool = pids_in(pids)[0];
    ASSERT_EQ(::kill(kid, sig), 0);
    const auto outcome = scratch.wait(kid);
    EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Stopped "), std::string::npos) << outcome.out;
    EXPECT_TRUE(test_support::wait_for([&] { return gone(tool); }));
    EXPECT_EQ(slurp(data() / "transcript.jsonl"), transcript);
    const auto left = session->read_state()->pending_intelligence;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left[0].running);
    EXPECT_EQ(left[0].tries, 0u);
  }
}

TEST_F(AgentJobsRun, WhatTheToolStartedOutsideItsGroupEndsWithTheRun) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path pids = env_.root() / "escaped.pids";
  // One child in a session of its own, and one that a short-lived child of another session leaves behind.
  const std::string count = "$(cat " + pids.string() + " 2>/dev/null | wc -l)";
  const std::string escape =
      "before=" + count + "\n"
      "setsid sh -c '" + own_id + "; echo $own >> " + pids.string() + "; exec sleep 120' </dev/null >/dev/null 2>&1 &\n"
      "setsid sh -c '(" + own_id + "; echo $own >> " + pids.string() + "; exec sleep 120) &' </dev/null >/dev/null 2>&1\n"
      "while [ " + count + " -lt $((before + 2)) ]; do sleep 0.05; done\n";
  test_support::stand_in(tools(), "claude",
                         probes + escape + claude_body());
  program_test::Scratch scratch;
  auto outcome = scratch.run(on_meeting({"minutes"}), vars());
  EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
  const auto escaped = pids_in(pids);
  ASSERT_EQ(escaped.size(), 4u) << slurp(pids);  // two of each: the first run and its repair
  for (pid_t p : escaped) EXPECT_TRUE(test_support::wait_for([&] { return gone(p); })) << p;
  for (pid_t p : escaped) ::kill(p, SIGKILL);
}

TEST_F(AgentJobsRun, FilesTheToolMustNotChangeArePutBackAndReported) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const std::string meta = slurp(data() / "meta.json");
  spill(lib / "glossary.md", "Acme\n");
  spill(data() / "audio" / "mic-1.flac", "sound");
  const fs::path other = env_.meeting(lib, "m2", "Other", "2024-01-02T10:00:00Z").dir();
  // A recording changed in place cannot be put back: that is told, and the minutes still stand.
  test_support::stand_in(tools(), "claude",
                         probes +
                         "printf '{\"title\":\"HIJACKED BY AGENT\"}' > " + (data() / "meta.json").string() + "\n"
                         "printf 'HIJACKED\\n' >> " + (lib / "glossary.md").string() + "\n"
                         "printf 'noise' >> " + (data() / "audio" / "mic-1.flac").string() + "\n"
                         "printf '{}' > " + (data() / "planted.json").string() + "\n" + claude_body());
  program_test::Scratch scratch;
  // A tool that could not be confined.
  scratch.without_namespaces();
  auto outcome = scratch.run(on_meeting({"--json", "minutes"}), vars());
  ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(slurp(data() / "meta.json"), meta);
  EXPECT_EQ(slurp(lib / "glossary.md"), "Acme\n");
  EXPECT_FALSE(fs::exists(data() / "planted.json"));
  const auto result = nlohmann::json::parse(outcome.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << outcome.out;
  std::vector<std::string> restored = result.value("restored", std::vector<std::string>{});
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"glossary.md", "m1/.quorvel/meta.json", "m1/.quorvel/planted.json"}))
      << outcome.out;
  EXPECT_EQ(result.value("not_restored", std::vector<std::string>{}),
            (std::vector<std::string>{"m1/.quorvel/audio/mic-1.flac"}))
      << outcome.out;
  const std::string log = test_support::run_log_text(session->dir());
  EXPECT_NE(log.find(" restored=3 not_restored=1"), std::string::npos) << log;
  EXPECT_EQ(log.find(" error=agent_failed"), std::string::npos) << log;
  auto minutes = core::contract::minutes::read(session->dir(), "en");
  EXPECT_TRUE(minutes && *minutes);
  (void)other;
}

// Only a tool that could not be confined can change another meeting.
TEST_F(AgentJobsRun, FilesOfOtherMeetingsAnUnconfinedToolChangedAreReportedNotWrittenOff) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path other = env_.meeting(lib, "m2", "Other", "2024-01-02T10:00:00Z").dir();
  const fs::path quiet = env_.meeting(lib, "m20", "Quiet", "2024-01-03T10:00:00Z").dir();
  const fs::path other_data = core::contract::layout::session_data(other);
  const std::string quiet_meta = slurp(core::contract::layout::session_data(quiet) / "meta.json");
  test_support::stand_in(tools(), "claude",
                         probes +
                         "printf '{\"title\":\"HIJACKED BY AGENT\"}' > " + (other_data / "meta.json").string() + "\n"
                         "printf 'planted' > " + (other_data / "planted.json").string() + "\n" + claude_body());
  program_test::Scratch scratch;
  scratch.without_namespaces();
  for (const bool json : {true, false}) {
    std::vector<std::string> args = on_meeting({"minutes"});
    if (json) args.insert(args.begin(), "--json");
    auto outcome = scratch.run(args, vars());
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    if (json) {
      const auto result = nlohmann::json::parse(outcome.out, nullptr, false);
      ASSERT_TRUE(result.is_object()) << outcome.out;
      std::vector<std::string> changed = result.value("changed_elsewhere", std::vector<std::string>{});
      std::sort(changed.begin(), changed.end());
      EXPECT_EQ(changed, (std::vector<std::string>{"m2/.quorvel/meta.json", "m2/.quorvel/planted.json"})) << outcome.out;
      EXPECT_FALSE(result.contains("restored")) << outcome.out;
    } else {
      EXPECT_NE(outcome.out.find("Files of other meetings changed while the agent worked; they are left as they are "
                                 "now, so check them: m2/.quorvel/"),
                std::string::npos)
          << outcome.out;
      EXPECT_EQ(outcome.out.find("m20"), std::string::npos) << outcome.out;
    }
  }
  EXPECT_EQ(slurp(core::contract::layout::session_data(quiet) / "meta.json"), quiet_meta);
  const std::string log = test_support::run_log_text(session->dir());
  EXPECT_NE(log.find(" changed_elsewhere=2 not_confined=unshare.storage_full"), std::string::npos) << log;
}

// A meeting an unconfined tool copies into the library under a new folder,
// retitled, is a change; the two folders of one meeting are then told as
// damage, never listed as two meetings.
TEST_F(AgentJobsRun, AMeetingCopiedIntoTheLibraryIsReportedAndToldAsDamage) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path copy = lib / "copied";
  test_support::stand_in(tools(), "claude",
                         probes + "cp -r " + session->dir().string() + " " + copy.string() + "\n"
                                  "sed -i 's/\"title\": *\"[^\"]*\"/\"title\": \"Copied\"/' " +
                             (copy / ".quorvel" / "meta.json").string() + "\n" + claude_body());
  program_test::Scratch scratch;
  scratch.without_namespaces();
  auto outcome = scratch.run(on_meeting({"--json", "minutes"}), vars());
  ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
  const auto result = nlohmann::json::parse(outcome.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << outcome.out;
  EXPECT_EQ(result.value("changed_elsewhere", std::vector<std::string>{}), (std::vector<std::string>{"copied"}))
      << outcome.out;
  ASSERT_NE(slurp(copy / ".quorvel" / "meta.json").find("Copied"), std::string::npos);

  auto listed = scratch.run({"--json", "--library", lib.string(), "status", "--all"}, vars());
  EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
  const auto all = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(all.is_object() && all["sessions"].is_array()) << listed.out;
  std::size_t damaged = 0;
  for (const auto& row : all["sessions"]) {
    EXPECT_EQ(row["state"], "damaged") << row.dump();
    EXPECT_EQ(row["error"], "package_corrupt") << row.dump();
    damaged += row["session"] == session->id() ? 1 : 0;
  }
  EXPECT_EQ(damaged, 2u) << listed.out;
  auto said = scratch.run({"--library", lib.string(), "status", "--all"}, vars());
  EXPECT_NE(said.out.find("damaged: the same meeting is also in copied"), std::string::npos) << said.out;
}

// The tool can change nothing of the library but its run folder: while it
// works every reader sees the meetings as they were, and after it nothing of
// theirs has changed and nothing is reported.
TEST_F(AgentJobsRun, AToolCanChangeNoMeetingAndReadersSeeThemAsTheyWere) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path other = env_.meeting(lib, "m2", "Other", "2024-01-02T10:00:00Z").dir();
  const fs::path other_data = core::contract::layout::session_data(other);
  spill(other / "meeting.md", "# Other\n");
  const fs::path third = env_.meeting(lib, "m3", "Third", "2024-01-03T10:00:00Z").dir();
  const std::vector<fs::path> kept{other_data / "meta.json", other / "meeting.md", data() / "meta.json"};
  std::vector<std::pair<std::string, test_support::FileStamp>> before;
  for (const auto& p : kept) before.emplace_back(slurp(p), test_support::stamp(p));
  const fs::path holding = env_.root() / "holding";
  const fs::path go = env_.root() / "go";
  test_support::stand_in(tools(), "claude",
                         probes +
                         "printf '{\"title\":\"HIJACKED BY AGENT\"}' > " + kept[0].string() + "\n"
                         "printf 'hijacked' > " + kept[1].string() + "\n"
                         "printf '{\"title\":\"HIJACKED BY AGENT\"}' > " + kept[2].string() + "\n"
                         "touch " + holding.string() + "\n"
                         "while [ ! -f " + go.string() + " ]; do sleep 0.02; done\n" + claude_body());
  program_test::Scratch scratch;
  const pid_t kid = scratch.start(on_meeting({"--json", "minutes"}), vars());
  ASSERT_TRUE(test_support::wait_for([&] { return fs::exists(holding); }, std::chrono::seconds(60)))
      << slurp(scratch.root() / "stderr");

  program_test::Scratch reader;
  auto status = reader.run({"--json", "--library", lib.string(), "status", other.string()}, vars());
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("Other"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("HIJACKED"), std::string::npos) << status.out;
  const fs::path out = env_.root() / "exported";
  fs::create_directories(out);
  auto exported = reader.run(on_meeting({"--json", "export", "--to", "vtt", "--out", out.string()}), vars());
  EXPECT_EQ(exported.code, 0) << exported.out << exported.err;
  // Another command's change meanwhile is not the tool's.
  spill(third / "meeting.md", "# Third, renamed\n");

  spill(go, "");
  const auto outcome = scratch.wait(kid);
  ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(slurp(kept[i]), before[i].first) << kept[i];
    EXPECT_TRUE(test_support::same_stamp(test_support::stamp(kept[i]), before[i].second)) << kept[i];
  }
  const auto result = nlohmann::json::parse(outcome.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << outcome.out;
  EXPECT_FALSE(result.contains("changed_elsewhere")) << outcome.out;
  EXPECT_FALSE(result.contains("restored")) << outcome.out;
  auto minutes = core::contract::minutes::read(session->dir(), "en");
  EXPECT_TRUE(minutes && *minutes);
  const std::string log = test_support::run_log_text(session->dir());
  EXPECT_EQ(log.find("changed_elsewhere"), std::string::npos) << log;
  EXPECT_EQ(log.find("not_confined"), std::string::npos) << log;
  EXPECT_EQ(log.find("restored="), std::string::npos) << log;
}

// What the program does when the tool calls it: reading works as anywhere,
// writing into the library fails as on any read-only folder.
TEST_F(AgentJobsRun, InsideTheConfinementReadingCommandsWorkAndWritingOnesFailPlainly) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const Session m2 = env_.meeting(lib, "m2", "Other", "2024-01-02T10:00:00Z");
  const fs::path other = m2.dir();
  auto l = test_support::english_line("u000001", 1, 2, "S1", "the other meeting");
  l.src = core::contract::session::Src::final;
  ASSERT_TRUE(m2.append_transcript(l));
  const std::string bin = std::getenv("QUORVEL_BIN");
  const fs::path seen = env_.root() / "seen";
  fs::create_directories(seen);
  const std::string on_lib = bin + " --json --library " + lib.string() + " ";
  auto call = [&](const std::string& name, const std::string& args) {
    return on_lib + args + " > " + (seen / (name + ".out")).string() + " 2> " + (seen / (name + ".err")).string() +
           "; echo $? > " + (seen / (name + ".code")).string() + "\n";
  };
  // Once only: a minutes job that could write would run this tool again.
  test_support::stand_in(tools(), "claude",
                         probes + "if mkdir " + (seen / "once").string() + " 2>/dev/null; then\n" +
                             call("status", "status " + other.string()) +
                             call("prompt", "prompt " + session->dir().string() + " minutes") +
                             call("context", "context " + other.string()) +
                             call("minutes", "minutes " + other.string()) + "fi\n" + claude_body());
  program_test::Scratch scratch;
  auto outcome = scratch.run(on_meeting({"--json", "minutes"}), vars());
  ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
  auto code = [&](const std::string& name) { return slurp(seen / (name + ".code")); };
  for (const char* name : {"status", "prompt", "context"})
    EXPECT_EQ(code(name), "0\n") << name << slurp(seen / (std::string(name) + ".out"))
                                 << slurp(seen / (std::string(name) + ".err"));
  EXPECT_NE(slurp(seen / "status.out").find("Other"), std::string::npos) << slurp(seen / "status.out");
  EXPECT_NE(slurp(seen / "prompt.out").find("we ship friday"), std::string::npos) << slurp(seen / "prompt.out");
  // A failure the program words, not a crash.
  EXPECT_EQ(code("minutes"), "1\n") << slurp(seen / "minutes.out") << slurp(seen / "minutes.err");
  EXPECT_NE(slurp(seen / "minutes.out").find("\"error\":\"cannot_write\""), std::string::npos)
      << slurp(seen / "minutes.out");
  EXPECT_TRUE(m2.read_state()->pending_intelligence.empty());
}

TEST_F(AgentJobsRun, InsideARunCommandsThatChangeThingsAreRefusedAndReadingOnesWork) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path other = env_.meeting(lib, "m2", "Other", "2024-01-02T10:00:00Z").dir();
  const std::string config = slurp(lib / ".quorvel" / "config.json");
  std::vector<std::string> inside = vars();
  inside.push_back("QUORVEL_HARNESS_TASK=minutes");
  program_test::Scratch scratch;
  const std::vector<std::vector<std::string>> refused{
      {"--json", "--library", lib.string(), "delete", other.string(), "--confirm"},
      {"--json", "--library", lib.string(), "setup", "--mode", "skill"},
      {"--json", "--library", lib.string(), "label", other.string(), "S1", "Ann"},
      {"--json", "--library", lib.string(), "glossary", "add", "Acme"},
      {"--json", "--library", lib.string(), "config", "set", "default_lang", "zh"},
      {"--json", "--library", lib.string(), "doctor"},
      {"--json", "logs", "debug", "on"},
  };
  for (const auto& args : refused) {
    auto out = scratch.run(args, inside);
    EXPECT_EQ(out.code, 1) << args[3] << out.out << out.err;
    EXPECT_NE(out.out.find("\"error\":\"inside_agent_run\""), std::string::npos) << args[3] << out.out;
  }
  auto plain = scratch.run({"--library", lib.string(), "delete", other.string(), "--confirm"}, inside);
  EXPECT_NE(plain.err.find("An agent at work for Quorvel can only read"), std::string::npos) << plain.err;
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(slurp(lib / ".quorvel" / "config.json"), config);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--library", lib.string(), "status", other.string()},
                                               std::vector<std::string>{"--library", lib.string(), "prompt", session->dir().string(), "minutes"},
                                               std::vector<std::string>{"--library", lib.string(), "glossary"}}) {
    auto out = scratch.run(args, inside);
    EXPECT_EQ(out.code, 0) << args[2] << out.out << out.err;
  }
}

TEST_F(AgentJobsRun, CtrlCOnTheListingEndsWhatItStarted) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path pids = env_.root() / "listing.pids";
  test_support::stand_in(tools(), "claude",
                         // The listing's --help question is what waits here.
                         "case \"$1\" in --version) echo 2.1.0; exit 0;; esac\n"
                         "echo $$ >> " + pids.string() + "\nexec sleep 120");
  program_test::Scratch scratch;
  const pid_t kid = scratch.start({"agents"}, vars());
  ASSERT_TRUE(test_support::wait_for([&] { return !pids_in(pids).empty(); }, std::chrono::seconds(60)))
      << slurp(scratch.root() / "stderr");
  ASSERT_EQ(::kill(kid, SIGINT), 0);
  const auto sent = std::chrono::steady_clock::now();
  const auto outcome = scratch.wait(kid);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(60));  // of the tool's 120
  EXPECT_FALSE(outcome.timed_out);
  for (pid_t p : pids_in(pids)) {
    EXPECT_TRUE(test_support::wait_for([&] { return gone(p); })) << p;
    ::kill(p, SIGKILL);
  }
}

// delete --confirm of a meeting an agent works on here: the agent is stopped,
// the meeting files it changed are put back, and then the meeting goes.
TEST_F(AgentJobs, DeleteStopsTheAgentPutsItsFilesBackThenDeletes) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  const fs::path pids = env_.root() / "tool.pids";
  const fs::path transcript = data() / "transcript.jsonl";
  const std::string before = slurp(transcript);
  ASSERT_FALSE(before.empty());
  test_support::stand_in(tools(), "claude",
                         "case \"$1\" in --version) echo 2.1.0; exit 0;; --help) exit 0;; esac\n"
                         "printf 'scribbled' > '" + transcript.string() + "'\n"
                         "sleep 120 &\necho \"$$ $!\" > " + pids.string() + "\nwait");
  program_test::Scratch job;
  // Only a tool that could not be confined can change the meeting's files.
  job.without_namespaces();
  const pid_t kid = job.start({"_after", session->dir().string()},
                              {"QUORVEL_TEST_AGENT_DIRS=" + tools().string(), "QUORVEL_PROMPTS_DIR=" + prompts.string(),
                               "HOME=" + env_.root().string()});
  ASSERT_TRUE(test_support::wait_for([&] { return slurp(pids).find(' ') != std::string::npos; }, std::chrono::seconds(60)))
      << slurp(job.root() / "stderr");
  ASSERT_EQ(slurp(transcript), "scribbled");
  pid_t tool = 0, sleeper = 0;
  std::istringstream(slurp(pids)) >> tool >> sleeper;
  // The queue no longer names the run (its entry taken off meanwhile): only its run folder tells of it.
  ASSERT_TRUE(session->update_state([](State& st) { st.pending_intelligence.clear(); }));

  const fs::path trash = env_.root() / "trash";
  program_test::Scratch deleting;
  auto r = deleting.run({"--library", lib.string(), "--json", "delete", "m1", "--confirm"},
                        {"QUORVEL_TRASH_DIR=" + trash.string(), "HOME=" + env_.root().string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(session->dir())) << r.out;
  EXPECT_EQ(slurp(trash / "m1" / ".quorvel" / "transcript.jsonl"), before);
  const auto ended = job.wait(kid);
  EXPECT_FALSE(ended.timed_out);
  auto gone = [](pid_t p) {
    const std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(test_support::wait_for([&] { return gone(tool) && gone(sleeper); }));
}

TEST_F(AgentJobs, AnEffortForTheDefaultModelOnlyIsLeftOutWhenAModelIsSet) {
  const fs::path seen = env_.root() / "agy.args";
  test_support::stand_in(tools(), "agy",
                         "case \"$1\" in --version) echo '1.2.0'; exit 0;; models) echo m1; exit 0;; "
                         "--help) echo '  --effort LEVEL  low|high'; exit 0;; esac\n"
                         "echo \"$@\" >> " + seen.string() + "\nexit 1");
  // The back end is built: the effort is neither tested nor refused.
  auto built = quorvel::intel::agent_backend(harness("antigravity", "m1", "high"), quorvel::strings::Cmd{}, Lang::en);
  ASSERT_TRUE(built) << built.error().sentence.value_or("");
  EXPECT_EQ(built->row->id, "antigravity");

  spill(lib / ".quorvel" / "config.json",
        R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "harness", "agent": "antigravity",
            "model": "m1", "effort": "high"}})");
  (void)owed::cmd_after(session->dir().string(), core::clock::system(), seams_);
  const std::string args = slurp(seen);
  ASSERT_FALSE(args.empty()) << test_support::run_log_text(session->dir());
  EXPECT_NE(args.find("--model m1"), std::string::npos) << args;
  EXPECT_EQ(args.find("--effort"), std::string::npos) << args;
  const std::string log = test_support::run_log_text(session->dir());
  EXPECT_NE(log.find("effort_left_out agent=antigravity"), std::string::npos) << log;
}

// A tool that ends without an answer is told apart from one that failed; the
// way out names this library, which is not the default one.
TEST_F(AgentJobs, EachEndOfAFailedRunHasItsOwnSentence) {
  if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN names the program";
  program_test::Scratch scratch;
  const std::vector<std::string> env{"QUORVEL_TEST_AGENT_DIRS=" + tools().string(),
                                     "QUORVEL_PROMPTS_DIR=" + prompts.string(), "HOME=" + env_.root().string()};
  const std::string version = "case \"$1\" in --version) echo '2.1.0 (Claude Code)'; exit 0;; esac\n";

  test_support::stand_in(tools(), "claude", version + "exit 1\n");
  auto r = scratch.run({"--json", "minutes", session->dir().string()}, env);
  EXPECT_EQ(r.code, 6) << r.out << r.err;
  auto out = core::json::Json::parse(r.out);
  EXPECT_EQ(out["error"], "agent_failed");
  EXPECT_EQ(out["which"], "claude");
  EXPECT_EQ(out["fix"], "Claude Code didn't finish the task normally. Run this command again, or to use another way, "
                        "run quorvel --library " + lib.string() + " setup --mode skill.");

  test_support::stand_in(tools(), "claude",
                         version + "echo '{\"type\":\"result\",\"result\":\"done\",\"usage\":{\"input_tokens\":1,"
                                   "\"output_tokens\":1}}'\n");
  r = scratch.run({"--json", "minutes", session->dir().string()}, env);
  EXPECT_EQ(r.code, 6) << r.out << r.err;
  out = core::json::Json::parse(r.out);
  EXPECT_EQ(out["error"], "not_submitted");
  EXPECT_EQ(out["fix"], "Claude Code finished without writing its answer, so nothing was saved. Run this command again.");
}

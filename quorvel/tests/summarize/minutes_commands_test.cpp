// summarize, minutes, prompt and submit as a person or an agent runs them:
// the built program against our own endpoint server, its exit code, what it
// prints and what it leaves in the meeting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "../library/library_fixture.hpp"
#include "../intel/chat_server.hpp"
#include "../setup/fed_input.hpp"
#include "../support/program.hpp"
#include "../support/terminal.hpp"
#include "contract/lock.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "json/strict.hpp"
#include "support/jobs.hpp"
#include "support/keyring.hpp"
#include "support/log_text.hpp"

namespace minutes_commands_test {

namespace {

namespace fs = std::filesystem;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::RunState;
using core::contract::session::Session;
using core::contract::session::State;
using core::json::Json;
using library_test::Env;
using library_test::slurp;
using library_test::spill;

const char* const good_answer =
    R"({"corrections":[],"minutes":{"summary":"{S1} ships on friday","recap":[],"next_steps":[]}})";

std::string openai_reply(const std::string& text) {
  return Json{{"choices", {{{"message", {{"content", text}}}}}}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}
      .dump();
}

std::string byok(const std::string& endpoint) {
  return Json{{"library_version", 2},
              {"default_lang", "en"},
              {"intelligence", {{"mode", "byok"}, {"endpoint", endpoint}, {"model", "test-model"}}},
              {"consent", {{"byok", {{"at", "2024-01-01T00:00:00Z"}, {"version", "1"}}}}}}
      .dump();
}

const char* const skill = R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";

class MinutesCommands : public ::testing::Test {
 protected:
  // A finished meeting with one line at `t0` said by S1, who is heard and has no name.
  Session meeting(const fs::path& library, std::vector<Pending> queue = {}, double t0 = 1,
                  RunState run = RunState::done) {
    State state = Env::done_state();
    state.state = run;
    state.pending_intelligence = std::move(queue);
    Session s = env_.meeting(library, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z",
                             "2024-01-01T10:00:00Z", state);
    core::contract::session::TranscriptLine l;
    l.id = "u000001";
    l.t0 = t0;
    l.t1 = t0 + 20;
    l.speaker = "S1";
    l.text = "we ship friday";
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    EXPECT_TRUE(s.append_transcript(l));
    core::contract::session::Speakers sp;
    sp.speakers["S1"].seconds = 1;
    EXPECT_TRUE(s.lock_speakers()->write(sp));
    for (const char* kind : {"minutes", "summary", "names", "translate"})
      spill(prompts_ / (std::string(kind) + ".md"), std::string("Write the ") + kind + ".\n{{transcript}}");
    return s;
  }

  // `library`: named with --library (the hidden jobs find theirs from the meeting).
  program_test::Outcome run(const std::optional<fs::path>& library, std::vector<std::string> args,
                            std::vector<std::string> env = {}) {
    if (library) args.insert(args.begin(), {"--library", library->string()});
    env.push_back("QUORVEL_APP_DATA=" + env_.app().string());
    env.push_back("QUORVEL_PROMPTS_DIR=" + prompts_.string());
    return program_.run(args, env);
  }

  Env env_;
  program_test::Scratch program_;
  fs::path prompts_ = env_.root() / "prompts";
};

Json json_of(const std::string& out) {
  auto parsed = Json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

}  // namespace

TEST_F(MinutesCommands, MinutesAreWrittenThroughTheEndpointAndReported) {
  intel_test::ChatServer server;
  server.script({{200, openai_reply(good_answer)}, {200, openai_reply(good_answer)}});
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib);

  auto typed = run(lib, {"minutes", s.dir().string()});
  ASSERT_EQ(typed.code, 0) << typed.err;
  EXPECT_EQ(typed.out, "The minutes are written.\n");
  auto minutes = core::contract::minutes::read(s.dir(), "en");
  ASSERT_TRUE(minutes && *minutes);
  EXPECT_EQ((*minutes)->generated_by.mode, core::contract::session::GeneratedBy::byok);
  EXPECT_NE(slurp(s.dir() / "meeting.md").find("ships on friday"), std::string::npos);
  EXPECT_TRUE(s.read_state()->pending_intelligence.empty());

  // Written anew, as one JSON object.
  auto json = run(lib, {"--json", "minutes", s.dir().string()});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json_of(json.out), (Json{{"lang", "en"}, {"written", true}}));
  EXPECT_EQ(server.seen().size(), 2u);
}

// Without a keyring on the session bus the key's road goes on through an
// environment variable, as the sentence says and doctor checks; a locked
// keyring is told as locked, reading and saving.
TEST_F(MinutesCommands, KeysWithoutAKeyringAndBehindALockedOne) {
  intel_test::ChatServer server;
  server.listing(200, R"({"data":[{"id":"test-model"}]})");
  server.script({{200, openai_reply(good_answer)}});
  const std::string endpoint = server.base() + "/v1";
  Json settings = Json::parse(byok(endpoint));
  settings["intelligence"]["key_ref"] = "keychain:127.0.0.1";
  const fs::path lib = env_.library_with("lib", settings.dump());
  const Session s = meeting(lib);
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (env_.root() / "no-bus").string();

  auto read = run(lib, {"--json", "minutes", s.dir().string()}, {no_bus});
  EXPECT_EQ(read.code, 1) << read.err;
  EXPECT_EQ(json_of(read.out)["error"], "bad_config") << read.out;
  const std::string how = R"(set "key_ref" under "intelligence" to "env:" followed by the variable's name)";
  EXPECT_NE(json_of(read.out)["fix"].get<std::string>().find(how), std::string::npos) << read.out;
  auto saved = setup_test::run_fed(program_, "sk-nowhere\n",
                                   {"--library", lib.string(), "setup", "--mode", "byok", "--endpoint", endpoint, "--model",
                                    "test-model", "--agree", "--accept-terms"},
                                   {no_bus, "QUORVEL_APP_DATA=" + env_.app().string()});
  EXPECT_EQ(saved.code, 1) << saved.out << saved.err;
  EXPECT_NE(saved.err.find(how), std::string::npos) << saved.err;

  // Done as the sentence says: doctor tells whether the variable holds a key, never showing it.
  settings["intelligence"]["key_ref"] = "env:QV_MINUTES_KEY";
  spill(lib / ".quorvel" / "config.json", settings.dump());
  auto unset = run(lib, {"--json", "doctor"}, {no_bus});
  Json row;
  const Json report = json_of(unset.out);
  for (const auto& r : report["checks"])
    if (r["name"] == "key") row = r;
  ASSERT_TRUE(row.is_object()) << unset.out;
  EXPECT_EQ(row["ok"], false);
  EXPECT_EQ(row["fix"], "The environment variable QV_MINUTES_KEY holds no key. Set it and try again.");
  EXPECT_NE(unset.code, 0);
  auto set = run(lib, {"doctor"}, {no_bus, "QV_MINUTES_KEY=sk-held-5"});
  EXPECT_NE(set.out.find("API key"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("QV_MINUTES_KEY"), std::string::npos) << set.out;
  EXPECT_EQ((set.out + set.err).find("sk-held-5"), std::string::npos);
  auto written = run(lib, {"minutes", s.dir().string()}, {no_bus, "QV_MINUTES_KEY=sk-held-5"});
  EXPECT_EQ(written.code, 0) << written.err;

  // A keyring that answers but is locked.
  test_support::TestKeyring ring;
  ASSERT_FALSE(ring.address().empty());
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + ring.address();
  saved = setup_test::run_fed(program_, "sk-behind-lock\n",
                              {"--library", lib.string(), "setup", "--mode", "byok", "--endpoint", endpoint, "--model",
                               "test-model", "--agree", "--accept-terms"},
                              {bus, "QUORVEL_APP_DATA=" + env_.app().string()});
  ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
  ASSERT_TRUE(ring.lock());
  read = run(lib, {"--json", "minutes", s.dir().string()}, {bus});
  EXPECT_EQ(json_of(read.out)["error"], "key_unreadable") << read.out;
  EXPECT_NE(json_of(read.out)["fix"].get<std::string>().find("the keyring is locked"), std::string::npos) << read.out;
  saved = setup_test::run_fed(program_, "sk-second\n",
                              {"--library", lib.string(), "setup", "--mode", "byok", "--endpoint", endpoint, "--model",
                               "test-model", "--agree", "--accept-terms"},
                              {bus, "QUORVEL_APP_DATA=" + env_.app().string()});
  EXPECT_EQ(saved.code, 1) << saved.out << saved.err;
  EXPECT_NE(saved.err.find("because the keyring is locked, so the settings are unchanged"), std::string::npos) << saved.err;
}

// While the endpoint writes, a person on a terminal sees who writes, since
// when and for how long, the time moving on; into a pipe nothing of it.
TEST_F(MinutesCommands, AWaitForTheEndpointSaysWhoWritesAndForHowLongOnATerminalOnly) {
  intel_test::ChatServer server;
  server.script({{200, openai_reply(good_answer)}, {200, openai_reply(good_answer)}});
  server.hold();
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + program_.home().string(),
                                  "QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string(),
                                  "TZ=UTC", "LANG=en_US.UTF-8"};
  for (auto& e : test_support::sanitizer_options()) env.push_back(std::move(e));
  {
    program_test::Terminal terminal(env_.root(), env, std::getenv("QUORVEL_BIN"),
                                    {"--library", lib.string(), "minutes", s.dir().string()});
    // The seconds the line shows, once it shows some.
    const std::regex waited(R"(127\.0\.0\.1 is writing the minutes\. It started at \d\d:\d\d\. (\d+) seconds? so far\.)");
    const auto shown = [&]() -> std::optional<int> {
      std::smatch m;
      const std::string screen = terminal.screen();
      if (!std::regex_search(screen, m, waited)) return std::nullopt;
      return std::stoi(m[1].str());
    };
    ASSERT_TRUE(test_support::wait_for([&] { return shown().has_value(); }, std::chrono::seconds(20))) << terminal.screen();
    const int first = *shown();
    EXPECT_GE(first, 1);
    ASSERT_TRUE(test_support::wait_for([&] { return shown().value_or(0) > first; }, std::chrono::seconds(20)))
        << terminal.screen();
    server.release();
    ASSERT_EQ(terminal.exit_code(), 0) << terminal.screen();
    const std::string screen = terminal.screen();
    // The line ends before the result, which starts a line of its own.
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(so far\. *\nThe minutes are written\.\n)"))) << screen;
  }

  // Into a pipe: the result alone, however long the wait.
  server.hold();
  const pid_t kid = program_.start({"--library", lib.string(), "minutes", s.dir().string()},
                                   {"QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string()});
  ASSERT_TRUE(test_support::wait_for([&] { return server.seen().size() == 2; }, std::chrono::seconds(20)));
  // Past the second after which a terminal is told.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server.release();
  const auto piped = program_.wait(kid);
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "The minutes are written.\n");
  EXPECT_EQ(piped.err, "");
}

TEST_F(MinutesCommands, MinutesBeingWrittenByALiveProcessAreLocked) {
  const fs::path lib = env_.library_with("lib", byok("http://127.0.0.1:9/v1"));
  Pending busy = test_support::claimed(test_support::job(Kind::minutes, "en"),
                                       static_cast<std::uint32_t>(::getpid()), "2024-01-01T10:05:00Z");
  busy.running->who = "api.example.com";
  const Session s = meeting(lib, {busy});
  auto out = run(lib, {"--json", "minutes", s.dir().string()});
  EXPECT_EQ(out.code, 7) << out.err;
  const Json got = json_of(out.out);
  EXPECT_EQ(got["error"], "locked");
  EXPECT_EQ(got["fix"], "These minutes are already being written. api.example.com started on it at 10:05.");
  EXPECT_EQ(got["detail"], std::to_string(::getpid()));
  // The other process's mark stands.
  EXPECT_EQ(s.read_state()->pending_intelligence.at(0).running->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(MinutesCommands, RefusalsBeforeAnythingRuns) {
  const fs::path lib = env_.library_with("lib", byok("http://127.0.0.1:9/v1"));
  struct Case {
    RunState run;
    bool spoken;
    std::vector<std::string> args;
    int exit;
    std::string code;
  };
  const std::vector<Case> cases{
      {RunState::recording, true, {"minutes"}, 3, "not_finished"},
      {RunState::finalizing, true, {"minutes"}, 3, "not_finished"},
      {RunState::done, false, {"minutes"}, 3, "no_transcript"},
      {RunState::done, true, {"minutes", "--lang", "fr"}, 2, "bad_lang"},
      {RunState::done, true, {"summarize", "--range", "600:300"}, 2, "bad_range"},
  };
  for (const auto& c : cases) {
    fs::remove_all(lib / "20240101-1000-weekly-ab12");
    const Session s = meeting(lib, {}, 1, c.run);
    if (!c.spoken) fs::remove(s.transcript_path());
    std::vector<std::string> args{"--json"};
    args.push_back(c.args[0]);
    args.push_back(s.dir().string());
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    auto out = run(lib, args);
    EXPECT_EQ(out.code, c.exit) << c.code << out.out << out.err;
    EXPECT_EQ(json_of(out.out)["error"], c.code) << out.out;
  }
}

TEST_F(MinutesCommands, ASummaryCountsOnlyLinesThatStartInItsStretch) {
  const fs::path lib = env_.library_with("lib", skill);
  const Session s = meeting(lib, {}, 290);
  auto none = run(lib, {"--json", "summarize", s.dir().string(), "--range", "300:600"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(json_of(none.out), (Json{{"lang", "en"}, {"written", false}}));
  EXPECT_TRUE(s.read_state()->pending_intelligence.empty());

  // In skill mode a stretch with speech is queued for the user's agent.
  auto queued = run(lib, {"summarize", s.dir().string(), "--range", "280:600"});
  ASSERT_EQ(queued.code, 0) << queued.err;
  EXPECT_EQ(queued.out,
            "This summary is now waiting for an agent to write it, following Quorvel's instructions.\n");
  const auto left = s.read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].kind, Kind::summary);
  EXPECT_EQ(left[0].range, "280:600");
  auto json = run(lib, {"--json", "summarize", s.dir().string(), "--range", "280:600"});
  EXPECT_EQ(json_of(json.out), (Json{{"lang", "en"}, {"written", false}, {"queued", true}, {"range", "280:600"}}));
}

TEST_F(MinutesCommands, IntervalSummaryThroughTheHiddenJob) {
  intel_test::ChatServer server;
  server.script({{200, openai_reply(R"({"summary":"{S1} says they ship on friday"})")}});
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib, {}, 1, RunState::recording);
  auto out = run(std::nullopt, {"_summary", s.dir().string(), "--lang", "en"});
  ASSERT_EQ(out.code, 0) << out.err << test_support::run_log_text(s.dir());
  EXPECT_EQ(out.out, "");
  auto summaries = s.read_summaries();
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u) << test_support::run_log_text(s.dir());
  EXPECT_TRUE(s.read_state()->pending_intelligence.empty());

  // Nobody spoke since: nothing is asked, exit 0.
  auto again = run(std::nullopt, {"_summary", s.dir().string(), "--lang", "en"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(MinutesCommands, ALockedMeetingKeepsTheBackgroundJobAsNotRun) {
  const fs::path lib = env_.library_with("lib", byok("http://127.0.0.1:9/v1"));
  const Session s = meeting(lib, {test_support::job(Kind::minutes, "en")});
  // This process holds the meeting while the job runs.
  auto held = core::contract::lock::acquire(s.lock_path(), core::clock::system());
  ASSERT_TRUE(held);
  auto out = run(std::nullopt, {"_after", s.dir().string()});
  (void)held->release();
  EXPECT_EQ(out.code, 0) << out.err;
  const auto left = s.read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].last_error, "locked");
  EXPECT_EQ(left[0].tries, 0u);
  EXPECT_TRUE(test_support::has_line(test_support::run_log_text(s.dir()), "intelligence_not_run",
                                     "task=minutes lang=en error=locked"));
}

TEST_F(MinutesCommands, AReplyOverTheCapIsAFailedAnswerNotALostConnection) {
  intel_test::ChatServer server;
  server.script({{200, std::string((16u << 20) + 1, ' ')}});
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib);
  auto out = run(lib, {"--json", "minutes", s.dir().string()});
  EXPECT_EQ(out.code, 6) << out.err << out.out;
  const Json got = json_of(out.out);
  EXPECT_EQ(got["error"], "failed") << out.out;
  EXPECT_NE(got["fix"].get<std::string>().find("didn't give a usable answer"), std::string::npos) << out.out;
  EXPECT_NE(got["detail"].get<std::string>().find("longer than 16777216 bytes"), std::string::npos) << out.out;
  const std::string log = test_support::run_log_text(s.dir());
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call", "error=failed cause=too_large")) << log;
}

}  // namespace minutes_commands_test

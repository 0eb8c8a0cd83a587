// summarize, minutes, prompt and submit as a person or an agent runs them:
// the built program against our own endpoint server, its exit code, what it
// prints and what it leaves in the meeting.
#include <gtest/gtest.h>
#include <signal.h>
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
#include "support/poll.hpp"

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

// What the model is made to answer. S1 has no name in these meetings, so the tests look for "ships
// on friday" and not for who ships.
const char* const good_answer =
    R"({"corrections":[],"minutes":{"summary":"{S1} ships on friday","recap":[],"next_steps":[]}})";

// Wraps a text as a chat completion reply. The answer is JSON carried inside a JSON string, so
// dump() escapes its quotes, and the extra braces make "choices" an array holding one object.
std::string openai_reply(const std::string& text) {
  return Json{{"choices", {{{"message", {{"content", text}}}}}}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}
      .dump();
}

// Settings for calling an endpoint with the consent already recorded. They name no key, so most
// tests using them need neither a keyring nor a variable.
std::string byok(const std::string& endpoint) {
  return Json{{"library_version", 2},
              {"default_lang", "en"},
              {"intelligence", {{"mode", "byok"}, {"endpoint", endpoint}, {"model", "test-model"}}},
              {"consent", {{"byok", {{"at", "2024-01-01T00:00:00Z"}, {"version", "1"}}}}}}
      .dump();
}

// Settings under which work is queued for an agent instead of being sent to an endpoint.
const char* const skill = R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";

// Holds what the tests share: the environment, the program runner and the templates. Libraries and
// meetings are made inside each test, because the settings often contain the address of a server
// that the test has just started.
class MinutesCommands : public ::testing::Test {
 protected:
  // A finished meeting with one line at `t0` said by S1, who is heard and has no name.
  Session meeting(const fs::path& library, std::vector<Pending> queue = {}, double t0 = 1,
                  RunState run = RunState::done) {
    // The state is complete before the meeting is made with it, so the run state and the queue are
    // there from the start.
    State state = Env::done_state();
    state.state = run;
    state.pending_intelligence = std::move(queue);
    Session s = env_.meeting(library, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z",
                             "2024-01-01T10:00:00Z", state);
    core::contract::session::TranscriptLine l;
    l.id = "u000001";
    l.t0 = t0;
    // The line lasts twenty seconds. With t0 at 290 it ends at 310, which the test on ranges uses
    // to lay it across a boundary.
    l.t1 = t0 + 20;
    l.speaker = "S1";
    l.text = "we ship friday";
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    EXPECT_TRUE(s.append_transcript(l));
    core::contract::session::Speakers sp;
    // Seconds without a name: S1 counts as heard but stays unnamed.
    sp.speakers["S1"].seconds = 1;
    EXPECT_TRUE(s.lock_speakers()->write(sp));
    // One template for each kind of task. They are written again on each call with the same text,
    // so making several meetings does no harm.
    for (const char* kind : {"minutes", "summary", "names", "translate"})
      spill(prompts_ / (std::string(kind) + ".md"), std::string("Write the ") + kind + ".\n{{transcript}}");
    return s;
  }

  // `library`: named with --library (the hidden jobs find theirs from the meeting).
  program_test::Outcome run(const std::optional<fs::path>& library, std::vector<std::string> args,
                            std::vector<std::string> env = {}) {
    // The option goes in front of the command name. Without a library nothing is added, and the
    // program has to find it from the meeting's folder.
    if (library) args.insert(args.begin(), {"--library", library->string()});
    // The two paths are appended after the test's own variables, so each run uses the test's data
    // folder and templates.
    env.push_back("QUORVEL_APP_DATA=" + env_.app().string());
    env.push_back("QUORVEL_PROMPTS_DIR=" + prompts_.string());
    return program_.run(args, env);
  }

  Env env_;
  program_test::Scratch program_;
  fs::path prompts_ = env_.root() / "prompts";
};

// A parse failure is recorded together with the output that caused it, and does not throw.
Json json_of(const std::string& out) {
  auto parsed = Json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

}  // namespace

TEST_F(MinutesCommands, MinutesAreWrittenThroughTheEndpointAndReported) {
  intel_test::ChatServer server;
  // One reply for each of the two runs below.
  server.script({{200, openai_reply(good_answer)}, {200, openai_reply(good_answer)}});
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib);

  auto typed = run(lib, {"minutes", s.dir().string()});
  ASSERT_EQ(typed.code, 0) << typed.err;
  EXPECT_EQ(typed.out, "The minutes are written.\n");
  auto minutes = core::contract::minutes::read(s.dir(), "en");
  ASSERT_TRUE(minutes && *minutes);
  // Minutes written through the endpoint are marked byok, unlike those an agent submits.
  EXPECT_EQ((*minutes)->generated_by.mode, core::contract::session::GeneratedBy::byok);
  EXPECT_NE(slurp(s.dir() / "meeting.md").find("ships on friday"), std::string::npos);
  // The command did the work itself and left no owed job behind.
  EXPECT_TRUE(s.read_state()->pending_intelligence.empty());

  // Written anew, as one JSON object.
  auto json = run(lib, {"--json", "minutes", s.dir().string()});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json_of(json.out), (Json{{"lang", "en"}, {"written", true}}));
  // Two requests for two runs: the second run asked the endpoint again and did not reuse the
  // minutes already on disk.
  EXPECT_EQ(server.seen().size(), 2u);
}

// Without a keyring on the session bus, every sentence that meets the missing
// store names the road that works: setup takes the key from the variable named
// with --key-env, saves the settings and the agreement, and the minutes are
// written with that key; doctor tells only what a call would find.
TEST_F(MinutesCommands, AnOwnKeyWithoutAKeyringGoesThroughAnEnvironmentVariable) {
  intel_test::ChatServer server;
  // Answers the request for the list of models, so setup can check the endpoint without using up
  // the one scripted completion.
  server.listing(200, R"({"data":[{"id":"test-model"}]})");
  server.script({{200, openai_reply(good_answer)}});
  const std::string endpoint = server.base() + "/v1";
  Json settings = Json::parse(byok(endpoint));
  // Points the settings at a key in the keyring, which the bus address below makes unreachable.
  settings["intelligence"]["key_ref"] = "keychain:127.0.0.1";
  const fs::path lib = env_.library_with("lib", settings.dump());
  const Session s = meeting(lib, {test_support::job(Kind::minutes, "en")});
  // A socket path where nothing listens, so connecting to the session bus fails whatever the
  // machine running the test offers.
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (env_.root() / "no-bus").string();
  // The command the messages are expected to spell out, up to the variable's name. `road`
  // completes it with the default name and `agree`, further down, with the name found in the
  // settings.
  const std::string setup = "quorvel --library " + lib.string() + " setup --mode byok --endpoint '" + endpoint +
                            "' --model test-model --key-env ";
  const std::string road = setup + "QUORVEL_API_KEY";

  auto read = run(lib, {"--json", "minutes", s.dir().string()}, {no_bus});
  EXPECT_EQ(read.code, 1) << read.err;
  EXPECT_EQ(json_of(read.out)["error"], "bad_config") << read.out;
  EXPECT_NE(json_of(read.out)["fix"].get<std::string>().find("run " + road + " where that variable is set"),
            std::string::npos)
      << read.out;
  // Setup is fed a key on its input but has nowhere to store it. It has to give up before touching
  // the settings, and name the same command.
  auto saved = setup_test::run_fed(program_, "sk-nowhere\n",
                                   {"--library", lib.string(), "setup", "--mode", "byok", "--endpoint", endpoint, "--model",
                                    "test-model", "--agree", "--accept-terms"},
                                   {no_bus, "QUORVEL_APP_DATA=" + env_.app().string()});
  EXPECT_EQ(saved.code, 1) << saved.out << saved.err;
  EXPECT_NE(saved.err.find("the settings are unchanged"), std::string::npos) << saved.err;
  EXPECT_NE(saved.err.find("run " + road + ":"), std::string::npos) << saved.err;

  // Settings written by hand, without the agreement: nothing is sent, and
  // the command the sentence names records it, keeping the variable.
  settings["intelligence"]["key_ref"] = "env:QV_MINUTES_KEY";
  settings.erase("consent");
  spill(lib / ".quorvel" / "config.json", settings.dump());
  const std::string key = "QV_MINUTES_KEY=sk-held-5";
  // The variable is set here, so the missing consent is the one thing left to refuse. That has an
  // exit code of its own, 4.
  auto unagreed = run(lib, {"--json", "minutes", s.dir().string()}, {no_bus, key});
  EXPECT_EQ(unagreed.code, 4) << unagreed.err;
  const std::string agree = setup + "QV_MINUTES_KEY";
  EXPECT_NE(json_of(unagreed.out)["fix"].get<std::string>().find(agree), std::string::npos) << unagreed.out;
  // doctor starts nothing that could not be sent, and says why.
  const auto row_of = [](const std::string& out, const std::string& name) {
    const Json report = json_of(out);
    for (const auto& r : report["checks"])
      if (r["name"] == name) return r;
    // An empty object instead of null, because value() throws on anything that is not an object.
    return Json::object();
  };
  auto doctor = run(lib, {"--json", "doctor"}, {no_bus, key});
  Json key_row = row_of(doctor.out, "key");
  const Json owed_row = row_of(doctor.out, "intelligence");
  // The default is the opposite of what is expected, so a missing row fails the check instead of
  // passing unnoticed.
  EXPECT_EQ(key_row.value("ok", true), false) << doctor.out;
  EXPECT_EQ(key_row.value("detail", ""), "no_consent") << doctor.out;
  EXPECT_EQ(owed_row.value("ok", true), false) << doctor.out;
  EXPECT_NE(owed_row.value("fix", "").find(agree), std::string::npos) << doctor.out;
  // The refused run and doctor did not count as tries on the owed job.
  EXPECT_EQ(s.read_state()->pending_intelligence.at(0).tries, 0u);
  // Writing minutes takes a POST, so whatever reached the server up to here was no more than a
  // look at its models.
  for (const auto& seen : server.seen()) EXPECT_EQ(seen.method, "GET");

  // The road: the key read from the variable, never written anywhere.
  auto unset = run(lib, {"--json", "setup", "--mode", "byok", "--endpoint", endpoint, "--model", "test-model",
                         "--key-env", "QV_MINUTES_KEY", "--agree"},
                   {no_bus});
  // The variable is named but not set in this run. The refusal names it, so the user knows which
  // one to fill.
  EXPECT_EQ(unset.code, 2) << unset.out;
  EXPECT_EQ(json_of(unset.out).value("fix", ""), "The environment variable QV_MINUTES_KEY holds no key. Set it and try again.");
  // Puts the library back in skill mode, with the consent still erased. The endpoint settings and
  // the agreement checked below must therefore both come from the setup run.
  settings["intelligence"] = Json{{"mode", "skill"}};
  spill(lib / ".quorvel" / "config.json", settings.dump());
  auto agreed = run(lib, {"setup", "--mode", "byok", "--endpoint", endpoint, "--model", "test-model", "--key-env",
                          "QV_MINUTES_KEY", "--agree"},
                    {no_bus, key});
  ASSERT_EQ(agreed.code, 0) << agreed.out << agreed.err;
  EXPECT_NE(agreed.out.find("read from the environment variable QV_MINUTES_KEY each time"), std::string::npos) << agreed.out;
  const Json now = json_of(slurp(lib / ".quorvel" / "config.json"));
  // The settings keep a reference to the variable and not its value. Comparing the whole object
  // shows that nothing else was added.
  EXPECT_EQ(now["intelligence"],
            (Json{{"mode", "byok"}, {"endpoint", endpoint}, {"model", "test-model"}, {"key_ref", "env:QV_MINUTES_KEY"}}));
  EXPECT_EQ(now["consent"]["byok"]["version"], "1");
  // Setup tried the key on the server before finishing, so the last request already carries it.
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer sk-held-5");

  // doctor: the variable unset is told, set it is fine and never shown.
  doctor = run(lib, {"--json", "doctor"}, {no_bus});
  key_row = row_of(doctor.out, "key");
  EXPECT_EQ(key_row["ok"], false);
  EXPECT_EQ(key_row["fix"], "The environment variable QV_MINUTES_KEY holds no key. Set it and try again.");
  // A failed check also shows in doctor's exit code, not just in its report.
  EXPECT_NE(doctor.code, 0);
  doctor = run(lib, {"--json", "doctor"}, {no_bus, key});
  // The detail is the variable's name. The exact comparison would catch a row that also showed the
  // key.
  EXPECT_EQ(row_of(doctor.out, "key"),
            (Json{{"name", "key"}, {"ok", true}, {"which", "env:QV_MINUTES_KEY"}, {"detail", "QV_MINUTES_KEY"}}));
  // ...and the owed minutes it started are written with the variable's key.
  ASSERT_TRUE(test_support::wait_for([&] { return s.read_state()->pending_intelligence.empty(); },
                                     std::chrono::seconds(120)));
  EXPECT_TRUE(fs::exists(core::contract::minutes::path(s.dir(), "en")));
  // The last request is now the one that wrote the minutes. Doctor had started that job in the
  // background, which is why the test had to wait for the queue to empty.
  EXPECT_EQ(server.seen().back().method, "POST");
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer sk-held-5");
  // Searches the regular files under the test's root, the library and the program's data included.
  // It comes after the minutes are done, so what the background job wrote is covered as well.
  for (const auto& entry : fs::recursive_directory_iterator(env_.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path()).find("sk-held-5"), std::string::npos) << entry.path();
  }

  // config set points at the same road.
  auto set = run(lib, {"--json", "config", "set", "intelligence.key_ref", "env:QV_OTHER"});
  // The reference is not accepted through config set. The message points to setup, with
  // placeholders for the endpoint and model and with the variable that was asked for.
  EXPECT_EQ(set.code, 2);
  EXPECT_NE(json_of(set.out).value("fix", "").find("setup --mode byok --endpoint <url> --model <model> --key-env QV_OTHER"),
            std::string::npos)
      << set.out;
}

// A keyring that answers but is locked is told as locked when saving and
// reading, also when it was locked before the program started and its items
// show only hashed attributes.
TEST_F(MinutesCommands, ALockedKeyringIsToldAsLocked) {
  intel_test::ChatServer server;
  server.listing(200, R"({"data":[{"id":"test-model"}]})");
  const std::string endpoint = server.base() + "/v1";
  const fs::path lib = env_.library_with("lib", byok(endpoint));
  const Session s = meeting(lib);
  test_support::TestKeyring ring;
  // Without an address there is no keyring to test against, and the locked cases would fail for
  // another reason.
  ASSERT_FALSE(ring.address().empty());
  // Runs setup with a key on its input against the given bus. It is called once with the keyring
  // open and once with it locked.
  const auto save = [&](const std::string& bus) {
    return setup_test::run_fed(program_, "sk-behind-lock\n",
                               {"--library", lib.string(), "setup", "--mode", "byok", "--endpoint", endpoint, "--model",
                                "test-model", "--agree", "--accept-terms"},
                               {"DBUS_SESSION_BUS_ADDRESS=" + bus, "QUORVEL_APP_DATA=" + env_.app().string()});
  };
  // Reading must fail as key_unreadable with the locked keyring named, and not as a missing store
  // or a missing key.
  const auto expect_locked = [&](const std::string& bus) {
    auto read = run(lib, {"--json", "minutes", s.dir().string()}, {"DBUS_SESSION_BUS_ADDRESS=" + bus});
    EXPECT_EQ(read.code, 1) << read.err;
    EXPECT_EQ(json_of(read.out)["error"], "key_unreadable") << read.out;
    EXPECT_NE(json_of(read.out)["fix"].get<std::string>().find("the keyring is locked"), std::string::npos) << read.out;
  };
  // The first save has to come before the lock, so that there is an entry to be locked away.
  auto saved = save(ring.address());
  ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
  ASSERT_TRUE(ring.lock());
  expect_locked(ring.address());
  // Saving again now needs the locked keyring, so setup fails and leaves the settings from the
  // first save in place.
  saved = save(ring.address());
  EXPECT_EQ(saved.code, 1) << saved.out << saved.err;
  EXPECT_NE(saved.err.find("because the keyring is locked, so the settings are unchanged"), std::string::npos) << saved.err;

  // Locked from disk before the program runs: the entry cannot even be found.
  ASSERT_TRUE(ring.restart_locked());
  // The same answer is expected here, although the program can no longer find the entry by its
  // attributes.
  expect_locked(ring.address());
}

// While the endpoint writes, a person on a terminal sees who writes, since
// when and for how long, the time moving on; into a pipe nothing of it.
TEST_F(MinutesCommands, AWaitForTheEndpointSaysWhoWritesAndForHowLongOnATerminalOnly) {
  intel_test::ChatServer server;
  server.script({{200, openai_reply(good_answer)}, {200, openai_reply(good_answer)}});
  // Keeps the reply back until release(), so the test decides how long the program waits.
  server.hold();
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib);
  // The environment is spelled out in full for the terminal run, which does not go through run().
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + program_.home().string(),
                                  "QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string(),
                                  "TZ=UTC", "LANG=en_US.UTF-8"};
  for (auto& e : test_support::sanitizer_options()) env.push_back(std::move(e));
  {
    program_test::Terminal terminal(env_.root(), env, std::getenv("QUORVEL_BIN"),
                                    {"--library", lib.string(), "minutes", s.dir().string()});
    // The seconds the line shows, once it shows some.
    const std::regex waited(R"(127\.0\.0\.1 is writing the minutes\. It started at \d\d:\d\d\. (\d+) seconds? so far\.)");
    // Reads the number of seconds off the screen, or nothing while the line is not there. The
    // screen is copied into a local first, because the match points into that string.
    const auto shown = [&]() -> std::optional<int> {
      std::smatch m;
      const std::string screen = terminal.screen();
      if (!std::regex_search(screen, m, waited)) return std::nullopt;
      return std::stoi(m[1].str());
    };
    ASSERT_TRUE(test_support::wait_for([&] { return shown().has_value(); }, std::chrono::seconds(20))) << terminal.screen();
    const int first = *shown();
    // The line appears once a whole second has passed, so it never starts at zero.
    EXPECT_GE(first, 1);
    // Any larger number will do, since a slow machine may skip one. If the line is missing at that
    // moment it counts as 0, and the wait goes on.
    ASSERT_TRUE(test_support::wait_for([&] { return shown().value_or(0) > first; }, std::chrono::seconds(20)))
        << terminal.screen();
    // Released only after the time was seen to move, because the reply ends the waiting line.
    server.release();
    ASSERT_EQ(terminal.exit_code(), 0) << terminal.screen();
    const std::string screen = terminal.screen();
    // The line ends before the result, which starts a line of its own.
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(so far\. *\nThe minutes are written\.\n)"))) << screen;
  }

  // Into a pipe: the result alone, however long the wait.
  server.hold();
  // Started without waiting for its end, so the test can let time pass while the endpoint is held.
  const pid_t kid = program_.start({"--library", lib.string(), "minutes", s.dir().string()},
                                   {"QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string()});
  // The first request came from the terminal run, so the second is this one. Waiting for it makes
  // the pause below fall inside the wait for the endpoint and not in the program's start.
  ASSERT_TRUE(test_support::wait_for([&] { return server.seen().size() == 2; }, std::chrono::seconds(20)));
  // Past the second after which a terminal is told.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server.release();
  const auto piped = program_.wait(kid);
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "The minutes are written.\n");
  // Standard error must be empty too, so the waiting line was not merely moved there.
  EXPECT_EQ(piped.err, "");
}

// Ctrl-C while the endpoint holds its answer ends the call at once: the
// minutes are not written, the job stays owed with no try counted, and the
// machine log ends the command as interrupted.
TEST_F(MinutesCommands, CtrlCWhileTheEndpointWritesGivesTheJobUp) {
  intel_test::ChatServer server;
  server.script({{200, openai_reply(good_answer)}});
  // Never released in this test, so a run can end only by the signal or at the deadline.
  server.hold();
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib, {test_support::job(Kind::minutes, "en")});
  // The plain and the JSON form run against the same meeting. The second works only if the first
  // left the job owed and unclaimed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"minutes", s.dir().string()}, std::vector<std::string>{"--json", "minutes", s.dir().string()}}) {
    SCOPED_TRACE(args[0]);
    // Counts the POST requests so far, each comparison adding 0 or 1. The count taken before each
    // run tells its request from that of the run before.
    const auto posts = [&] {
      std::size_t n = 0;
      for (const auto& seen : server.seen()) n += seen.method == "POST";
      return n;
    };
    const std::size_t before = posts();
    std::vector<std::string> full{"--library", lib.string()};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t kid = program_.start(full, {"QUORVEL_APP_DATA=" + env_.app().string(),
                                            "QUORVEL_PROMPTS_DIR=" + prompts_.string()});
    // The signal is sent once the request has arrived. Sent earlier, it could hit the program
    // while it was still starting.
    ASSERT_TRUE(test_support::wait_for([&] { return posts() > before; }, std::chrono::seconds(60)));
    ASSERT_EQ(::kill(kid, SIGINT), 0);
    const auto stopped = program_.wait(kid);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.code, 1) << stopped.out << stopped.err;
    if (args[0] == "--json")
      EXPECT_EQ(json_of(stopped.out), (Json{{"error", "interrupted"},
                                            {"which", "byok"},
                                            {"fix", "Stopped 127.0.0.1. These minutes weren't written."}}));
    else
      EXPECT_EQ(stopped.out, "Stopped 127.0.0.1. These minutes weren't written.\n");
    // The job is back as it was: still queued, marked by no process and with no try used up.
    const auto left = s.read_state()->pending_intelligence;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left[0].running);
    EXPECT_EQ(left[0].tries, 0u);
    EXPECT_FALSE(fs::exists(core::contract::minutes::path(s.dir(), "en")));
    const std::string machine = slurp(env_.app() / "logs" / "quorvel.log");
    EXPECT_NE(machine.find("end cmd=minutes exit=1 code=interrupted"), std::string::npos) << machine;
  }
}

TEST_F(MinutesCommands, MinutesBeingWrittenByALiveProcessAreLocked) {
  const fs::path lib = env_.library_with("lib", byok("http://127.0.0.1:9/v1"));
  // The claim carries this test's own process id. That process is alive for as long as the command
  // runs, so the claim cannot be taken for one left by a dead program.
  Pending busy = test_support::claimed(test_support::job(Kind::minutes, "en"),
                                       static_cast<std::uint32_t>(::getpid()), "2024-01-01T10:05:00Z");
  // The name is shown in the refusal, together with the start time from the claim.
  busy.running->who = "api.example.com";
  const Session s = meeting(lib, {busy});
  auto out = run(lib, {"--json", "minutes", s.dir().string()});
  EXPECT_EQ(out.code, 7) << out.err;
  const Json got = json_of(out.out);
  EXPECT_EQ(got["error"], "locked");
  EXPECT_EQ(got["fix"], "These minutes are already being written. api.example.com started on it at 10:05.");
  // The detail gives the id of the process that holds the job.
  EXPECT_EQ(got["detail"], std::to_string(::getpid()));
  // The other process's mark stands.
  EXPECT_EQ(s.read_state()->pending_intelligence.at(0).running->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(MinutesCommands, RefusalsBeforeAnythingRuns) {
  // No server is started, because each of these refusals has to come before any call.
  const fs::path lib = env_.library_with("lib", byok("http://127.0.0.1:9/v1"));
  // The first of the args is the command and the rest follow the meeting's folder, so the list
  // must not be empty.
  struct Case {
    RunState run;
    bool spoken;
    std::vector<std::string> args;
    int exit;
    std::string code;
  };
  // Exit 3 is for a meeting that is not ready or has no speech, 2 for an argument that is wrong in
  // itself.
  const std::vector<Case> cases{
      {RunState::recording, true, {"minutes"}, 3, "not_finished"},
      {RunState::finalizing, true, {"minutes"}, 3, "not_finished"},
      {RunState::done, false, {"minutes"}, 3, "no_transcript"},
      {RunState::done, true, {"minutes", "--lang", "fr"}, 2, "bad_lang"},
      {RunState::done, true, {"summarize", "--range", "600:300"}, 2, "bad_range"},
  };
  for (const auto& c : cases) {
    // Each case makes the meeting anew under the same folder name, so the one before has to go
    // first.
    fs::remove_all(lib / "20240101-1000-weekly-ab12");
    const Session s = meeting(lib, {}, 1, c.run);
    // meeting() always writes a line, so a meeting without speech is made by removing the
    // transcript afterwards.
    if (!c.spoken) fs::remove(s.transcript_path());
    std::vector<std::string> args{"--json"};
    args.push_back(c.args[0]);
    args.push_back(s.dir().string());
    // For the language case the whole command reads --json minutes, the folder, then --lang fr.
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    auto out = run(lib, args);
    EXPECT_EQ(out.code, c.exit) << c.code << out.out << out.err;
    EXPECT_EQ(json_of(out.out)["error"], c.code) << out.out;
  }
}

TEST_F(MinutesCommands, ASummaryCountsOnlyLinesThatStartInItsStretch) {
  const fs::path lib = env_.library_with("lib", skill);
  // The line runs from 290 to 310. It overlaps 300:600 by ten seconds but starts before it, so
  // that stretch counts as silent, while 280:600 contains its start.
  const Session s = meeting(lib, {}, 290);
  auto none = run(lib, {"--json", "summarize", s.dir().string(), "--range", "300:600"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(json_of(none.out), (Json{{"lang", "en"}, {"written", false}}));
  // A silent stretch is a success with nothing written, and nothing is queued for an agent either.
  EXPECT_TRUE(s.read_state()->pending_intelligence.empty());

  // In skill mode a stretch with speech is queued for the user's agent.
  auto queued = run(lib, {"summarize", s.dir().string(), "--range", "280:600"});
  ASSERT_EQ(queued.code, 0) << queued.err;
  EXPECT_EQ(queued.out,
            "This summary is now waiting for an agent to write it, following Quorvel's instructions.\n");
  const auto left = s.read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].kind, Kind::summary);
  // The job keeps the range as it was typed, so whoever takes it from the queue covers the same
  // stretch.
  EXPECT_EQ(left[0].range, "280:600");
  auto json = run(lib, {"--json", "summarize", s.dir().string(), "--range", "280:600"});
  EXPECT_EQ(json_of(json.out), (Json{{"lang", "en"}, {"written", false}, {"queued", true}, {"range", "280:600"}}));
}

TEST_F(MinutesCommands, IntervalSummaryThroughTheHiddenJob) {
  intel_test::ChatServer server;
  // A summary has an answer of its own form, a single text without the minutes around it.
  server.script({{200, openai_reply(R"({"summary":"{S1} says they ship on friday"})")}});
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  // The meeting is still recording. Minutes would be refused as not_finished at this point, but a
  // summary of what was said so far is allowed.
  const Session s = meeting(lib, {}, 1, RunState::recording);
  auto out = run(std::nullopt, {"_summary", s.dir().string(), "--lang", "en"});
  ASSERT_EQ(out.code, 0) << out.err << test_support::run_log_text(s.dir());
  // The hidden job prints nothing, which is why the checks show the run log when they fail.
  EXPECT_EQ(out.out, "");
  auto summaries = s.read_summaries();
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u) << test_support::run_log_text(s.dir());
  EXPECT_TRUE(s.read_state()->pending_intelligence.empty());

  // Nobody spoke since: nothing is asked, exit 0.
  auto again = run(std::nullopt, {"_summary", s.dir().string(), "--lang", "en"});
  EXPECT_EQ(again.code, 0);
  // Still the one request from the first run: the second ended without calling the endpoint.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(MinutesCommands, ALockedMeetingKeepsTheBackgroundJobAsNotRun) {
  const fs::path lib = env_.library_with("lib", byok("http://127.0.0.1:9/v1"));
  const Session s = meeting(lib, {test_support::job(Kind::minutes, "en")});
  // This process holds the meeting while the job runs.
  auto held = core::contract::lock::acquire(s.lock_path(), core::clock::system());
  // Without the lock the job would run normally and the test would prove nothing.
  ASSERT_TRUE(held);
  auto out = run(std::nullopt, {"_after", s.dir().string()});
  (void)held->release();
  // A meeting held by another process is not an error of the job: it exits 0 and leaves the reason
  // in the queue and the run log.
  EXPECT_EQ(out.code, 0) << out.err;
  const auto left = s.read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].last_error, "locked");
  // Being locked out does not use up a try, so the job keeps its full number for later.
  EXPECT_EQ(left[0].tries, 0u);
  EXPECT_TRUE(test_support::has_line(test_support::run_log_text(s.dir()), "intelligence_not_run",
                                     "task=minutes lang=en error=locked"));
}

TEST_F(MinutesCommands, AReplyOverTheCapIsAFailedAnswerNotALostConnection) {
  intel_test::ChatServer server;
  // 16 shifted left by 20 is 16,777,216, and one more byte puts the body just over the cap. That
  // number is the one the detail below names.
  server.script({{200, std::string((16u << 20) + 1, ' ')}});
  const fs::path lib = env_.library_with("lib", byok(server.base() + "/v1"));
  const Session s = meeting(lib);
  auto out = run(lib, {"--json", "minutes", s.dir().string()});
  // Too long a reply counts as an answer that failed, with exit 6 and a sentence about the answer
  // and not about the connection.
  EXPECT_EQ(out.code, 6) << out.err << out.out;
  const Json got = json_of(out.out);
  EXPECT_EQ(got["error"], "failed") << out.out;
  EXPECT_NE(got["fix"].get<std::string>().find("didn't give a usable answer"), std::string::npos) << out.out;
  EXPECT_NE(got["detail"].get<std::string>().find("longer than 16777216 bytes"), std::string::npos) << out.out;
  const std::string log = test_support::run_log_text(s.dir());
  // The run log keeps the precise cause, which the sentence shown to the user leaves out.
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call", "error=failed cause=net.too_large")) << log;
}

}  // namespace minutes_commands_test

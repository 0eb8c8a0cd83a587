// A minutes job end to end through the background job commands, answered by
// our own test servers of both wire forms with one repair round each: the
// built program against the chat-completions server with a key from the
// environment, and the job in process against the messages server with a key
// from a test keyring. Afterwards the key is found nowhere but the store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../library/library_fixture.hpp"
#include "../support/program.hpp"
#include "chat_server.hpp"
#include "contract/layout.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/speakers.hpp"
#include "intel/backend.hpp"
#include "intel/http.hpp"
#include "intelligence/keychain.hpp"
#include "json/strict.hpp"
#include "log/machine.hpp"
#include "owed/jobs.hpp"
#include "owed/seams.hpp"
#include "support/jobs.hpp"
#include "support/keyring.hpp"
#include "support/lines.hpp"
#include "support/log_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace ep = core::intelligence::endpoint;
using core::contract::session::Kind;
using core::contract::session::Session;
using core::contract::session::State;
using library_test::Env;
using library_test::slurp;
using library_test::spill;

const char* const refused_answer = R"({"corrections":[],"minutes":"not an object"})";
const char* const good_answer =
    R"({"corrections":[],"minutes":{"summary":"{S1} ships on friday","recap":[],"next_steps":[]}})";

std::string openai_reply(const std::string& text) {
  return core::json::Json{{"choices", {{{"message", {{"content", text}}}}}},
                          {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}}
      .dump();
}

std::string anthropic_reply(const std::string& text) {
  return core::json::Json{{"content", {{{"type", "text"}, {"text", text}}}},
                          {"stop_reason", "end_turn"},
                          {"usage", {{"input_tokens", 90}, {"output_tokens", 20}}}}
      .dump();
}

std::string config(const std::string& endpoint, const std::string& key_ref) {
  return core::json::Json{{"library_version", 2},
                          {"default_lang", "en"},
                          {"intelligence", {{"mode", "byok"}, {"endpoint", endpoint}, {"model", "test-model"}, {"key_ref", key_ref}}},
                          {"consent", {{"byok", {{"at", "2024-01-01T00:00:00Z"}, {"version", "1"}}}}}}
      .dump();
}

// Every file under `dir` that holds `text`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && slurp(it->path()).find(text) != std::string::npos) out.push_back(it->path());
  return out;
}

class MinutesRoad : public ::testing::Test {
 protected:
  Session meeting(const fs::path& library) {
    State state = Env::done_state();
    state.pending_intelligence = {test_support::job(Kind::minutes, "en")};
    Session s = env_.meeting(library, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z",
                             "2024-01-01T10:00:00Z", state);
    core::contract::session::TranscriptLine l;
    l.id = "u000001";
    l.t0 = 1;
    l.t1 = 2;
    l.speaker = "S1";
    l.text = "we ship friday";
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    EXPECT_TRUE(s.append_transcript(l));
    core::contract::session::Speakers sp;
    sp.speakers["S1"].seconds = 1;
    EXPECT_TRUE(s.lock_speakers()->write(sp));
    spill(prompts_ / "minutes.md", "Write the minutes.\n{{transcript}}");
    return s;
  }

  // The two posts of one job: the first answer refused, the repair accepted.
  void expect_one_repair_round(const intel_test::ChatServer& server, const std::string& path) {
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.target, path);
    const auto first = core::json::Json::parse(seen[0].body);
    const auto second = core::json::Json::parse(seen[1].body);
    EXPECT_EQ(first["model"], "test-model");
    EXPECT_EQ(first["messages"].size(), 1u);
    ASSERT_EQ(second["messages"].size(), 3u);
    EXPECT_EQ(second["messages"][1]["content"], refused_answer);
    EXPECT_NE(second["messages"][2]["content"].get<std::string>().find("`/minutes`"), std::string::npos);
  }

  void expect_written(const Session& s) {
    auto minutes = core::contract::minutes::read(s.dir(), "en");
    ASSERT_TRUE(minutes && *minutes);
    EXPECT_EQ((*minutes)->generated_by.mode, core::contract::session::GeneratedBy::byok);
    EXPECT_TRUE(s.read_state()->pending_intelligence.empty());
    EXPECT_NE(slurp(s.dir() / "meeting.md").find("ships on friday"), std::string::npos);
  }

  Env env_;
  fs::path prompts_ = env_.root() / "prompts";
};

}  // namespace

TEST_F(MinutesRoad, AfterWritesMinutesThroughTheChatCompletionsServer) {
  intel_test::ChatServer server;
  server.script({{200, openai_reply(refused_answer)}, {200, openai_reply(good_answer)}});
  const fs::path lib = env_.library_with("lib", config(server.base() + "/v1/", "env:QV_TEST_KEY"));
  const Session s = meeting(lib);
  const std::string key = "sk-road-secret-7f3a";

  // Debug lines on, so that the transport's own lines are looked through too.
  ASSERT_TRUE(core::log::machine::set_debug_until(env_.app(), core::clock::system().now() + std::chrono::hours(1)));
  program_test::Scratch program;
  auto outcome = program.run({"_after", s.dir().string()},
                             {"QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string(),
                              "QV_TEST_KEY= " + key + "\n"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");

  expect_one_repair_round(server, "/v1/chat/completions");
  for (const auto& seen : server.seen()) EXPECT_EQ(seen.header("Authorization"), "Bearer " + key);
  expect_written(s);

  const std::string log = test_support::run_log_text(s.dir());
  EXPECT_EQ(test_support::count_of(log, " intelligence_call task=minutes input_tokens=120 output_tokens=30 "
                                        "output_includes_reasoning=yes ms="),
            2u)
      << log;
  EXPECT_TRUE(test_support::has_line(log, "submit", "task=minutes lang=en mode=byok written=1")) << log;

  EXPECT_NE(slurp(env_.app() / "logs" / "quorvel.log").find(" intel call http=200 "), std::string::npos);
  // The key is nowhere in the library, the app data (logs, config) or the program's home.
  EXPECT_EQ(files_holding(env_.root(), key), std::vector<fs::path>{});
  EXPECT_EQ(files_holding(program.root(), key), std::vector<fs::path>{});
}

TEST_F(MinutesRoad, AfterWritesMinutesThroughTheMessagesServerWithAKeyFromTheKeyring) {
  test_support::TestKeyring ring;
  ASSERT_FALSE(ring.address().empty());
  test_support::Env bus;
  bus.set("DBUS_SESSION_BUS_ADDRESS", ring.address());
  const std::string key = "sk-ant-road-secret-91c2";
  const core::intelligence::keychain::System store;
  ASSERT_TRUE(store.write("work", std::as_bytes(std::span(key.data(), key.size()))));

  intel_test::ChatServer server;
  server.script({{200, anthropic_reply(refused_answer)}, {200, anthropic_reply(good_answer)}});
  const fs::path lib = env_.library_with("lib", config("https://api.anthropic.com/v1", "keychain:work"));
  const Session s = meeting(lib);

  quorvel::owed::Seams seams = quorvel::owed::default_seams();
  seams.jobs.prompts_dir = [&]() -> std::expected<fs::path, std::string> { return prompts_; };
  seams.jobs.transport = std::make_shared<const intel_test::ToServer>(server.base());
  EXPECT_EQ(quorvel::owed::cmd_after(s.dir().string(), core::clock::system(), seams), 0);

  expect_one_repair_round(server, "/v1/messages");
  for (const auto& seen : server.seen()) {
    EXPECT_EQ(seen.header("x-api-key"), key);
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(core::json::Json::parse(seen.body)["max_tokens"], 16000);
  }
  expect_written(s);
  const std::string log = test_support::run_log_text(s.dir());
  EXPECT_EQ(test_support::count_of(log, " intelligence_call task=minutes input_tokens=90 output_tokens=20 "), 2u) << log;
  EXPECT_EQ(files_holding(env_.root(), key), std::vector<fs::path>{});
}

TEST_F(MinutesRoad, AFailedCallLeavesTheJobOwedWithItsCode) {
  intel_test::ChatServer server;
  server.script({{401, R"({"error":{"message":"invalid api key"}})"}});
  const fs::path lib = env_.library_with("lib", config(server.base() + "/v1", "env:QV_TEST_KEY"));
  const Session s = meeting(lib);
  program_test::Scratch program;
  auto outcome = program.run({"_after", s.dir().string()},
                             {"QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string(),
                              "QV_TEST_KEY=sk-x"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  const auto left = s.read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].last_error, "bad_key");
  EXPECT_EQ(left[0].last_detail, "invalid api key");
  EXPECT_EQ(left[0].tries, 1u);
  const std::string log = test_support::run_log_text(s.dir());
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call", "error=bad_key cause=http http=401")) << log;
  const std::string machine = slurp(env_.app() / "logs" / "quorvel.log");
  EXPECT_NE(machine.find(" end cmd=_after exit=0"), std::string::npos) << machine;
  EXPECT_NE(machine.find("code=bad_key"), std::string::npos) << machine;
}

TEST_F(MinutesRoad, WithoutASecretServiceAKeychainKeyIsRefusedAndAnEnvironmentKeyStillWorks) {
  intel_test::ChatServer server;
  server.script({{200, openai_reply(good_answer)}});
  const fs::path lib = env_.library_with("lib", config(server.base() + "/v1", "keychain:work"));
  const Session s = meeting(lib);
  program_test::Scratch program;
  const std::vector<std::string> no_bus{"QUORVEL_APP_DATA=" + env_.app().string(),
                                        "QUORVEL_PROMPTS_DIR=" + prompts_.string(),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (env_.root() / "no-bus").string(),
                                        "XDG_RUNTIME_DIR=" + env_.root().string(), "QV_TEST_KEY=sk-env"};
  ASSERT_EQ(program.run({"_after", s.dir().string()}, no_bus).code, 0);
  auto left = s.read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].last_error, "bad_config");
  EXPECT_TRUE(server.seen().empty());
  const std::string machine = slurp(env_.app() / "logs" / "quorvel.log");
  EXPECT_NE(machine.find("cause=key.keychain.failed os_status=0"), std::string::npos) << machine;

  spill(lib / ".quorvel" / "config.json", config(server.base() + "/v1", "env:QV_TEST_KEY"));
  ASSERT_EQ(program.run({"_after", s.dir().string()}, no_bus).code, 0);
  expect_written(s);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].header("Authorization"), "Bearer sk-env");
}

TEST_F(MinutesRoad, AKeyTheServiceRepeatsIsNeitherStoredNorShown) {
  const std::string key = "sk-echoed-secret-5d1e";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string form;  // the key as the service wrote it
  };
  // The service quotes the header it was sent: in a JSON error, in a reply that is not JSON, JSON-escaped and
  // %-encoded, once or twice.
  const std::string escaped = R"(\u0073k-echoed-secret-5d1e)";
  const std::string encoded = "sk%2Dechoed%2Dsecret%2D5d1e";
  std::string twice;
  for (const char c : key) twice += fmt::format("%25{:02X}", static_cast<unsigned char>(c));
  const std::vector<Case> cases{
      {400, R"({"error":{"message":"bad request header Authorization: Bearer )" + key + R"("}})", key},
      {200, "<html>upstream said: Authorization: Bearer " + key + " is not allowed</html>", key},
      {401, R"({"error":{"message":"no such key: )" + escaped + R"("}})", escaped},
      {403, R"({"error":{"message":"key )" + encoded + R"( is not allowed"}})", encoded},
      {404, R"({"error":{"message":"no model for )" + twice + R"("}})", twice},
  };
  for (const auto& c : cases) {
    intel_test::ChatServer server;
    Env& env = env_;
    const fs::path lib =
        env.library_with("lib" + std::to_string(c.status), config(server.base() + "/v1", "env:QV_TEST_KEY"));
    State state = Env::done_state();
    state.pending_intelligence = {test_support::job(Kind::minutes, "en")};
    Session s = env.meeting(lib, "m1", "Weekly", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", state);
    auto l = test_support::english_line("u000001", 1, 2, "S1", "we ship friday");
    l.src = core::contract::session::Src::final;
    ASSERT_TRUE(s.append_transcript(l));
    spill(prompts_ / "minutes.md", "Write the minutes.\n{{transcript}}");
    program_test::Scratch program;
    const std::vector<std::string> vars{"QUORVEL_APP_DATA=" + env.app().string(),
                                        "QUORVEL_PROMPTS_DIR=" + prompts_.string(), "QV_TEST_KEY=" + key};
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"--library", lib.string(), "minutes", s.dir().string()};
      if (json) args.insert(args.begin(), "--json");
      server.script({{c.status, c.body}});
      auto outcome = program.run(args, vars);
      EXPECT_NE(outcome.code, 0) << c.status;
      for (const std::string& form : {key, c.form}) {
        EXPECT_EQ(outcome.out.find(form), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err.find(form), std::string::npos) << outcome.err;
      }
    }
    ASSERT_FALSE(server.seen().empty());
    EXPECT_EQ(server.seen()[0].header("Authorization"), "Bearer " + key);
    const auto left = s.read_state()->pending_intelligence;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].last_detail.has_value()) << c.status;
    for (const std::string& form : {key, c.form}) {
      EXPECT_EQ(files_holding(env.root(), form), std::vector<fs::path>{}) << c.status;
      EXPECT_EQ(files_holding(program.root(), form), std::vector<fs::path>{}) << c.status;
    }
  }
}

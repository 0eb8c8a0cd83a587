// Models over the Agent Client Protocol, against stand-in peers of our own
// that answer, log in, talk out of turn, never answer, answer garbage or
// close in the middle of a message.
#include <gtest/gtest.h>

#include <signal.h>

#include "intelligence/offers/acp.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace o = core::intelligence::offers;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using V = std::vector<std::string>;
using Json = core::json::Json;

namespace {

// The answer to request 1. The third method has no id, so it cannot be chosen for a login.
constexpr std::string_view init_ok = R"({"jsonrpc":"2.0","id":1,"result":{"authMethods":[{"id":"cached_token"},{"id":"xai.api_key"},{"name":"no id"}]}})";
// Answers as id 3 even in tests that send no login as request 2: the ids belong to the methods and
// are not counted up. Of the five entries, " m-1 " is trimmed, the one with only a name is
// skipped, "model_id" is read like "modelId", and the second m-1 is dropped, which leaves m-1,
// m-2, m-3.
constexpr std::string_view session_ok =
    R"({"jsonrpc":"2.0","id":3,"result":{"models":{"availableModels":[{"modelId":" m-1 "},{"name":"only a name"},{"modelId":"m-2"},{"model_id":"m-3"},{"modelId":"m-1"}]}}})";

// A peer that logs each request line and its own pid and folder, then answers by method.
fs::path peer(const fs::path& dir, std::string_view name, std::string_view on_init, std::string_view on_auth,
              std::string_view on_session) {
  // The log's name is the base of two more files, ".pid" and ".cwd". Tests read them after the
  // call to check that the process and its folder are gone.
  const std::string log = (dir / (std::string(name) + ".log")).string();
  // The three answers are pasted in as shell code, not as text, so a case can sleep, print forever
  // or exit instead of answering. An empty one leaves that request without a reply. The loop ends
  // when its input is closed.
  return test_support::stand_in(dir / "bin", name,
                                "echo $$ > '" + log + ".pid'; pwd > '" + log + ".cwd'\n"
                                "while IFS= read -r line; do\n"
                                "  printf '%s\\n' \"$line\" >> '" + log + "'\n"
                                "  case \"$line\" in\n"
                                "    *'\"initialize\"'*) " + std::string(on_init) + " ;;\n"
                                "    *'\"authenticate\"'*) " + std::string(on_auth) + " ;;\n"
                                "    *'\"session/new\"'*) " + std::string(on_session) + " ;;\n"
                                "  esac\n"
                                "done");
}

std::string say(std::string_view line) { return "echo '" + std::string(line) + "'"; }

// The first member is the stop check. It never asks to stop here, so only the time limit can cut a
// call short.
o::OfferLimits within(std::chrono::milliseconds limit) { return {[] { return false; }, limit}; }

// Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
// has waited for still exists in this sense, so the check also demands that the peer was reaped.
bool gone(const fs::path& pid_file) {
  const pid_t pid = std::stoi(slurp(pid_file));
  return ::kill(pid, 0) != 0;
}

}  // namespace

TEST(OfferAcp, ReadsTheNewSessionsModelsAndEndsThePeer) {
  test_support::TempDir dir("acp");
  // Four lines that do not answer request 1: a notification without an id, a reply to an unknown
  // id 7, a line that is not JSON, and a reply whose id is the string "1" instead of the number.
  // The reader has to pass over them and go on to the real answer.
  const std::string out_of_turn = say(R"({"jsonrpc":"2.0","method":"session/notice","params":{}})") + "; " +
                                  say(R"({"jsonrpc":"2.0","id":7,"result":{}})") + "; " + say("log: starting") +
                                  "; " + say(R"({"jsonrpc":"2.0","id":"1","result":{"authMethods":[]}})") + "; ";
  const auto tool = peer(dir.path(), "kimi", out_of_turn + say(init_ok), "", say(session_ok));
  EXPECT_EQ(o::acp_models(tool, {"acp"}, false, within(10s)), (V{"m-1", "m-2", "m-3"}));

  const auto sent = slurp(dir / "kimi.log");
  // The first request is compared as exact text, so the order of its members and the closing
  // newline are part of what is checked.
  EXPECT_TRUE(sent.starts_with(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientInfo":{"name":"quorvel","version":"1.0.0"},"clientCapabilities":{}}})"
      "\n"))
      << sent;
  // The third argument was false, so no login may be sent although the peer offered methods for
  // one.
  EXPECT_EQ(sent.find("authenticate"), std::string::npos);
  // `pwd` ends its output with a newline, which is cut off before the folder is compared with the
  // one sent in the request.
  const std::string cwd = slurp(dir / "kimi.log.cwd").substr(0, slurp(dir / "kimi.log.cwd").size() - 1);
  EXPECT_NE(sent.find(R"("method":"session/new","params":{"cwd":")" + cwd + R"(","mcpServers":[]})"), std::string::npos);
  EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("quorvel-models-"));
  // The peer ran in a temporary folder made for this call, and that folder has to be removed once
  // the models are read.
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_TRUE(gone(dir / "kimi.log.pid"));
}

TEST(OfferAcp, LogsInWithTheKeyOrTheCachedTokenOrNotAtAll) {
  test_support::TempDir dir("acp");
  test_support::Env env;
  const auto auth_ok = say(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const auto tool = peer(dir.path(), "grok", say(init_ok), auth_ok, say(session_ok));
  // The key's presence in the environment decides the method: with it the key method is chosen,
  // although the cached token stands first in the peer's list.
  env.set("XAI_API_KEY", "k");
  EXPECT_EQ(o::acp_models(tool, {}, true, within(10s)), (V{"m-1", "m-2", "m-3"}));
  EXPECT_NE(slurp(dir / "grok.log").find(
                R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"xai.api_key","_meta":{"headless":true}}})"),
            std::string::npos);

  const Json init = Json::parse(init_ok)["result"];
  EXPECT_EQ(o::login_method(init, true), "xai.api_key");
  EXPECT_EQ(o::login_method(init, false), "cached_token");
  // The key method is the only one offered and there is no key, so no method is left to use.
  EXPECT_EQ(o::login_method(Json::parse(R"({"authMethods":[{"id":"xai.api_key"}]})"), false), std::nullopt);

  // A login is wanted but the peer offers only a method that is not supported. The call gives up
  // after the first answer, so neither a login nor a session request reaches the log.
  const auto no_methods = peer(dir.path(), "grok2", say(R"({"jsonrpc":"2.0","id":1,"result":{"authMethods":[{"id":"oauth"}]}})"),
                               auth_ok, say(session_ok));
  EXPECT_EQ(o::acp_models(no_methods, {}, true, within(10s)), std::nullopt);
  EXPECT_EQ(slurp(dir / "grok2.log").find("authenticate"), std::string::npos);
  EXPECT_EQ(slurp(dir / "grok2.log").find("session/new"), std::string::npos);
}

TEST(OfferAcp, ModelsFromTheSessionsConfigOptions) {
  // The "mode" option is passed over. The second matches by its category, once " Model " is
  // trimmed and its case ignored, and gives a and b: the number 7 is skipped and the second a is
  // dropped. The last option would match by its id, but the first match has already been taken, so
  // "late" is missing.
  EXPECT_EQ(o::acp_session_models(Json::parse(R"({"configOptions":[
      {"id":"mode","options":[{"value":"fast"}]},
      {"id":"x","category":" Model ","options":[{"value":" a "},{"value":7},{"value":"b"},{"value":"a"}]},
      {"id":"model","options":[{"value":"late"}]}]})")),
            (V{"a", "b"}));
  EXPECT_EQ(o::acp_session_models(Json::parse(R"({"models":{"available_models":[{"model_id":"z"}]}})")), (V{"z"}));
  EXPECT_TRUE(o::acp_session_models(Json::parse(R"({"models":{}})")).empty());
}

TEST(OfferAcp, EveryBrokenPeerGivesNothingWithinTheDeadline) {
  test_support::TempDir dir("acp");
  struct Case {
    std::string name;
    std::string on_init;
  };
  // Two million bytes without a line break, then the newline from `echo` that ends the message.
  const std::string huge = "head -c 2000000 /dev/zero | tr '\\0' a; echo";
  // The first two answer the right id without a usable result. "silent" sends nothing, "garbage"
  // prints lines without end, "cut" exits inside its JSON, and "huge" sends one oversized line and
  // then hangs.
  for (const auto& c : std::vector<Case>{
           {"error", say(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})")},
           {"null", say(R"({"jsonrpc":"2.0","id":1,"result":null})")},
           {"silent", "sleep 600"},
           {"garbage", "yes 'not json at all'"},
           {"cut", "printf '%s' '{\"jsonrpc\":\"2.0\",\"id\":1,\"res'; exit 0"},
           {"huge", huge + "; sleep 600"},
       }) {
    const auto tool = peer(dir.path(), c.name, c.on_init, "", say(session_ok));
    // The steady clock is not moved by changes to the system time. The bound of 60s leaves a slow
    // machine plenty of room over the 2s limit and is still far below the 600s that the sleeping
    // peers would take.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(o::acp_models(tool, {}, false, within(2s)), std::nullopt) << c.name;
    // Ended by the deadline, not by the peer, which never ends by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << c.name;
    EXPECT_TRUE(gone(dir / (c.name + ".log.pid"))) << c.name;
    const std::string cwd = slurp(dir / (c.name + ".log.cwd"));
    // The folder has to be removed on the failing paths too, not only after a good reading.
    EXPECT_FALSE(fs::exists(cwd.substr(0, cwd.size() - 1))) << c.name;
  }
  // A message past the size bound is dropped whole; the answer after it still counts.
  const auto after_huge = peer(dir.path(), "huge2", huge + "; " + say(init_ok), "", say(session_ok));
  EXPECT_EQ(o::acp_models(after_huge, {}, false, within(10s)), (V{"m-1", "m-2", "m-3"}));
  // A peer that cannot be started.
  EXPECT_EQ(o::acp_models(dir / "missing", {}, false, within(2s)), std::nullopt);
}

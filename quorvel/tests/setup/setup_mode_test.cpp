// `setup --mode` as an agent runs it, without a terminal: each mode checked
// and saved into the library config, each wrong option refused with its
// sentence and exit code, the own key read from standard input only, stored
// in a private secret store and never shown.
#include <gtest/gtest.h>
#include <signal.h>

#include "../intel/chat_server.hpp"
#include "../support/program.hpp"
#include "fed_input.hpp"
#include "json/strict.hpp"
#include "support/files.hpp"
#include "support/keyring.hpp"
#include "support/poll.hpp"
#include "support/stand_in.hpp"

namespace setup_mode_test {

using program_test::Outcome;
using program_test::Scratch;
using program_test::slurp;
namespace fs = std::filesystem;
using Json = core::json::Json;

Json json_of(const std::string& out) {
  auto v = Json::parse(out, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << out;
  return v.is_discarded() ? Json() : v;
}

// Gives each test a library that is already the default, with the terms accepted, so its runs need
// neither --library nor --accept-terms.
class SetupMode : public ::testing::Test {
 protected:
  void SetUp() override {
    agents_ = s_.root() / "agents";
    fs::create_directories(agents_);
    const auto made = s_.run({"setup", "--library", lib().string(), "--accept-terms"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // library.
    ASSERT_EQ(made.code, 0) << made.err;
  }
  fs::path lib() const { return s_.root() / "Meetings"; }
  // Reads the file again on each call, so it shows what the latest run left there.
  Json intelligence() const { return json_of(slurp(lib() / ".quorvel" / "config.json"))["intelligence"]; }
  // Both inserts go to the front, so the later one ends up first: {"--mode", "skill"} becomes
  // {"--json", "setup", "--mode", "skill"}.
  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "setup");
    args.insert(args.begin(), "--json");
    env.push_back("PATH=" + agents_.string() + ":/usr/bin:/bin");
    env.push_back("QUORVEL_TEST_AGENT_DIRS=");
    if (input_) return setup_test::run_fed(s_, *input_, args, env);
    return s_.run(args, env);
  }
  void feed(std::string text) { input_ = std::move(text); }
  // Unset sends run through Scratch::run. Any text that was set, even an empty one, goes through
  // run_fed.
  std::optional<std::string> input_;

  Scratch s_;
  fs::path agents_;
};

TEST_F(SetupMode, WrongOptionsAreRefusedBeforeAnythingIsWritten) {
  // `code`, `which` and `exit` must match exactly, while `says` need only be a part of the `fix`
  // sentence.
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string which;
    int exit;
    std::string says;
  };
  const std::vector<Case> cases{
      {{"--model", "m"}, "usage", "--model", 2, "only works together with --mode"},
      {{"--test", "--agree"}, "usage", "--test", 2, "--test only works together with --mode"},
      {{"--mode", "hosted", "--agent", "claude"}, "not_available_yet", "hosted", 2, "quorvel setup --help"},
      {{"--mode", "Skill"}, "usage", "--mode", 2, "--mode only accepts hosted, byok, harness, skill, or local."},
      {{"--mode", "skill", "--model", "m"}, "usage", "--model", 2, "--mode harness or --mode byok"},
      {{"--mode", "byok", "--agent", "claude"}, "usage", "--agent", 2, "together with --mode harness."},
      {{"--mode", "harness"}, "usage", "--agent", 2, "--mode harness also needs --agent."},
      {{"--mode", "harness", "--agent", "nope"}, "no_such_agent", "nope", 2,
       "claude, codex, codebuddy, copilot, cursor, opencode, antigravity, grok, hermes, kimi, kiro, minimax, "
       "openclaw, pi, omp, qoder, qoderclicn, qwen, reasonix, trae, dim, zeroclaw, deveco, codearts."},
      {{"--mode", "harness", "--agent", "claude"}, "no_such_agent", "claude", 2, "isn't on this computer"},
      {{"--mode", "byok"}, "usage", "--endpoint", 2, "--mode byok also needs --endpoint."},
      {{"--mode", "byok", "--endpoint", "ftp://example.com", "--model", "m"}, "usage", "--endpoint", 2, "https://"},
      {{"--mode", "byok", "--endpoint", "https://", "--model", "m"}, "usage", "--endpoint", 2, "https://"},
      {{"--mode", "byok", "--endpoint", "example.com/v1", "--model", "m"}, "usage", "--endpoint", 2, "https://"},
      // Plain http only to this computer or a private network, by the rule every keyed call keeps.
      {{"--mode", "byok", "--endpoint", "http://api.example.com/v1", "--model", "m"}, "usage", "--endpoint", 2,
       "so that your API key never crosses the internet unencrypted. Use its https:// address."},
      {{"--mode", "byok", "--endpoint", "HTTP://8.8.8.8:8080", "--test"}, "usage", "--endpoint", 2,
       "only accepted on this computer or on a private network"},
      {{"--mode", "byok", "--endpoint", "http://gpu-box/v1", "--model", "m"}, "usage", "--endpoint", 2,
       "only accepted on this computer or on a private network"},
      {{"--mode", "byok", "--endpoint", "https://api.example.com", "--test", "--model", "m"}, "usage", "--model", 2,
       "takes no --model"},
      {{"--mode", "byok", "--endpoint", "https://api.example.com"}, "usage", "--model", 2,
       "Saving needs a model named with --model"},
      {{"--mode", "byok", "--endpoint", "https://api.example.com", "--model", "m"}, "no_consent", "byok", 4,
       "run this command again with --agree"},
      {{"--mode", "harness", "--agent", "claude", "--key-env", "K"}, "usage", "--key-env", 2, "together with --mode byok."},
      {{"--mode", "byok", "--endpoint", "https://api.example.com", "--model", "m", "--key-env", "1KEY", "--agree"},
       "usage", "--key-env", 2, "letters, digits and _, not starting with a digit"},
      {{"--mode", "byok", "--endpoint", "https://api.example.com", "--model", "m", "--key-env", "A=B;rm", "--agree"},
       "usage", "--key-env", 2, "letters, digits and _, not starting with a digit"},
      {{"--mode", "byok", "--endpoint", "https://api.example.com", "--model", "m", "--key-env", "QV_UNSET_KEY",
        "--agree"},
       "usage", "--key-env", 2, "The environment variable QV_UNSET_KEY holds no key."},
  };
  // Taken before the first case and compared after the last, so one comparison covers all the
  // refusals.
  const auto before = slurp(lib() / ".quorvel" / "config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = run(c.args);
    EXPECT_EQ(r.code, c.exit) << r.out << r.err;
    const auto out = json_of(r.out);
    // value returns the default when the key is absent, so a missing field shows up as a failed
    // comparison and not as an exception.
    EXPECT_EQ(out.value("error", ""), c.code);
    EXPECT_EQ(out.value("which", ""), c.which);
    EXPECT_NE(out.value("fix", "").find(c.says), std::string::npos) << out.dump();
  }
  EXPECT_EQ(slurp(lib() / ".quorvel" / "config.json"), before);

  auto config = json_of(before);
  // The sentence follows the library's default_lang, so editing the config is enough to get
  // Chinese without a language option on the command.
  config["default_lang"] = "zh";
  test_support::spill(lib() / ".quorvel" / "config.json", config.dump());
  const auto zh = run({"--mode", "byok", "--endpoint", "http://api.example.com/v1", "--test"});
  EXPECT_EQ(zh.code, 2);
  EXPECT_EQ(json_of(zh.out).value("fix", ""),
            "只有这台电脑或内网上的端点可以用 http://，这样你的 API 密钥不会在互联网上明文传输。请改用它的 https:// 地址。")
      << zh.out;
}

// Blank back-end values reach the setup command, which gives them their meaning.
TEST_F(SetupMode, BlankValuesAreAnUnknownModeOrAMissingOption) {
  // Here the whole sentence is compared, in both languages, not just a part of it.
  struct Case {
    std::vector<std::string> args;
    std::string which;
    std::string en;
    std::string zh;
  };
  // `--mode= ` is one argument with a blank after the equals sign, so this form is covered as well
  // as the one with two arguments. In the last case both the endpoint and the model are blank, and
  // the endpoint is the one named.
  const std::vector<Case> cases{
      {{"--mode", ""}, "--mode", "--mode only accepts hosted, byok, harness, skill, or local.",
       "--mode 只接受 hosted、byok、harness、skill 或 local。"},
      {{"--mode= "}, "--mode", "--mode only accepts hosted, byok, harness, skill, or local.",
       "--mode 只接受 hosted、byok、harness、skill 或 local。"},
      {{"--mode", "harness", "--agent", "  "}, "--agent", "--mode harness also needs --agent.",
       "--mode harness 需要同时给出 --agent。"},
      {{"--mode", "byok", "--endpoint", " ", "--model", ""}, "--endpoint", "--mode byok also needs --endpoint.",
       "--mode byok 需要同时给出 --endpoint。"},
  };
  const auto before = slurp(lib() / ".quorvel" / "config.json");
  auto zh_config = json_of(before);
  zh_config["default_lang"] = "zh";
  for (const bool zh : {false, true}) {
    // English has to run first, because from here on the config stays Chinese until it is put back
    // after the loops.
    if (zh) test_support::spill(lib() / ".quorvel" / "config.json", zh_config.dump());
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      const auto r = run(c.args);
      EXPECT_EQ(r.code, 2) << r.out << r.err;
      const auto out = json_of(r.out);
      EXPECT_EQ(out.value("error", ""), "usage");
      EXPECT_EQ(out.value("which", ""), c.which);
      EXPECT_EQ(out.value("fix", ""), zh ? c.zh : c.en);
    }
  }
  // A blank model is no model: the agent's own default applies.
  test_support::spill(lib() / ".quorvel" / "config.json", before);
  // The cases above stop at the blank agent name. This run gets as far as looking for the tool, so
  // it needs one on PATH that reports a version new enough.
  test_support::stand_in(agents_, "claude", "echo '2.1.3 (Claude Code)'");
  const auto r = run({"--mode", "harness", "--agent", "claude", "--model", " ", "--effort", ""});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Blank values leave no `model` or `effort` key behind, not even an empty one.
  EXPECT_EQ(intelligence(), Json::parse(R"({"mode":"harness","agent":"claude"})"));
}

TEST_F(SetupMode, SkillLocalAndAnAgentToolAreSaved) {
  auto r = run({"--mode", "skill"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r.out), Json::parse(R"({"mode":"skill"})"));
  EXPECT_EQ(intelligence(), Json::parse(R"({"mode":"skill"})"));

  // The built-in manifest has no local inference server for this system.
  r = run({"--mode", "local"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(json_of(r.out).value("error", ""), "not_available_yet") << r.out;
  // The refused mode must leave the skill mode saved just before it.
  EXPECT_EQ(intelligence(), Json::parse(R"({"mode":"skill"})"));

  // A stand-in of the tool on PATH, too old, then new enough.
  test_support::stand_in(agents_, "claude", "echo '1.9.0 (Claude Code)'");
  r = run({"--mode", "harness", "--agent", "claude"});
  EXPECT_EQ(r.code, 2);
  // Only the number is taken from `1.9.0 (Claude Code)`, and the sentence gives the lowest
  // accepted version beside it.
  EXPECT_NE(json_of(r.out).value("fix", "").find("is version 1.9.0 and needs to be 2.0.0 or newer"),
            std::string::npos)
      << r.out;
  test_support::stand_in(agents_, "claude", "echo '2.1.3 (Claude Code)'");
  // Calls Scratch directly because the fixture's run would add --json, and here the plain sentence
  // is checked. The environment therefore has to be given by hand.
  r = s_.run({"setup", "--mode", "harness", "--agent", "claude", "--effort", "high"},
             {"PATH=" + agents_.string() + ":/usr/bin:/bin", "QUORVEL_TEST_AGENT_DIRS="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Claude Code to write summaries and minutes, with reasoning effort set to high."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(intelligence(), Json::parse(R"({"mode":"harness","agent":"claude","effort":"high"})"));

  // Another mode replaces the whole object.
  r = run({"--mode", "skill"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Merging into the saved object would leave the agent and effort of the previous step beside the
  // new mode.
  EXPECT_EQ(intelligence(), Json::parse(R"({"mode":"skill"})"));
}

TEST_F(SetupMode, NeedsTheTermsUnlessAcceptedInTheSameCommand) {
  // The fixture's own Scratch has already accepted the terms, so the refusal can only be seen in a
  // second one.
  Scratch fresh;
  const auto lib = fresh.root() / "L";
  auto r = fresh.run({"--json", "setup", "--library", lib.string(), "--mode", "skill"});
  EXPECT_EQ(r.code, 4);
  // The mode is valid, but without the terms not even the library folder may be made.
  EXPECT_FALSE(fs::exists(lib));
  r = fresh.run({"setup", "--library", lib.string(), "--mode", "skill", "--accept-terms"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto terms = r.out.find("You've agreed");
  const auto mode = r.out.find("your agent writes summaries");
  ASSERT_NE(terms, std::string::npos) << r.out;
  EXPECT_LT(terms, mode);
}

TEST_F(SetupMode, TestListsTheModelsAndSavesNothing) {
  intel_test::ChatServer server;
  server.listing(200, R"({"data":[{"id":"small"},{"id":"large"}]})");
  const auto before = slurp(lib() / ".quorvel" / "config.json");
  // The key is the first line that isn't blank, with the blanks and the carriage return around it
  // removed. This input gives `sk-test-1`, as the Authorization header below shows, and the second
  // line is ignored.
  feed("\n  sk-test-1  \r\nsecond line\n");
  // The blanks around the endpoint are there on purpose: they must be trimmed before the address
  // is checked and called.
  auto r = run({"--mode", "byok", "--endpoint", " " + server.base() + "/v1 ", "--test"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r.out), Json::parse(R"({"ok":true,"models":[{"id":"small"},{"id":"large"}]})"));
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer sk-test-1");
  EXPECT_EQ(slurp(lib() / ".quorvel" / "config.json"), before);

  // From here the server refuses the listing. The key fed above is still in force, so the next run
  // sends it again.
  server.listing(401, R"({"error":{"message":"Incorrect API key"}})");
  r = run({"--mode", "byok", "--endpoint", server.base() + "/v1", "--test"});
  // A key the service refuses has its own exit code, 6, apart from the 2 for wrong options.
  EXPECT_EQ(r.code, 6);
  const auto refused = json_of(r.out);
  EXPECT_EQ(refused.value("error", ""), "bad_key");
  // The default is true, the opposite of what is wanted, so an answer without `ok` fails here.
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_NE(refused.value("detail", "").find("Incorrect API key"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-test-1"), std::string::npos);
}

TEST_F(SetupMode, AnOwnKeyGoesToTheSecretStoreAndNeverIntoTheSettings) {
  test_support::TestKeyring keyring;
  ASSERT_FALSE(keyring.address().empty());
  intel_test::ChatServer server;
  server.listing(200, R"({"data":[{"id":"small"},{"id":"large"}]})");
  // Points the program at the bus of the test's own keyring, so the key doesn't go to the one of
  // the person running the tests.
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + keyring.address();
  const std::string endpoint = server.base() + "/v1";

  // This input serves the next two runs: the one refused for its model and the one that saves.
  feed("sk-secret-7\n");
  // The service lists small and large, so medium can be refused from the listing.
  auto r = run({"--mode", "byok", "--endpoint", endpoint, "--model", "medium", "--agree"}, {bus});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r.out).value("error", ""), "bad_model");

  r = run({"--mode", "byok", "--endpoint", endpoint, "--model", "large", "--agree"}, {bus});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The answer has no key_ref, although the config saved by the same run does.
  EXPECT_EQ(json_of(r.out), Json::parse(R"({"mode":"byok","endpoint":")" + endpoint + R"(","model":"large"})"));
  const auto config = json_of(slurp(lib() / ".quorvel" / "config.json"));
  // The config keeps only a reference, made of the kind of store and the endpoint's host. The key
  // itself must be missing from the file and from both outputs, as checked below.
  EXPECT_EQ(config["intelligence"]["key_ref"], "keychain:127.0.0.1");
  // --agree is saved as a consent with a version, next to the intelligence object and not inside
  // it.
  EXPECT_EQ(config["consent"]["byok"]["version"], "1");
  EXPECT_EQ(slurp(lib() / ".quorvel" / "config.json").find("sk-secret-7"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("sk-secret-7"), std::string::npos);
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer sk-secret-7");

  // Without a key: no key_ref, and the sentence says so.
  feed("\n   \n");
  // run_fed is called directly to leave out --json, since the sentence is checked here. Input made
  // only of blank lines counts as no key.
  r = setup_test::run_fed(s_, "\n   \n", {"setup", "--mode", "byok", "--endpoint", endpoint, "--model", "small", "--agree"}, {bus});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("No API key was given, so requests go without one."), std::string::npos) << r.out;
  // The previous run saved a key_ref for this same endpoint, so this also shows that the old
  // reference does not survive.
  EXPECT_FALSE(intelligence().contains("key_ref"));
}

// A service that lists nothing is probed; its refusal names the model on the host.
TEST_F(SetupMode, ARefusedModelIsNamedOnItsService) {
  intel_test::ChatServer server;
  const std::string endpoint = server.base() + "/v1";
  const std::vector<std::string> args{"--mode", "byok", "--endpoint", endpoint, "--model", "bad", "--agree"};
  // With the listing answered by 404 there are no names to compare, so setup has to send a request
  // to the model itself. The scripted 404 below answers that request.
  server.listing(404, "not here");
  server.script({{404, R"({"error":{"message":"model 'bad' does not exist"}})"}});
  feed("\n");
  auto r = run(args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  auto out = json_of(r.out);
  EXPECT_EQ(out.value("error", ""), "bad_model");
  EXPECT_EQ(out.value("which", ""), "bad");
  // The sentence names the host, not the full endpoint, while the service's own words go into
  // `detail`.
  EXPECT_EQ(out.value("fix", ""),
            "bad isn't available on 127.0.0.1, so nothing was saved. Try another model, named as your provider "
            "names it.");
  EXPECT_NE(out.value("detail", "").find("model 'bad' does not exist"), std::string::npos) << r.out;

  auto config = json_of(slurp(lib() / ".quorvel" / "config.json"));
  config["default_lang"] = "zh";
  test_support::spill(lib() / ".quorvel" / "config.json", config.dump());
  // The listing still answers 404 from above; the reply to the probe is set again for the second
  // run.
  server.script({{404, R"({"error":{"message":"model 'bad' does not exist"}})"}});
  r = run(args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(json_of(r.out).value("fix", ""),
            "127.0.0.1 上无法使用 bad 这个模型，什么都没有保存。请换一个模型再试，名称以服务商给的为准。");
}

// Ctrl-C while the endpoint is asked about the model ends the call at once and saves nothing.
TEST_F(SetupMode, CtrlCWhileTheEndpointIsCheckedChangesNothing) {
  intel_test::ChatServer server;
  server.hold();  // no listing, so the probe is sent, and held
  const auto before = slurp(lib() / ".quorvel" / "config.json");
  // start returns while the program is still running, which leaves time to signal it. The key
  // comes from an environment variable, so no standard input has to be fed.
  const pid_t kid = s_.start({"--json", "setup", "--mode", "byok", "--endpoint", server.base() + "/v1", "--model", "m",
                              "--key-env", "QV_SETUP_KEY", "--agree"},
                             {"QV_SETUP_KEY=sk-1"});
  // The probe is a POST, so once one has been seen the program is waiting on the held answer. A
  // signal sent earlier would interrupt some other step, and the test would not cover the call.
  ASSERT_TRUE(test_support::wait_for(
      [&] {
        for (const auto& seen : server.seen())
          if (seen.method == "POST") return true;
        return false;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(::kill(kid, SIGINT), 0);
  const auto r = s_.wait(kid);
  // The server is still holding its answer, so the program can only have ended because of the
  // signal, not because the call finished.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The whole object is compared, so an interrupted run may report nothing beyond these two
  // fields.
  EXPECT_EQ(json_of(r.out), (Json{{"error", "interrupted"}, {"fix", "Stopped. The settings are unchanged."}}));
  EXPECT_EQ(slurp(lib() / ".quorvel" / "config.json"), before);
}

// Without a keyring the sentence names the road that works, in the library's language.
TEST_F(SetupMode, AStoreThatCannotBeReachedChangesNothing) {
  intel_test::ChatServer server;
  server.listing(200, R"({"data":[{"id":"large"}]})");
  const std::string endpoint = server.base() + "/v1";
  // The suggested command repeats the endpoint and model of the refused one and takes the key from
  // a variable, which needs no keyring.
  const std::string road = "setup --mode byok --endpoint '" + endpoint + "' --model large --key-env QUORVEL_API_KEY";
  for (const std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    auto config = json_of(slurp(lib() / ".quorvel" / "config.json"));
    config["default_lang"] = lang;
    test_support::spill(lib() / ".quorvel" / "config.json", config.dump());
    // Read inside the loop and after the language is written, because each pass changes the file
    // itself.
    const auto before = slurp(lib() / ".quorvel" / "config.json");
    feed("sk-1\n");
    // The endpoint lists `large`, so the model check passes and the run gets as far as the store,
    // whose bus address leads to no socket.
    const auto r = run({"--mode", "byok", "--endpoint", endpoint, "--model", "large", "--agree"},
                       {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quorvel-bus"});
    EXPECT_EQ(r.code, 1) << r.out;
    const auto out = json_of(r.out);
    EXPECT_EQ(out.value("error", ""), "cannot_write");
    EXPECT_EQ(out.value("which", ""), "keychain");
    const std::string fix = out.value("fix", "");
    EXPECT_NE(fix.find(road), std::string::npos) << fix;
    EXPECT_NE(fix.find(lang == "en" ? "No keyring answers on this computer" : "这台电脑上没有密钥环应答"), std::string::npos)
        << fix;
    // A key that could not be stored must not leave a config that refers to it, so the mode may
    // not be saved either.
    EXPECT_EQ(slurp(lib() / ".quorvel" / "config.json"), before);
  }
}

}  // namespace setup_mode_test

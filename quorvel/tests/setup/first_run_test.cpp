// The interactive first run as a person meets it: on a terminal of tmux's
// own (arrow keys, digits, Ctrl-C, a hidden key) and from a pipe (numbers on
// lines). The terminal's settings are the same afterwards, whichever way the
// run ends, and a key typed is never on the screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "../intel/chat_server.hpp"
#include "../support/model_server.hpp"
#include "../support/program.hpp"
#include "../support/terminal.hpp"
#include "cli/first_run/library.hpp"
#include "cli/first_run/progress.hpp"
#include "cli/first_run/select.hpp"
#include "fed_input.hpp"
#include "json/strict.hpp"
#include "models/roles.hpp"
#include "report/output.hpp"
#include "support/env.hpp"
#include "support/keyring.hpp"
#include "support/poll.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace {

using program_test::Scratch;
using program_test::slurp;
namespace fs = std::filesystem;
using Json = core::json::Json;
using namespace std::chrono_literals;

using program_test::Terminal;

// The program on a manifest of its own whose models come from a server on
// 127.0.0.1; SetUp fetches them once with `models get`, so that the first run
// finds them in place unless a test removes them.
class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(agents());
    namespace roles = core::models::roles;
    Json models = Json::array();
    auto entry = [&](const std::string& name, std::vector<std::string> files, std::optional<std::string> kind) {
      Json list = Json::array();
      for (const auto& f : files) {
        const std::string bytes(1000 + 100 * list.size(), 'm');
        server_.put("m/" + name + "/" + f, bytes);
        list.push_back(Json{{"path", f}, {"sha256", "TODO"}, {"size", bytes.size()}});
      }
      Json e{{"name", name}, {"version", "1"}};
      if (kind) e["kind"] = *kind;
      e["files"] = list;
      e["sources"] = Json::array({Json{{"region", "global"}, {"url", server_.base() + "/m/" + name}}});
      models.push_back(e);
    };
    entry("rec", {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}, "transducer");
    entry(std::string(roles::VAD_ID), {"vad.onnx"}, std::nullopt);
    entry(std::string(roles::SPEAKER_ID), {"embed.onnx"}, std::nullopt);
    entry(std::string(roles::DIARIZER_ID), {"onnx/model.onnx"}, std::nullopt);
    entry(std::string(roles::PREVIEW_ID), {"encoder.onnx", "tokens.txt"}, std::nullopt);
    // The on-device writer's model and its server, fetched only when that writer is chosen.
    entry("llm", {"model.gguf"}, "llm");
    entry(std::string(roles::SERVER_ID), {std::string(roles::SERVER_FILE)}, std::nullopt);
    test_support::spill(root() / "manifest.json",
                        Json{{"manifest_version", 1}, {"default_recognizer", "rec"}, {"models", models}}.dump(2));
  }
  void fetch_models() {
    Scratch s;
    const auto r = setup_test::run_fed(s, "", {"models", "get"},
                                       {"HOME=" + home().string(), "QUORVEL_APP_DATA=" + app().string(),
                                        "no_proxy=127.0.0.1", "QUORVEL_TEST_MANIFEST=" + (root() / "manifest.json").string()},
                                       program());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  std::string program() const {
    return (fs::path(std::getenv("QUORVEL_BIN")).parent_path() / "quorvel_manifest_stand").string();
  }
  fs::path root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path app() const { return root() / "app"; }
  fs::path agents() const { return root() / "agents"; }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"HOME=" + home().string(), "QUORVEL_APP_DATA=" + app().string(),
                               "PATH=" + agents().string() + ":/usr/bin:/bin", "TZ=UTC", "LANG=en_US.UTF-8",
                               "TERM=xterm", "QUORVEL_TEST_AGENT_DIRS=",
                               "QUORVEL_TEST_MANIFEST=" + (root() / "manifest.json").string(),
                               // No sound server: the permissions cannot be read in advance.
                               "PULSE_SERVER=unix:/nonexistent/quorvel-no-server", "no_proxy=127.0.0.1"};
    for (auto& s : test_support::sanitizer_options()) e.push_back(std::move(s));
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  Json config_of(const fs::path& library) { return Json::parse(slurp(library / ".quorvel" / "config.json")); }

  test_support::TempDir dir_{"first-run"};
  program_test::ModelServer server_;
};

TEST_F(FirstRun, WholeRunInEnglishOnATerminal) {
  const fs::path lib = home() / "Meetings Here";
  test_support::spill(root() / "a-file", "x");
  Terminal t(root(), env(), program(), {"setup"});
  ASSERT_TRUE(t.shows("Use ↑ and ↓ to choose, then press Return.")) << t.screen();
  EXPECT_TRUE(t.shows("❯ 2. English")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.shows("Agree and continue")) << t.screen();
  EXPECT_TRUE(t.shows("/terms/")) << t.screen();
  EXPECT_TRUE(t.shows("/privacy/")) << t.screen();
  t.keys("Enter");  // no answer marked yet: nothing happens
  t.keys("Down");
  ASSERT_TRUE(t.shows("❯ 1. Agree and continue")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.shows("You've agreed to the Terms of Use and Privacy Notice on this computer.")) << t.screen();
  ASSERT_TRUE(t.shows("Choose how to use Quorvel")) << t.screen();
  t.keys("1");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("Quorvel accounts aren't available yet.")) << t.screen();
  t.keys("2");
  t.keys("Enter");
  // The download runs on its own thread while the later questions are asked.
  ASSERT_TRUE(t.shows("Download the speech recognition model")) << t.screen();
  ASSERT_TRUE(t.shows("to download, about")) << t.screen();
  ASSERT_TRUE(t.shows("Press Return to download and continue")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.shows("Press Return to use " + (home() / "Documents" / "Quorvel").string())) << t.screen();
  t.type((root() / "a-file").string());
  t.keys("Enter");
  ASSERT_TRUE(t.shows("is a file, not a folder")) << t.screen();
  t.type("'~/Meetings\\ Here'  ");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("No agent was found on this computer.")) << t.screen();
  ASSERT_TRUE(t.shows("❯ 3. Your agent, when you ask it")) << t.screen();
  t.keys("Up");
  ASSERT_TRUE(t.shows("❯ 2. Your agent, run by Quorvel")) << t.screen();
  t.keys("Enter");  // unavailable: its message under the list
  t.keys("Down");
  t.keys("Down");
  ASSERT_TRUE(t.shows("❯ 4. This computer")) << t.screen();
  t.keys("Enter");
  // Nothing asks on this platform: the standings are told, nothing waits for Return.
  ASSERT_EQ(t.exit_code(), 0) << t.screen();
  EXPECT_TRUE(t.shows("Nothing asks")) << t.screen();
  EXPECT_EQ(t.screen().find("Press Return to allow"), std::string::npos) << t.screen();
  EXPECT_TRUE(t.shows("The speech recognition model is ready.")) << t.screen();
  // The on-device writer's model followed the speech model, and the result no longer says it is missing.
  EXPECT_TRUE(t.shows("The local model is ready.")) << t.screen();
  EXPECT_EQ(t.screen().find("hasn't been downloaded yet"), std::string::npos) << t.screen();
  EXPECT_TRUE(t.shows("You're all set.")) << t.screen();
  EXPECT_TRUE(t.settings_kept());
  EXPECT_TRUE(fs::exists(app() / "models" / "rec-1" / "tokens.txt"));
  EXPECT_TRUE(fs::exists(app() / "models" / "llm-1" / "model.gguf"));
  EXPECT_TRUE(fs::exists(app() / "models" / (std::string(core::models::roles::SERVER_ID) + "-1") /
                         std::string(core::models::roles::SERVER_FILE)));

  const auto config = config_of(lib);
  EXPECT_EQ(config["intelligence"], Json::parse(R"({"mode":"local"})"));
  EXPECT_EQ(config["default_lang"], "en");
  const auto app_config = Json::parse(slurp(app() / "config.json"));
  EXPECT_EQ(app_config["library"], fs::canonical(lib).string());
  EXPECT_TRUE(app_config.contains("terms_accepted"));

  // A second run starts from what is set: the library is proposed, the terms are not asked.
  fs::create_directories(root() / "second");
  Terminal second(root() / "second", env(), program(), {"setup"});
  ASSERT_TRUE(second.shows("❯ 2. English")) << second.screen();
  second.keys("Enter");
  ASSERT_TRUE(second.shows("Choose how to use Quorvel")) << second.screen();
  EXPECT_EQ(second.screen().find("Agree and continue"), std::string::npos) << second.screen();
  second.keys("Enter");
  ASSERT_TRUE(second.shows("Press Return to use " + fs::canonical(lib).string())) << second.screen();
  second.keys("C-c");
  ASSERT_EQ(second.exit_code(), 1) << second.screen();
  EXPECT_TRUE(second.settings_kept());
}

// Each step: the text to wait for, then the keys (or "=text" to type).
void answer(Terminal& t, const std::vector<std::pair<std::string, std::string>>& steps) {
  for (const auto& [wait, key] : steps) {
    ASSERT_TRUE(t.shows(wait)) << t.screen();
    if (key.starts_with("=")) t.type(key.substr(1));
    else t.keys(key);
  }
}

const std::vector<std::pair<std::string, std::string>> to_the_library{
    {"❯ 2. English", "Enter"},
    {"Agree and continue", "Down"},
    {"❯ 1. Agree and continue", "Enter"},
    {"Choose how to use Quorvel", "Enter"},
};

// Every question and sentence of a whole first run fits the terminal: wrapped
// at spaces (or between wide characters) by the program, never by the
// terminal in the middle of a word, at 80 and 100 columns in both languages.
TEST_F(FirstRun, EveryLineFitsTheTerminalsWidth) {
  struct Case {
    int columns;
    bool zh;
  };
  for (const Case c : {Case{80, false}, Case{100, false}, Case{80, true}, Case{100, true}}) {
    const std::string name = std::to_string(c.columns) + (c.zh ? "-zh" : "-en");
    SCOPED_TRACE(name);
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    fs::remove(app() / "config.json");
    fs::remove_all(app() / "models");
    fs::remove_all(home() / "Documents");
    Terminal t(dir, env(), program(), {"setup"}, c.columns);
    const auto say = [&](const char* en, const char* zh) { return std::string(c.zh ? zh : en); };
    answer(t, {{"Use ↑ and ↓ to choose", c.zh ? "1" : "2"},
               {c.zh ? "❯ 1. " : "❯ 2. ", "Enter"},
               {say("Agree and continue", "同意并继续"), "1"},
               {say("❯ 1. Agree and continue", "❯ 1. 同意并继续"), "Enter"},
               {say("Choose how to use Quorvel", "怎么用 Quorvel"), "2"},
               {"❯ 2. ", "Enter"},
               {say("Press Return to download and continue", "按回车键下载并继续"), "Enter"},
               {say("Press Return to use", "按回车键使用"), "Enter"},
               {say("Write summaries and minutes with", "小结和纪要怎么生成"), "3"},
               {"❯ 3. ", "Enter"}});
    ASSERT_EQ(t.exit_code(), 0) << t.screen();
    ASSERT_TRUE(t.shows(say("Nothing asks", "不会弹出询问"))) << t.screen();
    for (const char* macos : {"asked once", "Press Return to allow", "各问你一次", "按回车键允许"})
      EXPECT_EQ(t.screen().find(macos), std::string::npos) << macos << "\n" << t.screen();
    const auto rows = t.rows(false);
    EXPECT_EQ(t.rows(true), rows) << "the terminal wrapped a line:\n" << t.screen();
    std::size_t widest = 0;
    for (const auto& row : rows) widest = std::max(widest, quorvel::cli::display_width(row));
    EXPECT_LE(widest, static_cast<std::size_t>(c.columns));
    RecordProperty("widest_" + name, static_cast<int>(widest));
    std::cout << "widest line " << name << ": " << widest << "\n";
  }
}

TEST_F(FirstRun, ChineseAndThenDisagreeing) {
  Terminal t(root(), env(), program(), {"setup"});
  ASSERT_TRUE(t.shows("Use ↑ and ↓ to choose")) << t.screen();
  t.keys("1");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("同意并继续")) << t.screen();
  EXPECT_TRUE(t.shows("/zh-cn/terms/")) << t.screen();
  t.keys("2");
  t.keys("Enter");
  ASSERT_EQ(t.exit_code(), 4) << t.screen();
  EXPECT_TRUE(t.settings_kept());
  EXPECT_FALSE(fs::exists(app() / "config.json"));
}

TEST_F(FirstRun, CtrlCAtEachKindOfQuestionPutsTheTerminalBack) {
  fetch_models();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;
    std::string wait;
    std::string says;
  };
  auto with = [](std::vector<std::pair<std::string, std::string>> more) {
    auto steps = to_the_library;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::vector<Case> cases{
      {"chooser", {}, "Use ↑ and ↓", "Setup didn't finish. Run quorvel setup to start again."},
      {"library", with({}), "Press Return to use", "Setup didn't finish."},
      {"hidden key",
       with({{"Press Return to use", "Enter"}, {"Your own API key", "1"}, {"❯ 1. Your own API key", "Enter"},
             {"Endpoint: ", "=https://api.example.com/v1"}, {"api.example.com/v1", "Enter"}}),
       "Paste the API key", "Setup stopped part way. The meeting library is ready and is now the default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root() / c.name;
    fs::create_directories(dir);
    fs::remove(app() / "config.json");
    Terminal t(dir, env(), program(), {"setup"});
    answer(t, c.steps);
    ASSERT_TRUE(t.shows(c.wait)) << t.screen();
    t.keys("C-c");
    ASSERT_EQ(t.exit_code(), 1) << t.screen();
    EXPECT_TRUE(t.shows(c.says)) << t.screen();
    EXPECT_TRUE(t.settings_kept()) << c.name;
  }

  // SIGTERM ends the question the same way; an abort (a panic ends in one)
  // still puts the terminal back before the process dies of it.
  for (const auto& [sig, code] : {std::pair{SIGTERM, 1}, std::pair{SIGABRT, 128 + SIGABRT}}) {
    SCOPED_TRACE(sig);
    const fs::path dir = root() / ("signal-" + std::to_string(sig));
    fs::create_directories(dir);
    Terminal t(dir, env(), program(), {"setup"});
    ASSERT_TRUE(t.shows("Use ↑ and ↓")) << t.screen();
    const pid_t pid = t.program();
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    ASSERT_EQ(t.exit_code(), code) << t.screen();
    EXPECT_TRUE(t.settings_kept());
  }
}

TEST_F(FirstRun, OwnKeyAgainstATestServer) {
  fetch_models();
  test_support::TestKeyring keyring;
  ASSERT_FALSE(keyring.address().empty());
  intel_test::ChatServer server;
  server.listing(200, R"({"data":[{"id":"small"},{"id":"large"}]})");
  Terminal t(root(), env({"DBUS_SESSION_BUS_ADDRESS=" + keyring.address()}), program(), {"setup"});
  answer(t, to_the_library);
  answer(t, {{"Press Return to use", "Enter"}});
  ASSERT_TRUE(t.shows("Your own API key")) << t.screen();
  t.keys("1");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("Endpoint: ")) << t.screen();
  t.type("api.example.com");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("The endpoint has to start with https:// or http://.")) << t.screen();
  // Plain http goes only to this computer or a private network, as every keyed call has it.
  t.type("http://api.example.com/v1");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("never crosses the internet unencrypted")) << t.screen();
  t.type(server.base() + "/v1");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("Paste the API key")) << t.screen();
  t.type("sk-hidden-42");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("Connected")) << t.screen();
  t.keys("2");
  t.keys("Enter");
  ASSERT_TRUE(t.shows("Type y to agree")) << t.screen();
  t.type("Yes");
  t.keys("Enter");
  ASSERT_EQ(t.exit_code(), 0) << t.screen();
  EXPECT_TRUE(t.settings_kept());
  EXPECT_EQ(t.screen().find("sk-hidden-42"), std::string::npos) << t.screen();
  const auto app_config = Json::parse(slurp(app() / "config.json"));
  const auto config = config_of(fs::path(app_config["library"].get<std::string>()));
  EXPECT_EQ(config["intelligence"]["model"], "large");
  EXPECT_EQ(config["intelligence"]["key_ref"], "keychain:127.0.0.1");
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer sk-hidden-42");
}

TEST_F(FirstRun, FromAPipeWithNumbersOnLines) {
  fetch_models();
  Scratch s;
  const fs::path lib = root() / "Lib";
  // English, agree, a wrong number then the default, the library, "２" typed full width (an agent run
  // by Quorvel, none here: asked again), then 3; the permissions ask nothing.
  auto r = setup_test::run_fed(s, "2\n1\n9\n\n" + lib.string() + "\n２\n3\n", {"--json", "setup"}, env(), program());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // With --json standard output holds the one result object; the questions go to standard error.
  EXPECT_NE(r.err.find("Choose a language"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Type one of the numbers listed above."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No agent was found on this computer."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Nothing to download."), std::string::npos) << r.err;
  ASSERT_TRUE(r.out.starts_with("{")) << r.out;
  const auto result = Json::parse(r.out);
  EXPECT_EQ(result["library"], fs::canonical(lib).string());
  EXPECT_EQ(result["lang"], "en");
  EXPECT_EQ(result["permissions"][0]["why"], "cannot_check");
  EXPECT_FALSE(result.contains("mode")) << "skill was set already: nothing saved";

  // Input closed at the first question.
  r = setup_test::run_fed(s, "", {"setup"}, env(), program());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Setup didn't finish because no answer came."), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Choose a language"), std::string::npos) << r.out;
  r = setup_test::run_fed(s, "", {"--json", "setup"}, env(), program());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Json::parse(r.out)["error"], "interrupted") << r.out;
  EXPECT_NE(r.err.find("Choose a language"), std::string::npos) << r.err;
}

// From a pipe nothing echoes the answer's Return: each prompt's line is ended
// before the next text, so that the two never share a line when both streams
// go to one place.
TEST_F(FirstRun, FromAPipeAPromptEndsItsLineBeforeTheNextText) {
  fetch_models();
  Scratch s;
  const fs::path merged = test_support::stand_in(root() / "merged", "quorvel", "exec '" + program() + "' \"$@\" 2>&1");
  auto r = setup_test::run_fed(s, "2\n1\n\n" + (root() / "Lib").string() + "\n3\n", {"setup"}, env(), merged.string());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Microphone: "); }),
            lines.end())
      << r.out;
  // Each prompt ends its line: the next question's heading starts one of its own.
  for (const char* heading : {"Choose how to use Quorvel", "Choose where to keep your meetings", "Write summaries and minutes with"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), heading), lines.end()) << heading << "\n" << r.out;
}

// A manifest without a local inference server for this system: the on-device
// writer is listed as unavailable here and picking it asks again.
TEST_F(FirstRun, TheLocalWriterWithoutAServerForThisSystemIsUnavailable) {
  Json manifest = Json::parse(slurp(root() / "manifest.json"));
  for (auto& e : manifest["models"])
    if (e["name"] == std::string(core::models::roles::SERVER_ID)) e["platform"] = "macos-aarch64";
  test_support::spill(root() / "manifest.json", manifest.dump(2));
  fetch_models();
  Scratch s;
  const fs::path lib = root() / "Lib";
  auto r = setup_test::run_fed(s, "2\n1\n9\n\n" + lib.string() + "\n4\n3\n\n", {"--json", "setup"}, env(), program());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The questions go to standard error, beside the JSON result.
  EXPECT_NE(r.err.find("  4. This computer (not available on this computer)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The local model can't write summaries and minutes on this computer"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("0 B"), std::string::npos) << r.err;
  const Json config = config_of(lib);
  EXPECT_FALSE(config.contains("intelligence") && config["intelligence"].value("mode", "") == "local") << config.dump();
}

TEST(Chooser, KeysFromTheBuffer) {
  namespace select = quorvel::cli::first_run::select;
  using K = select::KeyKind;
  std::string buffer = "\x1b[";
  EXPECT_TRUE(select::keys(buffer).empty());
  EXPECT_EQ(buffer, "\x1b[");
  buffer += "A2\r\x1bx\x04";
  const auto keys = select::keys(buffer);
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0].kind, K::up);
  EXPECT_EQ(keys[1].kind, K::digit);
  EXPECT_EQ(keys[1].digit, 2);
  EXPECT_EQ(keys[2].kind, K::enter);
  EXPECT_EQ(keys[3].kind, K::other);  // ESC followed by another byte: the ESC alone
  EXPECT_EQ(keys[4].kind, K::other);
  EXPECT_EQ(keys[5].kind, K::end);
  EXPECT_TRUE(buffer.empty());

  EXPECT_EQ(select::ascii_digits("\xef\xbc\x92"), "2");
  // Wide characters count two columns; escape sequences none.
  const std::string wide(60, 'x');
  EXPECT_EQ(select::rows_of("\x1b[36m" + wide + "\x1b[0m", 100), 1u);
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "中";
  EXPECT_EQ(select::rows_of(chinese, 100), 2u);
}

TEST(FirstRunSteps, ProposalsPathsAndPercentages) {
  using namespace quorvel::cli::first_run;
  test_support::TempDir dir{"proposal"};
  test_support::Env env;
  env.set("HOME", dir.path().string());
  env.set("QUORVEL_APP_DATA", (dir / "app").string());
  EXPECT_EQ(proposed_library(std::nullopt), dir / "Documents" / "Quorvel");
  fs::create_directories(dir / "Library" / "Mobile Documents" / "com~apple~CloudDocs");
  EXPECT_EQ(proposed_library(std::nullopt), dir / "Library" / "Mobile Documents" / "com~apple~CloudDocs" / "Quorvel");
  fs::create_directories(dir / "Library" / "Mobile Documents" / "iCloud~md~obsidian" / "Documents");
  EXPECT_EQ(proposed_library(std::nullopt),
            dir / "Library" / "Mobile Documents" / "iCloud~md~obsidian" / "Documents" / "Quorvel");

  EXPECT_EQ(typed_path("/Users/x/My\\ Meetings "), fs::path("/Users/x/My Meetings"));
  EXPECT_EQ(typed_path("\"'~/Notes'\""), dir / "Notes");
  EXPECT_EQ(typed_path("~"), dir.path());
  EXPECT_EQ(typed_path("\"\""), fs::path(""));

  EXPECT_EQ(percent(5, 200), 2u);
  EXPECT_EQ(percent(0, 0), std::nullopt);
  // A product too large for 64 bits: the largest value is divided instead.
  EXPECT_EQ(percent(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() / 50), 50u);
}

}  // namespace

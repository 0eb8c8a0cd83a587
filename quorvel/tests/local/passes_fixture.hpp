/*
 * Runs a local pass against a scripted server process and lets a test see both ends of the
 * exchange. A test builds an input, gives its answers to serve and hands the returned client to
 * the code under test; asked then reads back the chat bodies, which the static helpers pick apart.
 * serve must come first, since it sets the model path by which asked finds the record. TearDown
 * stops the server and checks that no process stays behind.
 */
#pragma once
// The local passes against the stand-in server through the real chat client:
// a server started on a script of answers, the two fixture meetings (English
// with three speakers, Chinese with two) as job inputs, and what each chat
// request carried (its prompt and its schema).
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "intel/http.hpp"
#include "intelligence/local/client.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/server.hpp"
#include "intelligence/local_prompts_fixture.hpp"
#include "support/fixed_clock.hpp"
#include "support/llama_stand.hpp"
#include "support/temp_dir.hpp"

namespace local_test {

using Json = nlohmann::ordered_json;
namespace local = core::intelligence::local;

// A scripted reply whose content is the answer's JSON text.
inline Json answer(const Json& value) { return content(value.dump()); }

// A language other than "zh" gives the English meeting. The owner tests rely on the exact lines,
// such as u000004 asking and u000005 accepting, so a change of wording, speaker or order here can
// change their expected results.
inline local::input::Input meeting(std::string_view lang) {
  const std::string en =
      "@@QUORVEL-LOCAL minutes en\n"
      "@@WHEN\n2025-03-05 10:00-11:00 (Wednesday)\n"
      "@@CONTEXT\nWeekly sync of the release team.\n"
      "@@GLOSSARY\n| Qwen | model |\n"
      "@@TRANSCRIPT\n"
      "[u000001 00:05] S1 Ann: Let's settle the release date today.\n"
      "[u000002 00:20] S2 Bo: I think Friday works.\n"
      "[u000003 00:41] S1 Ann: We ship on Friday.\n"
      "[u000004 01:10] S3 Cy: Can you send the deck to the customer?\n"
      "[u000005 01:15] S2 Bo: Sure, will do.\n"
      "[u000006 01:40] S1 Ann: I'll update the Qwen notes tonight.\n"
      "[u000007 02:05] S3 Cy: Hmm.\n"
      "[u000008 02:30] S2 Bo: We suggest a freeze next week.\n"
      "@@END\n";
  const std::string zh =
      "@@QUORVEL-LOCAL minutes zh\n"
      "@@WHEN\n2025-12-29 14:00-15:00（星期一）\n"
      "@@CONTEXT\n年终发布会议。\n"
      "@@GLOSSARY\n| 通义 | 模型 |\n"
      "@@TRANSCRIPT\n"
      "[u000001 00:03] S1 李雷: 我们今天定一下发布时间。\n"
      "[u000002 00:15] S2 韩梅: 我觉得周五可以。\n"
      "[u000003 00:30] S1 李雷: 那就定在周五发布。\n"
      "[u000004 00:52] S1 李雷: 你来整理一下会议纪要。\n"
      "[u000005 01:10] S2 韩梅: 嗯嗯。\n"
      "[u000006 01:25] S2 韩梅: 我来负责通义的测试，月底前完成。\n"
      "@@END\n";
  auto in = local::input::build(lang == "zh" ? zh : en);
  if (!in) throw std::runtime_error("the fixture meeting does not parse");
  return *in;
}

// `n` lines of alternating speakers, "u000001" on, a minute apart.
inline local::input::Input lines_input(std::size_t n, std::string_view lang = "en") {
  std::string text = "@@QUORVEL-LOCAL minutes " + std::string(lang) + "\n@@TRANSCRIPT\n";
  for (std::size_t i = 1; i <= n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "u%06zu", i);
    text += "[" + std::string(id) + " " + std::to_string(i) + ":00] S" + std::to_string(1 + i % 2) + ": line " +
            std::to_string(i) + "\n";
  }
  return *local::input::build(text);
}

class LocalPass : public ::testing::Test {
 protected:
  // The client goes before the server it talks to, and the server before the check, which would
  // otherwise find it still running. The directory is a member, so it still exists here.
  void TearDown() override {
    http.reset();
    server.reset();
    EXPECT_TRUE(left_running(dir.path()).empty()) << "a stand-in was left running";
  }
  // The returned reference points into the http member, so it holds until TearDown or another
  // serve. The replies overwrite a "replies" key in the given script; its other keys are kept.
  local::client::Http& serve(const std::vector<Json>& replies, Json script = Json::object()) {
    script["replies"] = replies;
    model = local_test::script(dir / "models", script);
    auto s = local::server::Server::start(dir / "app", stand_program(), model, transport, std::chrono::milliseconds(0),
                                          [] { return false; });
    if (!s) throw std::runtime_error(std::string(s.error().code()) + ": " + s.error().said().value_or(""));
    server.emplace(std::move(*s));
    base = server->base();
    http.emplace(base, server->key(), transport, clock, "minutes", nullptr);
    return *http;
  }
  // The bodies of the chat requests made so far.
  std::vector<Json> asked() const {
    std::vector<Json> out;
    // Requests on other paths are skipped, so the size of the result is the number of chat calls.
    // A body is recorded as a string, hence the second parse.
    for (const auto& r : requests(model))
      if (r["path"] == "/v1/chat/completions") out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  static std::string prompt_of(const Json& body) { return body["messages"][0]["content"].get<std::string>(); }
  // Refers into the body, so the body must be a named copy that outlives the result, not an
  // element of the temporary list from asked.
  static const Json& schema_of(const Json& body) { return body["response_format"]["json_schema"]["schema"]; }
  static std::string name_of(const Json& body) { return body["response_format"]["json_schema"]["name"]; }

  test_support::TempDir dir{"local-pass"};
  quorvel::intel::Direct transport;
  test_support::FixedClock clock{"2025-03-05T10:00:00Z"};
  std::filesystem::path model;
  std::optional<local::server::Server> server;
  std::string base;
  std::optional<local::client::Http> http;
};

// Whether every object of the schema is closed and every string bounded.
inline bool closed(const Json& s) {
  if (s.is_array()) {
    for (const auto& e : s)
      if (!closed(e)) return false;
    return true;
  }
  if (!s.is_object()) return true;
  // A missing additionalProperties counts as open, since JSON Schema allows extra keys by default.
  if (s.value("type", "") == "object" && s.value("additionalProperties", true) != false) return false;
  if (s.value("type", "") == "string" && !s.contains("maxLength")) return false;
  // Goes through every value and not just the properties, so schemas under items or anyOf are
  // checked too.
  for (const auto& [k, v] : s.items())
    if (!closed(v)) return false;
  return true;
}

}  // namespace local_test

// The local chat client over the program's transport, against the stand-in
// server started by the server manager, and its rescue of cut answers.
#include "intelligence/local/client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "intel/http.hpp"
#include "intelligence/local/server.hpp"
#include "support/fixed_clock.hpp"
#include "support/llama_stand.hpp"
#include "support/log_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace core::intelligence::local;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class LocalClient : public ::testing::Test {
 protected:
  void TearDown() override {
    server.reset();
    EXPECT_TRUE(local_test::left_running(dir.path()).empty()) << "a stand-in was left running";
  }
  // The server on a script of replies, and a client with this meeting's run log.
  client::Http& serve(const Json& script) {
    model = local_test::script(dir / "models", script);
    auto s = server::Server::start(dir / "app", local_test::stand_program(), model, transport, 0ms, [] { return false; });
    // Thrown because gtest's ASSERT macros work only in functions returning void, and this one
    // returns the client.
    if (!s) throw std::runtime_error(std::string(s.error().code()) + ": " + s.error().said().value_or(""));
    server.emplace(std::move(*s));
    base = server->base();
    // The run log goes into a meeting that is there: it never makes one.
    std::filesystem::create_directories(dir / "meeting");
    run_log.emplace(*core::log::RunLog::open(dir / "meeting"));
    // The client gets a pointer to the log held in run_log. http is declared last, so it is
    // destroyed before the log, the clock and the transport.
    http.emplace(base, server->key(), transport, clock, "minutes", &*run_log);
    return *http;
  }
  // Reads the log afresh on each call; a string taken earlier does not show the lines of later
  // calls.
  std::string events() const {
    std::ifstream in(run_log->path());
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test_support::TempDir dir{"local-client"};
  quorvel::intel::Direct transport;
  test_support::FixedClock clock{"2025-03-05T10:00:00Z"};
  fs::path model;
  std::optional<server::Server> server;
  std::string base;
  std::optional<core::log::RunLog> run_log;
  std::optional<client::Http> http;
};

// The ordered Json keeps the keys as written here, which lets schema.dump() be matched inside the
// request body as text.
const Json schema = {{"type", "object"}, {"properties", {{"points", {{"type", "array"}}}}}, {"additionalProperties", false}};

TEST_F(LocalClient, AsksWithTheSchemaAndTheKeyAndReadsJson) {
  auto& c = serve({{"replies", Json::array({Json{{"content", R"({"points":[]})"},
                                                 {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 7}}}}})}});
  auto got = c.reply("notes", "The prompt", schema, 2500);
  ASSERT_TRUE(got) << got.error().said().value_or("");
  ASSERT_TRUE(std::holds_alternative<client::Content::Json>(got->value));
  EXPECT_EQ(std::get<client::Content::Json>(got->value).value, Json::parse(R"({"points":[]})"));

  const auto asked = local_test::requests(model);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(asked[0]["auth"], "Bearer " + server->key());
  EXPECT_EQ(asked[0]["type"], "application/json");
  // Compared as one string, so field order counts too. The three closing braces end json_schema,
  // response_format and the body.
  EXPECT_EQ(asked[0]["body"],
            R"({"model":"local","messages":[{"role":"user","content":"The prompt"}],"max_tokens":2500,"temperature":0.3,)"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"notes","schema":)" +
                schema.dump() + "}}}");
  const std::string log = events();
  EXPECT_TRUE(test_support::has_line(log, "local_call", "task=minutes step=notes ms=")) << log;
  // The reply names no finish reason, yet the line must say finish=stop.
  EXPECT_TRUE(test_support::has_line(log, "local_call", "input_tokens=120 output_tokens=7 finish=stop")) << log;

  // Without the key the server answers nobody.
  client::Http keyless(base, "", transport, clock, "minutes", nullptr);
  auto refused = keyless.tokens("a b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause().chain(), "local.call.http");
  EXPECT_TRUE(refused.error().said()->starts_with("HTTP 401: ")) << *refused.error().said();
}

TEST_F(LocalClient, TextThatIsNotJsonIsAskedTwiceThenGivenAsText) {
  // Two calls use these four replies, two each. "LENGTH" in capitals is logged as finish=other,
  // while the lower-case one in the third reply is logged as finish=length.
  auto& c = serve({{"replies", Json::array({Json{{"content", "not json"}, {"finish", "LENGTH"}},
                                            Json{{"body", R"({"choices":[]})"}},
                                            Json{{"content", "{\"a\":[{\"x\":1},{\"x\":"}, {"finish", "length"},
                                                 {"usage", {{"prompt_tokens", -1}, {"completion_tokens", 3.5}}}},
                                            Json{{"content", "still not"}, {"finish", nullptr}}})}});
  auto first = c.reply("notes", "p", schema, 100);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<client::Content::Text>(first->value));
  EXPECT_EQ(std::get<client::Content::Text>(first->value).text, "");  // the second try's empty content
  std::string log = events();
  EXPECT_EQ(test_support::count_of(log, "local_call"), 2u);
  EXPECT_TRUE(test_support::has_line(log, "local_call", "finish=other error=not_json")) << log;

  // Where reply() hands over the text, answer() succeeds with nothing in it, so the two checks
  // below differ: the call worked, its value is empty.
  auto none = c.answer("notes", "p", schema, 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  log = events();
  EXPECT_EQ(test_support::count_of(log, "local_call"), 4u);
  // Counts of -1 and 3.5 are no token counts, so both fields are left out instead of being logged
  // as sent.
  EXPECT_EQ(test_support::count_of(log, "input_tokens"), 0u);
  EXPECT_EQ(test_support::count_of(log, "output_tokens"), 0u);
  EXPECT_TRUE(test_support::has_line(log, "local_call", "finish=length error=not_json")) << log;
  // The last try had no finish reason: its line has no finish field.
  EXPECT_EQ(log.substr(log.rfind("local_call")).find("finish"), std::string::npos) << log;
}

TEST_F(LocalClient, FailuresOfTheCallEndIt) {
  // The reply that makes the server exit stands last, since nothing can be asked after it. The
  // token count between the chat calls uses tokenize_body and takes no reply from the list.
  auto& c = serve({{"replies", Json::array({Json{{"status", 500}, {"body", "out of\n memory   now"}},
                                            Json{{"body", "{\"choices\": [ cut"}},
                                            Json{{"exit", 1}}})},
                   {"tokenize_body", R"({"count": 3})"}});
  auto status = c.reply("notes", "p", schema, 10);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().cause().chain(), "local.call.http");
  // The line break and the runs of spaces in the body are folded to single spaces.
  EXPECT_EQ(status.error().said(), "HTTP 500: out of memory now");
  auto garbage = c.reply("notes", "p", schema, 10);
  ASSERT_FALSE(garbage);
  // Here the response itself is broken JSON, which is a failure at once; a sound response whose
  // content is not JSON is asked again instead.
  EXPECT_EQ(garbage.error().cause().chain(), "local.call.not_json");
  EXPECT_TRUE(garbage.error().said()->starts_with("/v1/chat/completions: ")) << *garbage.error().said();
  auto tokens = c.tokens("a b c");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().said(), "/tokenize: no tokens");
  // Checked before the server dies: neither failed chat call nor the token count has written a
  // local_call line.
  EXPECT_EQ(test_support::count_of(events(), "local_call"), 0u);
  auto died = c.reply("notes", "p", schema, 10);
  ASSERT_FALSE(died);
  EXPECT_TRUE(died.error().is<Failure::Call>());
  // The code after "call" is left open, as a dying server may break the connection in more than
  // one way.
  EXPECT_EQ(died.error().cause().codes()[1], "call");
}

TEST_F(LocalClient, TokensAreCountedByTheServer) {
  auto& c = serve({});
  EXPECT_EQ(c.tokens("one two three"), 3u);
  // Empty text is still sent to the server, as the recorded body below shows; the client does not
  // answer 0 by itself.
  EXPECT_EQ(c.tokens(""), 0u);
  EXPECT_EQ(local_test::requests(model).back()["body"], R"({"content":""})");
}

TEST(LocalWholeItems, OnlyWholeElementsOfAnArraySurvive) {
  struct Case { const char* text; const char* value; };
  // The text is cut after the last whole object or array inside an array, then the open brackets
  // are closed: two whole items and a started third give two. Bare numbers do not count, so
  // "[1,2,3" gives nothing. Whatever follows the cut goes, even the complete "b":2. Brackets
  // inside strings are skipped, and a null value means nothing can be saved.
  const Case cases[] = {
      {R"({"a":[{"x":1},{"x":2},{"x":)", R"({"a":[{"x":1},{"x":2}]})"},
      {"[1,2,3", nullptr},
      {R"(} {"a":[{"x":1}]})", nullptr},
      {R"({"a":[{"x":1}],"b":2})", R"({"a":[{"x":1}]})"},
      {R"({"a":[{"s":"]\"}"},{"s":"x)", R"({"a":[{"s":"]\"}"}]})"},
      {R"([[1],[2],[3)", R"([[1],[2]])"},
      {"", nullptr},
      {R"({"a":{"b":1}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = client::whole_items(c.text);
    // Leaves before Json::parse, which must not be given the null value.
    if (!c.value) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json::parse(c.value));
  }
}

}  // namespace

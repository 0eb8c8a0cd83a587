// The two wire forms: addresses, headers, bodies, the reading of replies and
// refusals, and the texts and causes of a failed call.
#include <gtest/gtest.h>

#include "intelligence/anthropic.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "intelligence/openai.hpp"

namespace ep = core::intelligence::endpoint;
namespace oa = core::intelligence::openai;
namespace an = core::intelligence::anthropic;

namespace {

std::string case_of(const ep::CallError& e) { return std::string(e.code()); }

}  // namespace

TEST(EndpointForms, HostAndForm) {
  // The surrounding blanks, the scheme, the user part up to the @, the port and everything from
  // the path on are dropped, and the rest is lower-cased.
  EXPECT_EQ(ep::host(" https://me:pw@API.Example.COM:8443/v1?x#y "), "api.example.com");
  // With no scheme given, the text before the colon is still the host, not a scheme.
  EXPECT_EQ(ep::host("localhost:8080/v1"), "localhost");
  EXPECT_TRUE(ep::speaks_anthropic("https://api.anthropic.com/v1"));
  EXPECT_TRUE(ep::speaks_anthropic("https://API.Anthropic.com"));
  EXPECT_FALSE(ep::speaks_anthropic("http://127.0.0.1:9000/v1"));  // the same protocol elsewhere: chat completions
}

TEST(EndpointForms, Addresses) {
  struct Case { std::string got, want; };
  // Trailing slashes go first, and the endpoint's path is added only where the base does not
  // already end in it. So "///" shrinks to nothing and leaves the bare path. A models address
  // starts from the same base with the endpoint's path taken off again, and the Anthropic form
  // supplies /v1 when the base lacks it. In the page cursor "a+b c~" the plus and the blank are
  // escaped, while the tilde stays.
  const Case cases[] = {
      {oa::url("https://h/v1/"), "https://h/v1/chat/completions"},
      {oa::url(" https://h/v1/chat/completions// "), "https://h/v1/chat/completions"},
      {oa::url("///"), "/chat/completions"},
      {oa::models_url("https://h/v1"), "https://h/v1/models"},
      {oa::models_url("https://h/v1/"), "https://h/v1/models"},
      {oa::models_url("https://h/v1/chat/completions"), "https://h/v1/models"},
      {an::url("https://api.anthropic.com"), "https://api.anthropic.com/v1/messages"},
      {an::url("https://api.anthropic.com/v1"), "https://api.anthropic.com/v1/messages"},
      {an::url("https://api.anthropic.com/v1/messages/"), "https://api.anthropic.com/v1/messages"},
      {an::models_url("https://api.anthropic.com/v1/messages", std::nullopt), "https://api.anthropic.com/v1/models?limit=1000"},
      {an::models_url("https://api.anthropic.com/v1", std::string("a+b c~")),
       "https://api.anthropic.com/v1/models?limit=1000&after_id=a%2Bb%20c~"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EndpointForms, HeadersCarryAKeyOnlyWhenGiven) {
  // Headers are compared as an ordered list, so moving one breaks these checks even where the wire
  // would not care.
  EXPECT_EQ(oa::headers(std::nullopt), (ep::Headers{{"content-type", "application/json"}}));
  EXPECT_EQ(oa::headers("k1"), (ep::Headers{{"content-type", "application/json"}, {"authorization", "Bearer k1"}}));
  EXPECT_EQ(an::headers(std::nullopt), (ep::Headers{{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(an::headers("k1").back(), (ep::Header{"x-api-key", "k1"}));
}

TEST(EndpointForms, BodiesKeepTheirKeyOrder) {
  const std::vector<ep::Message> turns{{ep::Role::user, "hi \"you\""}, {ep::Role::assistant, "a"}};
  // Bodies are compared as text, not as parsed JSON: a change of key order or spacing fails here,
  // as does a lost escape in the quoted "you".
  EXPECT_EQ(oa::body("m", turns),
            R"({"model":"m","messages":[{"role":"user","content":"hi \"you\""},{"role":"assistant","content":"a"}]})");
  EXPECT_EQ(an::body("m", {turns[0]}),
            R"({"model":"m","max_tokens":16000,"messages":[{"role":"user","content":"hi \"you\""}]})");
}

TEST(EndpointForms, RepliesAndTheirCounts) {
  // A count that is not a whole number from zero up is dropped on its own: -1 and 2.5 become
  // nullopt, while the 12 beside them is kept and the reply still succeeds.
  auto ok = oa::reply({200, R"({"choices":[{"message":{"content":""},"finish_reason":"length"}],
      "usage":{"prompt_tokens":12,"completion_tokens":-1,"completion_tokens_details":{"reasoning_tokens":2.5}}})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "");  // empty and cut at its limit: still an answer
  EXPECT_EQ(ok->input_tokens, 12u);
  EXPECT_EQ(ok->output_tokens, std::nullopt);
  EXPECT_EQ(ok->reasoning_tokens, std::nullopt);

  // Only text blocks count towards the answer. The tool_use block between them is skipped and the
  // two texts are joined with nothing between.
  auto joined = an::reply({200, R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}],
      "stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}})"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text, "ab");
  EXPECT_EQ(joined->output_tokens, 4u);

  struct Bad { std::expected<ep::Reply, ep::CallError> got; std::string text; };
  // Here an answer cut at max_tokens fails although it carries text, unlike the chat completions
  // reply above with finish_reason "length". Bodies that cannot be read are quoted in the error:
  // the line break becomes a blank, and the lone byte 0xFF becomes U+FFFD, which is EF BF BD in
  // UTF-8.
  const Bad bad[] = {
      {an::reply({200, R"({"content":[{"type":"text","text":"cut"}],"stop_reason":"max_tokens"})"}), "stop_reason: max_tokens"},
      {an::reply({200, R"({"content":[{"type":"thinking"}]})"}), "no text in the answer"},
      {an::reply({200, "not\njson"}), "not json"},
      {oa::reply({200, R"({"choices":[]})"}), R"({"choices":[]})"},
      {oa::reply({200, std::string("\xff{", 2)}), "\xEF\xBF\xBD{"},
  };
  for (const auto& b : bad) {
    // This must be an ASSERT: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(b.got);
    EXPECT_EQ(case_of(b.got.error()), "failed");
    EXPECT_EQ(b.got.error().text(), b.text);
  }
}

TEST(EndpointForms, RefusedStatusesAreToldApart) {
  struct Case { std::expected<ep::Reply, ep::CallError> got; std::string code; };
  // The status alone does not decide. A 403 is a bad key unless its message speaks of the model,
  // and a 404 is a bad model even with an empty object. For a 400 the chat completions form goes
  // by the error's code, so the words "unknown model x" alone stay "failed", while the Anthropic
  // form accepts a message beginning "model:".
  const Case cases[] = {
      {oa::reply({401, R"({"error":{"message":"bad key"}})"}), "bad_key"},
      {oa::reply({403, R"({"error":{"message":"The model is not available to you"}})"}), "bad_model"},
      {oa::reply({403, R"({"error":{"message":"forbidden"}})"}), "bad_key"},
      {oa::reply({404, "{}"}), "bad_model"},
      {oa::reply({400, R"({"error":{"message":"unknown model x","type":"invalid_request"}})"}), "failed"},
      {oa::reply({400, R"({"error":{"code":"model_not_found","message":"no"}})"}), "bad_model"},
      {an::reply({400, R"({"error":{"type":"invalid_request_error","message":"model: x"}})"}), "bad_model"},
      {oa::reply({429, R"({"error":{"message":"slow down"}})"}), "failed"},
      {oa::reply({500, "oops"}), "failed"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(case_of(c.got.error()), c.code) << c.got.error().text();
  }
  // Blanks and line breaks in the service's message are folded to single blanks and trimmed.
  // said() gives that message alone, text() puts the status before it.
  auto rate = oa::reply({429, R"({"error":{"message":"  slow\n down  "}})"});
  EXPECT_EQ(rate.error().text(), "HTTP 429: slow down");
  EXPECT_EQ(rate.error().said(), "slow down");
  EXPECT_EQ(rate.error().cause().chain(), "http");
  EXPECT_EQ(rate.error().cause().fields().at(1).first, "http");
}

TEST(EndpointForms, ALongBodyIsFoldedToThreeHundredCharacters) {
  std::string body;
  // 400 times three bytes make 1200, well over the limit. Each line break folds to one blank, so
  // the text is cut, not merely shortened by the folding. It is all ASCII, so size() in bytes
  // equals the count of characters.
  for (int i = 0; i < 400; ++i) body += "ab\n";
  auto e = oa::reply({502, body}).error();
  const std::string said = e.said();
  EXPECT_EQ(said.size(), 300u);
  EXPECT_EQ(said.substr(0, 6), "ab ab ");
  EXPECT_EQ(e.text(), "HTTP 502: " + said);
  // The ideographic space U+3000 is folded and trimmed like an ASCII blank.
  EXPECT_EQ(ep::one_line("  \u3000多  字\t"), "多 字");
  // A failure with no HTTP status behind it has the cause "reply" instead of "http".
  EXPECT_EQ(ep::CallError(ep::CallError::Failed{"no text in the answer"}).cause().chain(), "reply");
}

TEST(EndpointForms, AKeyTravelsOnlyOverHttpsOrToPrivateAddresses) {
  struct Case { const char* url; bool ok; };
  const Case cases[] = {
      {"https://api.example.com/v1", true},       {"HTTP://127.0.0.1:8080/v1", true},
      {"http://localhost/v1", true},              {"http://[::1]:9/v1", true},
      {"http://10.1.2.3/v1", true},               {"http://172.16.0.1/v1", true},
      {"http://172.32.0.1/v1", false},            {"http://192.168.1.5/v1", true},
      {"http://[fd00::1]/v1", true},              {"http://api.example.com/v1", false},
      {"http://user@8.8.8.8/v1", false},          {"file:///etc/passwd", false},
      {"ftp://10.0.0.1/", false},                 {"http://127.0.0.1.evil.example/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ep::key_may_go_to(c.url), c.ok) << c.url;
}

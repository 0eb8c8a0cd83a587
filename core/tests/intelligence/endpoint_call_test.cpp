// Key references, one call, model listings and checks, and the endpoint
// answer source, over a scripted transport.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "intelligence/endpoint/call.hpp"
#include "intelligence/endpoint/key.hpp"
#include "intelligence/meeting_fixture.hpp"
#include "intelligence/model.hpp"
#include "json/strict.hpp"
#include "support/fixed_clock.hpp"

namespace ep = core::intelligence::endpoint;
namespace kc = core::intelligence::keychain;
using core::contract::session::Kind;

namespace {

// Answers each request with the next scripted reply; remembers the requests.
class Scripted : public ep::Transport {
 public:
  struct Sent { std::string method, url; ep::Headers headers; std::string body; };
  // Mutable because post and get are const in the interface, yet each must record its request and
  // use up a reply.
  mutable std::vector<Sent> sent;
  mutable std::deque<std::expected<ep::Response, ep::CallError>> replies;
  // Given when the script runs out.
  std::function<std::expected<ep::Response, ep::CallError>(const std::string& url)> otherwise;

  std::expected<ep::Response, ep::CallError> post(const std::string& url, const ep::Headers& h, const std::string& body,
                                                  std::chrono::seconds) const override {
    return next({"POST", url, h, body});
  }
  std::expected<ep::Response, ep::CallError> get(const std::string& url, const ep::Headers& h,
                                                 std::chrono::seconds) const override {
    return next({"GET", url, h, ""});
  }

 private:
  std::expected<ep::Response, ep::CallError> next(Sent s) const {
    // The request is recorded before a reply is chosen, so sent also holds calls that fail.
    sent.push_back(s);
    // With no replies left and no otherwise set, calling the empty function throws. A request the
    // script did not foresee therefore fails the test.
    if (replies.empty()) return otherwise(s.url);
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
};

ep::Response ok(std::string body) { return ep::Response{200, std::move(body)}; }

// A credential store in memory. A set broken fails each read, whatever items holds, and write
// reports success without storing anything.
class Store : public kc::Keychain {
 public:
  std::map<std::string, std::string, std::less<>> items;
  std::optional<kc::KeychainError> broken;
  std::expected<std::optional<std::string>, kc::KeychainError> read(std::string_view name) const override {
    if (broken) return std::unexpected(*broken);
    auto it = items.find(name);
    // A missing item is a successful read without a value, not an error; the resolver tells the
    // two apart.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, kc::KeychainError> write(std::string_view, std::span<const std::byte>) const override { return {}; }
};

}  // namespace

TEST(KeyRefs, Forms) {
  using K = ep::KeyRef::Kind;
  struct Case { const char* text; std::optional<ep::KeyRef> want; };
  // The first colon splits the reference and the name is trimmed, so the second case keeps work:eu
  // whole. The prefix must match exactly, in lower case and directly before the colon, and the
  // name may not be blank.
  const Case cases[] = {
      {"env:OPENAI_KEY", ep::KeyRef{K::env, "OPENAI_KEY"}},
      {"  keychain: work:eu  ", ep::KeyRef{K::keychain, "work:eu"}},
      {"env :X", std::nullopt},
      {"ENV:X", std::nullopt},
      {"Keychain:x", std::nullopt},
      {"env:   ", std::nullopt},
      {"OPENAI_KEY", std::nullopt},
      {"vault:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ep::KeyRef::parse(c.text), c.want) << c.text;
}

TEST(KeyRefs, ResolvingTrimsAndTellsEachFailureApart) {
  Store store;
  store.items["work"] = " sk-store \n";
  store.items["blank"] = "  ";
  // K is set with white space around it, BLANK is set but blank, and any other name is unset.
  const ep::EnvLookup env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "K") return std::string(" \tsk-env\n");
    if (n == "BLANK") return std::string("   ");
    return std::nullopt;
  };
  EXPECT_EQ(ep::resolve_key("env:K", store, env), "sk-env");
  EXPECT_EQ(ep::resolve_key("keychain:work", store, env), "sk-store");
  struct Case { const char* ref; const char* chain; };
  // A blank value counts as none at all, in the environment as in the store, so no empty key is
  // sent to a service.
  const Case cases[] = {
      {"K", "key.bad_ref"},
      {"env:BLANK", "key.env_unset"},
      {"env:NOPE", "key.env_unset"},
      {"keychain:blank", "key.keychain_empty"},
      {"keychain:none", "key.keychain_empty"},
  };
  for (const auto& c : cases) {
    auto got = ep::resolve_key(c.ref, store, env);
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(got.error().cause().chain(), c.chain) << c.ref;
  }
  // A store that fails must not look like one without the item: the cause has its own chain and
  // carries the system's status as a field.
  store.broken = kc::KeychainError(kc::KeychainError::Failed{-25308});
  auto failed = ep::resolve_key("keychain:work", store, env);
  ASSERT_FALSE(failed);
  const auto fields = failed.error().cause().fields();
  EXPECT_EQ(failed.error().cause().chain(), "key.keychain.failed");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].first, "os_status");
  EXPECT_EQ(kc::KeychainError(kc::KeychainError::Failed{-25308}).message(),
            "the credential store failed with status -25308");
}

// The host decides the form: this one gets the messages path and its own key header, and the text
// is read from its content list.
TEST(EndpointCall, PostsTheFormOfTheHostAndReadsItsReply) {
  Scripted t;
  t.replies.push_back(ok(R"({"content":[{"type":"text","text":"hi"}]})"));
  auto r = ep::call(t, "https://api.anthropic.com", std::string("sk"), "m", {{ep::Role::user, "q"}},
                    std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "hi");
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].url, "https://api.anthropic.com/v1/messages");
  // Relies on the key's header being added last.
  EXPECT_EQ(t.sent[0].headers.back(), (ep::Header{"x-api-key", "sk"}));

  const ep::CallError down(ep::CallError::Unreachable{core::log::Cause::make("connect"), "h: refused"});
  t.replies.push_back(std::unexpected(down));
  auto failed = ep::call(t, "http://127.0.0.1:1/v1", std::nullopt, "m", {}, std::chrono::seconds(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "unreachable");
  // The transport's cause comes through as it is; the answer source further down puts its own word
  // before it.
  EXPECT_EQ(failed.error().cause().chain(), "connect");
}

TEST(EndpointCall, AKeyIsNeverSentInTheClearToAPublicHost) {
  Scripted t;
  // Both the call and the listing must refuse before the transport is touched. The empty list of
  // sent requests below proves it.
  for (const char* e : {"http://api.example.com/v1", "file:///etc/v1"}) {
    auto r = ep::call(t, e, std::string("sk-secret"), "m", {{ep::Role::user, "q"}}, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause().chain(), "insecure_url");
    EXPECT_FALSE(ep::list_models(t, e, std::string("sk-secret")));
  }
  EXPECT_TRUE(t.sent.empty());
  // Without a key there is nothing to protect.
  t.replies.push_back(ok(R"({"choices":[{"message":{"content":"x"}}]})"));
  EXPECT_TRUE(ep::call(t, "http://api.example.com/v1", std::nullopt, "m", {}, std::chrono::seconds(5)));
}

namespace endpoint_call_test {
// Every byte %-encoded, then the '%' of each encoded again.
std::string twice(std::string_view text) {
  std::string out;
  // Byte 73 becomes %2573, which decodes to %73 and then to s. The cast matters for bytes above
  // 7F, which are negative where char is signed and would not print as two digits.
  for (const char c : text) out += fmt::format("%25{:02X}", static_cast<unsigned char>(c));
  return out;
}
}  // namespace endpoint_call_test

TEST(EndpointCall, AKeyIsTakenOutInEveryFormItComesBackIn) {
  using endpoint_call_test::twice;
  const std::string key = "sk-\xC3\xA9/t\xF0\x9F\x94\x91-77aB";  // é, a slash and a character beyond the first plane
  struct Case { std::string text, kept; };
  // Each copy of the key gives one ***, so two copies side by side give six stars. Only the key is
  // replaced: 100%25 next to it is not decoded in the result. Depth may vary within one copy, as
  // in s%256B, where %256B becomes %6B and then k. Half a surrogate pair is not the character, so
  // that text stays.
  const std::vector<Case> cases{
      {"a " + key + " b", "a *** b"},
      {R"(a \u0073k-\u00e9\/t\ud83d\uDD11-77aB b)", "a *** b"},
      {"a sk%2D%C3%a9%2Ft%F0%9F%94%91-77%61B b", "a *** b"},
      {R"(x \u0073k%2D)" "\xC3\xA9" R"(%2ft\ud83d\udd11-77aB)" + key, "x ******"},
      // Near copies stay: another key, a cut one, a broken escape.
      {"sk-\xC3\xA9/t\xF0\x9F\x94\x91-77aC", "sk-\xC3\xA9/t\xF0\x9F\x94\x91-77aC"},
      {R"(\u0073k-\u00e9/t\ud83d-77aB)", R"(\u0073k-\u00e9/t\ud83d-77aB)"},
      {"sk%2-", "sk%2-"},
      // Encoded again and again, to any depth and each character to its own; what is not the key stays as it came.
      {"a " + twice(key) + " 100%25 b", "a *** 100%25 b"},
      {"%25" + twice(twice(key)) + "%", "%25***%"},
      {"s%256B%2D%C3%a9%252Ft%F0%9F%94%91-77aB", "***"},
      {twice(twice(twice("sk-\xC3\xA9/t\xF0\x9F\x94\x91-77aC"))), twice(twice(twice("sk-\xC3\xA9/t\xF0\x9F\x94\x91-77aC")))},
  };
  for (const auto& c : cases) EXPECT_EQ(ep::scrubbed(c.text, key), c.kept) << c.text;
  // A text that never stops decoding is taken out whole.
  std::string deep = "%73";
  // Each round encodes the leading percent sign once more: %73, %2573, %252573 and so on. Decoding
  // has to end somewhere, and since a key might lie deeper still, the harmless k in front is given
  // up too.
  for (int i = 0; i < 40; ++i) deep = "%25" + deep.substr(1);
  EXPECT_EQ(ep::scrubbed("k " + deep, key), "***");
  EXPECT_EQ(ep::scrubbed("sk-short", std::string("sk-shor")), "sk-short");

  // What the service says is read first, then scrubbed: a key it wrote JSON-escaped is not kept in the answer, the
  // error or a listing.
  const std::string plain = "sk-live-secret-42";
  const std::string escaped = R"(\u0073k-live-secret-42)";
  Scripted t;
  t.replies.push_back(ok(R"({"choices":[{"message":{"content":"you sent )" + escaped + R"("}}]})"));
  auto answered = ep::call(t, "https://h/v1", plain, "m", {{ep::Role::user, "q"}}, std::chrono::seconds(5));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->text, "you sent ***");
  t.replies.push_back(ep::Response{400, R"({"error":{"message":"bad header Bearer )" + escaped + R"("}})"});
  auto refused = ep::call(t, "https://h/v1", plain, "m", {{ep::Role::user, "q"}}, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "HTTP 400: bad header Bearer ***");
  t.replies.push_back(ok(R"({"data":[{"id":"m1","name":"for )" + escaped + R"("}]})"));
  auto listed = ep::list_models(t, "https://h/v1", plain);
  // Two questions in one: the call did not fail, and the service has a listing at all.
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((**listed)[0].name, "for ***");
}

TEST(ModelListing, ReadsIdsOnceWithTheirNames) {
  Scripted t;
  // A display name equal to the id says nothing, so a takes its name from the next member and b
  // has none. The id with spaces is a repeat of a once trimmed, and entries with a blank or
  // missing id are skipped.
  t.replies.push_back(ok(R"({"has_more":true,"data":[{"id":"a","display_name":"a","name":"Model A"},
      {"id":" a "},{"id":"b","display_name":"b"},{"id":"  "},{"name":"no id"},{"id":"c","name":" C "}]})"));
  auto listed = ep::list_models(t, "https://h/v1/", std::nullopt);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, (std::vector<ep::Listed>{{"a", "Model A"}, {"b", std::nullopt}, {"c", "C"}}));
  EXPECT_EQ(t.sent.size(), 1u);  // this form has one page, whatever it says
  // The slash at the end of the base address must not be doubled.
  EXPECT_EQ(t.sent[0].url, "https://h/v1/models");
}

TEST(ModelListing, PagesOfTheMessagesForm) {
  Scripted same;
  // Each page repeats the same model and cursor while promising more. The second one brings
  // nothing new, and the listing stops there instead of looping.
  same.otherwise = [](const std::string&) { return ok(R"({"data":[{"id":"x"}],"has_more":true,"last_id":"x"})"); };
  ASSERT_TRUE(ep::list_models(same, "https://api.anthropic.com", std::nullopt));
  EXPECT_EQ(same.sent.size(), 2u);

  Scripted endless;
  int n = 0;
  // Here each page is new, so only the cap of 50 requests ends it. What was collected so far is
  // returned as a success.
  endless.otherwise = [&](const std::string&) {
    ++n;
    return ok(R"({"data":[{"id":"m)" + std::to_string(n) + R"("}],"has_more":true,"last_id":"c)" + std::to_string(n) + "\"}");
  };
  auto all = ep::list_models(endless, "https://api.anthropic.com/v1", std::nullopt);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ(endless.sent.size(), 50u);
  EXPECT_EQ((*all)->size(), 50u);
  // The cursor is the last_id of the page before, and a base address that already ends in /v1 does
  // not get it twice.
  EXPECT_EQ(endless.sent[1].url, "https://api.anthropic.com/v1/models?limit=1000&after_id=c1");
}

TEST(ModelListing, StatusesEndTheListing) {
  struct Case { std::uint16_t status; std::string code; };
  // 404, 405 and 501 mean that the service offers no listing, which is a success without a value,
  // so a caller can go on to probe the model. The other statuses are errors. The line break in the
  // body becomes a space, which keeps the text on one line.
  for (const Case& c : {Case{404, ""}, Case{405, ""}, Case{501, ""}, Case{401, "bad_key"}, Case{403, "bad_key"},
                        Case{500, "failed"}}) {
    Scripted t;
    t.replies.push_back(ep::Response{c.status, "no\nlisting"});
    auto r = ep::list_models(t, "https://h/v1", std::nullopt);
    if (c.code.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().text(), "HTTP " + std::to_string(c.status) + ": no listing");
    }
  }
  Scripted bad;
  // A 200 whose data is no list is a failure and must not pass for an empty listing.
  bad.replies.push_back(ok(R"({"data":{}})"));
  EXPECT_EQ(ep::list_models(bad, "https://h/v1", std::nullopt).error().code(), "failed");
}

TEST(ModelCheck, ListedUnlistedAndProbed) {
  // Returns a copy of the sent requests, because the transport ends with the lambda.
  auto check = [](std::deque<std::expected<ep::Response, ep::CallError>> replies, const char* model) {
    Scripted t;
    t.replies = std::move(replies);
    auto r = ep::check_model(t, "https://h/v1", std::string("k"), model);
    return std::pair{std::move(r), t.sent};
  };
  auto [listed, s1] = check({ok(R"({"data":[{"id":"gpt-x"}]})")}, "gpt-x");
  EXPECT_TRUE(listed);
  // Ids are compared with their case. A listing that lacks the model settles the matter: the
  // script has no second reply, so a probe would throw.
  auto [cased, s2] = check({ok(R"({"data":[{"id":"gpt-x"}]})")}, "GPT-x");
  ASSERT_FALSE(cased);
  EXPECT_TRUE(std::holds_alternative<ep::ModelCheck::NotListed>(cased.error().value()));

  // Without a listing the model is asked a short question. Any readable reply proves that it
  // exists; what it says is not compared.
  auto [probed, s3] = check({ep::Response{404, ""}, ok(R"({"choices":[{"message":{"content":"not ok"}}]})")}, "m");
  EXPECT_TRUE(probed);
  ASSERT_EQ(s3.size(), 2u);
  EXPECT_NE(s3[1].body.find("Reply with the single word OK and nothing else."), std::string::npos);

  // When the probe itself is turned down, the service's own words are passed on without the
  // status.
  auto [refused, s4] = check({ep::Response{404, ""}, ep::Response{404, R"({"error":{"message":"no such model m"}})"}}, "m");
  ASSERT_FALSE(refused);
  auto* r = std::get_if<ep::ModelCheck::Refused>(&refused.error().value());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->text, "no such model m");

  // A rejected key or an unreachable host ends the check at the listing, and the error is wrapped
  // as it came.
  auto [wrong_key, s5] = check({ep::Response{401, "go away"}}, "m");
  ASSERT_FALSE(wrong_key);
  auto* c = std::get_if<ep::ModelCheck::Call>(&wrong_key.error().value());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->error.code(), "bad_key");

  auto [down, s6] = check({std::unexpected(ep::CallError(ep::CallError::Unreachable{core::log::Cause::make("connect"), "x"}))}, "m");
  ASSERT_FALSE(down);
  EXPECT_EQ(std::get<ep::ModelCheck::Call>(down.error().value()).error.code(), "unreachable");
}

class HttpSource : public ::testing::Test, public test_support::MeetingFixture {
 protected:
  // The kind matters for the log: it becomes the task of each line. The session, and so its
  // folder, must exist before this is called.
  core::intelligence::model::Http source(Kind kind = Kind::minutes) {
    return core::intelligence::model::Http(transport_, "https://h/v1", "m", std::string("sk-secret-key"),
                                           *core::log::RunLog::open(session->dir()), kind, clock_);
  }
  // Shared with the source, so a test can still script replies and read the requests after handing
  // it over.
  std::shared_ptr<Scripted> transport_ = std::make_shared<Scripted>();
  test_support::FixedClock clock_{};
};

TEST_F(HttpSource, AsksOnceOrWithTheRepairTurnsAndLogsEachCall) {
  auto& t = *transport_;
  // The first reply reports all counts, the second only its input. The totals add up what was
  // reported: 10 + 1 input, 5 output and 2 reasoning tokens.
  t.replies.push_back(ok(R"({"choices":[{"message":{"content":"first"}}],
      "usage":{"prompt_tokens":10,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":2}}})"));
  t.replies.push_back(ok(R"({"choices":[{"message":{"content":"second"}}],"usage":{"prompt_tokens":1}})"));
  auto http = source();
  EXPECT_EQ(http.ask("the prompt", std::nullopt), "first");
  core::intelligence::submit::Rejection why;
  why.pointer = "/minutes";
  // A repair sends the prompt again, then the rejected answer as the assistant's turn, then the
  // reason as a new user turn. That makes three messages where a first try has one.
  auto second = http.ask("the prompt", core::intelligence::task::Repair{"first", why});
  EXPECT_EQ(second, "second");
  EXPECT_EQ(http.input_tokens(), 11u);
  EXPECT_EQ(http.output_tokens(), 5u);
  EXPECT_EQ(http.reasoning_tokens(), 2u);

  auto one = core::json::Json::parse(t.sent[0].body);
  auto three = core::json::Json::parse(t.sent[1].body);
  EXPECT_EQ(one["messages"].size(), 1u);
  ASSERT_EQ(three["messages"].size(), 3u);
  EXPECT_EQ(three["messages"][0]["role"], "user");
  EXPECT_EQ(three["messages"][1]["role"], "assistant");
  EXPECT_EQ(three["messages"][1]["content"], "first");
  EXPECT_EQ(three["messages"][2]["role"], "user");
  EXPECT_TRUE(three["messages"][2]["content"].get<std::string>().starts_with("That answer was rejected."));

  const std::string log = run_log();
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call",
                                     "task=minutes input_tokens=10 output_tokens=5 reasoning_tokens=2 "
                                     "output_includes_reasoning=yes ms="))
      << log;
  // Counts the service did not report are left out of the line rather than written as zero.
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call", "task=minutes input_tokens=1 ms=")) << log;
  EXPECT_EQ(log.find("sk-secret-key"), std::string::npos);
}

TEST_F(HttpSource, AFailedCallIsLoggedWithItsCaseAndCause) {
  auto& t = *transport_;
  t.replies.push_back(ep::Response{401, R"({"error":{"message":"bad key"}})"});
  t.replies.push_back(std::unexpected(ep::CallError(ep::CallError::Unreachable{core::log::Cause::make("timeout"), "h: slow"})));
  auto http = source(Kind::summary);
  auto refused = http.ask("p", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "bad_key");
  EXPECT_EQ(refused.error().said(), "bad key");
  // The returned cause has service in front, while the log lines below show the bare cause, since
  // the line already says which call it is.
  EXPECT_EQ(refused.error().cause().chain(), "service.http");
  auto down = http.ask("p", std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().cause().chain(), "service.timeout");
  // No call reported any usage, so the total is unknown rather than zero.
  EXPECT_EQ(http.input_tokens(), std::nullopt);
  const std::string log = run_log();
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call", "task=summary ms=")) << log;
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call", "error=bad_key cause=http http=401")) << log;
  EXPECT_TRUE(test_support::has_line(log, "intelligence_call", "error=unreachable cause=timeout")) << log;
  EXPECT_EQ(log.find("output_includes_reasoning"), std::string::npos);
}

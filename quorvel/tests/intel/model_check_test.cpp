// Model listings and checks of both interfaces over the real transport,
// against our own servers: a listed model, a missing one, a wrong key and a
// service that is not there each end their own way.
#include <gtest/gtest.h>

#include "chat_server.hpp"
#include "intel/http.hpp"
#include "intelligence/endpoint/call.hpp"

namespace {

namespace ep = core::intelligence::endpoint;

std::string_view outcome(const std::expected<void, ep::ModelCheck>& r) {
  if (r) return "ok";
  if (auto* c = std::get_if<ep::ModelCheck::Call>(&r.error().value())) return c->error.code();
  if (std::holds_alternative<ep::ModelCheck::NotListed>(r.error().value())) return "not_listed";
  return "refused";
}

}  // namespace

TEST(ModelChecks, ChatCompletionsServer) {
  intel_test::ChatServer server;
  const quorvel::intel::Http http;
  server.listing(200, R"({"object":"list","data":[{"id":"small","object":"model"},{"id":"large"}]})");
  auto listed = ep::list_models(http, server.base() + "/v1", std::string("sk-1"));
  ASSERT_TRUE(listed && *listed) << (listed ? "" : listed.error().text());
  EXPECT_EQ((*listed)->size(), 2u);
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer sk-1");

  EXPECT_EQ(outcome(ep::check_model(http, server.base() + "/v1", std::string("sk-1"), "large")), "ok");
  EXPECT_EQ(outcome(ep::check_model(http, server.base() + "/v1", std::string("sk-1"), "medium")), "not_listed");
  server.listing(401, R"({"error":{"message":"Incorrect API key"}})");
  EXPECT_EQ(outcome(ep::check_model(http, server.base() + "/v1", std::string("sk-wrong"), "large")), "bad_key");

  // No listing: the probe decides.
  server.listing(404, "not here");
  server.script({{404, R"({"error":{"message":"model 'large' does not exist"}})"}});
  auto probe = ep::check_model(http, server.base() + "/v1", std::nullopt, "large");
  ASSERT_FALSE(probe);
  EXPECT_EQ(std::get<ep::ModelCheck::Refused>(probe.error().value()).text, "model 'large' does not exist");

  int dead = 0;
  {
    intel_test::ChatServer gone;
    dead = gone.port();
  }
  EXPECT_EQ(outcome(ep::check_model(http, "http://127.0.0.1:" + std::to_string(dead) + "/v1", std::string("k"), "m")),
            "unreachable");
}

TEST(ModelChecks, MessagesServerPagesItsListing) {
  intel_test::ChatServer server;
  const intel_test::ToServer to(server.base());
  server.listing(200, R"({"data":[{"id":"claude-a","display_name":"A"}],"has_more":false})");
  auto listed = ep::list_models(to, "https://api.anthropic.com", std::string("sk-ant"));
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, (std::vector<ep::Listed>{{"claude-a", "A"}}));
  const auto seen = server.seen().back();
  EXPECT_EQ(seen.target, "/v1/models?limit=1000");
  EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
  EXPECT_EQ(outcome(ep::check_model(to, "https://api.anthropic.com/v1", std::string("sk-ant"), "claude-b")), "not_listed");
  server.listing(403, R"({"type":"error","error":{"type":"permission_error","message":"key disabled"}})");
  EXPECT_EQ(outcome(ep::check_model(to, "https://api.anthropic.com/v1", std::string("sk-ant"), "claude-a")), "bad_key");
}

// The HTTP transport of the minutes clients against a server of our own on
// 127.0.0.1, and a second one standing in for a proxy.
#include "intel/http.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "chat_server.hpp"
#include "log/machine.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using quorvel::intel::Call;
using quorvel::intel::exchange;
using quorvel::intel::Headers;
namespace fs = std::filesystem;

std::string field(const core::log::Cause& cause, std::string_view key) {
  for (const auto& [k, v] : cause.fields())
    if (k == key) return v.render();
  return "";
}

}  // namespace

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(name);
  }
  test_support::TempHome home_{"transport"};
  test_support::Env env_;
  intel_test::ChatServer server_;
  quorvel::intel::Http http_;
};

TEST_F(Transport, EveryStatusComesBackWithItsBodyAndTheRequestGoesAsGiven) {
  server_.script({{401, R"({"error":{"message":"bad key"}})"}});
  const std::string body = R"({"model":"m"})";
  auto r = http_.post(server_.base() + "/v1/chat/completions", Headers{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}},
                      body, 5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":{"message":"bad key"}})");
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].header("Expect"), "");

  // A body without a type of its own gets none from the client either.
  ASSERT_TRUE(http_.post(server_.base() + "/plain", {}, "x=1", 5s));
  EXPECT_EQ(server_.seen().back().header("Content-Type"), "");
}

TEST_F(Transport, ABodyOverTheCapIsRefusedWithoutBeingHeldWhole) {
  auto exact = http_.get(server_.base() + "/big/16777216", {}, 30s);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 16'777'216u);

  auto over = http_.get(server_.base() + "/big/16777217", {}, 30s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().cause().chain(), "net.too_large");
  EXPECT_EQ(over.error().code(), "failed");  // the service answered: not an unreachable one

  auto announced = http_.get(server_.base() + "/announced/16777217", {}, 30s);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().cause().chain(), "net.too_large");
  auto announced_exact = http_.get(server_.base() + "/announced/16777216", {}, 30s);
  ASSERT_TRUE(announced_exact);
  EXPECT_EQ(announced_exact->body.size(), 16'777'216u);

  auto huge = http_.get(server_.base() + "/big/1073741824", {}, 30s);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().cause().chain(), "net.too_large");
  EXPECT_LT(server_.sent(), 64u << 20);  // the client stopped reading long before the end
}

TEST_F(Transport, TheWholeCallEndsAtItsLimitEvenWhenBytesTrickleIn) {
  const auto began = std::chrono::steady_clock::now();
  auto r = exchange(Call{}, server_.base() + "/slow", {}, 1500ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause().chain(), "net.timeout");
  EXPECT_LT(took, 30s);  // of the trickle's 60
  EXPECT_GE(took, 1400ms);
}

// Failures in the causes every HTTP user of the program shares.
TEST_F(Transport, FailuresNameTheLoopbackPortAndOnlyHttpIsSpoken) {
  // A port nobody listens on: the server's own, once it is gone.
  int dead = 0;
  {
    intel_test::ChatServer gone;
    dead = gone.port();
  }
  auto refused = http_.get("http://127.0.0.1:" + std::to_string(dead) + "/v1/models", {}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause().chain(), "net.connect");
  EXPECT_EQ(field(refused.error().cause(), "errno"), std::to_string(ECONNREFUSED));
  EXPECT_EQ(field(refused.error().cause(), "port"), std::to_string(dead));
  EXPECT_EQ(field(refused.error().cause(), "proxy"), "");

  auto cut = http_.get(server_.base() + "/cut", {}, 5s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().cause().chain(), "net.dropped");

  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = http_.get(url, {}, 5s);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().cause().chain(), "net.address") << url;
  }

  // A remote address through the environment's proxy names the proxy's class, never its address.
  env_.set("http_proxy", "http://127.0.0.1:" + std::to_string(dead));
  auto proxied = http_.get("http://models.example.invalid/v1/models", {}, 5s);
  ASSERT_FALSE(proxied);
  EXPECT_EQ(field(proxied.error().cause(), "proxy"), "1");
  EXPECT_EQ(field(proxied.error().cause(), "proxy_from"), "env");
  EXPECT_EQ(field(proxied.error().cause(), "proxy_at"), "loopback");
  EXPECT_EQ(field(proxied.error().cause(), "port"), "");
  // The local server's client is never proxied, and never says so.
  auto direct = quorvel::intel::Direct().get("http://127.0.0.1:" + std::to_string(dead) + "/v1/models", {}, 5s);
  ASSERT_FALSE(direct);
  EXPECT_EQ(field(direct.error().cause(), "proxy"), "");
}

TEST_F(Transport, ARedirectIsHandedBackAndTheKeyNeverReachesTheOtherHost) {
  intel_test::ChatServer other;
  server_.script({{307, other.base() + "/v1/chat/completions"}});
  auto r = http_.post(server_.base() + "/v1/chat/completions", Headers{{"authorization", "Bearer sk-1"}}, "{}", 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_TRUE(other.seen().empty());
}

TEST_F(Transport, TheEnvironmentsProxyServesRemoteAddressesOnly) {
  intel_test::ChatServer proxy;
  proxy.script({{200, R"({"data":[]})"}});
  env_.set("http_proxy", proxy.base());
  auto remote = http_.get("http://models.example.invalid/v1/models", {}, 5s);
  ASSERT_TRUE(remote) << remote.error().text();
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, "http://models.example.invalid/v1/models");

  server_.listing(200, R"({"data":[]})");
  for (const quorvel::intel::Call how : {Call{false, nullptr}, Call{true, nullptr}}) {
    auto local = exchange(how, server_.base() + "/v1/models", {}, 5000ms);
    ASSERT_TRUE(local) << local.error().text();
  }
  EXPECT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(server_.seen().size(), 2u);
}

TEST_F(Transport, CallsAreLoggedWithoutHeadersOrBodies) {
  namespace machine = core::log::machine;
  ASSERT_TRUE(machine::set_debug_until(home_.app(), core::clock::system().now() + std::chrono::hours(1)));
  machine::open("test", home_.app(), true);
  server_.listing(200, R"({"data":[]})");
  ASSERT_TRUE(http_.get(server_.base() + "/v1/models", Headers{{"authorization", "Bearer sk-never-logged"}}, 5s));
  quorvel::intel::Direct direct;
  ASSERT_TRUE(direct.get(server_.base() + "/health", {}, 5s));
  ASSERT_TRUE(direct.get(server_.base() + "/tokenize", {}, 5s));
  int dead = 0;
  {
    intel_test::ChatServer gone;
    dead = gone.port();
  }
  ASSERT_FALSE(http_.get("http://127.0.0.1:" + std::to_string(dead) + "/v1/models", {}, 5s));
  const std::string log = test_support::slurp(machine::dir(home_.app()) / "quorvel.log");
  EXPECT_NE(log.find("intel call http=200 bytes=11 port=" + std::to_string(server_.port()) + " took_ms="), std::string::npos)
      << log;
  EXPECT_NE(log.find("local call http=500"), std::string::npos) << log;
  EXPECT_NE(log.find("intel call cause=net.connect errno=" + std::to_string(ECONNREFUSED) + " port=" +
                     std::to_string(dead) + " bytes=0 took_ms="),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("/health"), std::string::npos);
  EXPECT_EQ(test_support::count_of(log, "local call"), 1u) << log;
  EXPECT_EQ(log.find("sk-never-logged"), std::string::npos);
}

// Where things are said without naming them, network failures as causes, and
// the fetcher's reading of a server's answers (ranges, lengths, HEAD refused).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "../support/model_server.hpp"
#include "setup/classes.hpp"
#include "setup/fetcher.hpp"
#include "setup/net.hpp"
#include "support/env.hpp"

namespace {

namespace setup = quorvel::setup;
namespace dl = core::models::download;
using namespace std::chrono_literals;

TEST(EndpointClass, HostsByTheirClass) {
  struct Case {
    const char* url;
    const char* cls;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/chat", "loopback"}, {"https://user:pw@10.1.2.3:443/x", "private"},
      {"http://[::1]:11434/", "loopback"},           {"http://[fd12::1]/", "private"},
      {"http://[2001:db8::1]/", "public"},           {"http://192.168.1.4", "private"},
      {"http://172.20.0.1", "private"},              {"http://172.32.0.1", "public"},
      {"http://169.254.1.1", "private"},             {"https://Api.Example.COM./v1", "public"},
      {"http://mybox:8080", "private"},              {"http://printer.local", "private"},
      {"http://nas.lan", "private"},                 {"http://x.internal", "private"},
      {"http://y.home.arpa", "private"},             {"localhost:8080", "loopback"},
      {"http://a.localhost", "loopback"},            {"http://", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::endpoint_class(c.url), c.cls) << c.url;
}

TEST(LibraryClass, KindsOfStorageByThePathAlone) {
  test_support::Env env;
  env.set("HOME", "/Users/ann");
  struct Case {
    const char* path;
    const char* cls;
  } cases[] = {
      {"/Users/ann/Library/Mobile Documents/com~apple~CloudDocs/Meetings", "icloud"},
      {"/Users/ann/Library/CloudStorage/OneDrive-Work/Meetings", "onedrive"},
      {"/Users/ann/Library/CloudStorage/Dropbox/Meetings", "other"},
      {"/Users/ann/Documents/Meetings", "local"},
      {"/Users/ann/onedrive/Meetings", "local"},
      {"/Volumes/Disk/Meetings", "other"},
      {"/Users/anne/Meetings", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::library_class(c.path), c.cls) << c.path;
}

TEST(NetCause, CodesAndFieldsOfFailedCalls) {
  test_support::Env env;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.unset(v);
  const std::string url = "https://mirror.example/m/f.onnx";
  struct Case {
    setup::ClientError err;
    const char* chain;
    const char* fields;  // rendered, after the cause
  } cases[] = {
      {{CURLE_OK, 404, 0, ""}, "http", "http=404"},
      {{CURLE_COULDNT_CONNECT, 0, 111, ""}, "net.connect", "errno=111"},
      {{CURLE_RECV_ERROR, 0, 0, ""}, "net.dropped", ""},
      {{CURLE_COULDNT_RESOLVE_HOST, 0, 0, ""}, "net.dns", ""},
      {{CURLE_OPERATION_TIMEDOUT, 0, 0, ""}, "net.timeout", ""},
      {{CURLE_TOO_MANY_REDIRECTS, 0, 0, ""}, "net.redirect", ""},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, 0, ""}, "net.tls", ""},
      {{CURLE_BAD_CONTENT_ENCODING, 0, 0, ""}, "decompress.net.io", ""},
      {{CURLE_RECV_ERROR, 0, 0, "CONNECT tunnel failed, response 407"}, "net.proxy", "http=407"},
      {{CURLE_PROXY, 0, 0, "proxy server responded with something"}, "net.proxy", ""},
      {{CURLE_PROXY, 0, 0, "proxy server responded 999 odd"}, "net.proxy", ""},
      {{CURLE_OBSOLETE20, 0, 0, ""}, "net.other", ""},
  };
  for (const auto& c : cases) {
    const auto cause = setup::net_cause(url, c.err);
    EXPECT_EQ(cause.chain(), c.chain) << c.err.code;
    std::string fields;
    for (const auto& [k, v] : cause.own_fields()) fields += (fields.empty() ? "" : " ") + std::string(k) + "=" + v.render();
    EXPECT_EQ(fields, c.fields) << c.err.code;
  }
}

TEST(NetCause, AProxyInTheWayIsClassedUnlessItsHostIsExempt) {
  test_support::Env env;
  env.set("https_proxy", "http://user:secret@192.168.0.2:3128");
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  const setup::ClientError refused{CURLE_COULDNT_CONNECT, 0, 0, ""};
  auto proxied = setup::net_cause("https://mirror.example/f", refused);
  std::string fields;
  for (const auto& [k, v] : proxied.own_fields()) fields += std::string(k) + "=" + v.render() + " ";
  EXPECT_EQ(fields, "proxy=1 proxy_from=env proxy_at=private ");
  EXPECT_EQ(fields.find("secret"), std::string::npos);
  EXPECT_TRUE(dl::at_the_proxy(proxied));
  env.set("no_proxy", "other.example, .mirror.example");
  EXPECT_TRUE(setup::net_cause("https://mirror.example/f", refused).own_fields().empty());
  EXPECT_TRUE(setup::net_cause("https://a.mirror.example/f", refused).own_fields().empty());
}

TEST(ContentLength, OnlyPlainDecimalsWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> n;
  } cases[] = {{"123", 123},  {"+123", 123}, {"  42\t", 42},  {"12a3", std::nullopt}, {"", std::nullopt},
               {"-1", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", std::nullopt}, {"4\x01", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(quorvel::setup::fetcher::content_length(c.text), c.n) << c.text;
}

class FetcherAnswers : public ::testing::Test {
 protected:
  FetcherAnswers() {
    env_.set("no_proxy", "127.0.0.1");
    s_.Get("/whole", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(std::string(1000, 'w'), "application/octet-stream");
    });
    // Sent as it stands, whatever range was asked for.
    s_.Get("/norange", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // The library would answer the range itself.
      const_cast<httplib::Request&>(req).ranges.clear();
      raw(res, std::string(1000, 'w'));
    });
    s_.Get("/done", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 416;
    });
    s_.Get("/elsewhere", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 206;
      res.set_header("Content-Range", "bytes 10-99/100");
      raw(res, std::string(90, 'e'));
    });
    s_.Get("/units", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 206;
      res.set_header("Content-Range", "items 500-999/1000");
      raw(res, std::string(500, 'u'));
    });
    // HEAD is refused; a GET tells the length.
    s_.Get("/nohead", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      if (req.method == "HEAD") {
        res.status = 405;
        return;
      }
      res.set_content(std::string(777, 'n'), "application/octet-stream");
    });
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    // A stop before the loop runs would be missed, and the loop would never end.
    while (!s_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FetcherAnswers() override {
    s_.stop();
    thread_.join();
  }
  static void raw(httplib::Response& res, std::string body) {
    res.set_chunked_content_provider("application/octet-stream", [body](std::size_t off, httplib::DataSink& sink) {
      if (off >= body.size()) {
        sink.done();
        return true;
      }
      return sink.write(body.data() + off, body.size() - off);
    });
  }
  std::string url(std::string_view route) const { return fmt::format("http://127.0.0.1:{}/{}", port_, route); }
  void note(const httplib::Request& req) {
    std::lock_guard lock(m_);
    asked_.push_back(req.method + " " + req.path + " " + req.get_header_value("Range"));
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

  test_support::Env env_;
  httplib::Server s_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> asked_;
  setup::fetcher::HttpFetcher fetcher_{{.stall = 1s, .poll = 20ms, .connect = 5s, .headers = 5s}};
  dl::Stop never = [] { return false; };
};

TEST_F(FetcherAnswers, RangesAreCheckedAndAFinishedFileIsTakenAsItIs) {
  auto zero = fetcher_.get_from(url("whole"), 0, never);
  ASSERT_TRUE(std::holds_alternative<dl::Body>(zero));
  EXPECT_EQ(asked().back(), "GET /whole ") << "no Range header from byte 0";
  // A server that ignores the range sends the whole file from its start.
  auto ignored = fetcher_.get_from(url("norange"), 300, never);
  ASSERT_TRUE(std::holds_alternative<dl::Body>(ignored));
  EXPECT_EQ(std::get<dl::Body>(ignored).start, 0u);
  auto ranged = fetcher_.get_from(url("whole"), 300, never);
  ASSERT_TRUE(std::holds_alternative<dl::Body>(ranged));
  EXPECT_EQ(std::get<dl::Body>(ranged).start, 300u);
  EXPECT_EQ(std::get<dl::Body>(ranged).length, 700u);
  EXPECT_EQ(asked().back(), "GET /whole bytes=300-");

  auto done = fetcher_.get_from(url("done"), 500, never);
  ASSERT_TRUE(std::holds_alternative<dl::Body>(done));
  EXPECT_EQ(std::get<dl::Body>(done).start, 500u);
  EXPECT_EQ(std::get<dl::Body>(done).length, 0u);
  std::byte b[4];
  EXPECT_EQ(std::get<dl::Body>(done).reader->read(b), 0u);

  for (const char* route : {"elsewhere", "units"}) {
    auto refused = fetcher_.get_from(url(route), 500, never);
    ASSERT_TRUE(std::holds_alternative<dl::FetchFailure>(refused)) << route;
    const auto& f = std::get<dl::FetchFailure>(refused);
    EXPECT_TRUE(f.answered);
    EXPECT_EQ(f.cause.chain(), "range");
    EXPECT_EQ(f.text, url(route) + ": asked for bytes from 500, sent another part");
  }
}

TEST_F(FetcherAnswers, SizesComeFromAGetWhenHeadIsRefusedAndNotAtAllFromADeadHost) {
  EXPECT_EQ(fetcher_.size(url("nohead"), never), 777u);
  const auto dead = fmt::format("http://127.0.0.1:{}/x", program_test::closed_port());
  EXPECT_EQ(fetcher_.size(dead, never), std::nullopt);
  auto failed = fetcher_.get(dead, never);
  ASSERT_TRUE(std::holds_alternative<dl::FetchFailure>(failed));
  EXPECT_FALSE(std::get<dl::FetchFailure>(failed).answered);
  EXPECT_EQ(std::get<dl::FetchFailure>(failed).cause.chain(), "net.connect");
  auto stopped = fetcher_.get(url("whole"), [] { return true; });
  ASSERT_TRUE(std::holds_alternative<dl::FetchFailure>(stopped));
  EXPECT_TRUE(std::get<dl::FetchFailure>(stopped).text.ends_with(": stopped before it answered"));
}

}  // namespace

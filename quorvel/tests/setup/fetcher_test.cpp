// Model downloads through the HTTP fetcher against a server of our own on
// 127.0.0.1 that cuts connections, stalls, sends too much, sends wrong bytes,
// redirects, ignores ranges and fails.
#include "setup/fetcher.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "../support/program.hpp"
#include "../support/refusing_proxy.hpp"

namespace {

namespace dl = core::models::download;
namespace fs = std::filesystem;
using core::models::manifest::ModelEntry;
using core::models::manifest::ModelFile;
using namespace std::chrono_literals;

// Downloads one 300,000-byte file through the real HTTP fetcher from a local server whose routes
// each misbehave in one way. A test names routes in order, the fixture turns them into the sources
// of a model entry, and the download walks them until one delivers the pinned bytes. What is
// checked is the list of sources given up with their causes, the requests the server logged, and
// the final and partial files on disk. The server answers on its own threads, so the log is kept
// under a mutex and the flags and counters are atomic.
const std::uint64_t SIZE = 300'000;
// Lies inside the file, so a resumed request still has 180,000 bytes to fetch.
const std::uint64_t CUT_AT = 120'000;

std::string content() {
  std::string s(SIZE, '\0');
  // The i / 1000 term shifts the pattern from block to block, so bytes from a wrong offset show
  // up: byte 0 is 'a', while byte 120,000 is (840,000 + 120) % 26 = 8, an 'i'.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

class Server {
 public:
  Server() : body_(content()) {
    using httplib::Request;
    using httplib::Response;
    using httplib::DataSink;
    // The handlers keep only a view of the bytes, so what is passed in must be a member that stays
    // unchanged while the server runs.
    auto whole = [this](std::string_view bytes) {
      return [this, bytes](const Request& req, Response& res) {
        note(req);
        res.set_content_provider(bytes.size(), "application/octet-stream",
                                 [bytes](std::size_t off, std::size_t len, DataSink& sink) {
                                   return sink.write(bytes.data() + off, len);
                                 });
      };
    };
    s_.Get("/good/enc.onnx", whole(body_));
    // Same length as the right file, so that only the hash can tell them apart.
    wrong_ = std::string(SIZE, 'w');
    s_.Get("/wrong/enc.onnx", whole(wrong_));
    // The connection breaks after CUT_AT bytes of a request from the start.
    s_.Get("/cut/enc.onnx", [this](const Request& req, Response& res) {
      note(req);
      res.set_content_provider(SIZE, "application/octet-stream", [this](std::size_t off, std::size_t len, DataSink& sink) {
        // A request from byte 0 gets 120,000 bytes, and returning false then breaks the
        // connection. One resumed at 120,000 skips this branch and receives the rest, so the same
        // route fails once and then succeeds.
        if (off < CUT_AT) {
          sink.write(body_.data() + off, std::min<std::size_t>(len, CUT_AT - off));
          return false;
        }
        return sink.write(body_.data() + off, len);
      });
    });
    // Headers, then silence.
    s_.Get("/stall/enc.onnx", [this](const Request& req, Response& res) {
      note(req);
      res.set_content_provider(SIZE, "application/octet-stream", [this](std::size_t, std::size_t, DataSink&) {
        // Ten times the fixture's 300ms stall limit, so the fetcher gives up first; closing_ cuts
        // the wait short when the test ends.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!closing_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
    // The right bytes, then far more than the file holds, without a length.
    s_.Get("/more/enc.onnx", [this](const Request& req, Response& res) {
      note(req);
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t off, DataSink& sink) {
        // Ends the flood at 64 MiB, so even a client that reads everything comes to an end.
        if (closing_ || off >= 64u << 20) {
          sink.done();
          return true;
        }
        if (off < SIZE) return sink.write(body_.data() + off, SIZE - off);
        const std::string more(65536, 'z');
        // Holds the offset of the latest surplus chunk: 300,000 for the first, then 65,536 more
        // each time.
        sent_past_ = off;
        return sink.write(more.data(), more.size());
      });
    });
    // The whole file whatever range is asked.
    s_.Get("/norange/enc.onnx", [this](const Request& req, Response& res) {
      note(req);
      // Set outright, so that a request with a range is also answered as a whole file.
      res.status = 200;
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t off, DataSink& sink) {
        if (off >= SIZE) {
          sink.done();
          return true;
        }
        return sink.write(body_.data() + off, SIZE - off);
      });
    });
    // Claims a range, but from the start of the file.
    s_.Get("/badrange/enc.onnx", [this](const Request& req, Response& res) {
      note(req);
      res.status = 206;
      // The end of a range is inclusive, hence bytes 0-299999/300000. A client that asked for
      // bytes=1000- must notice that the start is not its own.
      res.set_header("Content-Range", fmt::format("bytes 0-{}/{}", SIZE - 1, SIZE));
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t off, DataSink& sink) {
        if (off >= SIZE) {
          sink.done();
          return true;
        }
        return sink.write(body_.data() + off, SIZE - off);
      });
    });
    s_.Get("/redirect/enc.onnx", [this](const Request& req, Response& res) {
      note(req);
      res.set_redirect("/good/enc.onnx");
    });
    s_.Get("/missing/enc.onnx", [this](const Request& req, Response& res) {
      note(req);
      res.status = 404;
    });
    // Binding comes before the thread starts, so the port is known by the time url() is first
    // used.
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    // A stop before the loop runs would be missed, and the loop would never end.
    while (!s_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // The flag goes first so that handlers still waiting or flooding can finish; the join then has
    // to come before the members go, since the thread reads them.
    closing_ = true;
    s_.stop();
    thread_.join();
  }

  std::string url(std::string_view route) const { return fmt::format("http://127.0.0.1:{}/{}", port_, route); }
  std::vector<std::string> asked() {
    // Returns a copy made under the lock, as requests may still be arriving.
    std::lock_guard lock(m_);
    return asked_;
  }
  const std::string& body() const { return body_; }
  std::size_t sent_past() const { return sent_past_; }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(m_);
    // A request without a range leaves a trailing space, as in "/cut/enc.onnx ", which the
    // expected strings in the tests include.
    asked_.push_back(req.path + " " + req.get_header_value("Range"));
  }

  httplib::Server s_;
  std::string body_;
  std::string wrong_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> sent_past_{0};
  std::mutex m_;
  std::vector<std::string> asked_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  // With the port left at 0 the system picks a free one. The socket is never put to listen, and
  // its number is read back before the close, while the descriptor is still valid.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class HttpDownload : public ::testing::Test {
 protected:
  // Keeps a proxy set in the environment from taking the requests meant for the local server.
  void SetUp() override { ::setenv("no_proxy", "127.0.0.1", 1); }

  program_test::Scratch scratch_;
  // Built from scratch_, which therefore has to be declared above it.
  fs::path models_ = scratch_.root() / "models";
  Server server_;
  quorvel::setup::fetcher::HttpFetcher fetcher_{{.stall = 300ms, .poll = 20ms, .connect = 5s}};
  std::atomic<bool> stop_{false};

  std::string pin() {
    fs::path p = scratch_.root() / "pin";
    std::ofstream(p, std::ios::binary) << server_.body();
    // Hashes the true body, so a download passes only with exactly those bytes. The dereference
    // relies on the file just written being readable.
    return *core::models::manifest::sha256_file(p);
  }
  // The file enc.onnx from these routes' folders, tried in this order.
  ModelEntry entry(std::vector<std::string> routes, std::optional<std::string> pinned = std::nullopt) {
    ModelEntry e;
    e.name = "asr";
    e.version = "1";
    e.files.push_back(ModelFile{"enc.onnx", pinned ? *pinned : pin(), SIZE, false, {}});
    // Anything starting with "http" is taken as a full address and the rest as a route: "cut"
    // becomes the /cut folder on the local server.
    for (const auto& r : routes) e.sources.push_back({"global", r.starts_with("http") ? r : server_.url(r)});
    return e;
  }
  fs::path target() { return models_ / "asr-1" / "enc.onnx"; }
  fs::path partial() { return models_ / "asr-1" / "enc.onnx.part"; }
  auto run(const ModelEntry& e) {
    return dl::download_file_watched(
        e, e.files[0], models_, {}, fetcher_, [](bool, std::uint64_t) {}, [this] { return stop_.load(); });
  }
};

TEST_F(HttpDownload, ACutConnectionResumesFromTheByteWhereItStopped) {
  auto r = run(entry({"cut", "good"}));
  ASSERT_TRUE(r) << r.error().message();
  // The second source is asked to go on where the first broke off, so the partial file belongs to
  // the download and not to one source.
  EXPECT_EQ(server_.asked(), (std::vector<std::string>{"/cut/enc.onnx ", "/good/enc.onnx bytes=120000-"}));
  ASSERT_EQ(r->tried.size(), 1u);
  EXPECT_EQ(r->tried[0].failure, dl::SourceFailure::network);
  EXPECT_EQ(r->tried[0].cause.codes().front(), "read");
  EXPECT_EQ(program_test::slurp(target()), server_.body());

  // A later run goes on from the partial file the same way.
  fs::remove(target());
  // With no other source to turn to, the run fails, but its 120,000 bytes stay for the next run.
  auto first = run(entry({"cut"}));
  ASSERT_FALSE(first);
  EXPECT_EQ(dl::arrived(partial()), CUT_AT);
  auto second = run(entry({"cut"}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(server_.asked().back(), "/cut/enc.onnx bytes=120000-");
  EXPECT_EQ(program_test::slurp(target()), server_.body());
}

TEST_F(HttpDownload, AStalledSourceIsGivenUpAfterTheLimitAndTheNextOneUsed) {
  const auto began = std::chrono::steady_clock::now();
  auto r = run(entry({"stall", "good"}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s);  // a stalled source never ends by itself
  ASSERT_EQ(r->tried.size(), 1u);
  EXPECT_EQ(r->tried[0].cause.chain(), "read.stalled");
  EXPECT_EQ(r->tried[0].detail, server_.url("stall/enc.onnx") + ": no byte for 300ms");
  EXPECT_EQ(r->from, server_.url("good/enc.onnx"));
}

TEST_F(HttpDownload, AStopEndsAStalledReadQuickly) {
  // Being a jthread, it is joined when the test returns, early or not, so it cannot touch stop_
  // after the fixture is gone.
  std::jthread stopper([this] {
    std::this_thread::sleep_for(100ms);
    stop_ = true;
  });
  // A 60s limit leaves the stop as the reason for the end; under the fixture's 300ms the stall
  // could be blamed instead.
  fetcher_ = quorvel::setup::fetcher::HttpFetcher({.stall = 60s, .poll = 20ms, .connect = 5s});
  const auto began = std::chrono::steady_clock::now();
  auto r = run(entry({"stall"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<dl::DownloadError::Interrupted>(r.error().get()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // of the stall limit's 60
}

TEST_F(HttpDownload, WrongBytesNeverReachThePlaceOfTheFile) {
  auto r = run(entry({"wrong", "good"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tried[0].failure, dl::SourceFailure::hash_mismatch);
  // The empty range shows a fresh start. Had the wrong bytes been kept, the good source would have
  // been asked to continue after them.
  EXPECT_EQ(server_.asked().back(), "/good/enc.onnx ") << "the wrong file was not resumed";
  EXPECT_EQ(program_test::slurp(target()), server_.body());

  fs::remove(target());
  auto bad = run(entry({"wrong"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause(), dl::Cause::hash_mismatch);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(HttpDownload, ASourceThatSendsMoreIsCutAtThePinnedSize) {
  // The first 300,000 bytes are right, so cutting there is enough for the hash to match.
  auto r = run(entry({"more"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(program_test::slurp(target()), server_.body());

  // Unpinned, the file is taken as it came, still no longer than its pinned size.
  fs::remove(target());
  auto todo = run(entry({"more"}, "TODO"));
  ASSERT_TRUE(todo) << todo.error().message();
  EXPECT_EQ(fs::file_size(target()), SIZE);
  // Half of the 64 MiB the route is willing to send: reading to the end would have carried the
  // counter past this mark.
  EXPECT_LT(server_.sent_past(), std::size_t{32} << 20) << "the transfer was dropped, not read to its end";
}

TEST_F(HttpDownload, ErrorsRedirectsAndIgnoredRanges) {
  const std::string refused = fmt::format("http://127.0.0.1:{}", closed_port());
  // Two failures of different kinds come before the redirect: a 404 is the source's fault, a
  // refused connection the network's.
  auto r = run(entry({"missing", refused, "redirect"}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tried.size(), 2u);
  EXPECT_EQ(r->tried[0].failure, dl::SourceFailure::source_failed);
  EXPECT_EQ(r->tried[0].cause.chain(), "http");
  EXPECT_EQ(r->tried[1].failure, dl::SourceFailure::network);
  EXPECT_EQ(r->tried[1].cause.chain(), "net.connect");
  EXPECT_EQ(r->from, server_.url("redirect/enc.onnx"));
  EXPECT_EQ(program_test::slurp(target()), server_.body());

  // A source that sends the whole file for a range request rewrites it from byte 0.
  fs::remove(target());
  fs::create_directories(partial().parent_path());
  // These bytes differ from the real file, so the hash can match later only if they are
  // overwritten and not appended to.
  std::ofstream(partial(), std::ios::binary) << std::string(1000, 'q');
  // One that claims a range from elsewhere is refused, and the partial file kept.
  auto elsewhere = run(entry({"badrange"}));
  ASSERT_FALSE(elsewhere);
  // std::get throws when the error is of another kind, which fails the test.
  auto& refused_range = std::get<dl::DownloadError::Failed>(elsewhere.error().get());
  EXPECT_EQ(refused_range.tried[0].failure, dl::SourceFailure::source_failed);
  EXPECT_EQ(refused_range.tried[0].cause.chain(), "range");
  EXPECT_EQ(dl::arrived(partial()), 1000u);
  auto whole = run(entry({"norange"}));
  ASSERT_TRUE(whole) << whole.error().message();
  // The range was still requested from byte 1000; it is the full answer that makes the download
  // start over.
  EXPECT_EQ(server_.asked().back(), "/norange/enc.onnx bytes=1000-");
  EXPECT_EQ(program_test::slurp(target()), server_.body());

  // Sizes: asked after redirects; nothing from a missing file.
  EXPECT_EQ(fetcher_.size(server_.url("redirect/enc.onnx"), [] { return false; }), SIZE);
  EXPECT_EQ(fetcher_.size(server_.url("missing/enc.onnx"), [] { return false; }), std::nullopt);
  const ModelEntry e = entry({"missing", "good"});
  // Passes over the missing source and takes the size from the next one.
  EXPECT_EQ(dl::size_of(dl::units(e)[0], {}, fetcher_, [] { return false; }), SIZE);
}

// A proxy that answers CONNECT with 403 is blamed as the proxy, with its status,
// never as the network or the source; the next source is still tried.
TEST_F(HttpDownload, AProxyThatRefusesTheTunnelIsTheProxysFault) {
  program_test::RefusingProxy proxy;
  ::setenv("https_proxy", proxy.address().c_str(), 1);
  // Only the https source goes through the proxy, since the variable covers that scheme and
  // no_proxy exempts 127.0.0.1.
  auto r = run(entry({"https://mirror.example/enc.onnx", "good"}));
  EXPECT_EQ(fetcher_.size("https://mirror.example/enc.onnx", [] { return false; }), std::nullopt);
  ::unsetenv("https_proxy");
  // Checked after the variable is removed: a failing ASSERT leaves the test at once and would let
  // the proxy setting leak into later tests.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tried.size(), 1u);
  EXPECT_EQ(r->tried[0].failure, dl::SourceFailure::proxy);
  EXPECT_EQ(r->tried[0].cause.chain(), "net.proxy");
  std::string fields;
  // The space after each name lets the searches below match its end, so "http " is not found in
  // "https ".
  for (const auto& [name, value] : r->tried[0].cause.own_fields()) fields += std::string(name) + " ";
  EXPECT_NE(fields.find("http "), std::string::npos) << fields;
  EXPECT_NE(fields.find("proxy "), std::string::npos) << fields;
  EXPECT_FALSE(proxy.seen().empty());
  EXPECT_TRUE(proxy.seen().front().starts_with("CONNECT mirror.example:443 ")) << proxy.seen().front();
  EXPECT_EQ(program_test::slurp(target()), server_.body());
}

}  // namespace

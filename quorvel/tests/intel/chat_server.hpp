#pragma once
// A chat service of the tests' own on 127.0.0.1, for both wire forms: each
// POST takes the next scripted reply; GET /v1/models gives the listing set;
// further paths answer slowly, cut their body, send too much or redirect.
// Every request is recorded, so that it doubles as a proxy that notes what
// passed through it (a proxied request names the whole address).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "intel/http.hpp"

namespace intel_test {

class ChatServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  ChatServer() {
    using httplib::DataSink;
    using httplib::Request;
    using httplib::Response;
    s_.Get("/slow", [this](const Request& req, Response& res) {
      note(req);
      // One byte a second, for longer than any test waits.
      res.set_chunked_content_provider("text/plain", [this](std::size_t off, DataSink& sink) {
        if (closing_ || off >= 60) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return sink.write("x", 1);
      });
    });
    s_.Get(R"(/big/(\d+))", [this](const Request& req, Response& res) {
      note(req);
      const std::size_t n = std::stoull(req.matches[1]);
      res.set_chunked_content_provider("text/plain", [this, n](std::size_t off, DataSink& sink) {
        if (closing_ || off >= n) {
          sink.done();
          return true;
        }
        const std::string chunk(std::min<std::size_t>(65536, n - off), 'b');
        sent_ = off + chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // A length announced up front, then the bytes.
    s_.Get(R"(/announced/(\d+))", [this](const Request& req, Response& res) {
      note(req);
      const std::size_t n = std::stoull(req.matches[1]);
      res.set_content_provider(n, "text/plain", [this](std::size_t off, std::size_t len, DataSink& sink) {
        if (closing_) return false;
        const std::string chunk(std::min<std::size_t>(len, 65536), 'a');
        sent_ = off + chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    s_.Get("/cut", [this](const Request& req, Response& res) {
      note(req);
      res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, DataSink& sink) {
        sink.write("{\"choi", 6);
        return false;
      });
    });
    s_.Get("/v1/models", [this](const Request& req, Response& res) {
      note(req);
      std::lock_guard lock(m_);
      res.status = listing_.first;
      res.set_content(listing_.second, "application/json");
    });
    auto scripted = [this](const Request& req, Response& res) {
      note(req);
      while (held_ && !closing_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::pair<int, std::string> r{500, R"({"error":{"message":"no reply scripted"}})"};
      {
        std::lock_guard lock(m_);
        if (!script_.empty()) {
          r = std::move(script_.front());
          script_.pop_front();
        }
      }
      if (r.first / 100 == 3) {
        res.status = r.first;
        res.set_header("Location", r.second);
        return;
      }
      res.status = r.first;
      res.set_content(r.second, "application/json");
    };
    s_.Post(".*", scripted);
    s_.Get(".*", scripted);
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    // A stop before the loop runs would be missed, and the loop would never end.
    while (!s_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ChatServer() {
    closing_ = true;
    s_.stop();
    thread_.join();
  }
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The replies of the next requests, in order: status and body (a redirect's body is its Location).
  void script(std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(m_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  void listing(int status, std::string body) {
    std::lock_guard lock(m_);
    listing_ = {status, std::move(body)};
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  // Scripted replies wait, once their request is seen, until `release`.
  void hold() { held_ = true; }
  void release() { held_ = false; }
  // How far an oversized body got before the client gave up.
  std::size_t sent() const { return sent_; }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(m_);
    seen_.push_back({req.method, req.target.empty() ? req.path : req.target, req.headers, req.body});
  }

  httplib::Server s_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> sent_{0};
  mutable std::mutex m_;
  std::deque<std::pair<int, std::string>> script_;
  std::pair<int, std::string> listing_{404, "{}"};
  std::vector<Seen> seen_;
};

// The transport with the public host of the messages interface standing for
// a test server: requests go on to it unchanged otherwise.
class ToServer : public core::intelligence::endpoint::Transport {
 public:
  explicit ToServer(std::string base) : base_(std::move(base)) {}
  std::expected<quorvel::intel::Response, quorvel::intel::CallError> post(
      const std::string& url, const quorvel::intel::Headers& h, const std::string& body,
      std::chrono::seconds limit) const override {
    return http_.post(moved(url), h, body, limit);
  }
  std::expected<quorvel::intel::Response, quorvel::intel::CallError> get(const std::string& url,
                                                                         const quorvel::intel::Headers& h,
                                                                         std::chrono::seconds limit) const override {
    return http_.get(moved(url), h, limit);
  }

 private:
  std::string moved(const std::string& url) const {
    const std::string from = "https://api.anthropic.com";
    EXPECT_TRUE(url.starts_with(from)) << url;
    return base_ + url.substr(from.size());
  }
  std::string base_;
  quorvel::intel::Http http_;
};

}  // namespace intel_test

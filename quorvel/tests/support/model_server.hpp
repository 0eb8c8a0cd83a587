#pragma once
// Model files served over HTTP on 127.0.0.1 as mirrors serve them: ranges
// honoured, every request noted with its Range header, and a throttle that
// holds each 16 KB back for a while, so that a test can catch a download in
// the middle.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace program_test {

class ModelServer {
 public:
  ModelServer() {
    s_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_);
        asked_.push_back(req.method + " " + req.path + " " + req.get_header_value("Range"));
      }
      std::string body;
      {
        std::lock_guard lock(m_);
        auto it = files_.find(req.path);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), "application/octet-stream",
                               [this, shared](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                 const std::size_t n = std::min<std::size_t>(len, 16'384);
                                 if (const int ms = throttle_ms_.load(); ms > 0) {
                                   const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                                   while (!closing_ && std::chrono::steady_clock::now() < until)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                                 if (closing_) return false;
                                 return sink.write(shared->data() + off, n);
                               });
    });
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    // A stop before the loop runs would be missed, and the loop would never end.
    while (!s_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ModelServer() {
    closing_ = true;
    s_.stop();
    thread_.join();
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Served at "/<path>".
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(m_);
    files_["/" + path] = std::move(bytes);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Milliseconds each 16 KB waits; 0 serves at full speed.
  void throttle(int ms) { throttle_ms_ = ms; }
  // "GET /path bytes=N-" (the Range header, empty when none), in order.
  std::vector<std::string> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }

 private:
  httplib::Server s_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::atomic<int> throttle_ms_{0};
  std::mutex m_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
};

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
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

}  // namespace program_test

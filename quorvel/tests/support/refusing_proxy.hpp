/*
 * A single background thread takes connections one at a time, reads each request's head, keeps its
 * first line under a mutex and sends a fixed refusal. The constructor binds and listens before it
 * starts that thread, so a client may use the address as soon as the object exists. The destructor
 * raises an atomic flag and joins the thread before it closes the listening socket, which the
 * thread uses until then.
 */
#pragma once
// A proxy of the tests' own on 127.0.0.1 that refuses every tunnel: each
// CONNECT is answered "403 Forbidden" and the connection closed. The request
// lines it saw are kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace program_test {

class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at zero, so the kernel picks a free one at bind; it has to be read back
    // here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingProxy() {
    closing_ = true;
    thread_.join();
    ::close(fd_);
  }
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  void serve() {
    while (!closing_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes every 20 ms without a client, so that the destructor's join does not wait for a
      // connection.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[1024];
      // A head may arrive in several reads. The loop ends at the blank line, at 16384 bytes or
      // more, on a closed connection or after two silent seconds.
      while (got.find("\r\n\r\n") == std::string::npos && got.size() < 16384) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(m_);
        // Kept before the answer goes out, so a client that has its 403 is already in the list.
        seen_.push_back(got.substr(0, got.find("\r\n")));
      }
      static constexpr char answer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t w = ::write(c, answer, sizeof answer - 1);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::mutex m_;
  std::vector<std::string> seen_;
};

}  // namespace program_test

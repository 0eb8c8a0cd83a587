#pragma once
// The local inference server: one per user at a time, held by an exclusive
// flock on run/local-model.lock for its whole life; started behind a small
// /bin/sh watchdog that ends it when its owner dies; a left-over of a crashed
// run reaped by the next start; stopped in order, or killed at once when the
// owner's work is interrupted. Each start gets a fresh random key that the
// server asks of every request, and the port is trusted only once the
// listener on it is seen to be the server we started.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "intelligence/endpoint/call.hpp"
#include "intelligence/local/failure.hpp"
#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::intelligence::local::server {

class Held {
 public:
  struct Busy {};
  using Taken = std::variant<Held, Busy, io::Error>;

  // Without waiting; the run folder is made when missing. The lock file is
  // never inherited by a child.
  static Taken try_take(const std::filesystem::path& app_data);

 private:
  explicit Held(io::Fd fd) : fd_(std::move(fd)) {}
  io::Fd fd_;  // closing it releases the hold
};

std::filesystem::path lock_path(const std::filesystem::path& app_data);
std::filesystem::path record_path(const std::filesystem::path& app_data);
std::filesystem::path log_path(const std::filesystem::path& app_data);
std::filesystem::path key_path(const std::filesystem::path& app_data);

// llama-server.json: the server last started.
struct Record {
  std::uint32_t pid = 0;
  std::string program;
  std::uint32_t owner = 0;
  bool operator==(const Record&) const = default;
};
std::optional<Record> read_record(const std::filesystem::path& app_data);
std::string record_text(const Record& record);

// The server's fixed argument list; the key is read from `key_file`.
std::vector<std::string> args(const std::filesystem::path& model, std::uint16_t port,
                              const std::filesystem::path& key_file);

// The watchdog's script, `$0` "quorvel-local-model", then owner, log, program and arguments.
extern const std::string_view watchdog_script;

// Ends a server an earlier, crashed run left behind (by its record), then forgets the record.
void reap(const std::filesystem::path& app_data);

// The last three non-blank lines of a server log, joined by " | ".
std::string log_tail(std::string_view log);

// Whether the TCP listener on 127.0.0.1:`port` is a socket that process `pid` holds open.
bool listens_on(pid_t pid, std::uint16_t port);

using InterruptTest = std::function<bool()>;

struct Timing {
  std::chrono::milliseconds lock_poll{250};
  std::chrono::milliseconds ready_poll{200};
  std::chrono::seconds ready_limit{300};
  std::chrono::seconds health_limit{5};
  std::chrono::milliseconds stop_grace{10'000};
};

class Server {
 public:
  // A running, ready server, or why there is none. In every failure after the
  // spawn the watchdog and the server are gone and the lock is released.
  [[nodiscard]]
  static std::expected<Server, Failure> start(const std::filesystem::path& app_data, const std::filesystem::path& program,
                                              const std::filesystem::path& model,
                                              const endpoint::Transport& transport, std::chrono::milliseconds wait,
                                              InterruptTest interrupted, const Timing& timing = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Stops the server and its watchdog and forgets the record; a second call does nothing.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string base() const;
  // The key each request carries as "Authorization: Bearer <key>".
  const std::string& key() const;
  pid_t pid() const;
  pid_t watchdog() const;

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace core::intelligence::local::server

#pragma once
// Both ends of the control socket: the recorder's listener, private to this
// user, and the one-request clients that commands use.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "io/error.hpp"
#include "log/cause.hpp"
#include "socket/protocol.hpp"

namespace quorvel::socket::unix {

class Listener {
 public:
  // Listens at `path`: its folder is made private (0700), a file left at the
  // path is removed first, and the socket itself is 0600.
  [[nodiscard]] static std::expected<Listener, core::io::Error> open_at(const std::filesystem::path& path);
  // Listens in a fresh private folder of its own (mkdtemp, 0700) in the
  // system's temporary folder, for a meeting whose socket path would be too long.
  [[nodiscard]] static std::expected<Listener, core::io::Error> open_private(std::string_view id);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // The next waiting connection of a peer of this same user, in blocking mode;
  // connections of other users are closed unanswered. Never waits.
  std::optional<int> accept() const;

 private:
  Listener(std::filesystem::path path, int fd, std::optional<std::filesystem::path> own_folder)
      : path_(std::move(path)), fd_(fd), own_folder_(std::move(own_folder)) {}
  std::filesystem::path path_;
  int fd_ = -1;
  std::optional<std::filesystem::path> own_folder_;  // removed on release
};

// Removes stale sockets of the temporary form in `folder`: older than 60 s and refusing connections.
void sweep_stale(const std::filesystem::path& folder, const std::filesystem::path& keep);
// The same for the sockets of `folder` whose file names `ours` accepts: a
// socket that refuses connections has nobody listening behind it any more.
void sweep_refused(const std::filesystem::path& folder, const std::filesystem::path& keep,
                   const std::function<bool(std::string_view name)>& ours);

// Whether the peer of a connected socket runs as this user.
bool same_user(int fd);

using Sent = std::variant<Reply, core::log::Cause>;
// One request to the socket at `path`, its reply within `limit`.
Sent send_to(const std::filesystem::path& path, const Request& request, std::chrono::milliseconds limit);
// Where meeting `id`'s recorder listens: the computed path, else the path the
// recorder published, when that lies in a private folder of this user.
std::optional<std::filesystem::path> locate(std::string_view id, const std::optional<std::string>& published);
Sent send(std::string_view id, const Request& request, std::chrono::milliseconds limit,
          const std::optional<std::string>& published = std::nullopt);

enum class Hearing : std::uint8_t { Silent = 0, Words = 1, NoAnswer = 2 };
Hearing hearing_at(const std::filesystem::path& path, std::chrono::milliseconds limit);
Hearing hearing(std::string_view id, std::chrono::milliseconds limit,
                const std::optional<std::string>& published = std::nullopt);

// Reads one line (up to and including "\n", or to the end) through an
// 8,192-byte buffer, on a blocking descriptor with its time limits set.
// Nothing on a failure or an end before any byte; `closed` tells the two apart.
std::optional<std::string> read_line(int fd, bool* closed = nullptr);
// Sets the receive and send time limits of a socket; zero removes a limit.
void set_limits(int fd, std::optional<std::chrono::milliseconds> read, std::optional<std::chrono::milliseconds> write);
// Writes the whole text; false on any failure.
bool write_all(int fd, std::string_view text);

}  // namespace quorvel::socket::unix

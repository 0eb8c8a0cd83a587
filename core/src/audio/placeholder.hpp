#pragma once
// Cloud-drive placeholder files: recognised, asked for, and waited for under a
// stall limit before they are read.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/opened.hpp"
#include "io/error.hpp"

namespace core::audio::placeholder {

// Whole seconds, unsigned: every 64-bit count is a valid limit.
using Limit = std::chrono::duration<std::uint64_t>;
inline constexpr Limit default_limit{120};
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// The stall limit of a QUORVEL_CLOUD_WAIT_S value, or the rejected text (trimmed).
std::variant<Limit, std::string> parse_wait(std::optional<std::string_view> value);
std::variant<Limit, std::string> wait_limit();
// The limit record readers use: a rejected value silently counts as 120 s.
Limit reader_limit();

// What a file's status says about its bytes.
struct Status {
  std::uint32_t flags = 0;  // st_flags where the system has them
  std::uint64_t size = 0;   // st_size
  std::uint64_t blocks = 0; // st_blocks, in 512-byte units
};
inline constexpr std::uint32_t dataless_flag = 0x40000000;
// The dataless bit, or a non-empty size with nothing stored.
bool is_dataless(const Status& s);

// What the system says about a download of the file now.
struct Started {};
struct Counted {
  std::uint64_t bytes = 0;
};
struct Silent {};
using Fetch = std::variant<Started, Counted, Silent>;

// How a wait asks the system about the file and lets time pass.
class Client {
 public:
  virtual ~Client() = default;
  virtual Fetch fetch() = 0;
  virtual void pause(Duration d) = 0;
};

// Off the main thread, and wherever no subscription can be made: hears nothing, sleeps.
class Plain final : public Client {
 public:
  Fetch fetch() override { return Silent{}; }
  void pause(Duration d) override;
};

// On the main thread: subscribed to the file's download progress while it lives.
class Published final : public Client {
 public:
  struct Slot;
  Published(const std::filesystem::path& p, std::uint64_t size);
  ~Published() override;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  Fetch fetch() override;
  void pause(Duration d) override;

 private:
  std::uint64_t token_ = 0;
  std::shared_ptr<Slot> slot_;
  std::uint64_t size_ = 0;
};

// The system services a wait stands on; tests put their own in place. By
// default: stat/fstat, the status test, client_for, the steady clock, sleep.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::optional<Status> status(const std::filesystem::path& p) const;
  virtual std::optional<Status> status(int fd) const;
  // Whether this status is a placeholder's.
  virtual bool dataless(const Status& s) const { return is_dataless(s); }
  virtual std::unique_ptr<Client> client_for(const std::filesystem::path& p) const;
  virtual Instant now() const;
  virtual void sleep(Duration d) const;
};
// This machine's: Linux has no cloud provider, so nothing here is ever a placeholder
// (a sparse file has a size and few blocks, and must not be waited for).
const Platform& system_platform();

// The file waited for, by path or by open file (both borrowed).
class Watched {
 public:
  static Watched by_path(const std::filesystem::path& p, const Platform& pf = system_platform());
  static Watched by_open(const Opened& file, const Platform& pf = system_platform());
  bool is_placeholder() const;
  std::uint64_t len() const;
  std::uint64_t allocated() const;

 private:
  Watched(const std::filesystem::path* p, int fd, const Platform& pf) : path_(p), fd_(fd), pf_(&pf) {}
  std::optional<Status> status() const;
  const std::filesystem::path* path_;
  int fd_;
  const Platform* pf_;
};

// The report on every turn of a wait.
struct Waiting {
  std::uint64_t got = 0;  // never decreases during one wait
  std::uint64_t len = 0;
  Duration elapsed{};
  Limit limit{};
};

struct Arrived {};
struct Stalled {
  std::uint64_t got = 0;
  std::uint64_t len = 0;
  Duration waited{};
};
using Outcome = std::variant<Arrived, Stalled>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using OnWaiting = std::function<void(const Waiting&)>;
// Reads the file so that the provider downloads it, adding each read's bytes to the counter.
using Reader = std::function<void(const std::filesystem::path&, std::atomic<std::uint64_t>&)>;

inline constexpr std::size_t read_chunk = 1'048'576;
inline constexpr Duration default_poll = std::chrono::milliseconds(500);

// The client for one wait: Published on the main thread for a UTF-8 path, else Plain.
std::unique_ptr<Client> client_for(const std::filesystem::path& p);

bool is_placeholder(const std::filesystem::path& p);
bool is_placeholder_open(const Opened& file);

// The reader of a wait by path: the whole file, in one 1 MiB buffer, bytes discarded.
void read_to_the_end(const std::filesystem::path& p, std::atomic<std::uint64_t>& got);

Outcome materialise(const std::filesystem::path& p, Limit limit, Duration poll, const StopFlag& stop,
                    const OnWaiting& progress);
Outcome materialise_with(const std::filesystem::path& p, Limit limit, Duration poll, const StopFlag& stop,
                         const OnWaiting& progress, const Reader& reader,
                         const Platform& pf = system_platform());
// The same for a file the caller holds open; its file position never moves.
Outcome materialise_open(const Opened& file, Limit limit, Duration poll, const StopFlag& stop,
                         const OnWaiting& progress, const Platform& pf = system_platform());
// The reader of a wait for an open file, given a duplicate of the caller's descriptor.
using OpenReader = std::function<void(int fd, std::atomic<std::uint64_t>&)>;
void read_open(int fd, std::atomic<std::uint64_t>& got);
Outcome materialise_open_with(const Opened& file, Limit limit, Duration poll, const StopFlag& stop,
                              const OnWaiting& progress, const OpenReader& reader,
                              const Platform& pf = system_platform());

// Succeeds at once unless the file is a placeholder; then waits for it.
[[nodiscard]] std::expected<void, io::Error> ask_first(const std::filesystem::path& p, Limit limit);
[[nodiscard]] std::expected<void, io::Error> ask_first(const std::filesystem::path& p, Limit limit, const Platform& pf);
// The timed-out error of a wait that stalled.
io::Error still_in_cloud(const std::filesystem::path& p, const Stalled& s);
// ask_first with the reader limit, then the whole file as UTF-8 text, which
// holds no more than `max_bytes` (else Kind::too_large, nothing read).
[[nodiscard]] std::expected<std::string, io::Error> read_to_string(const std::filesystem::path& p,
                                                                  std::size_t max_bytes);

}  // namespace core::audio::placeholder

#pragma once
// Lock files of the JSON protocol: taken by exclusive creation, released by
// removal, taken over when the holder is gone or the lock has grown old.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clock.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "log/cause.hpp"

namespace core::contract::lock {

inline constexpr std::int64_t expiry_s = 600;
// A held lock refreshes its `at` this often, well inside the expiry.
inline constexpr std::chrono::milliseconds renew_every{60'000};

struct LockFile {
  std::uint32_t pid = 0;
  std::string host;
  std::string at;

  bool operator==(const LockFile&) const = default;
  // One compact object {"pid","host","at"}, no newline.
  std::string to_json() const;
  [[nodiscard]] static std::expected<LockFile, json::Error> parse(std::string_view text);
};

class LockError {
 public:
  struct Held { LockFile holder; };
  struct Unreadable { std::string message; };
  struct Io { io::Error error; };

  LockError(Held h) : v_(std::move(h)) {}
  LockError(Unreadable u) : v_(std::move(u)) {}
  LockError(Io e) : v_(std::move(e)) {}

  const std::variant<Held, Unreadable, Io>& value() const { return v_; }
  const LockFile* held_by() const;
  std::string message() const;
  log::Cause cause() const;

 private:
  std::variant<Held, Unreadable, Io> v_;
};

// A held lock. While held, a background thread renews it with the system clock
// so a holder that works longer than the expiry is never taken over. Ending it
// removes the file only while the file still names this holder (pid and host).
class Lock {
 public:
  Lock(std::filesystem::path path, LockFile mine, std::chrono::milliseconds renew_every = lock::renew_every);
  Lock(Lock&&) noexcept;
  Lock& operator=(Lock&&) noexcept;
  ~Lock();

  [[nodiscard]] std::expected<void, io::Error> release();
  const std::filesystem::path& path() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string host_name();
// Nothing (no lock file), the LockFile, or Unreadable / Io.
[[nodiscard]] std::expected<std::optional<LockFile>, LockError> peek(const std::filesystem::path& p);
bool is_free(const LockFile& lock, const clock::Clock& clock);
// An unreadable lock file stops counting once it is 600 s old, or at once when it is empty.
bool unreadable_is_free(const std::filesystem::path& p, const clock::Clock& clock);
[[nodiscard]] std::expected<Lock, LockError> acquire(const std::filesystem::path& p, const clock::Clock& clock);
[[nodiscard]] std::expected<bool, LockError> renew(const std::filesystem::path& p, const clock::Clock& clock);
// The cause of the takeover line: "lock" then the reason (a fixed text), with the former holder's pid when known.
log::Cause takeover_cause(std::string_view reason, std::optional<std::uint32_t> pid);

}  // namespace core::contract::lock

#pragma once
// The secret store of endpoint keys: one item per entry name in the user's
// credential store, under this program's service. On this system that is the
// freedesktop Secret Service, through libsecret opened on the first call;
// where none answers, or the library cannot be opened, every call fails with
// status 0 (the store cannot be used here) and keys come from the environment.
// A locked collection that stays locked is told apart: the store is there.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "log/cause.hpp"

namespace core::intelligence::keychain {

class KeychainError {
 public:
  // The store refused; 0 means it cannot be reached at all.
  struct Failed { std::int32_t status = 0; };
  struct NotText {};
  // The store answers but its collection is locked and was not unlocked.
  struct Locked {};
  using Value = std::variant<Failed, NotText, Locked>;

  KeychainError(Value v) : v_(v) {}
  const Value& value() const { return v_; }
  log::Cause cause() const;
  std::string message() const;

 private:
  Value v_;
};

inline constexpr std::string_view service = "Quorvel";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The text under the name, nothing when there is no such entry.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, KeychainError> read(std::string_view name) const = 0;
  // Stores the key under the name, replacing an earlier one.
  [[nodiscard]]
  virtual std::expected<void, KeychainError> write(std::string_view name, std::span<const std::byte> key) const = 0;
};

class System : public Keychain {
 public:
  [[nodiscard]] std::expected<std::optional<std::string>, KeychainError> read(std::string_view name) const override;
  [[nodiscard]]
  std::expected<void, KeychainError> write(std::string_view name, std::span<const std::byte> key) const override;
  [[nodiscard]] static std::expected<bool, KeychainError> any();
  [[nodiscard]] static std::expected<void, KeychainError> delete_all();
};

}  // namespace core::intelligence::keychain

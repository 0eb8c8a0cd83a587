#pragma once
// Why the on-device writer could not go on: the lock held elsewhere, the
// server or something it needs not starting, a request to the running server
// failing, the run out of time, or the owner's work interrupted.
#include <optional>
#include <string>
#include <variant>

#include "log/cause.hpp"

namespace core::intelligence::local {

class Failure {
 public:
  struct Busy {};
  struct Start { log::Cause cause; std::string text; };
  struct Call { log::Cause cause; std::string text; };
  struct TimedOut {};
  struct Interrupted {};
  using Value = std::variant<Busy, Start, Call, TimedOut, Interrupted>;

  Failure(Value v) : v_(std::move(v)) {}
  static Failure start(log::Cause cause, std::string text) { return Failure(Start{std::move(cause), std::move(text)}); }
  static Failure call(log::Cause cause, std::string text) { return Failure(Call{std::move(cause), std::move(text)}); }

  const Value& value() const { return v_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  // "busy", "start", "call", "timed_out" or "interrupted".
  std::string_view code() const;
  // The carried text of Start and Call when it is not blank.
  std::optional<std::string> said() const;
  // "local", the case's code, then the carried cause's codes and fields.
  log::Cause cause() const;

 private:
  Value v_;
};

}  // namespace core::intelligence::local

/*
 * Completes a failure with its cause and extra fields, and reads those fields back. The `with_`
 * methods change a temporary in place and hand it on, so they chain; a named failure needs
 * `std::move`.
 */
#include "report/failure.hpp"

#include <variant>

#include "contract/lock.hpp"

namespace quorvel::cli {

using core::log::Cause;

Failure Failure::with_io(const core::io::Error& err) && {
  detail = err.message();
  cause = Cause::io(err);
  return std::move(*this);
}

Failure Failure::with_lock(const core::contract::lock::LockError& err) && {
  detail = err.message();
  // "held" stands when no branch below replaces it.
  Cause c = Cause::make("held");
  if (const auto* holder = err.held_by()) {
    c.pid(holder->pid);
  } else if (std::holds_alternative<core::contract::lock::LockError::Unreadable>(err.value())) {
    c = Cause::make("corrupt");
  } else if (const auto* io = std::get_if<core::contract::lock::LockError::Io>(&err.value())) {
    c = Cause::io(io->error);
  }
  // Set after the branches, since two of them replace the whole cause.
  c.within("lock");
  cause = std::move(c);
  return std::move(*this);
}

Failure Failure::with_field(std::string_view key, Json value) && {
  fields.emplace_back(key, std::move(value));
  return std::move(*this);
}

// The first field of that name decides, even if a later one holds a string. The view points into
// this failure and must not outlive it.
std::optional<std::string_view> Failure::text_field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k != key) continue;
    if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Failure::count_field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k != key) continue;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A signed 5 is accepted as 5, a signed -1 is not.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvel::cli

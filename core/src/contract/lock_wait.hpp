#pragma once
// Waiting on a meeting's session lock: a patient acquire that gives a short
// holder time to finish and waits on without a limit for a holder that runs
// one of the meeting's owed items, and the wait for the lock to come free.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/session/session.hpp"

namespace core::contract::lock {

inline constexpr std::chrono::milliseconds patience{2'000};
inline constexpr std::chrono::milliseconds retry_every{50};

using Deadline = std::chrono::steady_clock::time_point;
using Peeked = std::expected<std::optional<LockFile>, LockError>;

// `wait` is how long a holder that runs no owed item is waited for (tests shorten it).
[[nodiscard]]
std::expected<Lock, LockError> acquire_patiently(const session::Session& session, const clock::Clock& clock,
                                                 std::chrono::milliseconds wait = patience);
// The holder, on this host, runs one of the meeting's owed items (by its running mark in state.json).
bool held_for_an_item(const session::Session& session, const LockFile& holder);
// Before the deadline always; after it only while the known holder runs an owed item.
bool passing_through(const session::Session& session, const std::optional<LockFile>& holder, Deadline deadline);
// The last peek at the session lock once it is free, held by `pid` or `other_pid`, or the wait ends.
[[nodiscard]]
Peeked wait_free(const session::Session& session, const clock::Clock& clock, std::uint32_t pid,
                 std::optional<std::uint32_t> other_pid = std::nullopt, std::chrono::milliseconds wait = patience);

}  // namespace core::contract::lock

#pragma once
// The key of each job a meeting owes: its language and its kind, in queue order.
#include <string>
#include <utility>
#include <vector>

#include "contract/session/queue.hpp"

namespace quorvel::owed {

using PendingKey = std::pair<std::string, core::contract::session::Kind>;

std::vector<PendingKey> pending_keys(const std::vector<core::contract::session::Pending>& jobs);

}  // namespace quorvel::owed

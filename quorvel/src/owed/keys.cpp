/*
 * Pairs the language and kind of each pending job, keeping the order and any duplicates.
 */
#include "owed/keys.hpp"

namespace quorvel::owed {

std::vector<PendingKey> pending_keys(const std::vector<core::contract::session::Pending>& jobs) {
  std::vector<PendingKey> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) out.emplace_back(job.lang, job.kind);
  return out;
}

}  // namespace quorvel::owed

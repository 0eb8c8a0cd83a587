#pragma once
// The on-device writer for one job: the job's model started on its own
// server, reached directly (never through a proxy), the lock waited for as
// long as the caller allows, the job stopped by Ctrl-C.
#include <chrono>
#include <memory>

#include "clock.hpp"
#include "intelligence/task.hpp"
#include "summarize/job.hpp"

namespace quorvel::summarize {

std::unique_ptr<core::intelligence::task::Source> local_source(const Job& job, std::chrono::seconds wait,
                                                               const Clock& clock);

}  // namespace quorvel::summarize

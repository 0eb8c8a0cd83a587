#pragma once
// The on-device writer for one job: the job's model started on its own
// server, reached directly (never through a proxy), the lock waited for as
// long as the caller allows, the job stopped by Ctrl-C.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "intelligence/local/source.hpp"
#include "intelligence/task.hpp"
#include "models/roles.hpp"

namespace quorvel::summarize {

// How far a minutes job has come, handed on as each part starts.
using LocalProgress = std::function<void(const core::intelligence::local::source::Progress&)>;

// `prompts` is the local prompts folder, `meeting` the meeting's folder.
std::unique_ptr<core::intelligence::task::Source> local_source(const core::models::roles::LocalFiles& files,
                                                               const std::filesystem::path& prompts,
                                                               const std::filesystem::path& meeting,
                                                               core::contract::session::Kind kind,
                                                               std::chrono::seconds wait, const core::clock::Clock& clock,
                                                               LocalProgress progress);

}  // namespace quorvel::summarize

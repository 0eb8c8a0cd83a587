#pragma once
// What follows a written answer: the translation that new minutes in the
// library's language call for, and the background `_after` that writes it.
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"

namespace quorvel::owed {

// After minutes in the library's language were written while minutes in the
// other language exist: a `translate` job into the other language is queued,
// and that language given back. Nothing otherwise, or when the queue cannot be written.
std::optional<std::string> owe_translation(const core::contract::session::Session& meeting,
                                           const core::contract::session::Config& config,
                                           core::contract::session::Kind written, std::string_view lang);

// Starts `_after` for the meeting, detached, its output appended to the run
// log, when the program writes this library's minutes and the meeting owes
// something besides summaries. Never waits and never fails its caller.
void start_in_background(const core::contract::session::Session& meeting,
                         const core::contract::session::Config& config, const core::log::RunLog* run_log,
                         const core::clock::Clock& clock);

}  // namespace quorvel::owed

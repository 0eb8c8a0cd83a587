#pragma once
// The voice enrolments a meeting still owes once it is finalised: every named
// speaker whose `enrolled` is false in speakers.json. Nothing here reports to
// the person; whatever fails stays owed and is tried again by the next
// finalisation of the meeting.
#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "pipeline/enroll.hpp"

namespace quorvel::run {

using Enrolled = std::vector<std::pair<std::string, core::pipeline::enroll::Enrolment>>;

// The owed (label, name) pairs, in label order.
std::vector<std::pair<std::string, std::string>> owed_enrolments(const core::contract::session::Speakers& speakers);

// Enrols the owed voices from the meeting; the library is the meeting
// folder's parent. Gives the enrolments that ran, by name.
Enrolled finish_pending(const core::contract::session::Session& session,
                        const core::contract::session::Config& config, const core::clock::Clock& clock);

// Brings voiceprints.json to the embedding model in use, working every
// person's voice out again from their clips when the store was made by
// another model or not kept by source. 0 nothing to do, 1 recomputed for
// another model, 2 recomputed by source, 3 out of date but the models are
// not ready, 4 the recomputation failed; with the number of people.
std::pair<int, std::size_t> refresh_voiceprints(const std::filesystem::path& library,
                                                const core::contract::session::Config& config,
                                                const core::clock::Clock& clock,
                                                const core::pipeline::enroll::Progress& progress = {});

// Their run-log events; names never reach the log.
void log_enrolments(const core::log::RunLog* run_log, const core::clock::Clock& clock, const Enrolled& enrolled);

}  // namespace quorvel::run

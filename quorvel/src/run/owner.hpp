#pragma once
// Whether a pid read from a meeting's state.json is that meeting's recorder:
// this program's `_run` for this very meeting folder, on this computer. Only
// such a process may be signalled, or keeps another recorder from claiming
// the meeting.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "contract/session/session.hpp"

namespace quorvel::run {

// The arguments of a live process (/proc/PID/cmdline): `_run` and the
// meeting's folder among them, the program being this one. The meeting must
// have been recorded here: an unreadable meta.json never counts as ours.
bool is_recorder_of(std::int32_t pid, const core::contract::session::Session& session);

// The meeting folders of this program's recorders running on this computer,
// whatever library they record into: the folder each `_run` was started with.
std::vector<std::filesystem::path> recorders_running();

}  // namespace quorvel::run

#pragma once
// Starting the background transcription of a library's meetings that were
// recorded while the speech models were missing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "models/roles.hpp"

namespace quorvel::run {

// The library's speech models, resolved, when every one it needs is present
// and matches its pin; nothing otherwise (also without a built-in manifest).
std::optional<core::models::roles::ModelSet> verified_models(const core::contract::session::Config& config);

// The library's meetings the `_transcripts` job would take: over, and still
// owing their transcript.
std::vector<std::filesystem::path> waiting_for_transcripts(const std::filesystem::path& library);

// Starts `_transcripts` for the library when its speech models are verified
// and some meeting still waits for a transcript; gives how many meetings were
// handed to it (0 when nothing was started).
std::uint64_t start_transcripts(const std::filesystem::path& library, const core::clock::Clock& clock);

}  // namespace quorvel::run

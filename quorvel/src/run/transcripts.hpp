#pragma once
// Starting the background transcription of a library's meetings that were
// recorded while the speech models were missing.
#include <cstdint>
#include <filesystem>

#include "clock.hpp"

namespace quorvel::run {

// Starts `_transcripts` for the library when its speech models are present
// and some meeting still waits for a transcript; gives how many meetings were
// handed to it (0 when nothing was started).
std::uint64_t start_transcripts(const std::filesystem::path& library, const core::clock::Clock& clock);

}  // namespace quorvel::run

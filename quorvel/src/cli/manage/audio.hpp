#pragma once
// `audio clear` and `audio gc`: the disk space recordings take. `clear`
// removes the kept recordings of every finished meeting at once, whatever the
// retention says (the meetings themselves stay); `gc` is the clean-up of
// orphaned and partial recordings. Without --confirm both only say what they
// would remove.
#include "cli/grammar/records.hpp"
#include "clock.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::cli::manage {

// Prints its answer; gives its failure back unprinted.
[[nodiscard]] Ended cmd_audio_clear(const LibraryOption& library, bool confirm, const OutputContext& ctx,
                                    const core::clock::Clock& clock);

}  // namespace quorvel::cli::manage

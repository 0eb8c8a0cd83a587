#pragma once
// `audio gc`: finds the leftover recordings of this computer and the given
// library, reports them, and with confirm moves them to the Trash. Takes no
// lock and edits no meeting; a meeting whose recorder is alive is left alone.
#include <filesystem>

#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::gc {

// Each prints its answer; a failure comes back for the caller to report.
// The library has been found by the caller.
[[nodiscard]]
cli::Ended run(const std::filesystem::path& library, bool confirm, const cli::OutputContext& ctx);
// `audio gc` from the command line: the library in use or the one given, then run.
[[nodiscard]]
cli::Ended cmd_audio_gc(const cli::LibraryOption& library, bool confirm, const cli::OutputContext& ctx);

}  // namespace quorvel::gc

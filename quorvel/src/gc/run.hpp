#pragma once
// `audio gc`: finds the leftover recordings of this computer and the given
// library, reports them, and with confirm moves them to the Trash. Takes no
// lock and edits no meeting; a meeting whose recorder is alive is left alone.
#include <filesystem>

#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::gc {

// The exit code; the library has been found by the caller.
int run(const std::filesystem::path& library, bool confirm, const cli::OutputContext& ctx);
// `audio gc` from the command line: the library in use or the one given, then run.
int cmd_audio_gc(const cli::LibraryOption& library, bool confirm, const cli::OutputContext& ctx);

}  // namespace quorvel::gc

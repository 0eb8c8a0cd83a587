#pragma once
// `start`: the options checked, the start lock taken, no other meeting
// recording, room for the audio, the meeting folder made and its recorder
// spawned, then a wait of up to 10 s for the recorder's claim. A recorder
// that does not claim in time is stopped, never left recording unseen.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/grammar/records.hpp"
#include "cli/library.hpp"
#include "cli/output.hpp"
#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"

namespace quorvel::lifecycle {

int cmd_start(const cli::LibraryOption& library, const cli::commands::StartArgs& args, const cli::OutputContext& ctx,
              const core::clock::Clock& clock);

// None, a count of 1 to 50, or the exit code (2) of the reported refusal.
std::expected<std::optional<std::uint32_t>, int> participants_or_fail(const std::optional<std::string>& text,
                                                                      const cli::OutputContext& ctx);

// The audio folder, or the exit code (1) of the reported failure.
std::expected<std::filesystem::path, int> audio_folder_or_report(const cli::OutputContext& ctx);
// True when too little space is free (reported, exit code 3).
bool disk_room_or_report(const std::filesystem::path& library, const std::filesystem::path& audio_folder,
                         const cli::OutputContext& ctx);
// The exit code of a reported refusal: the built-in model manifest does not
// parse (1), or it does not know the config's recognizer (2).
std::optional<int> recognizer_roles(const core::contract::session::Config& config, const cli::OutputContext& ctx);

// `_run` of the meeting in a session of its own, both output streams appended
// to the meeting's run.log; standard input `input` or /dev/null.
std::expected<pid_t, core::io::Error> spawn_recorder(const std::filesystem::path& meeting_folder,
                                                     const std::string& source, bool paced,
                                                     const std::optional<std::string>& until, bool stats,
                                                     std::optional<int> input);

bool recorder_claimed(const core::contract::session::State& state);

}  // namespace quorvel::lifecycle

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

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "lifecycle/start_args.hpp"
#include "report/output.hpp"

namespace quorvel::lifecycle {

// Prints its answer (and what it follows); gives a refusal back unprinted. Ctrl-C
// while the recorder starts is reported where the recording is stopped.
[[nodiscard]]
cli::Ended cmd_start(const cli::LibraryOption& library, const cli::commands::StartArgs& args,
                     const cli::OutputContext& ctx, const core::clock::Clock& clock);

// None, a count of 1 to 50, or "bad_participants" (2).
[[nodiscard]]
std::expected<std::optional<std::uint32_t>, cli::Failure> participants_or_fail(const std::optional<std::string>& text,
                                                                               strings::Lang lang);

// The audio folder, or "cannot_write" (1) when no files can be made there.
[[nodiscard]] std::expected<std::filesystem::path, cli::Failure> audio_folder(strings::Lang lang);
// "disk_low" (3) when too little space is free for the audio.
[[nodiscard]]
std::optional<cli::Failure> too_little_room(const std::filesystem::path& library,
                                            const std::filesystem::path& audio_folder, strings::Lang lang);
// Why no recogniser can run: the built-in model manifest does not parse (1),
// or it does not know the config's recognizer (2).
[[nodiscard]]
std::optional<cli::Failure> recognizer_refusal(const core::contract::session::Config& config, strings::Lang lang);

// `_run` of the meeting in a session of its own, both output streams appended
// to the meeting's run.log; standard input `input` or /dev/null.
[[nodiscard]]
std::expected<pid_t, core::io::Error> spawn_recorder(const std::filesystem::path& meeting_folder,
                                                     const std::string& source, bool paced,
                                                     const std::optional<std::string>& until, bool stats,
                                                     std::optional<int> input);

bool recorder_claimed(const core::contract::session::State& state);

}  // namespace quorvel::lifecycle

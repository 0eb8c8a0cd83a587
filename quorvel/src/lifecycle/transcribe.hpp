#pragma once
// `transcribe`: a recording the user already has turned into a meeting of the
// library. The file is checked before anything is made, the meeting created,
// the recorder run on the file, and the command waits in the foreground with a
// progress line until the recorder has finished the meeting, then reports.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::lifecycle {

struct TranscribeArgs {
  std::filesystem::path audio;
  std::optional<std::string> title;
  std::optional<std::string> out;
  std::optional<std::string> participants;
  bool stats = false;
  bool realtime = false;
};

// Prints its progress and the meeting's report; a refusal or a run that did
// not finish comes back for the caller to report, except a recorder that died,
// whose crash report is printed here with what was kept after it.
[[nodiscard]]
cli::Ended cmd_transcribe(const cli::LibraryOption& library, const TranscribeArgs& args,
                          const cli::OutputContext& ctx, const core::clock::Clock& clock);

// The speech models the library's recogniser needs: known to the manifest,
// present at their pinned lengths and matching their pinned digests; the
// refusal, worded in `lang`, otherwise.
[[nodiscard]]
std::expected<void, cli::Failure> models_ready(const core::contract::session::Config& config, strings::Lang lang);

// The early line naming the new meeting: with --json the {"session": …} line on standard error.
void announce_transcribing(const cli::OutputContext& ctx, const std::string& folder_name);

}  // namespace quorvel::lifecycle

#pragma once
// A new meeting's folder in the library, made before any recorder runs: its
// title, start time and name chosen, its first meta.json and state.json
// written, and for a file source the first audio manifest. Both ways a
// meeting comes into being use it: a live recording and the transcription of
// a file the user already has.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"
#include "report/failure.hpp"
#include "strings/lang.hpp"

namespace quorvel::run {

struct NewMeeting {
  std::filesystem::path library;
  std::optional<std::filesystem::path> source_file;  // a file to transcribe; none for a live recording
  std::vector<core::contract::session::Source> sources;
  std::optional<std::string> title;
  std::optional<std::uint32_t> expected_speakers;
  std::optional<std::string> out_name;  // --out
  // The library's settings as the command read them: its title and tags come from them.
  core::contract::session::Config config;
};

// Creates the meeting, or gives why it could not: "cannot_create_session" (1),
// or "session_exists" (3) for an --out name already taken.
[[nodiscard]]
std::expected<core::contract::session::Session, cli::Failure> create_session(const NewMeeting& meeting,
                                                                               const core::clock::Clock& clock,
                                                                               strings::Lang lang);

}  // namespace quorvel::run

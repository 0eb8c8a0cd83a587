#pragma once
// Moving a discarded meeting out of the library into the Trash, never
// deleting it.
#include <expected>
#include <filesystem>
#include <optional>

#include "contract/session/session.hpp"
#include "io/error.hpp"

namespace quorvel::lifecycle {

// The folder on this computer that holds the meeting's recordings outside
// its folder, when there is one.
std::optional<std::filesystem::path> audio_folder_of(const core::contract::session::Session& meeting);

// A failed move names the path that failed.
struct MoveFailed {
  std::filesystem::path path;
  core::io::Error error;
};
// The meeting folder, then its audio folder when given, into the Trash, once
// the library's version gate allows the change.
[[nodiscard]]
std::expected<void, MoveFailed> move_away(const std::filesystem::path& meeting,
                                          const std::optional<std::filesystem::path>& audio);

}  // namespace quorvel::lifecycle

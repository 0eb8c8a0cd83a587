#pragma once
// Moving a meeting out of the library into the user's Trash (or the folder
// QUORVEL_TRASH_DIR names), never deleting it: a name already in the Trash
// gets a number, and a move across file systems is a copy then a removal.
#include <expected>
#include <filesystem>
#include <optional>

#include "io/error.hpp"

namespace quorvel::lifecycle {

// The folder things are moved into.
std::filesystem::path trash_dir();

// Moves a file or folder into the Trash; where it went.
std::expected<std::filesystem::path, core::io::Error> move_to_trash(const std::filesystem::path& path);

// A failed move names the path that failed.
struct MoveFailed {
  std::filesystem::path path;
  core::io::Error error;
};
// The meeting folder, then its audio folder when given, into the Trash, once
// the library's version gate allows the change.
std::expected<void, MoveFailed> move_away(const std::filesystem::path& meeting,
                                          const std::optional<std::filesystem::path>& audio);

}  // namespace quorvel::lifecycle

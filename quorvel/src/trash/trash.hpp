#pragma once
// The one way this program removes user data: the item goes to the user's
// Trash (the freedesktop layout), or into the folder QUORVEL_TRASH_DIR names,
// and is never deleted. A name already taken there is never replaced, even
// by another process trashing the same name at the same moment.
#include <expected>
#include <filesystem>

#include "io/error.hpp"

namespace quorvel::trash {

// Moves a file, a folder (whole) or a symbolic link (the link itself) into the
// Trash; where it now lies. A move that would cross file systems fails.
[[nodiscard]] std::expected<std::filesystem::path, core::io::Error> move_to_trash(const std::filesystem::path& path);

}  // namespace quorvel::trash

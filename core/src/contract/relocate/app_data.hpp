#pragma once
// The app-data folder in this platform's place. Earlier versions kept it
// where macOS keeps it (platform::legacy_app_data_dir); the first start of
// this one moves it whole to platform::default_app_data_dir. A kill at any
// instant leaves one complete folder in use: a rename on the same file
// system; else a copy into a staging folder beside the target, renamed onto
// it, the old folder removed only after, by this or the next start. An empty
// folder or a link to nothing at the new place is replaced; a folder there
// with settings of its own is used and the old one left beside it; anything
// else there, or a folder that cannot be moved, leaves the old one in use
// where it is. It prints nothing.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "io/error.hpp"

namespace core::contract::relocate {

enum class AppDataMove : std::uint8_t {
  none,     // nothing to move (or QUORVEL_APP_DATA names the folder)
  renamed,  // moved by one rename
  copied,   // copied across file systems, the old folder removed
  cleared,  // the old folder of an earlier copy removed
  in_use,   // a process has a file open in the old folder: it stays for now
  stays,    // it could not be moved, or something is in the way, and it is used where it is
  beside,   // the new folder has settings of its own: it is used, the old one left beside it
};

struct AppDataSettled {
  AppDataMove how = AppDataMove::none;
  std::optional<io::Error> error;  // why it stays
};

// Run once at a start, before anything reads or writes the app-data folder.
AppDataSettled settle_app_data();

// The folders earlier versions made around theirs (~/Library/Application
// Support and ~/Library), removed when they are empty: once the folder has
// left them, by a move or by uninstalling.
void remove_earlier_parents();

}  // namespace core::contract::relocate

#pragma once
// The language a meeting's notes are written in: its library's.
#include <expected>
#include <filesystem>

#include "contract/session/config.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

// The language of the library holding a meeting folder (its parent).
strings::Lang lang_of_library(const std::filesystem::path& meeting_folder);
// The same from the library's settings as already read.
strings::Lang lang_of_config(const std::expected<core::contract::session::Config, core::io::Error>& config);

}  // namespace quorvel::cli

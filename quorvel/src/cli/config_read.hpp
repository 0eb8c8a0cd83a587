#pragma once
// The command line's own reading of the two settings files, from the text as
// it stands on disk (no wait for a cloud placeholder). Strict: a key given
// twice, a missing required key, a value of the wrong type or an unknown mode
// refuses the whole file; keys this build does not know are read over. The
// error's text is the JSON reader's, with the line and column where reading
// stopped.
#include <expected>
#include <string_view>

#include "contract/session/config.hpp"
#include "json/settings.hpp"

namespace quorvel::cli {

// How deep objects and arrays may nest in these files.
inline constexpr int config_max_depth = 127;

std::expected<core::contract::session::Config, core::json::Error> parse_library_config(std::string_view text);
std::expected<core::contract::session::AppConfig, core::json::Error> parse_app_config(std::string_view text);

}  // namespace quorvel::cli

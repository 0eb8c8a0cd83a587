#pragma once
// The command line reads the two settings files with the core's one reader
// (Config::parse, AppConfig::parse), from the text as it stands on disk (no
// wait for a cloud placeholder).
#include <expected>
#include <string_view>

#include "contract/session/config.hpp"

namespace quorvel::cli {

using core::contract::session::config_max_depth;

[[nodiscard]]
inline std::expected<core::contract::session::Config, core::json::Error> parse_library_config(std::string_view text) {
  return core::contract::session::Config::parse(text);
}
[[nodiscard]]
inline std::expected<core::contract::session::AppConfig, core::json::Error> parse_app_config(std::string_view text) {
  return core::contract::session::AppConfig::parse(text);
}

}  // namespace quorvel::cli

#pragma once
// The config command: every setting a person can see with where its value
// comes from (the library's config.json, this computer's app config, or the
// default), one of them read, and the few a person may change directly set.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/config.hpp"
#include "json/strict.hpp"
#include "library/library.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::notes {

struct Setting {
  std::string key;
  core::json::Json value;
  std::string_view source;  // "library", "machine" or "default"
};

// The keys of the library config's schema in document order, nested ones joined with ".".
std::vector<std::string> schema_keys();
std::vector<Setting> settings(const std::optional<core::contract::session::AppConfig>& app,
                              const std::optional<core::json::Json>& library);
// The sentence of one row; nothing for keys without one.
std::optional<std::string> line_of(strings::Lang lang, const Setting& row, const std::vector<Setting>& all,
                                   const strings::Cmd& prefix);

// The commands print their answers; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_config(const cli::LibraryOption& library, const cli::OutputContext& ctx);
[[nodiscard]]
cli::Ended cmd_config_get(const cli::LibraryOption& library, const std::string& key, const cli::OutputContext& ctx);
[[nodiscard]]
cli::Ended cmd_config_set(const cli::LibraryOption& library, const std::string& key, const std::string& value,
                          const cli::OutputContext& ctx);

}  // namespace quorvel::notes

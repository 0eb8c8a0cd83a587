/*
 * Takes the language of a meeting's notes from default_lang in the settings of its library, or the
 * system language when those settings do not read.
 */
#include "library/meeting_lang.hpp"

#include "contract/session/config.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;
using core::contract::session::Config;

strings::Lang lang_of_library(const fs::path& meeting_folder) {
  fs::path folder = meeting_folder;
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  // A bare name such as m1, or a root, has no library above it.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return strings::system_language();
  return lang_of_config(Config::read(folder.parent_path()));
}

strings::Lang lang_of_config(const std::expected<Config, core::io::Error>& config) {
  if (!config) return strings::system_language();
  return strings::of_setting(config->default_lang);
}

}  // namespace quorvel::cli

/*
 * Finds each line feed in turn and cuts the text off behind it, copying no characters.
 */
#include "text/lines.hpp"

namespace core::text {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a feed, nl is npos and this takes the whole rest.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace core::text

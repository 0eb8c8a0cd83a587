#pragma once
// The small text functions the notes and the view share: quoting for YAML
// front matter, escaping for Markdown bodies, a meeting's shown name and the
// cleaning of a recognised text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "contract/render/zone.hpp"
#include "contract/session/meta.hpp"

namespace core::contract::render {

// A YAML double-quoted scalar: backslashes and double quotes escaped, and so
// are line breaks and other control characters, so a value always stays on
// its own line of the front matter.
std::string yaml_quoted(std::string_view text);
// "[]", or the quoted items in brackets joined by ", ".
std::string yaml_list(std::span<const std::string> items);
// "notices:" and one "  - " line per quoted sentence; empty for no sentences.
std::string notices_block(std::span<const std::string> sentences);
// A backslash before every "<", "[", "\" and "]".
std::string escape_markdown(std::string_view text);
// The same, onto the end of `out`.
void append_escaped_markdown(std::string& out, std::string_view text);
// The trimmed title, followed by " · " and the local start date unless the
// title already holds that date (with or without its hyphens).
std::string display_name(const session::Meta& meta, const Zone& zone);
// The text without the spaces that follow Chinese punctuation.
std::string tidy(std::string_view text);

}  // namespace core::contract::render

#pragma once
// Strict UTF-8: well-formed sequences only, so no overlong forms, no
// surrogates and nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core::text::utf8 {

struct Decoded {
  char32_t cp;
  std::size_t length;  // in bytes
};

// The code point that starts at byte `at`; nothing when the bytes there are not
// well-formed (cut short included) or `at` is at the end.
std::optional<Decoded> decode(std::string_view text, std::size_t at);

// The code point that ends the text; nothing when the text does not end in a
// well-formed sequence.
std::optional<Decoded> last(std::string_view text);

// True when the whole text is well-formed.
bool valid(std::string_view text);

// The code point at `at` (which must be before the end), moving `at` past it; a
// broken sequence gives U+FFFD and moves past its longest well-formed start.
char32_t next_or_replacement(std::string_view text, std::size_t& at);

// The text's code points, every broken sequence read as U+FFFD.
std::u32string code_points(std::string_view text);
// How many code points the text has, read as `code_points` reads them.
std::size_t count(std::string_view text);

// True when the text holds a control character (C0, DEL or C1), a line break
// or tab included; a broken sequence counts as none.
bool has_control(std::string_view text);

// Appends the UTF-8 encoding of a code point.
void append(std::string& out, char32_t cp);

// The text with every broken sequence replaced by U+FFFD, as people read it.
std::string replaced(std::string_view text);

}  // namespace core::text::utf8

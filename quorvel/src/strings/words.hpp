#pragma once
// Small texts that messages take as finished values: a word quoted for a
// shell, phrases joined with "and", a capitalised sentence, a speaker number
// as the notes show it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "strings/lang.hpp"

namespace quorvel::strings {

// The text as it would have to be typed in a shell: unchanged when it is not
// empty and holds no shell-special character, otherwise in single quotes; a
// text with a control character (a line break, say) or broken UTF-8 is
// written in the $'...' form with escapes instead, so that the command stays
// on one line and still names the real file.
std::string as_typed(std::string_view text);

// Characters a terminal is never shown raw: C0 and C1 controls, DEL and the
// bidirectional controls. Text of many lines keeps its line feeds and tabs.
bool is_terminal_control(char32_t cp);

// The items joined with the list separator and the word for "and".
std::string listed(Lang lang, std::span<const std::string> items);

// The text with an upper-case first letter, unless it starts with the command
// name and a space.
std::string capitalized(std::string_view text);

// A speaker number typed the way the notes show it ("Speaker 3", "说话人 3")
// as its label ("S3"); nothing for any other text.
std::optional<std::string> speaker_number_shown(std::string_view text);

}  // namespace quorvel::strings

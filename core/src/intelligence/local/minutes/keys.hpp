#pragma once
// The forms the local passes compare texts in, and the small text rules
// built on them: spelling keys of terms, the glossary cell test, who quoted
// words point at, echo tokens, and the word lists of the naming pass.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/local/input.hpp"

namespace core::intelligence::local::minutes {

// The form the terms, the glossary and the echo check compare texts in:
// NFKD (Hangul into its jamo), then full lower case.
std::string assembly_fold(std::string_view text);

// Folded, each character equal to the one before it left out: "LLAMMA" is "lama".
std::string spelling_key(std::string_view text);

// Whether the term, folded and trimmed, equals no trimmed cell of the glossary
// text (folded by the caller with `assembly_fold`; cells split at "|", the edges counting).
bool not_in_glossary(std::string_view folded_glossary, std::string_view term);

// Who a phrase points at: 1 the speaker, 2 the one person addressed, 0 anyone else or nobody.
int who_kind(std::string_view text);

struct Quoted {
  std::size_t position = 0;
  std::vector<int> kinds;  // one who-kind per occurrence
};
// The candidate lines, in the order given, whose folded spoken text holds the
// quoted words (folded), with the who-kind of each occurrence's phrase (the
// words and up to 12 characters after them).
std::vector<Quoted> quoted_in_lines(const std::vector<std::size_t>& candidates, const std::vector<input::Line>& lines,
                                    std::u32string_view quoted);

// The folded text as the echo check compares it: for "zh"
// every letter or digit, for other languages every run of them.
std::vector<std::string> echo_tokens(std::string_view lang, std::string_view text);

// The pieces between white space that have two characters or more.
std::vector<std::string> long_words(std::string_view text);
// The pieces between characters that are neither letters nor digits, empty ones included.
std::vector<std::string> pieces(std::string_view text);
// The labels, in line order with repeats, of known speakers without a name.
std::vector<std::string> unnamed_speakers(const std::vector<input::Line>& lines);
// The aliases (second cell, split at "," "，" "、") of the glossary rows whose first cell is the spelling, folded.
std::vector<std::string> glossary_aliases(std::string_view glossary, std::string_view spelling);

}  // namespace core::intelligence::local::minutes

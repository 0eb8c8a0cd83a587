#pragma once
// The typographic rule for joins of Chinese and Latin text: a space between a
// CJK character and an adjacent Latin letter or digit, none between two CJK
// characters. Every formatted message and every inserted speaker name goes
// through these operations.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core::contract::minutes {

// Kana, CJK ideographs (Extension A, the unified block, compatibility
// ideographs, Extension B) and Hangul syllables.
bool is_cjk(char32_t c);
// ASCII letters and digits and U+00C0 to U+024F.
bool is_latin(char32_t c);
// True when one side is CJK and the other Latin.
bool needs_space(char32_t before, char32_t after);

// One piece of text to join. Spaced pieces are inserted values whose edges
// may be adjusted; fixed pieces are copied unchanged.
struct Piece {
  std::string_view text;
  bool spaced = false;
};

// The pieces joined in order; only the edges of spaced pieces change.
std::string spaced_join(std::span<const Piece> pieces);
std::string spaced_join(std::initializer_list<Piece> pieces);

// Appends `piece` to running text `out`, with a space before it when the last
// character written and the piece's first need one, and a space after it when
// the piece's last character and `following` need one. An empty piece adds
// nothing.
void insert_spaced(std::string& out, std::string_view piece, std::optional<char32_t> following);

// The first and last Unicode scalar of a non-empty UTF-8 text; a broken
// sequence reads as U+FFFD.
char32_t first_char(std::string_view text);
char32_t last_char(std::string_view text);

}  // namespace core::contract::minutes

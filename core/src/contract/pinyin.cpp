/*
 * Spells a name in Latin letters when the language is "en" and otherwise hands the caller's text
 * back borrowed. name_in decodes the name, groups neighbouring characters that have a syllable
 * into runs, and piece spells each run, trying the surname table on the first run alone. Two
 * lookup maps, built on first use from the generated tables, are shared by later calls and hold
 * views into the tables' text.
 */
#include "contract/pinyin.hpp"

#include <cstddef>
#include <unordered_map>
#include <vector>

#include <unicode/uchar.h>

#include "text/utf8.hpp"

// Built from the Unihan readings at build time (core/tools/gen_pinyin.py).
namespace core::contract::pinyin::tables {
extern const std::string_view syllables;
extern const std::string_view surnames;
// Serves as a sizing hint for the syllable map; a wrong count would cost time or memory, not
// change a result.
extern const std::size_t characters;
}  // namespace core::contract::pinyin::tables

namespace core::contract::pinyin {
namespace {

// Calls f(key, value) for each "key value" line; a line without a space is skipped.
template <class F>
void each_line(std::string_view table, F&& f) {
  while (!table.empty()) {
    auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A last line without a newline gives npos, and npos + 1 wraps to 0, so the table is emptied
    // explicitly to end the loop.
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // Splitting at the first space alone keeps later ones in the value: "k a b" gives "k" and "a
    // b", which surname readings of several syllables need.
    f(line.substr(0, space), line.substr(space + 1));
  }
}

// Moves i past the character it read; the decoding loops depend on that to end.
char32_t decode_one(std::string_view s, std::size_t& i) { return text::utf8::next_or_replacement(s, i); }

using SyllableMap = std::unordered_map<char32_t, std::string_view>;
using SurnameMap = std::unordered_map<std::string_view, std::string_view>;

const SyllableMap& syllable_map() {
  static const SyllableMap map = [] {
    SyllableMap m;
    // Sized up front so that filling it never rehashes.
    m.reserve(tables::characters + tables::characters / 16);
    each_line(tables::syllables, [&](std::string_view syllable, std::string_view chars) {
      // A character listed under two syllables keeps the one from the later line.
      std::size_t i = 0;
      while (i < chars.size()) m.insert_or_assign(decode_one(chars, i), syllable);
    });
    return m;
  }();
  return map;
}

const SurnameMap& surname_map() {
  static const SurnameMap map = [] {
    SurnameMap m;
    each_line(tables::surnames, [&](std::string_view surname, std::string_view syllables) {
      m.insert_or_assign(surname, syllables);
    });
    return m;
  }();
  return map;
}

// Decides where name_in puts spaces: letters and every kind of Unicode number count, punctuation
// does not.
bool alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct Char {
  char32_t c;
  std::string_view bytes;
  std::optional<std::string_view> syllable;
};

// Appends one word: "ü" spelled "yu", the first letter capital, an apostrophe
// before a later syllable that starts with a, e or o.
template <class It>
void append_word(std::string& out, It first, It last) {
  bool first_syllable = true;
  for (auto it = first; it != last; ++it) {
    std::string_view s = *it;
    // Skipped before the flag changes, so the next syllable still gets the capital.
    if (s.empty()) continue;
    if (!first_syllable && (s[0] == 'a' || s[0] == 'e' || s[0] == 'o')) out += '\'';
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The letter takes two bytes, so i moves one extra step; "lü" as a first syllable becomes
      // "Lyu".
      if (s.compare(i, 2, "\xC3\xBC") == 0) {  // ü
        out += first_syllable && i == 0 ? "Yu" : "yu";
        ++i;
        continue;
      }
      char ch = s[i];
      if (first_syllable && i == 0 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      out += ch;
    }
    first_syllable = false;
  }
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> parts;
  while (!s.empty()) {
    auto space = s.find(' ');
    // A space at the very start would give an empty part, so doubled spaces add nothing.
    if (space != 0) parts.push_back(s.substr(0, space));
    if (space == std::string_view::npos) break;
    s.remove_prefix(space + 1);
  }
  return parts;
}

// The romanised piece of one run of characters that have syllables.
std::string piece(const std::vector<Char>& run, bool first_run) {
  std::vector<std::string_view> syllables;
  syllables.reserve(run.size());
  // Every entry of the run must have a syllable; name_in builds runs that way.
  for (const auto& ch : run) syllables.push_back(*ch.syllable);
  std::string out;
  if (first_run) {
    const auto& surnames = surname_map();
    std::size_t taken = 0;
    std::string_view surname_syllables;
    // The characters of a run are neighbours in one name, so a single view can span the first n; n
    // must not exceed the run's length.
    auto text_of = [&](std::size_t n) {
      const char* begin = run.front().bytes.data();
      const char* end = run[n - 1].bytes.data() + run[n - 1].bytes.size();
      return std::string_view(begin, static_cast<std::size_t>(end - begin));
    };
    // Two characters are tried before one, so a compound surname wins over a shorter one it begins
    // with. If the entry reads "ou yang" and the next syllable is "xiu", the result is "Ouyang
    // Xiu".
    for (std::size_t n : {std::size_t{2}, std::size_t{1}}) {
      if (run.size() < n) continue;
      if (auto it = surnames.find(text_of(n)); it != surnames.end()) {
        taken = n;
        surname_syllables = it->second;
        break;
      }
    }
    if (taken > 0) {
      auto parts = split_spaces(surname_syllables);
      append_word(out, parts.begin(), parts.end());
      if (taken < run.size()) {
        out += ' ';
        append_word(out, syllables.begin() + static_cast<std::ptrdiff_t>(taken), syllables.end());
      }
      return out;
    }
  }
  append_word(out, syllables.begin(), syllables.end());
  return out;
}

}  // namespace

Written name_in(std::string_view name, std::string_view lang) {
  if (lang != "en") return Written::borrowed(name);
  std::vector<Char> chars;
  bool any = false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    char32_t c = decode_one(name, i);
    auto syllable = syllables_of(c);
    any = any || syllable.has_value();
    chars.push_back({c, name.substr(start, i - start), syllable});
  }
  // Nothing to romanise, so the result borrows the caller's text without a copy.
  if (!any) return Written::borrowed(name);

  std::string out;
  out.reserve(name.size() * 2);
  bool first_run = true;
  bool last_alnum = false;  // what was written so far ends in an alphanumeric character
  for (std::size_t i = 0; i < chars.size();) {
    if (!chars[i].syllable) {
      out += chars[i].bytes;
      last_alnum = alphanumeric(chars[i].c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && chars[end].syllable) ++end;
    std::vector<Char> run(chars.begin() + static_cast<std::ptrdiff_t>(i),
                          chars.begin() + static_cast<std::ptrdiff_t>(end));
    // Keeps a run apart from a letter or digit before it; after punctuation such as "·" no space
    // is added.
    if (last_alnum) out += ' ';
    out += piece(run, first_run);
    first_run = false;
    last_alnum = true;
    // The same separation on the other side: a run spelled "Wang" followed by "A" gives "Wang A".
    // The flag is cleared because the text now ends in a space.
    if (end < chars.size() && alphanumeric(chars[end].c)) {
      out += ' ';
      last_alnum = false;
    }
    i = end;
  }
  return Written::owned(std::move(out));
}

// The view points into the generated table, not into the map or the caller's text.
std::optional<std::string_view> syllables_of(char32_t c) {
  const auto& map = syllable_map();
  if (auto it = map.find(c); it != map.end()) return it->second;
  return std::nullopt;
}

}  // namespace core::contract::pinyin

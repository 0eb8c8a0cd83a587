/*
 * Brings texts into comparable forms and answers small questions about them. Terms, glossary cells
 * and echo tokens go through `assembly_fold`, while quoted words and the phrases around them use
 * `unicode::fold`, so the two forms should not be mixed in one comparison. Characters are counted
 * as code points where a length matters, not as bytes. The functions keep no state and hand back
 * their own strings and lists.
 */
#include "intelligence/local/minutes/keys.hpp"

#include "intelligence/local/minutes/patterns.hpp"
#include "text/lines.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

namespace u8 = core::text::utf8;
namespace unicode = core::text::unicode;
using core::text::trim_white_space;

std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) u8::append(out, c);
  return out;
}

// The cells of a glossary row: split at every "|", the pieces before the first and after the last included.
std::vector<std::string_view> cells(std::string_view row) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  // The search goes on just past each bar. A row ending in a bar therefore leaves an empty last
  // cell: "|a|b|" gives "", "a", "b", "". A row without bars is one cell.
  for (std::size_t bar = row.find('|'); bar != std::string_view::npos; bar = row.find('|', from)) {
    out.push_back(row.substr(from, bar - from));
    from = bar + 1;
  }
  out.push_back(row.substr(from));
  return out;
}

}  // namespace

std::string assembly_fold(std::string_view text) { return unicode::lower(unicode::nfkd(text)); }

// Folding comes first so that neighbours differing only in case also collapse: "Anna" becomes
// "anna", then "ana". Spellings that differ only in doubled letters share a key.
std::string spelling_key(std::string_view text) {
  std::u32string out;
  for (char32_t c : u8::code_points(assembly_fold(text)))
    if (out.empty() || out.back() != c) out.push_back(c);
  return utf8_of(out);
}

// Only the term is folded here, so a glossary passed in unfolded would miss matches. A blank term
// equals the empty cell at the edge of a row such as "|a|b|" and so counts as present.
bool not_in_glossary(std::string_view folded_glossary, std::string_view term) {
  const std::string key(trim_white_space(assembly_fold(term)));
  for (auto row : core::text::lines(folded_glossary))
    for (auto cell : cells(row))
      if (trim_white_space(cell) == key) return false;
  return true;
}

// Decides by the first word of the phrase, after self-talk has been ruled out. One character in
// the range below anywhere in the phrase sends it down the Chinese branch, which never falls
// through to the English words.
int who_kind(std::string_view raw) {
  using patterns::Pattern;
  const std::string folded = unicode::fold(raw);
  const std::string_view t = trim_white_space(folded);
  if (patterns::matches(Pattern::self_talk, t)) return 0;
  const std::u32string cps = u8::code_points(t);
  const bool chinese = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return c >= 0x3400 && c <= 0x9FFF; });
  if (chinese) {
    // The plural begins with the singular's character, so it has to be told apart inside this
    // branch: 我们 gives 0, 我 alone gives 1.
    if (cps.starts_with(U"我")) return cps.starts_with(U"我们") ? 0 : 1;
    if (cps.starts_with(U"你") || cps.starts_with(U"您")) return cps.starts_with(U"你们") ? 0 : 2;
    return 0;
  }
  // Reads the whole leading word, so "younger" is not taken for "you".
  std::size_t n = 0;
  while (n < t.size() && ((t[n] >= 'a' && t[n] <= 'z') || t[n] == '\'')) ++n;
  const std::string_view word = t.substr(0, n);
  if (word == "i" || word == "me" || word == "i'm" || word == "i'd" || word == "i'll" || word == "myself") return 1;
  // The group pattern looks at the whole phrase, not just the word, since what follows "you" can
  // make it mean several people.
  if (word == "you" || word == "you'll") return patterns::matches(Pattern::group_you, t) ? 0 : 2;
  return 0;
}

std::vector<Quoted> quoted_in_lines(const std::vector<std::size_t>& candidates, const std::vector<input::Line>& lines,
                                    std::u32string_view quoted) {
  std::vector<Quoted> out;
  for (std::size_t pos : candidates) {
    if (pos >= lines.size()) continue;
    const std::u32string text = u8::code_points(unicode::fold(lines[pos].text));
    // An empty needle would be found at every position, so it is ruled out before the search.
    if (quoted.empty() || quoted.size() > text.size()) continue;
    Quoted q{pos, {}};
    // Moving on by one character also finds occurrences that overlap.
    for (std::size_t at = text.find(quoted); at != std::u32string::npos; at = text.find(quoted, at + 1)) {
      // The phrase stops at the end of the line: a 3-character quote at 30 in a 40-character text
      // would reach 45 and is cut at 40. The extra characters complete a word the quote broke off
      // and give the patterns more to match.
      const std::size_t end = std::min(text.size(), at + quoted.size() + 12);
      q.kinds.push_back(who_kind(utf8_of(std::u32string_view(text).substr(at, end - at))));
    }
    if (!q.kinds.empty()) out.push_back(std::move(q));
  }
  return out;
}

// Characters collect in `run` until a separator closes it. For "zh" each one is closed at once, so
// "A1 b" gives "a", "1", "b" there and "a1", "b" elsewhere.
std::vector<std::string> echo_tokens(std::string_view lang, std::string_view text) {
  std::vector<std::string> out;
  std::u32string run;
  auto flush = [&] {
    if (!run.empty()) out.push_back(utf8_of(run));
    run.clear();
  };
  for (char32_t c : u8::code_points(assembly_fold(text))) {
    if (!unicode::is_alphanumeric(c)) {
      flush();
      continue;
    }
    run.push_back(c);
    if (lang == "zh") flush();
  }
  // Text that ends in a letter or digit has no separator after it, so the last run is closed here.
  flush();
  return out;
}

std::vector<std::string> long_words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string word;
  auto flush = [&] {
    // Length is counted in characters: a lone Chinese character takes three bytes in UTF-8 but is
    // still dropped.
    if (word.size() >= 2) out.push_back(utf8_of(word));
    word.clear();
  };
  for (char32_t c : u8::code_points(text)) {
    if (core::text::is_white_space(c)) flush();
    else word.push_back(c);
  }
  flush();
  return out;
}

std::vector<std::string> pieces(std::string_view text) {
  // Starts with one empty piece and each separator opens another, so "a--b" gives "a", "", "b" and
  // an empty text gives one empty piece.
  std::vector<std::string> out(1);
  for (std::size_t at = 0; at < text.size();) {
    // Decoding moves `at` past the character, so its start is kept to copy the original bytes.
    const std::size_t here = at;
    const char32_t c = u8::next_or_replacement(text, at);
    if (unicode::is_alphanumeric(c)) out.back().append(text.substr(here, at - here));
    else out.emplace_back();
  }
  return out;
}

std::vector<std::string> unnamed_speakers(const std::vector<input::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.speaker != "?" && l.name.empty()) out.push_back(l.speaker);
  return out;
}

// Matching is done on folded text, but aliases are returned as the glossary writes them. Several
// rows with the same spelling add up, repeats included.
std::vector<std::string> glossary_aliases(std::string_view glossary, std::string_view spelling) {
  std::vector<std::string> out;
  const std::string sought = assembly_fold(spelling);
  for (auto raw : core::text::lines(glossary)) {
    std::string_view row = trim_white_space(raw);
    // Removing the outer bars makes the spelling cs[0] and the aliases cs[1]; otherwise the first
    // cell of "| Foo | a, b |" would be empty.
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|')) row.remove_suffix(1);
    const auto cs = cells(row);
    if (cs.size() < 2 || assembly_fold(trim_white_space(cs[0])) != sought) continue;
    std::string_view rest = cs[1];
    while (true) {
      std::size_t cut = std::string_view::npos, width = 0;
      for (std::string_view sep : {",", "，", "、"}) {
        const std::size_t at = rest.find(sep);
        // Takes the nearest of the three separators. npos is the largest value, so any hit beats
        // it, and the width is kept because the separators differ in byte length.
        if (at < cut) cut = at, width = sep.size();
      }
      const std::string_view piece = trim_white_space(rest.substr(0, cut));
      if (!piece.empty()) out.emplace_back(piece);
      // Leaves only after the last piece was stored, and before remove_prefix, which must not be
      // given npos.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + width);
    }
  }
  return out;
}

}  // namespace core::intelligence::local::minutes

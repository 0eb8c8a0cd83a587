/*
 * Decides whether a proposed respelling may replace words in a transcript line, and builds the new
 * line when it may. `read_fix` turns JSON into a `Fix`, and `apply` looks for the old words
 * outside protected spellings, then asks `same_sound` and `brings_in` about the new ones. Those
 * two compare folded text, while positions and the replacement itself use the raw bytes of the
 * line. No state is kept between calls.
 */
#include "intelligence/local/sound.hpp"

#include <algorithm>

#include "contract/pinyin.hpp"
#include "intelligence/glossary.hpp"
#include "intelligence/local/fields.hpp"
#include "intelligence/local/sound/metaphone.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::sound {

namespace u8 = core::text::utf8;
namespace unicode = core::text::unicode;

namespace {

// One character with a reading is enough to move `same_sound` from Latin keys to pinyin for both
// texts.
bool has_reading(std::string_view text) {
  for (char32_t c : u8::code_points(text))
    if (contract::pinyin::syllables_of(c)) return true;
  return false;
}

// Each letter as its pinyin reading, or as itself when it has none.
std::vector<std::string> readings(std::string_view text) {
  std::vector<std::string> out;
  for (char32_t c : letters(text)) {
    if (auto s = contract::pinyin::syllables_of(c)) {
      out.emplace_back(*s);
    } else {
      std::string one;
      u8::append(one, c);
      out.push_back(std::move(one));
    }
  }
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// NFKC, lower case, split at everything but ASCII letters and the apostrophe; pieces with a letter kept.
std::vector<std::string> latin_words(std::string_view text) {
  // After folding, any byte that is not an ASCII letter or an apostrophe ends a piece, so an
  // accented letter splits a word too.
  const std::string folded = unicode::fold(text);
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (std::any_of(piece.begin(), piece.end(), ascii_letter)) out.push_back(piece);
    piece.clear();
  };
  for (char c : folded) {
    if (ascii_letter(c) || c == '\'')
      piece += c;
    else
      flush();
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return out;
}

// One or two keys, never none. A word such as "h" yields no metaphone key, so it stands for
// itself; being lower case, it cannot collide with the upper-case keys of another word.
std::vector<std::string> keys_of(const std::string& word) {
  const auto k = metaphone::keys(word);
  std::vector<std::string> out;
  if (!k.primary.empty()) out.push_back(k.primary);
  if (!k.alternate.empty() && k.alternate != k.primary) out.push_back(k.alternate);
  if (out.empty()) out.push_back(word);
  return out;
}

bool contains(const std::u32string& hay, const std::u32string& needle) { return hay.find(needle) != std::u32string::npos; }

// Non-overlapping occurrences of `what` in `line`, left to right, as [start, end).
std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view line, std::string_view what) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty `what` would be found at the same place forever, because the search moves on by its
  // size.
  if (what.empty()) return out;
  for (std::size_t at = line.find(what); at != std::string_view::npos; at = line.find(what, at + what.size()))
    out.emplace_back(at, at + what.size());
  return out;
}

}  // namespace

// A new refusal needs a case both here and in `diagnostic`.
std::string_view word(Refusal refusal) {
  switch (refusal) {
    case Refusal::not_in_line: return "not_in_line";
    case Refusal::not_same_sound: return "not_same_sound";
    case Refusal::protected_spelling: return "protected";
    case Refusal::no_known_spelling: return "no_known_spelling";
    case Refusal::no_change: return "no_change";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn about an
  // unhandled refusal.
  return "no_change";
}

std::string_view diagnostic(Refusal refusal) {
  switch (refusal) {
    case Refusal::not_in_line: return "fix_not_in_line";
    case Refusal::not_same_sound: return "fix_not_same_sound";
    case Refusal::protected_spelling: return "fix_protected";
    case Refusal::no_known_spelling: return "fix_no_known_spelling";
    case Refusal::no_change: return "fix_no_change";
  }
  return "fix_no_change";
}

std::u32string letters(std::string_view text) {
  std::u32string out;
  for (char32_t c : u8::code_points(unicode::fold(text)))
    if (unicode::is_alphanumeric(c)) out += c;
  return out;
}

bool same_sound(std::string_view a, std::string_view b) {
  if (has_reading(a) || has_reading(b)) {
    // Entries are compared in order, one per letter. A Latin "ma" gives two entries, so it cannot
    // equal the single entry of one Chinese character.
    const auto ra = readings(a), rb = readings(b);
    return !ra.empty() && ra == rb;
  }
  const auto wa = latin_words(a), wb = latin_words(b);
  // Words are paired by position, so "kube flow" and "kubeflow" do not match. Texts without a
  // Latin word never match here.
  if (wa.empty() || wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    const auto ka = keys_of(wa[i]), kb = keys_of(wb[i]);
    // One common key is enough: "cube" and "kube" both give "KP".
    const bool shared = std::any_of(ka.begin(), ka.end(), [&](const std::string& k) {
      return std::find(kb.begin(), kb.end(), k) != kb.end();
    });
    if (!shared) return false;
  }
  return true;
}

bool brings_in(std::string_view from, std::string_view to, std::string_view known) {
  const std::u32string s = letters(known);
  // An empty needle is found in every string, so a known spelling without letters must be turned
  // away first.
  if (s.empty()) return false;
  // Spaces and case are gone by now: from "kube flow" to "Kubeflow" brings in nothing, since both
  // sides already hold "kubeflow".
  return contains(letters(to), s) && !contains(letters(from), s);
}

std::expected<std::string, Refusal> apply(std::string_view line, const Fix& fix,
                                          const std::vector<std::string>& protected_spellings,
                                          const std::vector<std::string>& known) {
  if (core::text::is_blank(fix.from) || fix.from == fix.to) return std::unexpected(Refusal::no_change);
  if (line.find(fix.from) == std::string_view::npos) return std::unexpected(Refusal::not_in_line);
  // The whole of `from` is tested against protected spellings by glossary key; the spans below
  // catch a `from` that only overlaps one in the line.
  const std::string from_key = glossary::key(fix.from);
  for (const auto& p : protected_spellings)
    if (glossary::key(p) == from_key) return std::unexpected(Refusal::protected_spelling);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& p : protected_spellings)
    if (!core::text::is_blank(p))
      for (auto span : occurrences(line, p)) spans.push_back(span);
  std::optional<std::size_t> free_at;
  // Takes the first occurrence that touches no protected span. With "Rose Bay" protected in "Rose
  // Bay met Rose", the "Rose" at [0, 4) overlaps [0, 8), so the one at 13 is chosen.
  for (auto [start, end] : occurrences(line, fix.from)) {
    const bool covered = std::any_of(spans.begin(), spans.end(),
                                     [&](const auto& span) { return start < span.second && span.first < end; });
    if (!covered) {
      free_at = start;
      break;
    }
  }
  if (!free_at) return std::unexpected(Refusal::protected_spelling);
  if (!same_sound(fix.from, fix.to)) return std::unexpected(Refusal::not_same_sound);
  // One known spelling gained is enough, and only the chosen occurrence is replaced. An empty
  // `known` refuses every fix that gets this far.
  for (const auto& k : known)
    if (brings_in(fix.from, fix.to, k))
      return std::string(line.substr(0, *free_at)) + fix.to + std::string(line.substr(*free_at + fix.from.size()));
  return std::unexpected(Refusal::no_known_spelling);
}

std::expected<Fix, std::string> read_fix(const json::Json& value) {
  auto record = fields::record(value, "a fix", {"ref", "from", "to"});
  if (!record) return std::unexpected(record.error());
  // Points into `record`, which must outlive the reads below; the first field that fails gives the
  // error.
  const json::Json* o = &*record;
  auto ref = fields::text(*o, "ref");
  if (!ref) return std::unexpected(ref.error());
  auto from = fields::text(*o, "from");
  if (!from) return std::unexpected(from.error());
  auto to = fields::text(*o, "to");
  if (!to) return std::unexpected(to.error());
  return Fix{std::move(*ref), std::move(*from), std::move(*to)};
}

json::Json to_json(const Fix& fix) {
  json::Json o = json::Json::object();
  o["ref"] = fix.ref;
  o["from"] = fix.from;
  o["to"] = fix.to;
  return o;
}

}  // namespace core::intelligence::local::sound

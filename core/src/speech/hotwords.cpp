/*
 * Turns glossary terms into hotword lines for the recogniser and gives a reason for each part it
 * refuses. glossary reads the spellings; convert splits each term at slashes with parts_of and
 * passes the parts to spell, which checks the characters, cuts the text into pieces and, given a
 * Speller, asks whether the vocabulary can build each piece. usable takes the same steps but stops
 * at the first good part, and log reports the counts and refusals.
 */
#include "speech/hotwords.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <unicode/uchar.h>

#include "contract/session/queries.hpp"
#include "intelligence/glossary.hpp"
#include "speech/han.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::speech::hotwords {

namespace {

constexpr std::string_view WORD_START = "\u2581";


bool letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }


std::string encoded(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) text::utf8::append(out, c);
  return out;
}

// A hotword line, or the reason the part cannot be one.
std::variant<std::string, Why> spell(std::string_view part, const Speller* speller) {
  std::u32string cps = text::utf8::code_points(part);
  // The curly apostrophe becomes the plain one, so both spellings of a name such as O'Brien give
  // the same line.
  std::replace(cps.begin(), cps.end(), U'\u2019', U'\'');
  // Digits are looked for across the whole part before symbols, so "C++17" is refused as digit and
  // not as symbol.
  if (std::any_of(cps.begin(), cps.end(), numeric)) return Why::digit;
  for (char32_t c : cps) {
    // Control characters are tested first, so a tab inside a part is refused even if it counts as
    // white space.
    if (control(c) || !(letter(c) || text::is_white_space(c) || c == '-' || c == '\'')) return Why::symbol;
  }
  // Refuses parts made only of hyphens, apostrophes and spaces.
  if (std::none_of(cps.begin(), cps.end(), letter)) return Why::symbol;
  std::vector<std::string> pieces;
  std::u32string run;
  auto end_run = [&] {
    if (!run.empty()) pieces.push_back(encoded(run));
    run.clear();
  };
  // A Chinese character closes the current run and stands alone, while other characters gather
  // until white space: "AI模型" becomes the line "AI 模 型".
  for (char32_t c : cps) {
    if (text::is_white_space(c)) {
      end_run();
    } else if (is_han(c)) {
      end_run();
      pieces.push_back(encoded(std::u32string(1, c)));
    } else {
      run += c;
    }
  }
  end_run();
  // Without a speller the vocabulary check is skipped and only the character rules apply.
  if (speller) {
    for (const auto& piece : pieces) {
      if (!speller->spells(piece)) return Why::unspellable;
    }
  }
  std::string line;
  for (const auto& piece : pieces) {
    if (!line.empty()) line += ' ';
    line += piece;
  }
  return line;
}

// The trimmed, non-empty alternatives of a term, split at "/" and "／".
std::vector<std::string_view> parts_of(std::string_view term) {
  // The returned views point into term's own text, so that text must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    auto part = contract::session::trim_white_space(term.substr(start, end - start));
    if (!part.empty()) out.push_back(part);
  };
  // Walking by bytes is sound because in UTF-8 the byte of "/" never occurs inside a longer
  // character.
  for (std::size_t at = 0; at < term.size();) {
    if (term[at] == '/') {
      take(at);
      start = ++at;
    } else if (term.substr(at).starts_with("\uFF0F")) {
      take(at);
      // The full-width slash takes three bytes in UTF-8.
      at += 3;
      start = at;
    } else {
      ++at;
    }
  }
  take(term.size());
  return out;
}

}  // namespace

std::string_view why_word(Why why) {
  switch (why) {
    case Why::digit: return "digit";
    case Why::symbol: return "symbol";
    case Why::unspellable: return "unspellable";
  }
  return "symbol";
}

Speller::Speller(const models::vocab::Pieces& pieces) {
  for (const auto& p : pieces) {
    pieces_[p.text] = p.score;
    // Measured in bytes, like the positions in spells, where it limits how long a piece is tried.
    max_len_ = std::max(max_len_, p.text.size());
  }
}

// The best-scoring cut from each position to the end, found backwards. Only
// cuts that reach the end compete, so a word spells exactly when some cut
// into pieces exists.
bool Speller::spells(std::string_view word) const {
  const std::string s = std::string(WORD_START) + std::string(word);
  const std::size_t c = s.size();
  struct Slot {
    float score = 0.0f;
    bool reachable = false;
    std::size_t next = 0;
  };
  std::vector<Slot> slots(c + 1);
  // The end is reachable at no cost, which seeds the backward pass. With the pieces "▁a" and "b",
  // the word "ab" is five bytes with its mark: position 4 reaches 5 through "b", and position 0
  // reaches 4 through "▁a".
  slots[c] = {0.0f, true, c};
  for (std::size_t p = c; p-- > 0;) {
    Slot best;
    const std::size_t longest = std::min(c - p, max_len_);
    for (std::size_t k = 1; k <= longest; ++k) {
      if (!slots[p + k].reachable) continue;
      auto it = pieces_.find(s.substr(p, k));
      if (it == pieces_.end()) continue;
      const float score = slots[p + k].score + it->second;
      if (!best.reachable || score > best.score) best = {score, true, p + k};
    }
    slots[p] = best;
  }
  // A reachable slot leads only to reachable ones, so the walk stops at position 0 or runs to the
  // end.
  std::size_t at = 0;
  while (at < c) {
    if (!slots[at].reachable) return false;
    at = slots[at].next;
  }
  return true;
}

std::vector<std::string> glossary(const std::filesystem::path& library) {
  auto text = intelligence::glossary::read(library);
  if (!text) return {};
  std::string_view rest = *text;
  // A byte order mark would otherwise be read as part of the first line.
  if (rest.size() > 2 && rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  std::vector<std::string> out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still read: npos takes all that is left, and rest becomes
    // empty to end the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto term = intelligence::glossary::parse_line(line)) out.push_back(std::move(term->spelling));
  }
  return out;
}

Converted convert(const std::vector<std::string>& terms, const Speller* speller) {
  Converted out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    for (auto part : parts_of(terms[i])) {
      auto spelled = spell(part, speller);
      if (auto line = std::get_if<std::string>(&spelled)) {
        out.lines.push_back(std::move(*line));
      } else {
        // The index counts terms, not parts: if the second term is "foo/C++17", "foo" becomes a
        // line and "C++17" is dropped with index 2.
        out.dropped.push_back({std::string(part), i + 1, std::get<Why>(spelled)});
      }
    }
  }
  return out;
}

// Holds exactly when convert, given the same speller, would make at least one line from the term.
bool usable(std::string_view term, const Speller* speller) {
  for (auto part : parts_of(term)) {
    if (std::holds_alternative<std::string>(spell(part, speller))) return true;
  }
  return false;
}

void log(const log::RunLog* run_log, const clock::Clock& clock, std::size_t terms, std::size_t lines,
         const std::vector<Dropped>& dropped) {
  if (terms == 0 || run_log == nullptr) return;
  run_log->event(clock, "hotwords", {{"n", log::Value::capped(lines)}, {"dropped", log::Value::capped(dropped.size())}});
  for (const auto& d : dropped) {
    run_log->event(clock, "hotword_dropped", {{"why", log::Value::code(why_word(d.why))}, {"term", log::Value::capped(d.index)}});
  }
}

}  // namespace core::speech::hotwords

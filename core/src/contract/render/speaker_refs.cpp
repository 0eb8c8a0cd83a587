/*
 * Puts speakers' names where stored text holds their labels, and lists the labels a text uses. Two
 * scanners find the references: scan_placeholders for the braced form and bare_number_at for the
 * bare one. The replacing and the listing functions share them, so both agree on what counts as a
 * reference. A found label goes to the speakers' own name first and to the fallback when there is
 * none. Scanning runs over the input while the result is built apart, so an inserted name is not
 * searched again within the same call.
 */
#include "contract/render/speaker_refs.hpp"

#include <algorithm>
#include <optional>

#include "contract/minutes/spacing.hpp"
#include "text/utf8.hpp"

namespace core::contract {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The digits of a label "S<digits>", or nothing.
std::optional<std::string_view> label_number(std::string_view label) {
  // Two characters at least, so a lone "S" is not taken for a label with an empty number.
  if (label.size() < 2 || label[0] != 'S') return std::nullopt;
  auto digits = label.substr(1);
  for (char c : digits)
    if (!ascii_digit(c)) return std::nullopt;
  return digits;
}

std::size_t digits_from(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && ascii_digit(text[end])) ++end;
  return end - at;
}

// Walks the placeholders of a text: `fixed` gets the text between them
// (possibly empty), `label` each placeholder's label.
template <class Fixed, class Label>
void scan_placeholders(std::string_view text, Fixed&& fixed, Label&& label) {
  // Traced on "{S12}": open is 0, digits 2, close 4, the label is "S12" and pos moves on to 5.
  std::size_t pos = 0;
  while (true) {
    auto open = text.find("{S", pos);
    if (open == std::string_view::npos) {
      fixed(text.substr(pos));
      return;
    }
    std::size_t digits = digits_from(text, open + 2);
    std::size_t close = open + 2 + digits;
    if (digits > 0 && close < text.size() && text[close] == '}') {
      fixed(text.substr(pos, open - pos));
      label(text.substr(open + 1, close - open - 1));
      pos = close + 1;
    } else {
      // Not a placeholder after all: "{S" goes out as plain text and the search resumes right
      // behind it, so in "{S{S3}" the second brace is still found.
      fixed(text.substr(pos, open + 2 - pos));
      pos = open + 2;
    }
  }
}

// The length of the bare number starting at `at` ("S" and its digits), or 0.
std::size_t bare_number_at(std::string_view text, std::size_t at) {
  // Reads text[at] unchecked, so `at` must lie inside the text.
  if (text[at] != 'S') return 0;
  if (at > 0) {
    char before = text[at - 1];
    // A number inside a longer word is no reference: "xS3" and "S12a" give 0, "S3." gives 2. The
    // bytes of non-ASCII characters are neither letters nor digits here, so a number right beside
    // Chinese text still counts.
    if (ascii_letter(before) || ascii_digit(before) || before == '_') return 0;
  }
  std::size_t digits = digits_from(text, at + 1);
  if (digits == 0) return 0;
  std::size_t end = at + 1 + digits;
  if (end < text.size() && (ascii_letter(text[end]) || text[end] == '_')) return 0;
  return 1 + digits;
}

}  // namespace

namespace render {

std::string speaker_fallback(const CardWords& words, std::string_view label) {
  // The digits are handed over as text, as written: "S07" passes "07", not 7.
  if (auto number = label_number(label)) return words.speaker_numbered(*number);
  return std::string(label);
}

SpeakerFallback fallback_over(const CardWords& words) {
  return [&words](std::string_view label) { return speaker_fallback(words, label); };
}

std::string speaker_called(const session::Speakers& speakers, std::string_view label, const CardWords& words) {
  if (auto name = speakers.name_of(label)) return std::string(*name);
  return speaker_fallback(words, label);
}

std::string with_names_or(std::string_view text, const session::Speakers& speakers, std::string_view lang,
                          const SpeakerFallback& fallback) {
  // Without an "S" there can be no number, so the byte-by-byte walk is skipped.
  if (text.find('S') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = bare_number_at(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    std::string_view label = text.substr(i, n);
    i += n;
    if (!speakers.speakers.contains(std::string(label))) {
      out += label;
    } else if (auto name = speakers.name_in(label, lang)) {
      // A stored name goes in without spacing; the fallback's wording below is fitted to its
      // neighbours.
      out += *name;
    } else if (auto shown = fallback(label); shown == label) {
      out += label;
    } else {
      std::optional<char32_t> following;
      if (i < text.size()) {
        // The character after the number is read through a copy of the position, so that `i` stays
        // where the walk must go on.
        std::size_t at = i;
        following = text::utf8::next_or_replacement(text, at);
      }
      minutes::insert_spaced(out, shown, following);
    }
  }
  return out;
}

}  // namespace render

namespace minutes {

std::string with_speakers_or(std::string_view text, const session::Speakers& speakers, std::string_view lang,
                             const render::SpeakerFallback& fallback) {
  // Fixed text can stay a view into the input, but a name is a new string and needs an owner until
  // the join. A set `name` also marks the part as a placeholder.
  struct Part {
    std::string_view fixed;
    std::optional<std::string> name;
  };
  std::vector<Part> parts;
  scan_placeholders(
      text, [&](std::string_view fixed) { parts.push_back({fixed, std::nullopt}); },
      [&](std::string_view label) {
        auto name = speakers.name_in(label, lang);
        // There is no check for a known speaker as in with_names_or: braces mark a reference by
        // themselves, so a label without a name goes to the fallback.
        parts.push_back({{}, name ? std::move(*name) : fallback(label)});
      });
  std::vector<Piece> pieces;
  pieces.reserve(parts.size());
  for (const auto& part : parts) {
    // Empty fixed parts are dropped: "{S1}{S2}" yields five parts but two pieces, with the names
    // side by side.
    if (part.name)
      pieces.push_back({*part.name, true});
    else if (!part.fixed.empty())
      pieces.push_back({part.fixed, false});
  }
  return spaced_join(pieces);
}

std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> found;
  scan_placeholders(text, [](std::string_view) {}, [&](std::string_view label) { found.emplace_back(label); });
  return found;
}

std::vector<std::string> bare_numbers(std::string_view text, const std::set<std::string>& known) {
  std::vector<std::string> found;
  if (known.empty()) return found;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = bare_number_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    std::string label(text.substr(i, n));
    // bare_number_at accepts the number in "{S3}" too, since a brace is no letter, so placeholders
    // have to be told apart here.
    bool in_braces = i > 0 && text[i - 1] == '{' && i + n < text.size() && text[i + n] == '}';
    if (!in_braces && known.contains(label) && std::find(found.begin(), found.end(), label) == found.end())
      found.push_back(std::move(label));
    i += n;
  }
  return found;
}

}  // namespace minutes

}  // namespace core::contract

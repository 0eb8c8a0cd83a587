/*
 * Answers questions about a meeting's records from what the caller passes in, and tests web
 * addresses and folders. heard_in decides who was heard: a label counts once one of its lines has
 * words. The speaker counts and the guesses are limited to such a set of labels, and treat a blank
 * name as no name. by_speaker_number gives labels their numeric order, and guesses_in sorts its
 * rows with it. Only takes_a_file touches the disk.
 */
#include "contract/session/queries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "contract/gate.hpp"
#include "io/file.hpp"

#include "contract/render/spans.hpp"
#include "contract/session/transcript.hpp"
#include "text/white_space.hpp"

namespace core::contract::session {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Alphabetic or numeric by Unicode: letters and marks of the Alphabetic
// property, and the three number categories.
bool unicode_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct Split {
  std::string_view prefix;
  std::optional<std::uint64_t> number;
};

// Cuts a label into its text and the ASCII digits at its end: "S12" becomes "S" and 12, while "S"
// has no number. More digits than 64 bits can hold also leave the number unset, though they stay
// out of the prefix.
Split split_label(std::string_view label) {
  std::size_t start = label.size();
  while (start > 0 && ascii_digit(label[start - 1])) --start;
  Split out{label.substr(0, start), std::nullopt};
  if (start == label.size()) return out;
  std::uint64_t n = 0;
  auto digits = label.substr(start);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc() && end == digits.data() + digits.size()) out.number = n;
  return out;
}

}  // namespace

std::strong_ordering by_speaker_number(std::string_view a, std::string_view b) {
  auto sa = split_label(a);
  auto sb = split_label(b);
  if (auto c = sa.prefix <=> sb.prefix; c != 0) return c;
  if (sa.number.has_value() != sb.number.has_value()) return sa.number.has_value() ? std::strong_ordering::greater
                                                                                    : std::strong_ordering::less;
  if (sa.number) {
    if (auto c = *sa.number <=> *sb.number; c != 0) return c;
  }
  // Equal numbers can still be written differently, as S07 and S7. Comparing the whole text puts
  // S07 first and leaves only identical labels equal.
  return a <=> b;
}

// Goes through the entries of `speakers`, so a heard label without an entry is not counted.
std::size_t unnamed_in(const std::map<std::string, SpeakerInfo>& speakers, const std::set<std::string>& heard) {
  std::size_t n = 0;
  for (const auto& [label, info] : speakers)
    if (heard.contains(label) && !(info.name && !is_blank(*info.name))) ++n;
  return n;
}

std::size_t people_in(const std::map<std::string, SpeakerInfo>& speakers, const std::set<std::string>& heard) {
  std::size_t unnamed = 0;
  // The names are views into `speakers`, trimmed so that " Ana" and "Ana" are one person; with a
  // third heard speaker unnamed, the result is 1 + 1 = 2.
  std::set<std::string_view> names;
  for (const auto& [label, info] : speakers) {
    if (!heard.contains(label)) continue;
    if (info.name && !is_blank(*info.name))
      names.insert(trim_white_space(*info.name));
    else
      ++unnamed;
  }
  return unnamed + names.size();
}

std::set<std::string> heard_in(std::span<const TranscriptLine> lines) {
  // A meeting has few labels: a label already heard is found in a short list
  // without a look at the line's words.
  std::vector<std::string_view> heard;
  for (const auto& line : lines) {
    if (line.speaker == "?" || std::find(heard.begin(), heard.end(), line.speaker) != heard.end()) continue;
    if (line.has_words()) heard.push_back(line.speaker);
  }
  // The views point into `lines`, so the labels are copied into strings here. The set also puts
  // them in text order, S10 before S2.
  return {heard.begin(), heard.end()};
}

std::vector<GuessShown> guesses_in(const std::map<std::string, SpeakerInfo>& speakers,
                                   std::span<const TranscriptLine> lines) {
  // Most meetings have no guess to show: the lines are looked through only when one may be.
  if (std::none_of(speakers.begin(), speakers.end(), [](const auto& entry) {
        const SpeakerInfo& info = entry.second;
        return info.guess && !(info.name && !is_blank(*info.name));
      }))
    return {};
  auto heard = heard_in(lines);
  // Ids of the lines with words. A guess's reference to any other line is dropped below, and a
  // guess left with no reference gives no row.
  std::set<std::string_view> ids;
  for (const auto& line : lines)
    if (line.has_words()) ids.insert(line.id);
  std::vector<GuessShown> rows;
  for (const auto& [label, info] : speakers) {
    if (!heard.contains(label) || (info.name && !is_blank(*info.name)) || !info.guess) continue;
    auto name = trim_white_space(info.guess->name);
    if (name.empty()) continue;
    std::vector<std::string> refs;
    for (const auto& ref : info.guess->refs)
      if (ids.contains(ref)) refs.push_back(ref);
    if (refs.empty()) continue;
    // Counted before the row is built, because the braces move `refs` away before they come to the
    // count.
    auto count = refs.size();
    rows.push_back(GuessShown{label, std::string(name), std::move(refs), count});
  }
  // The map yields labels in text order, S1, S10, S2; this turns them into S1, S2, S10.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const GuessShown& a, const GuessShown& b) { return by_speaker_number(a.speaker, b.speaker) < 0; });
  return rows;
}

std::vector<std::string> echo_suspects(std::span<const TranscriptLine> lines) {
  std::vector<std::pair<double, double>> spans;
  // Runs parallel to `spans`: entry f belongs to the f-th system line, and the positions the index
  // gives back are looked up here.
  std::vector<bool> far_has_words;
  for (const auto& line : lines) {
    if (line.track != Track::system) continue;
    spans.emplace_back(line.t0, line.t1);
    far_has_words.push_back(line.has_words());
  }
  const render::SpanIndex index(std::move(spans));
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.track != Track::mic || line.speaker != "?" || !line.has_words()) continue;
    const auto overlaps = index.overlapping(line.t0, line.t1);
    if (!index.mostly_within(line.t0, line.t1, overlaps)) continue;
    // Being covered is not enough: at least one overlapping system line must have words.
    if (std::any_of(overlaps.begin(), overlaps.end(), [&](std::size_t f) { return far_has_words[f]; }))
      out.push_back(line.id);
  }
  return out;
}

std::optional<std::string_view> web_site(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://"))
    rest = text.substr(8);
  else if (text.starts_with("http://"))
    rest = text.substr(7);
  else
    return std::nullopt;

  // The host part ends at the first slash, question mark or hash. A user name before an @ stays in
  // that part, where the port or host checks refuse it.
  auto cut = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, cut);
  std::string_view tail = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);

  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    // A colon needs one to five digits after it: "host:" is refused, "host:8080" goes on as
    // "host".
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host.empty() || !ascii_alnum(host.front()) || !ascii_alnum(host.back())) return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; }))
    return std::nullopt;

  // An ASCII character after the host must be a letter, a digit or one of these, so a space, quote
  // or bracket refuses the whole text. Beyond ASCII, letters and numbers pass.
  static constexpr std::string_view allowed = "-._~:/?#@!$&'*+,;=%";
  const auto* s = reinterpret_cast<const std::uint8_t*>(tail.data());
  const auto length = static_cast<std::int32_t>(tail.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;  // not UTF-8
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (!ascii_alnum(a) && allowed.find(a) == std::string_view::npos) return std::nullopt;
    } else if (!unicode_alnum(c)) {
      return std::nullopt;
    }
  }

  if (host.size() >= 4 && host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

bool takes_a_file(const std::filesystem::path& folder) {
  // The process id in the name keeps two processes on one machine from sharing a probe, and
  // O_TRUNC lets one left behind be opened again.
  auto probe = folder / (".quorvel-write-probe-" + std::to_string(::getpid()));
  if (!gate::check(probe)) return false;
  {
    if (!io::open_regular(probe, O_WRONLY | O_CREAT | O_TRUNC)) return false;
  }
  // The probe has done its work; failing to remove it changes nothing of the answer.
  (void)gate::remove_file(probe);
  return true;
}

// ---- Speakers ----

std::size_t Speakers::people(std::span<const TranscriptLine> lines) const {
  return people_in(speakers, heard_in(lines));
}

}  // namespace core::contract::session

/*
 * Builds session folder names, checks names and titles, and finds a start time in a name. A folder
 * name is the local date and time, a slug of the title and a random suffix, joined by dashes.
 * Lengths are counted in code points after decoding, not in bytes, so a CJK title gets as many
 * characters as a Latin one. The reading side wants seconds, which session_dir_name does not
 * write.
 */
#include "contract/naming.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::contract::naming {
namespace {

constexpr std::size_t max_slug = 40;
constexpr std::size_t max_name = 64;
constexpr std::string_view suffix_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(text::utf8::next_or_replacement(s, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  std::size_t n = 0;
  bool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  // A code point that UTF-8 cannot encode, such as a surrogate, is dropped.
  if (!error) out.append(buf, n);
}

bool numeric(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first character of the full lowercase mapping.
char32_t lower_first(char32_t c) {
  std::string one;
  append_utf8(one, c);
  const std::string lowered = text::unicode::lower(one);
  if (lowered.empty()) return c;
  // Keeping one character for each one read holds the slug to its limit: İ lowercases to i plus a
  // combining dot, and only the i is used.
  std::size_t at = 0;
  return text::utf8::next_or_replacement(lowered, at);
}

bool white_space(char32_t c) { return text::is_white_space(c); }

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::uint64_t random_u64() {
  std::uint64_t h = 0;
  auto* p = reinterpret_cast<unsigned char*>(&h);
  std::size_t got = 0;
  while (got < sizeof h) {
    // getrandom may fill only part of the buffer or be interrupted by a signal, so the loop goes
    // on from got and gives up only on other errors.
    ssize_t n = getrandom(p + got, sizeof h - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof h) return h;
  // No kernel randomness: mix the clock and a counter so suffixes still vary.
  static thread_local std::uint64_t counter = 0;
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
  // Each of these steps can be undone, so different inputs keep different results while small
  // changes spread over the whole word. The counter separates calls that see the same clock value.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

OffsetTime OffsetTime::of(clock::Time t, std::chrono::seconds offset) {
  // Floor rounds towards the past, also before 1970, where a plain cast would round towards it.
  return {std::chrono::floor<std::chrono::seconds>(t), offset};
}

std::chrono::local_seconds OffsetTime::local() const {
  return std::chrono::local_seconds{utc.time_since_epoch() + offset};
}

std::string composed(std::string_view text) { return text::unicode::nfc(text); }

std::string slug(std::string_view title) {
  // Composing first gives a title typed as e plus a combining accent the same slug as one typed
  // with é.
  std::u32string chars = decode(composed(title));
  std::u32string out;
  bool after_separator = false;
  bool cut_number = false;
  for (char32_t c : chars) {
    if (!text::unicode::is_alphanumeric(c)) {
      after_separator = true;
      continue;
    }
    // The dash waits for the next kept character, so a run of separators gives one dash and
    // leading ones give none: "  Q3 / Plan!" becomes "q3-plan". It is added before the length
    // check, so a number that ended at the limit is not taken for a cut one.
    if (after_separator && !out.empty()) out.push_back(U'-');
    after_separator = false;
    if (out.size() >= max_slug) {
      cut_number = numeric(c) && numeric(out.back());
      break;
    }
    out.push_back(lower_first(c));
  }
  auto trim_dashes = [](std::u32string_view s) {
    while (!s.empty() && s.front() == U'-') s.remove_prefix(1);
    while (!s.empty() && s.back() == U'-') s.remove_suffix(1);
    return s;
  };
  if (cut_number) {
    // A number cut in two would read as a different number: drop its part.
    std::size_t end = out.size();
    while (end > 0 && numeric(out[end - 1])) --end;
    // With 38 letters and then 2024, the limit falls after "20", and those two digits go. A title
    // that is one long number would lose everything, so its first 40 digits stay.
    if (!trim_dashes(std::u32string_view(out).substr(0, end)).empty()) out.resize(end);
  }
  std::u32string_view kept = trim_dashes(out);
  if (kept.empty()) return "untitled";
  std::string text;
  for (char32_t c : kept) append_utf8(text, c);
  return text;
}

std::string random_suffix() {
  // Two suffixes drawn in a row by one thread always differ.
  static thread_local std::string last;
  std::string suffix;
  // The first call always passes, since last is still empty. Each thread has its own last, so
  // suffixes from two threads can be equal.
  do {
    std::uint64_t h = random_u64();
    suffix.clear();
    for (int i = 0; i < 4; ++i) {
      suffix += suffix_alphabet[h % suffix_alphabet.size()];
      h /= suffix_alphabet.size();
    }
  } while (suffix == last);
  last = suffix;
  return suffix;
}

// A start at 09:07 local time on 5 March 2024 with title "Weekly sync" and suffix "a1b2" gives
// "20240305-0907-weekly-sync-a1b2".
std::string session_dir_name(const OffsetTime& start, std::string_view title, std::string_view suffix) {
  auto local = start.local();
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{local - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}-{}-{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), slug(title), suffix);
}

std::string new_session_dir_name(const OffsetTime& start, std::string_view title) {
  return session_dir_name(start, title, random_suffix());
}

std::string_view code(Refusal r) {
  switch (r) {
    case Refusal::reserved: return "reserved";
    case Refusal::invisible: return "invisible";
    case Refusal::edges: return "edges";
    case Refusal::too_long: return "too_long";
  }
  return "reserved";
}

// The first rule broken, in this order, is the one reported: "a/b " is reserved, and a name ending
// in a tab is invisible, not edges. An empty name passes, as does one of exactly 64 characters.
std::optional<Refusal> refuse_the_name(std::string_view name) {
  std::u32string chars = decode(name);
  for (char32_t c : chars) {
    switch (c) {
      case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        return Refusal::reserved;
      default: break;
    }
  }
  for (char32_t c : chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return Refusal::invisible;
  }
  if (!chars.empty() && (white_space(chars.front()) || white_space(chars.back()))) return Refusal::edges;
  if (!name.empty() && name.back() == '.') return Refusal::edges;
  if (chars.size() > max_name) return Refusal::too_long;
  return std::nullopt;
}

std::optional<TitleFault> refuse_the_title(std::string_view title) {
  const std::size_t chars = decode(title).size();
  if (chars == 0) return TitleFault::empty;
  if (chars > longest_title) return TitleFault::too_long;
  if (text::utf8::has_control(title)) return TitleFault::control;
  return std::nullopt;
}

// Takes the first place in the name that holds a valid date and time. "Call 2024-03-05 09.07.30"
// with an offset of one hour gives the instant 08:07:30 UTC.
std::optional<OffsetTime> started_at_from_name(std::string_view name, std::chrono::seconds local_offset) {
  const std::u32string chars = decode(name);
  const std::size_t n = chars.size();
  auto digit = [&](std::size_t i) { return i < n && ascii_digit(chars[i]); };
  auto separator = [&](std::size_t i) { return i < n && !ascii_digit(chars[i]) && chars[i] != U'\n'; };
  // Reads `count` digits at i into value, moving i past them.
  auto number = [&](std::size_t& i, int count, int& value) {
    value = 0;
    for (int k = 0; k < count; ++k, ++i) {
      if (!digit(i)) return false;
      value = value * 10 + static_cast<int>(chars[i] - U'0');
    }
    return true;
  };
  auto skip_separator = [&](std::size_t& i) {
    // Returns true either way, which makes the separator optional in the chains below: 20240305
    // and 2024-03-05 both match.
    if (separator(i)) ++i;
    return true;
  };

  for (std::size_t pos = 0; pos < n; ++pos) {
    // A year may start only at the beginning of a run of digits, so 120240305 is not read from its
    // second digit.
    if (pos > 0 && digit(pos - 1)) continue;
    std::size_t i = pos;
    int year = 0, month = 0, day = 0;
    if (!(number(i, 4, year) && skip_separator(i) && number(i, 2, month) && skip_separator(i) &&
          number(i, 2, day)))
      continue;

    std::optional<std::size_t> end;
    int hour = 0, minute = 0, second = 0;
    for (std::size_t gap = 0; gap <= 4; ++gap) {
      // The gap grows over non-digits only, up to four of them, so " at " fits between date and
      // time.
      if (gap > 0 && (i + gap - 1 >= n || digit(i + gap - 1))) break;
      std::size_t j = i + gap;
      if (number(j, 2, hour) && skip_separator(j) && number(j, 2, minute) && skip_separator(j) &&
          number(j, 2, second)) {
        end = j;
        break;
      }
    }
    // A further digit after the seconds means a longer number, not a time; the search moves on.
    if (!end || digit(*end)) continue;

    std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                    std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) continue;

    std::size_t k = *end;
    // The four characters hold separators and letters together: "UTC" fits after at most one
    // separator. Case does not matter.
    const std::size_t tail_end = std::min(n, *end + 4);
    while (k < tail_end && (chars[k] == U' ' || chars[k] == U'-' || chars[k] == U'.' || chars[k] == U'_')) ++k;
    auto is = [&](std::size_t at, char32_t upper) {
      return at < tail_end && (chars[at] == upper || chars[at] == upper + (U'a' - U'A'));
    };
    const bool utc = is(k, U'U') && is(k + 1, U'T') && is(k + 2, U'C');

    const std::chrono::sys_seconds wall = std::chrono::sys_days{ymd} + std::chrono::hours{hour} +
                                          std::chrono::minutes{minute} + std::chrono::seconds{second};
    std::int64_t instant = 0;
    if (__builtin_sub_overflow(wall.time_since_epoch().count(), utc ? std::int64_t{0} : local_offset.count(),
                               &instant))
      return std::nullopt;
    // The local offset is kept even for a name marked UTC, so local() then gives the local time,
    // not the one written in the name.
    return OffsetTime{std::chrono::sys_seconds{std::chrono::seconds{instant}}, local_offset};
  }
  return std::nullopt;
}

}  // namespace core::contract::naming

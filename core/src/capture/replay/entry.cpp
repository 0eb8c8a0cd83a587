/*
 * Interprets the text that describes replayed tracks: fields separated by commas, the first for
 * the microphone and the second for the other track, each a path followed by options after "#".
 * The queries at the end pick a field, parse it afresh and read one answer from it, with no state
 * kept between calls. Malformed or unknown options are not reported; they leave a value unset or
 * are skipped.
 */
#include "capture/replay/entry.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "contract/session/queries.hpp"

namespace core::capture::replay {

namespace {

using contract::session::Output;
using contract::session::trim_white_space;

// Decimal floating-point text, as a whole.
std::optional<double> seconds(std::string_view text) {
  // `from_chars` takes no leading "+", so it is removed here; "+-5" is then refused explicitly.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "1.5" passes, "1.5s" does not. "inf" and "nan" do parse, so
  // callers that need a finite number check for themselves.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::chrono::nanoseconds from_seconds(double s) {
  constexpr double most = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  // Beyond about 9.2 billion seconds the nanoseconds no longer fit in 64 bits, so the result is
  // capped before rounding.
  if (s >= most) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

// A duration must be finite and not negative.
std::optional<std::chrono::nanoseconds> duration(std::string_view text) {
  auto s = seconds(text);
  // "inf" gives none here, while a huge finite value such as 1e300 becomes the longest duration.
  if (!s || !std::isfinite(*s) || *s < 0) return std::nullopt;
  return from_seconds(*s);
}

// Whole milliseconds: decimal digits, optionally after a "+".
std::optional<std::chrono::nanoseconds> whole_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `ms` cannot wrap around; a number too big for 64 bits gives
    // none.
    if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    ms = ms * 10 + digit;
  }
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  // A number that fits but is too long in nanoseconds is capped instead: 10,000,000,000,000 ms
  // becomes the maximum.
  if (ms > most) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Gives at least one piece, even for empty text, so callers can take the front; "a##b" gives "a",
// "" and "b". The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto cut = text.find(at);
    out.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

std::optional<Output> output_word(std::string_view w) {
  if (w == "speakers") return Output::speakers;
  if (w == "headphones") return Output::headphones;
  return std::nullopt;
}

}  // namespace

// "a.wav#at=2#output=headphones@3" gives the path "a.wav", `at` 2 and one output change to
// headphones at 3. When a key is repeated, the last value replaces the earlier one, even with none
// if it is malformed; "output" and "hands-over-nothing" add to their lists instead.
Entry Entry::parse(std::string_view text) {
  Entry e;
  const auto pieces = split(text, '#');
  e.path = std::string(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view item = pieces[i];
    if (item == "from-first-poll") {
      e.from_first_poll = true;
      continue;
    }
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key == "at") {
      e.at = seconds(value);
    } else if (key == "capture-lost-at") {
      e.capture_lost_at = seconds(value);
    } else if (key == "hands-over-nothing-from") {
      e.nothing_from = seconds(value);
    } else if (key == "hands-over-nothing") {
      // "2-5" gives the pair 2 and 5. The first dash separates, so a start with a minus sign
      // leaves an empty first half and the item is dropped.
      const auto dash = value.find('-');
      if (dash == std::string_view::npos) continue;
      auto from = seconds(value.substr(0, dash));
      auto to = seconds(value.substr(dash + 1));
      if (from && to) e.nothing.emplace_back(*from, *to);
    } else if (key == "output") {
      const auto at = value.find('@');
      auto kind = output_word(value.substr(0, at));
      if (!kind) continue;
      // Without "@" the output holds from 0; with an unreadable time, as in "speakers@x", the item
      // is dropped.
      std::optional<double> when = 0.0;
      if (at != std::string_view::npos) when = seconds(value.substr(at + 1));
      if (when) e.outputs.emplace_back(*when, *kind);
    } else if (key == "segment") {
      e.segment = duration(value);
    } else if (key == "summary") {
      e.summary = duration(value);
    } else if (key == "backlog") {
      e.backlog = duration(value);
    } else if (key == "slow-open") {
      e.slow_open = duration(value);
    } else if (key == "slow-read") {
      e.slow_read = duration(value);
    } else if (key == "stall-after-poll") {
      // In milliseconds, unlike the durations above: "1500" is one and a half seconds.
      e.stall_after_poll = whole_ms(value);
    } else if (key == "permission") {
      e.permission = std::string(value);
    } else if (key == "permission-file") {
      e.permission_file = std::string(value);
    } else if (key == "echo-cancel") {
      if (value == "off") e.echo_off = true;
    }
  }
  return e;
}

std::optional<std::string> Entry::permission_word() const {
  // The file wins over the inline word and is read on each call, so an answer can change while the
  // program runs. A file that cannot be read counts as "denied".
  if (permission_file) {
    std::ifstream in(*permission_file, std::ios::binary);
    if (!in) return std::string("denied");
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::string("denied");
    return std::string(trim_white_space(ss.str()));
  }
  return permission;
}

std::string_view entry_for(std::string_view value, Which track) {
  const auto fields = split(value, ',');
  const std::size_t i = track == Which::mic ? 0 : 1;
  // With "a.wav" alone the second track has no field and gets an empty entry, which parses to an
  // empty path and no options.
  if (i >= fields.size()) return {};
  return trim_white_space(fields[i]);
}

namespace {
// No word, or one that `parse_standing` does not know, counts as granted.
Standing standing_of(const std::optional<std::string>& word) {
  if (!word) return Standing::granted;
  if (*word == "no_answer") return Standing::not_asked;
  return parse_standing(*word).value_or(Standing::granted);
}
}  // namespace

Standing standing(std::string_view value, Which track) {
  return standing_of(Entry::parse(entry_for(value, track)).permission_word());
}

// Unlike `standing`, which answers at once, this never returns for "no_answer": it imitates a
// prompt nobody answers, so the caller's thread stays blocked.
Standing ask(std::string_view value, Which track) {
  const auto word = Entry::parse(entry_for(value, track)).permission_word();
  if (word && *word == "no_answer")
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  return standing_of(word);
}

std::optional<std::chrono::nanoseconds> read_delay(std::string_view value, Which track) {
  return Entry::parse(entry_for(value, track)).slow_read;
}

// One field with "echo-cancel=off" turns it off for the whole value, whichever track it belongs
// to.
bool cancels_echo(std::string_view value) {
  for (std::string_view field : split(value, ','))
    if (Entry::parse(trim_white_space(field)).echo_off) return false;
  return true;
}

}  // namespace core::capture::replay

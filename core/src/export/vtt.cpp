/*
 * Flattens a transcript's turns into cues, sorts them by start time and prints each as an id line,
 * a timing line and a text line. Words go through one_line and then cue_escape, so neither a blank
 * line, which would end the cue, nor markup can come out of them. A transcript that is not held as
 * turns, or has no lines, gives nothing.
 */
#include "export/vtt.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "contract/render/minutes_view.hpp"

namespace core::exporting::vtt {

namespace {

// The views borrow from the TranscriptLines given to render, so a cue must not outlive it.
struct Cue {
  std::string_view id;
  double start = 0;
  double end = 0;
  std::optional<std::string_view> voice;
  std::string_view text;
};

}  // namespace

std::string cue_time(double seconds) {
  std::int64_t ms = 0;
  // Rounding comes before the split into units so that a carry reaches the larger ones: 59.9996
  // becomes 60000 ms and prints as 00:01:00.000.
  if (std::isfinite(seconds)) ms = static_cast<std::int64_t>(std::llround(std::max(seconds, 0.0) * 1000.0));
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string one_line(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = text.find_first_of("\n\r", from);
    if (to == std::string_view::npos) to = text.size();
    std::string_view piece = contract::render::trimmed(text.substr(from, to - from));
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out += piece;
    }
    from = to + 1;
  }
  return out;
}

std::string cue_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> render(const TranscriptLines& lines) {
  const auto* turns = std::get_if<TranscriptLines::Turns>(&lines.value);
  if (!turns) return std::nullopt;
  std::vector<Cue> cues;
  for (const auto& turn : turns->turns)
    for (const auto& line : turn.lines)
      cues.push_back({line.id, line.t0, line.t1,
                      turn.known ? std::optional<std::string_view>(turn.who) : std::nullopt, line.text});
  if (cues.empty()) return std::nullopt;
  // strong_order gives NaN a place too, which "<" does not, so the sort has a valid order. Cues
  // with equal starts keep their transcript order.
  std::ranges::stable_sort(cues, [](const Cue& a, const Cue& b) {
    return std::strong_order(a.start, b.start) == std::strong_ordering::less;
  });

  std::string out = "WEBVTT\n";
  out.reserve(cues.size() * 80);
  for (const auto& cue : cues) {
    out += '\n';
    out += one_line(cue.id);
    out += '\n';
    // An end that is not after the start, or is NaN, becomes one millisecond later: 2.0 to 2.0
    // ends at 00:00:02.001.
    const double end = cue.end > cue.start ? cue.end : cue.start + 0.001;
    out += cue_time(cue.start);
    out += " --> ";
    out += cue_time(end);
    out += '\n';
    if (cue.voice) {
      out += "<v ";
      out += cue_escape(one_line(*cue.voice));
      out += '>';
    }
    out += cue_escape(one_line(cue.text));
    out += '\n';
  }
  return out;
}

}  // namespace core::exporting::vtt

/*
 * Cuts the recognised text of a track into lines that each belong to one diarizer slot. lines
 * splits the pieces into words, numbers the words of timed pieces through the whole track as
 * units, scores each unit per slot from the frames around it, and lets best_path weigh those
 * scores against the cost of a change. Lines are then cut inside a piece where the chosen slot
 * changes. A piece without one sample per character stays outside the path and becomes a single
 * line; one without words gives none. Pieces are expected in time order, since gaps are taken
 * between neighbouring units.
 */
#include "pipeline/join.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <unicode/uchar.h>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::pipeline::join {

namespace {

// Also the row width of the frame array: slot s of frame f is at f * SLOTS + s.
constexpr std::size_t SLOTS = 8;
constexpr double RATE = 16000.0;
constexpr double FRAME_S = 0.01;
// A unit's window: 160 ms beginning 120 ms before it.
constexpr double WINDOW_LEAD_S = 0.12;
constexpr std::size_t WINDOW_FRAMES = 16;
// A pause this much longer than the typical one makes a change cheaper.
constexpr double LONG_PAUSE_S = 0.3;

using Probs = std::array<double, SLOTS>;

bool ascii_word(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); }

// Goes by the Unicode general category, so symbols such as + or $ are not punctuation and become
// words of their own.
bool punctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// One word of a timed piece: [first, end) are character positions in that piece, and sample is the
// time of its first character.
struct Unit {
  std::size_t piece = 0;
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t sample = 0;
};

enum class Kind { empty, untimed, timed };

struct Owned {
  Kind kind = Kind::empty;
  std::u32string chars;
  std::vector<std::size_t> owners;  // global unit number of each character (timed)
  std::size_t first_unit = 0;       // global number of its first unit (timed)
  std::size_t last_unit = 0;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

// The strongest sign wins, so a comma followed by a question mark costs 0. Without such marks the
// pause decides: with a typical gap of 0.3 s, a gap of 0.7 s costs 1 and one of 0.5 s costs 2.
double boundary_cost(std::u32string_view between, std::optional<double> typical, double gap) {
  if (between.find_first_of(U"!?\u3002\uFF01\uFF1F") != std::u32string_view::npos) return 0.0;
  if (between.find_first_of(U",:;\uFF0C\uFF1A\uFF1B\u3001") != std::u32string_view::npos) return 0.5;
  if (typical && gap - *typical >= LONG_PAUSE_S) return 1.0;
  return 2.0;
}

std::optional<double> median_positive(const std::vector<double>& gaps) {
  std::vector<double> positive;
  for (double g : gaps) {
    // Units sharing a sample would pull the typical gap towards zero, so they are left out: 0, 0.2
    // and 0.4 give 0.3.
    if (g > 0) positive.push_back(g);
  }
  if (positive.empty()) return std::nullopt;
  std::sort(positive.begin(), positive.end());
  const std::size_t n = positive.size();
  return n % 2 == 1 ? positive[n / 2] : (positive[n / 2 - 1] + positive[n / 2]) / 2.0;
}

// Each unit's mean probability per slot over its window, from running totals
// taken only at the windows' edges.
std::vector<Probs> unit_probabilities(const std::vector<Unit>& units, std::span<const float> frames) {
  const std::size_t f_count = frames.size() / SLOTS;
  std::vector<Probs> out(units.size(), Probs{});
  if (f_count == 0) return out;
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  std::vector<std::size_t> edges;
  for (const auto& u : units) {
    // Sample 32080 is 2.005 s; less 0.12 s that is 1.885 s, so the window is frames 188 to 203.
    const double at = std::trunc((static_cast<double>(u.sample) / RATE - WINDOW_LEAD_S) / FRAME_S);
    // The clamp covers units in the first 120 ms and units past the last frame, and leaves every
    // window at least one frame.
    const auto d = static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(f_count - 1)));
    const std::size_t e = std::min(f_count, d + WINDOW_FRAMES);
    windows.emplace_back(d, e);
    edges.push_back(d);
    edges.push_back(e);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<Probs> totals(edges.size(), Probs{});
  Probs running{};
  std::size_t f = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // f carries on from edge to edge, so each frame is added once however many windows overlap;
    // totals[i] holds the sum of the frames before edges[i].
    for (; f < edges[i]; ++f) {
      for (std::size_t s = 0; s < SLOTS; ++s) running[s] += frames[f * SLOTS + s];
    }
    totals[i] = running;
  }
  auto total_at = [&](std::size_t edge) {
    // Every window edge is in the sorted list, so the lower bound is an exact hit.
    return totals[static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), edge) - edges.begin())];
  };
  for (std::size_t u = 0; u < units.size(); ++u) {
    const auto [d, e] = windows[u];
    const Probs& a = total_at(d);
    const Probs& b = total_at(e);
    const double length = e - d > 1 ? static_cast<double>(e - d) : 1.0;
    for (std::size_t s = 0; s < SLOTS; ++s) out[u][s] = (b[s] - a[s]) / length;
  }
  return out;
}

std::size_t best_of(const Probs& scores) {
  return static_cast<std::size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());  // first on ties
}

// The most likely slot of each unit.
std::vector<std::uint8_t> best_path(const std::vector<Probs>& probs, const std::vector<double>& costs) {
  if (probs.empty()) return {};
  Probs score = probs[0];
  std::vector<std::array<std::uint8_t, SLOTS>> from(probs.size());
  for (std::size_t t = 1; t < probs.size(); ++t) {
    const std::size_t b = best_of(score);
    // Only the best slot needs trying as the origin of a change, since the cost is the same from
    // any slot. With scores 3.0 and 1.5 and a cost of 0.5, the second slot is better reached from
    // the first, at 2.5. A tie stays.
    const double m = score[b] - costs[t - 1];
    Probs next{};
    for (std::size_t s = 0; s < SLOTS; ++s) {
      const bool stays = score[s] >= m;
      next[s] = probs[t][s] + (stays ? score[s] : m);
      from[t][s] = static_cast<std::uint8_t>(stays ? s : b);
    }
    score = next;
  }
  std::vector<std::uint8_t> path(probs.size());
  auto s = static_cast<std::uint8_t>(best_of(score));
  // Walks back from the best final slot through the recorded origins; the origin read at unit 0 is
  // not used.
  for (std::size_t t = probs.size(); t-- > 0;) {
    path[t] = s;
    s = from[t][s];
  }
  return path;
}

std::string utf8_of(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) text::utf8::append(out, c);
  return out;
}

// [first, end) of the characters without white space at either end.
std::pair<std::size_t, std::size_t> trim(std::u32string_view chars, std::size_t first, std::size_t end) {
  while (first < end && text::is_white_space(chars[first])) ++first;
  while (end > first && text::is_white_space(chars[end - 1])) --end;
  return {first, end};
}

}  // namespace

// Only an ASCII letter or digit opens a longer word, so "it's 3.5" gives [0, 4) and [5, 8), while
// a leading apostrophe is skipped as punctuation.
std::vector<std::pair<std::size_t, std::size_t>> ranges(std::u32string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text[i];
    if (text::is_white_space(c) || punctuation(c)) {
      ++i;
    } else if (ascii_word(c)) {
      std::size_t e = i + 1;
      while (e < text.size() && (ascii_word(text[e]) || text[e] == U'\'' || text[e] == U'-' || text[e] == U'.')) ++e;
      out.emplace_back(i, e);
      i = e;
    } else {
      out.emplace_back(i, i + 1);
      ++i;
    }
  }
  return out;
}

std::vector<Line> lines(std::span<const Piece> pieces, std::span<const float> frames) {
  // Units, and the unit each character of a timed piece belongs to.
  std::vector<Owned> owned(pieces.size());
  std::vector<Unit> units;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    auto& o = owned[p];
    o.chars = text::utf8::code_points(pieces[p].text);
    o.ranges = ranges(o.chars);
    if (o.ranges.empty()) continue;
    const auto& samples = pieces[p].samples;
    // Times are trusted only one to one with the characters; otherwise samples[first] would belong
    // to another character.
    if (!samples || samples->size() != o.chars.size()) {
      o.kind = Kind::untimed;
      continue;
    }
    o.kind = Kind::timed;
    o.first_unit = units.size();
    // Starting with the first unit everywhere gives it any punctuation before the first word.
    o.owners.assign(o.chars.size(), o.first_unit);
    for (std::size_t r = 0; r < o.ranges.size(); ++r) {
      const std::size_t number = units.size();
      const auto [first, end] = o.ranges[r];
      units.push_back({p, first, end, (*samples)[first]});
      // The unit's characters and what follows it up to the next unit.
      const std::size_t upto = r + 1 < o.ranges.size() ? o.ranges[r + 1].first : o.chars.size();
      // Punctuation and spaces after a word stay with it, so a closing mark is not moved to the
      // next speaker's line.
      for (std::size_t c = first; c < upto; ++c) o.owners[c] = number;
    }
    o.last_unit = units.size() - 1;
  }

  // Gaps between unit times and the cost of a change at each boundary.
  std::vector<double> gaps;
  for (std::size_t u = 1; u < units.size(); ++u) {
    gaps.push_back(static_cast<double>(units[u].sample) / RATE - static_cast<double>(units[u - 1].sample) / RATE);
  }
  const auto typical = median_positive(gaps);
  std::vector<double> costs;
  for (std::size_t u = 1; u < units.size(); ++u) {
    const Unit& a = units[u - 1];
    const Unit& b = units[u];
    std::u32string between;
    if (a.piece == b.piece) {
      between = owned[a.piece].chars.substr(a.end, b.first - a.end);
    } else {
      // Across pieces the tail of one and the head of the next are joined, so a sentence mark at
      // either side makes the change free.
      between = owned[a.piece].chars.substr(a.end) + owned[b.piece].chars.substr(0, b.first);
    }
    costs.push_back(boundary_cost(between, typical, gaps[u - 1]));
  }
  // The path has one slot per unit under the same global number, and costs[u - 1] belongs to the
  // step from unit u - 1 to u.
  const auto path = best_path(unit_probabilities(units, frames), costs);

  const std::size_t f_count = frames.size() / SLOTS;
  std::vector<Line> out;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const auto& o = owned[p];
    const auto& piece = pieces[p];
    if (o.kind == Kind::empty) continue;
    if (o.kind == Kind::untimed) {
      const auto [first, end] = trim(o.chars, 0, o.chars.size());
      const auto frame_of = [](std::uint64_t sample) {
        return static_cast<std::size_t>(std::trunc(static_cast<double>(sample) / RATE / FRAME_S));
      };
      const std::size_t s = std::min(frame_of(piece.start), f_count);
      // A very short piece still gets one frame: samples 16040 to 16100 both fall in frame 100, so
      // the range is 100 to 101. A piece starting past the last frame sums nothing and gets slot
      // 0.
      const std::size_t e = std::min(std::max(frame_of(piece.end), s + 1), f_count);
      Probs sums{};
      for (std::size_t f = s; f < e; ++f) {
        for (std::size_t k = 0; k < SLOTS; ++k) sums[k] += frames[f * SLOTS + k];
      }
      out.push_back({utf8_of(std::u32string_view(o.chars).substr(first, end - first)), std::nullopt, p, piece.start,
                     piece.end, static_cast<std::uint8_t>(best_of(sums))});
      continue;
    }
    std::vector<std::size_t> cuts{0};
    for (std::size_t c = 1; c < o.chars.size(); ++c) {
      // A change of owner alone is not enough: neighbouring words with the same slot stay in one
      // line.
      if (o.owners[c] != o.owners[c - 1] && path[o.owners[c]] != path[o.owners[c - 1]]) cuts.push_back(c);
    }
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      const std::size_t stretch_end = k + 1 < cuts.size() ? cuts[k + 1] : o.chars.size();
      const auto [first, end] = trim(o.chars, cuts[k], stretch_end);
      const std::size_t unit = o.owners[cuts[k]];
      Line line;
      line.text = utf8_of(std::u32string_view(o.chars).substr(first, end - first));
      // Text and samples are sliced by the same trimmed range, which keeps one sample per
      // character of the line.
      line.samples = std::vector<std::uint64_t>(piece.samples->begin() + static_cast<std::ptrdiff_t>(first),
                                                piece.samples->begin() + static_cast<std::ptrdiff_t>(end));
      line.piece = p;
      line.t0 = units[unit].sample;
      // A line ends where the next one in the piece begins, so they meet without a gap; the last
      // runs to the end of the piece.
      line.t1 = k + 1 < cuts.size() ? units[o.owners[cuts[k + 1]]].sample : piece.end;
      line.slot = path[unit];
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace core::pipeline::join

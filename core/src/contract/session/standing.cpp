#include "contract/session/standing.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "contract/render/spans.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/session.hpp"

namespace core::contract::session {

namespace {

constexpr std::string_view unknown_speaker = "?";

std::vector<UChar32> scalars(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Time order; a t0 that cannot be compared leaves the order to the id.
bool earlier(const TranscriptLine& a, const TranscriptLine& b) {
  if (a.t0 < b.t0) return true;
  if (b.t0 < a.t0) return false;
  return a.id < b.id;
}

// Each id's last stored line and the replaced_by it carries last; with
// `origins`, also its first stored line and every successor, which only the
// speaker labels follow.
struct Index {
  std::unordered_map<std::string_view, std::size_t> first;
  std::unordered_map<std::string_view, std::size_t> last;
  // Every replaced_by of an id's lines, in stored and list order.
  std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
  // The replaced_by of the last line of an id that carries one.
  std::unordered_map<std::string_view, const std::vector<std::string>*> next;

  // With `only`, the lines of the ids it holds alone.
  Index(std::span<const TranscriptLine> lines, bool origins,
        const std::unordered_set<std::string_view>* only = nullptr) {
    if (!only) last.reserve(lines.size());
    if (origins) first.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      if (only && !only->contains(l.id)) continue;
      if (origins) first.try_emplace(l.id, i);
      last[l.id] = i;
      if (l.replaced_by) {
        if (origins) {
          auto& s = successors[l.id];
          s.insert(s.end(), l.replaced_by->begin(), l.replaced_by->end());
        }
        next[l.id] = &*l.replaced_by;
      }
    }
  }
};

}  // namespace

std::vector<std::size_t> standing_positions(std::span<const TranscriptLine> lines) {
  std::unordered_set<std::string_view> replaced;
  for (const auto& l : lines)
    if (l.replaced_by) replaced.insert(l.id);

  std::vector<std::size_t> kept;
  std::unordered_map<std::string_view, std::size_t> slot;
  slot.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (replaced.contains(l.id)) continue;
    auto [it, fresh] = slot.try_emplace(l.id, kept.size());
    if (fresh)
      kept.push_back(i);
    else if (l.src >= lines[kept[it->second]].src)
      kept[it->second] = i;
  }

  // Sorted as positions, so that each line is copied once, into its place.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return earlier(lines[a], lines[b]); });
  return kept;
}

std::vector<TranscriptLine> standing(std::span<const TranscriptLine> lines) {
  std::vector<TranscriptLine> out;
  const auto kept = standing_positions(lines);
  out.reserve(kept.size());
  for (auto i : kept) out.push_back(lines[i]);
  return out;
}

namespace {

// Dropped from a comparison form: white space and punctuation.
bool ignored_in_comparison(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_ispunct(c); }

// The answers for the ASCII range, asked of ICU once.
const std::array<bool, 128>& ascii_ignored() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = ignored_in_comparison(c);
    return t;
  }();
  return table;
}

}  // namespace

namespace {

// The next piece of the comparison form of `text` from byte `i` on: true with
// the piece's bytes [start, i), false when nothing of the text is kept after `i`.
bool next_kept(std::string_view text, std::int32_t& i, std::int32_t& start) {
  const auto& ascii = ascii_ignored();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    start = i;
    if (s[i] < 0x80) {
      // Runs of kept ASCII are one piece.
      while (i < length && s[i] < 0x80 && !ascii[s[i]]) ++i;
      if (i > start) return true;
      ++i;  // an ignored ASCII mark
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The CJK unified ideographs are letters: kept without asking ICU.
    const bool ideograph = c >= 0x4E00 && c <= 0x9FFF;
    if (c >= 0 && !ideograph && ignored_in_comparison(c)) continue;
    return true;
  }
  return false;
}

// The bytes of the comparison forms of some texts, one text after another,
// made as they are read: most comparisons are settled by the first bytes.
class FormBytes {
 public:
  explicit FormBytes(std::span<const std::string_view> texts) : texts_(texts) {}

  // The next byte, or -1 after the last.
  int next() {
    while (at_ == end_) {
      if (t_ == texts_.size()) return -1;
      std::int32_t start = 0;
      if (next_kept(texts_[t_], i_, start)) {
        at_ = start;
        end_ = i_;
      } else {
        ++t_;
        i_ = 0;
      }
    }
    return static_cast<unsigned char>(texts_[t_][static_cast<std::size_t>(at_++)]);
  }

 private:
  std::span<const std::string_view> texts_;
  std::size_t t_ = 0;
  std::int32_t i_ = 0;
  std::int32_t at_ = 0;
  std::int32_t end_ = 0;
};

// comparison_form(a) == the comparison forms of `b` joined, without making either.
bool same_form(std::string_view a, std::span<const std::string_view> b) {
  const std::string_view as[] = {a};
  FormBytes x(as), y(b);
  for (;;) {
    const int p = x.next();
    if (p != y.next()) return false;
    if (p < 0) return true;
  }
}

}  // namespace

std::string comparison_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int32_t i = 0, start = 0;
  while (next_kept(text, i, start)) out.append(text.data() + start, static_cast<std::size_t>(i - start));
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto A = scalars(a);
  const auto B = scalars(b);
  if (A.size() <= 2) return false;
  const std::size_t k = A.size() / 4;
  if (A.size() > B.size() && A.size() - B.size() > k) return false;

  // Edit distance from A to the best run of B: free start and free end in B.
  std::vector<std::size_t> prev(B.size() + 1, 0), cur(B.size() + 1);
  for (std::size_t i = 1; i <= A.size(); ++i) {
    cur[0] = i;
    std::size_t least = cur[0];
    for (std::size_t j = 1; j <= B.size(); ++j) {
      const std::size_t substitute = prev[j - 1] + (A[i - 1] == B[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
      least = std::min(least, cur[j]);
    }
    if (least > k) return false;
    std::swap(prev, cur);
  }
  return *std::min_element(prev.begin(), prev.end()) <= k;
}

std::vector<bool> echo_hidden(std::span<const TranscriptLine> lines) {
  std::vector<const TranscriptLine*> far;
  std::vector<render::Span> spans;
  for (const auto& l : lines) {
    if (l.track != Track::system) continue;
    far.push_back(&l);
    spans.emplace_back(l.t0, l.t1);
  }
  const render::SpanIndex index(std::move(spans));
  // Each far line's comparison form, made the first time a line overlaps it.
  std::vector<std::optional<std::string>> far_forms(far.size());
  auto form_of = [&](std::size_t f) -> const std::string& {
    if (!far_forms[f]) far_forms[f] = comparison_form(far[f]->text);
    return *far_forms[f];
  };

  std::vector<bool> hidden(lines.size(), false);
  std::vector<std::string_view> far_texts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.echo) {
      hidden[i] = true;
      continue;
    }
    if (l.track == Track::system) continue;
    const auto overlaps = index.overlapping(l.t0, l.t1);
    if (!index.mostly_within(l.t0, l.t1, overlaps)) continue;

    // A numbered speaker's line has to match what the far end said exactly:
    // one far line, or all of them joined. The forms are compared as they
    // are made, without keeping them.
    if (l.speaker != unknown_speaker) {
      far_texts.clear();
      for (std::size_t f : overlaps) {
        const std::string_view one[] = {far[f]->text};
        if (same_form(l.text, one)) {
          hidden[i] = true;
          break;
        }
        far_texts.push_back(far[f]->text);
      }
      if (!hidden[i]) hidden[i] = same_form(l.text, far_texts);
      continue;
    }
    // Nobody's line may differ a little from it.
    const std::string n = comparison_form(l.text);
    std::string joined;
    for (std::size_t f : overlaps) {
      if (same_text(n, form_of(f))) {
        hidden[i] = true;
        break;
      }
      joined += form_of(f);
    }
    if (!hidden[i]) hidden[i] = same_text(n, joined);
  }
  return hidden;
}

namespace {

std::vector<TranscriptLine> without_echoes(std::vector<TranscriptLine> current) {
  const auto hidden = echo_hidden(current);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < current.size(); ++i)
    if (!hidden[i]) {
      if (kept != i) current[kept] = std::move(current[i]);
      ++kept;
    }
  current.resize(kept);
  return current;
}

}  // namespace

std::vector<TranscriptLine> transcript_view(std::span<const TranscriptLine> lines) {
  return without_echoes(standing(lines));
}

std::vector<TranscriptLine> transcript_view(std::vector<TranscriptLine>&& lines) {
  const auto kept = standing_positions(lines);
  std::vector<TranscriptLine> current;
  current.reserve(kept.size());
  for (auto i : kept) current.push_back(std::move(lines[i]));
  lines.clear();
  return without_echoes(std::move(current));
}

std::vector<TranscriptLine> transcript_view_taking_text(std::vector<TranscriptLine>& lines) {
  const auto kept = standing_positions(lines);
  std::vector<TranscriptLine> current;
  current.reserve(kept.size());
  for (auto i : kept) {
    std::string text = std::move(lines[i].text);
    lines[i].text.clear();
    current.push_back(lines[i]);
    current.back().text = std::move(text);
  }
  return without_echoes(std::move(current));
}

namespace {

struct Follower {
  std::span<const TranscriptLine> lines;
  Index index;
  std::unordered_map<std::string_view, std::string_view> now;  // id -> speaker of its standing line
  std::vector<TranscriptLine> current;
  std::unordered_set<std::string_view> seen;

  explicit Follower(std::span<const TranscriptLine> stored)
      : lines(stored), index(stored, true), current(standing(stored)) {
    for (const auto& l : current) now.emplace(l.id, l.speaker);
  }

  std::optional<std::string> answer(std::string_view id) {
    if (auto it = now.find(id); it != now.end()) return std::string(it->second);
    auto first = index.first.find(id);
    if (first == index.first.end()) return std::nullopt;
    if (!seen.insert(id).second) return std::string(unknown_speaker);
    const TranscriptLine& old = lines[first->second];

    std::optional<std::string> first_answer;
    std::map<std::string, double> totals;
    if (auto s = index.successors.find(id); s != index.successors.end()) {
      // Copied: the recursion may grow the maps the list lives in.
      const std::vector<std::string_view> successors = s->second;
      for (std::string_view successor : successors) {
        auto label = answer(successor);
        if (!label) continue;
        if (!first_answer) first_answer = label;
        const TranscriptLine& fresh = lines[index.first.at(successor)];
        if (fresh.track != old.track) continue;
        const double overlap = std::min(fresh.t1, old.t1) - std::max(fresh.t0, old.t0);
        if (overlap > 0) totals[*label] += overlap;
      }
    }
    if (totals.empty()) return first_answer ? *first_answer : std::string(unknown_speaker);

    auto better = [](const std::pair<const std::string, double>& a, const std::pair<const std::string, double>& b) {
      const bool a_known = a.first != unknown_speaker, b_known = b.first != unknown_speaker;
      if (a_known != b_known) return a_known;
      if (auto c = std::strong_order(a.second, b.second); c != 0) return c > 0;
      return by_speaker_number(a.first, b.first) < 0;
    };
    auto best = totals.begin();
    for (auto it = std::next(totals.begin()); it != totals.end(); ++it)
      if (better(*it, *best)) best = it;
    return best->first;
  }
};

}  // namespace

std::optional<std::string> number_of_line(std::span<const TranscriptLine> lines, std::string_view id) {
  Follower follower(lines);
  return follower.answer(id);
}

struct RefsNow::Made {
  std::span<const TranscriptLine> lines;
  std::vector<const TranscriptLine*> current;
  // When the ids to be asked about are known: those and every id a
  // replacement names, the only ones the index and current_ids hold.
  std::optional<std::unordered_set<std::string_view>> indexed;
  std::unordered_set<std::string_view> current_ids;
  Index index;

  Made(std::span<const TranscriptLine> stored, std::span<const TranscriptLine> shown,
       std::optional<std::unordered_set<std::string_view>> only)
      : lines(stored), indexed(std::move(only)), index(stored, false, indexed ? &*indexed : nullptr) {
    if (!indexed) current_ids.reserve(shown.size());
    for (const auto& l : shown) {
      if (!l.has_words()) continue;
      current.push_back(&l);
      if (!indexed || indexed->contains(l.id)) current_ids.insert(l.id);
    }
  }

  static std::unordered_set<std::string_view> asked_and_named(std::span<const TranscriptLine> stored,
                                                              std::span<const std::string_view> asked) {
    std::unordered_set<std::string_view> out(asked.begin(), asked.end());
    for (const auto& l : stored)
      if (l.replaced_by) out.insert(l.replaced_by->begin(), l.replaced_by->end());
    return out;
  }

  // An id outside the index is looked for by a pass over the lines.
  bool in_index(std::string_view id) const { return !indexed || indexed->contains(id); }
  bool is_current(std::string_view id) const {
    if (in_index(id)) return current_ids.contains(id);
    return std::ranges::any_of(current, [&](const TranscriptLine* l) { return l->id == id; });
  }
  std::optional<std::size_t> last_of(std::string_view id) const {
    if (in_index(id)) {
      auto at = index.last.find(id);
      if (at == index.last.end()) return std::nullopt;
      return at->second;
    }
    for (std::size_t i = lines.size(); i-- > 0;)
      if (lines[i].id == id) return i;
    return std::nullopt;
  }
};

RefsNow::RefsNow(std::span<const TranscriptLine> lines, std::span<const TranscriptLine> shown)
    : made_(std::make_unique<const Made>(lines, shown, std::nullopt)) {}

RefsNow::RefsNow(std::span<const TranscriptLine> lines, std::span<const TranscriptLine> shown,
                 std::span<const std::string_view> asked)
    : made_(std::make_unique<const Made>(lines, shown, Made::asked_and_named(lines, asked))) {}

RefsNow::~RefsNow() = default;

std::vector<std::string> RefsNow::operator()(std::span<const std::string> quoted) const {
  const Made& made = *made_;
  const auto& lines = made.lines;
  const auto& current = made.current;
  const auto& index = made.index;
  auto holds = [](const TranscriptLine& l, double t) { return l.t0 <= t && t < l.t1; };

  std::vector<std::string> out;
  for (const auto& q : quoted) {
    std::optional<std::string_view> target;
    if (made.is_current(q)) {
      target = q;
    } else {
      const auto last = made.last_of(q);
      if (!last) continue;
      const TranscriptLine& was = lines[*last];
      const double t = was.t0;

      std::unordered_set<std::string_view> visited;
      auto walk = [&](auto& self, std::string_view id) -> std::optional<std::string_view> {
        if (!visited.insert(id).second) return std::nullopt;
        auto next = index.next.find(id);
        if (next == index.next.end()) return std::nullopt;
        std::vector<std::string_view> candidates(next->second->begin(), next->second->end());
        std::stable_partition(candidates.begin(), candidates.end(), [&](std::string_view c) {
          const auto l = made.last_of(c);
          return l && holds(lines[*l], t);
        });
        for (std::string_view c : candidates) {
          if (made.is_current(c)) return c;
          if (auto found = self(self, c)) return found;
        }
        return std::nullopt;
      };
      target = walk(walk, q);

      if (!target) {
        for (const auto* l : current)
          if (l->track == was.track && holds(*l, t)) {
            target = l->id;
            break;
          }
      }
      if (!target) {
        for (const auto* l : current)
          if (holds(*l, t)) {
            target = l->id;
            break;
          }
      }
      if (!target) continue;
    }
    if (std::find(out.begin(), out.end(), *target) == out.end()) out.emplace_back(*target);
  }
  return out;
}

std::vector<std::string> refs_now(std::span<const std::string> quoted, std::span<const TranscriptLine> lines,
                                  std::span<const TranscriptLine> shown) {
  return RefsNow(lines, shown)(quoted);
}

// ---- Session ----

std::expected<std::vector<TranscriptLine>, io::Error> Session::transcript_view() const {
  auto lines = read_transcript();
  if (!lines) return std::unexpected(lines.error());
  return session::transcript_view(std::move(*lines));
}

}  // namespace core::contract::session

/*
 * Follows a growing meeting by patching the view built last instead of building it anew. Each look
 * compares the records with what was already taken on, then either rebuilds everything or adds the
 * new lines, remakes the speaker table and copies the parts that changed. The standing positions,
 * echo flags, id index and running sums are kept in step with the view's lines, since the next
 * patch starts from them. Two marks, one for emits and one for notes, move back to the earliest
 * line touched until the caller reports its output done.
 */
#include "contract/view/kept.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/standing.hpp"
#include "contract/session/transcript.hpp"
#include "json/hundredths.hpp"

namespace core::contract::view {

namespace {

using session::TranscriptLine;

// The order of the standing lines, for lines whose times are numbers.
bool earlier(const TranscriptLine& a, const TranscriptLine& b) {
  // Ties on the start time fall to the id, which gives lines with distinct ids one fixed order
  // that the binary searches below can rely on.
  if (a.t0 != b.t0) return a.t0 < b.t0;
  return a.id < b.id;
}

bool same_context(const render::View& a, const render::View& b) {
  return a.words == b.words && a.zone == b.zone && a.recorder == b.recorder;
}

bool any_minutes(const session::Package& p) {
  return std::ranges::any_of(p.minutes, [](const auto& m) { return m.second != nullptr; });
}

// What a line adds to its speaker's seconds, as Speakers::rebuild_from counts it.
double spoken_s(const TranscriptLine& l) {
  const double d = l.t1 - l.t0;
  // A line from 12.0 to 11.5 adds 0, not -0.5.
  return std::isnan(d) || d < 0.0 ? 0.0 : d;
}

// The entries as they stand apart from the seconds.
bool same_but_seconds(const std::map<std::string, session::SpeakerInfo>& a,
                      const std::map<std::string, session::SpeakerInfo>& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first) return false;
    session::SpeakerInfo left = x->second;
    left.seconds = y->second.seconds;
    if (!(left == y->second)) return false;
  }
  return true;
}

}  // namespace

// `session_` is declared before `records_`, so its copy is made before the parameter is moved
// from.
KeptView::KeptView(session::Session session) : session_(session), records_(std::move(session)) {}

std::expected<const MeetingView*, io::Error> KeptView::now(const render::View& context) {
  auto read = records_.now();
  if (!read) return std::unexpected(std::move(read.error()));
  const session::Package& p = **read;
  package_ = &p;
  const auto changes = records_.take_changes();

  const bool new_lines = p.transcript.size() > taken_;
  // Patching needs everything taken on so far to be still in place. If 10 records were taken and
  // only 8 are reported as kept, the view may rest on lines that are gone, so it is rebuilt. New
  // lines in a meeting that has minutes also go this way.
  if (!built_ || !same_context(context, context_) || changes.minutes || !followable_ ||
      changes.transcript_kept < taken_ || p.transcript.size() < taken_ || (new_lines && any_minutes(p))) {
    rebuild(p, context);
    return &view_;
  }

  bool table = false;
  if (new_lines) {
    if (!take_lines(p, taken_)) {
      rebuild(p, context);
      return &view_;
    }
    table = true;
  }
  if (changes.speakers) {
    // The old table is put back after the copy because remake_table compares it with the new one
    // to see whether a name or guess changed.
    auto kept = std::move(view_.speakers.speakers);
    view_.speakers = p.speakers;
    view_.speakers.speakers = std::move(kept);
    view_.speakers_readable = p.speakers_readable;
    view_.speakers_listed = !p.speakers.speakers.empty();
    table = true;
  }
  if (table) remake_table(p);
  if (changes.summaries_kept < view_.summaries.size() || p.summaries.size() != view_.summaries.size()) {
    view_.summaries = p.summaries;
    if (since_) since_->summaries = true;
  }
  if (changes.meta) view_.meta = p.meta;
  if (changes.state) view_.state = p.state;
  if (changes.manifest) view_.manifest = p.manifest;
  if (changes.writing) view_.writing = p.writing;
  // This comes last, once the lines, the table and the copied parts are all up to date.
  view_.derive(last_said_);
  return &view_;
}

void KeptView::rebuild(const session::Package& p, const render::View& context) {
  view_ = MeetingView::of(p, context);
  context_ = context;
  built_ = true;
  taken_ = p.transcript.size();

  const auto positions = session::standing_positions(p.transcript);
  standing_.assign(positions.begin(), positions.end());
  std::vector<TranscriptLine> lines;
  lines.reserve(positions.size());
  // The echo flags come back in the order of these lines, so `hidden_[k]` belongs to
  // `standing_[k]`.
  for (const auto at : positions) lines.push_back(p.transcript[at]);
  const auto hidden = session::echo_hidden(lines);
  hidden_.assign(hidden.begin(), hidden.end());

  ids_.clear();
  ids_.reserve(p.transcript.size());
  // Ids of lines that no longer stand are entered too, so that take_lines refuses a new record
  // that reuses one. The loop below then points each standing id at the record that stands.
  for (std::size_t i = 0; i < p.transcript.size(); ++i) ids_[p.transcript[i].id] = static_cast<std::uint32_t>(i);
  longest_ = 0.0;
  followable_ = p.transcript.size() < std::numeric_limits<std::uint32_t>::max();
  for (const auto at : standing_) {
    const auto& l = p.transcript[at];
    ids_[l.id] = at;
    // One such time makes comparisons by time unreliable, so each later look rebuilds for as long
    // as it is there.
    if (!std::isfinite(l.t0) || !std::isfinite(l.t1)) followable_ = false;
    longest_ = std::max(longest_, l.t1 - l.t0);
  }
  recount();
  since_.reset();
  notes_from_ = 0;
}

bool KeptView::take_lines(const session::Package& p, std::size_t from) {
  // Only lines of ids never stored before, replacing none, with times that
  // are numbers, are taken on one by one.
  std::unordered_set<std::string_view> fresh;
  // The whole batch is checked before the first change, which is why false can promise that
  // nothing was touched. `ids_` catches an id stored earlier, `fresh` one that comes twice within
  // the batch.
  for (std::size_t i = from; i < p.transcript.size(); ++i) {
    const auto& l = p.transcript[i];
    if (l.replaced_by || !std::isfinite(l.t0) || !std::isfinite(l.t1) || ids_.contains(l.id) ||
        !fresh.insert(l.id).second)
      return false;
  }

  double first = std::numeric_limits<double>::infinity();
  for (std::size_t i = from; i < p.transcript.size(); ++i) {
    const auto& l = p.transcript[i];
    // Records need not arrive in time order: a line starting at 12 s that is stored after one at
    // 15 s goes in before it.
    const auto at = std::upper_bound(standing_.begin(), standing_.end(), l, [&](const TranscriptLine& x, std::uint32_t s) {
      return earlier(x, p.transcript[s]);
    });
    // The flag goes in first, because inserting into `standing_` makes `at` invalid. The false is
    // only a placeholder: the new line starts at or after `reach`, so its verdict is set below.
    hidden_.insert(hidden_.begin() + (at - standing_.begin()), false);
    standing_.insert(at, static_cast<std::uint32_t>(i));
    ids_.emplace(l.id, static_cast<std::uint32_t>(i));
    longest_ = std::max(longest_, l.t1 - l.t0);
    first = std::min(first, l.t0);
  }
  taken_ = p.transcript.size();

  // Whether a line is an echo turns on the far end's lines that overlap it,
  // and no line is longer than `longest_`: only lines starting from `reach`
  // on can have changed, and their verdicts rest on lines from `look` on.
  const double reach = first - longest_;
  // With the first new line at 100 s and `longest_` at 8 s, `reach` is 92 and `look` is 84. A line
  // starting before 92 ends before 100 and so overlaps none of the new ones.
  const double look = reach - longest_;
  auto starting = [&](double t) {
    return static_cast<std::size_t>(
        std::partition_point(standing_.begin(), standing_.end(), [&](std::uint32_t s) { return p.transcript[s].t0 < t; }) -
        standing_.begin());
  };
  const std::size_t from_look = starting(look), from_reach = starting(reach);
  std::vector<TranscriptLine> window;
  window.reserve(standing_.size() - from_look);
  for (std::size_t k = from_look; k < standing_.size(); ++k) window.push_back(p.transcript[standing_[k]]);
  const auto verdicts = session::echo_hidden(window);

  std::vector<std::uint32_t> after;
  // Verdicts between `look` and `reach` are dropped, as the lines they depend on may start before
  // the window.
  for (std::size_t k = from_reach; k < standing_.size(); ++k) {
    hidden_[k] = verdicts[k - from_look];
    if (!hidden_[k]) after.push_back(standing_[k]);
  }
  const auto kv = static_cast<std::size_t>(
      std::partition_point(view_.lines.begin(), view_.lines.end(), [&](const TranscriptLine& l) { return l.t0 < reach; }) -
      view_.lines.begin());
  const std::size_t before = view_.lines.size() - kv;
  // If the view's tail is b, c and the new tail is b, c, d, only d is pushed. If it is b, d, then
  // c has become hidden and the tail is replaced.
  bool appended = after.size() >= before;
  for (std::size_t j = 0; appended && j < before; ++j) appended = view_.lines[kv + j].id == p.transcript[after[j]].id;

  if (appended) {
    const std::size_t was = view_.lines.size();
    for (std::size_t j = before; j < after.size(); ++j) {
      view_.lines.push_back(p.transcript[after[j]]);
      add_to_counts(view_.lines.back());
    }
    changed_from(was);
    return true;
  }
  // A line left the view or came back into it before its end.
  std::unordered_set<std::string_view> still;
  for (const auto at : after) still.insert(p.transcript[at].id);
  // Collected as copies before the resize below destroys the lines that own these ids.
  std::vector<std::string> gone;
  for (std::size_t j = kv; j < view_.lines.size(); ++j)
    if (!still.contains(view_.lines[j].id)) gone.push_back(view_.lines[j].id);
  view_.lines.resize(kv);
  for (const auto at : after) view_.lines.push_back(p.transcript[at]);
  // The sums cannot be corrected by subtracting: seconds are rounded after every line, and the
  // latest end does not remember the one before it.
  recount();
  changed_from(kv, std::move(gone));
  return true;
}

void KeptView::remake_table(const session::Package& p) {
  std::map<std::string, session::SpeakerInfo> table;
  // Labels come from the counted lines, so a stored speaker with no visible line is left out, and
  // one not stored gets a default entry.
  for (const auto& [label, seconds] : seconds_) {
    const auto stored = p.speakers.speakers.find(label);
    session::SpeakerInfo info = stored != p.speakers.speakers.end() ? stored->second : session::SpeakerInfo{};
    info.seconds = seconds;
    table.emplace_hint(table.end(), label, std::move(info));
  }
  // A name or a guess that changed shows in lines and summaries far back:
  // the next emit looks at all of them.
  if (!same_but_seconds(table, view_.speakers.speakers)) since_.reset();
  view_.speakers.speakers = std::move(table);
  view_.people = session::people_in(view_.speakers.speakers, view_.tally->heard);
}

void KeptView::add_to_counts(const TranscriptLine& l) {
  if (l.speaker != "?") {
    double& s = seconds_[l.speaker];
    // Rounded after every line, as Speakers::rebuild_from rounds.
    s = json::hundredths(s + spoken_s(l));
  }
  auto& tally = *view_.tally;
  if (session::is_blank(l.text)) {
    // A blank line from 3.0 to 4.5 counts as unrecognised and one from 3.0 to 3.4 does not. Either
    // way its seconds were already added above, but it does not count as said.
    if (l.t1 - l.t0 >= 1.0) ++tally.unrecognised;
    return;
  }
  ++view_.said;
  last_said_ = last_said_ ? std::max(*last_said_, l.t1) : l.t1;
  if (l.speaker != "?") tally.heard.insert(l.speaker);
}

void KeptView::recount() {
  seconds_.clear();
  last_said_.reset();
  view_.said = 0;
  view_.tally = MeetingView::Tally{};
  for (const auto& l : view_.lines) add_to_counts(l);
}

void KeptView::changed_from(std::size_t at, std::vector<std::string> gone) {
  notes_from_ = std::min(notes_from_, at);
  // Without `since_` anything may differ already, so there is nothing to narrow down.
  if (!since_) return;
  since_->lines_from = std::min(since_->lines_from, at);
  for (auto& id : gone) since_->gone.push_back(std::move(id));
}

std::optional<std::size_t> KeptView::find(std::string_view id) const {
  if (!package_) return std::nullopt;
  const auto it = ids_.find(std::string(id));
  if (it == ids_.end()) return std::nullopt;
  const TranscriptLine& stored = package_->transcript[it->second];
  // A hidden line is still in `ids_` but not in the view, so the search lands on another line or
  // the end, and the id check turns that into nothing.
  const auto at = std::lower_bound(view_.lines.begin(), view_.lines.end(), stored, earlier);
  if (at == view_.lines.end() || at->id != stored.id) return std::nullopt;
  return static_cast<std::size_t>(at - view_.lines.begin());
}

void KeptView::emitted() {
  // `find` searches by time and cannot be relied on here, so the next emit must look at
  // everything.
  if (!built_ || !followable_) {
    since_.reset();
    return;
  }
  Since next;
  next.lines_from = view_.lines.size();
  next.summaries = false;
  next.find = [this](std::string_view id) { return find(id); };
  since_ = std::move(next);
}

}  // namespace core::contract::view

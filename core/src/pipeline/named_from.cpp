// Names carried to the speaker numbers that now hold the voices they were given to.
#include <algorithm>
#include <compare>
#include <optional>
#include <set>

#include "contract/session/queries.hpp"
#include "pipeline/mapping.hpp"

namespace core::pipeline::mapping {

namespace {

// Corrected lines with this speaker cast no votes below, so overlap cannot carry a name to it.
constexpr std::string_view NO_SPEAKER = "?";

// Shared seconds of two lines: 1.0 to 4.0 against 3.0 to 6.0 gives min(4, 6) - max(1, 3) = 1.0.
// Lines that do not meet give a negative difference, which is raised to 0 so callers can test for
// more than 0.
double overlap(const TranscriptLine& a, const TranscriptLine& b) {
  return std::max(std::min(a.t1, b.t1) - std::max(a.t0, b.t0), 0.0);
}

// One name's bid for one label. `at` is the latest time the name was given and stays empty for
// bids made without naming records; `weight` is overlapping seconds, or the label's own seconds
// when the labels were kept.
struct Claim {
  std::string name;
  std::string label;
  std::optional<std::string> at;
  double weight = 0.0;
};

// Ascending: the last claim of a label wins.
bool weaker(const Claim& a, const Claim& b) {
  // A claim backed by naming records beats one without, whatever their weights.
  if (a.at.has_value() != b.at.has_value()) return !a.at.has_value();
  if (a.at && *a.at != *b.at) return *a.at < *b.at;
  // strong_order ranks every double, so the comparison stays a valid sort order even for odd
  // values such as NaN.
  if (const auto w = std::strong_order(a.weight, b.weight); w != 0) return w < 0;
  // Reversed on purpose: on a full tie the alphabetically first name sorts last and so wins.
  return a.name > b.name;
}

bool blank(const std::string& s) { return contract::session::is_blank(s); }

}  // namespace

std::pair<std::vector<Dropped>, std::map<std::string, SpeakerInfo>> Corrected::named_from(
    std::span<const TranscriptLine> history, std::span<const TranscriptLine> standing,
    const Speakers& speakers) const {
  std::vector<Claim> claims;
  std::set<std::string> handled;

  // 1. Claims from the lines each name was given on.
  for (const auto& [name, records] : speakers.named_by) {
    if (blank(name)) continue;
    std::map<std::string, double> votes;
    std::optional<std::string> latest;
    // Each record votes through the line it was given on, and votes from several records add up. A
    // name given on a line from 10 to 20 that now overlaps A for 3 s and B for 7 s claims B with
    // weight 7.
    for (const auto& record : records) {
      const TranscriptLine* found = nullptr;
      for (const auto& l : history)
        if (l.id == record.line) {
          found = &l;
          break;
        }
      if (!found)
        for (const auto& l : standing)
          if (l.id == record.line) {
            found = &l;
            break;
          }
      // A record whose line is found in neither list casts no vote, but its time still counts
      // towards `latest` below.
      if (!found) continue;
      for (const auto& c : lines) {
        if (c.track != found->track || c.speaker == NO_SPEAKER) continue;
        const double o = overlap(c, *found);
        if (o > 0) votes[c.speaker] += o;
      }
    }
    // Without votes the name is not marked handled, so the old labels may still claim it in step 2
    // or 3.
    if (votes.empty()) continue;
    for (const auto& r : records)
      if (!latest || r.at > *latest) latest = r.at;
    const std::pair<const std::string, double>* best = nullptr;
    for (const auto& v : votes) {
      if (!best) {
        best = &v;
        continue;
      }
      const auto w = std::strong_order(v.second, best->second);
      // Equal overlap goes to the label that by_speaker_number puts first, so the result does not
      // depend on the map's text order.
      if (w > 0 || (w == 0 && contract::session::by_speaker_number(v.first, best->first) < 0)) best = &v;
    }
    claims.push_back({name, best->first, latest, best->second});
    handled.insert(name);
  }

  if (!labels_kept) {
    // 2. Claims by the old label's lines, when the labels changed.
    std::map<std::string, std::map<std::string, double>> votes;
    // Each old line votes for its label's name with the time it shares with corrected lines of the
    // same track. Names settled by their own records are skipped, so this weaker evidence cannot
    // compete with them.
    for (const auto& s : standing) {
      const auto it = speakers.speakers.find(s.speaker);
      if (it == speakers.speakers.end() || !it->second.name || it->second.name->empty()) continue;
      const auto& name = *it->second.name;
      if (handled.contains(name)) continue;
      for (const auto& c : lines) {
        if (c.track != s.track || c.speaker == NO_SPEAKER) continue;
        const double o = overlap(c, s);
        if (o > 0) votes[name][c.speaker] += o;
      }
    }
    for (const auto& [name, by_label] : votes) {
      const std::pair<const std::string, double>* best = nullptr;
      // Only a strictly larger total replaces the best, so a tie keeps the label that comes first
      // in the map.
      for (const auto& v : by_label)
        if (!best || std::strong_order(v.second, best->second) > 0) best = &v;
      if (best) claims.push_back({name, best->first, std::nullopt, best->second});
    }
  } else {
    // 3. The labels stayed: every named label claims its own name.
    for (const auto& [label, info] : speakers.speakers) {
      if (!info.name || blank(*info.name) || handled.contains(*info.name)) continue;
      // Claims are made per label here, so a name standing on two labels can keep both.
      claims.push_back({*info.name, label, std::nullopt, info.seconds});
    }
  }

  // 4. One name per label.
  std::map<std::string, std::vector<Claim>> by_label;
  for (auto& c : claims) by_label[c.label].push_back(std::move(c));
  std::vector<Dropped> dropped;
  std::map<std::string, std::string> winners;
  for (auto& [label, group] : by_label) {
    // After the ascending sort the strongest claim is at the back; the others in the group are
    // reported as dropped in its favour.
    std::stable_sort(group.begin(), group.end(), weaker);
    const auto& winner = group.back();
    winners[label] = winner.name;
    for (std::size_t i = 0; i + 1 < group.size(); ++i) dropped.push_back({group[i].name, winner.name, label});
  }

  // 5. The new table from the corrected lines alone.
  Speakers fresh;
  fresh.rebuild_from(lines);
  auto table = std::move(fresh.speakers);
  if (table.empty()) return {std::move(dropped), std::move(table)};
  for (const auto& [label, name] : winners) {
    const auto it = table.find(label);
    // A label can win a name yet have no row in the rebuilt table; that name is then not written
    // anywhere.
    if (it == table.end()) continue;
    auto& info = it->second;
    info.name = name;
    // Enrolment and source follow the name, not the label number: they come from the first old
    // entry with the same name, and from the naming records only when there is no such entry.
    const SpeakerInfo* same = nullptr;
    for (const auto& [l, old] : speakers.speakers)
      if (old.name && *old.name == name) {
        same = &old;
        break;
      }
    const auto named = speakers.named_by.find(name);
    if (same) {
      info.enrolled = same->enrolled;
      info.source = same->source;
    } else {
      if (named != speakers.named_by.end())
        for (const auto& r : named->second)
          if (r.enrolled) {
            info.enrolled = r.enrolled;
            break;
          }
      if (named != speakers.named_by.end()) info.source = contract::session::NameSource::person;
    }
  }
  return {std::move(dropped), std::move(table)};
}

}  // namespace core::pipeline::mapping

/*
 * Gives each utterance a speaker number by comparing its voice embedding first with the enrolled
 * people and then with the voices heard so far. The constructor groups enrolled entries that sound
 * alike, and one number is shared by a whole group. `assign` looks for a clear match among the
 * groups, falls back to the clusters and opens a new cluster when nothing is near enough.
 * `assign_short` never hands out a number or changes a cluster; it can only repeat a speaker that
 * `assign` has already noted on the same track. Both kinds of speaker draw from one counter, so a
 * label belongs to either a group or a cluster.
 */
#include "pipeline/attribution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core::pipeline::attribution {
namespace {

// Lead the best group needs over the next one: 0.80 against 0.74 is only 0.06 ahead, so the
// utterance goes to the clusters instead.
constexpr float MARGIN = 0.08f;
// Caps the weight of a centroid's past, so from 50 utterances on each new one still moves it by
// 1/51.
constexpr std::uint32_t MOST_WEIGHT = 50;
constexpr double LONG_FROM_S = 2.0;
const std::string NOBODY = "?";

}  // namespace

float score(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return n == 0 ? -0.0f : sum;
}

// Each entry starts as its own group, and every close pair relabels the larger group index to the
// smaller. If 0 and 2 are close, and 1 and 2 are close, the labels go 0,1,2 to 0,1,0 to 0,0,0,
// although 0 and 1 never matched directly.
std::vector<std::size_t> group_by_voice(const People& people, float threshold) {
  std::vector<std::size_t> group(people.size());
  for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
  for (std::size_t j = 0; j < people.size(); ++j) {
    for (std::size_t k = j + 1; k < people.size(); ++k) {
      const auto& a = people[j].vector;
      const auto& b = people[k].vector;
      if (a.empty() || a.size() != b.size() || score(a, b) < threshold) continue;
      const std::size_t from = std::max(group[j], group[k]);
      const std::size_t to = std::min(group[j], group[k]);
      for (auto& g : group) {
        if (g == from) g = to;
      }
    }
  }
  return group;
}

std::optional<Closest> closest(const People& people, std::span<const std::size_t> groups, std::span<const float> query) {
  struct Candidate {
    std::size_t group;
    float score;
    const std::string* name;
  };
  std::vector<Candidate> candidates;
  const std::size_t n = std::min(people.size(), groups.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (people[i].vector.size() != query.size()) continue;
    candidates.push_back({groups[i], score(people[i].vector, query), &people[i].name});
  }
  if (candidates.empty()) return std::nullopt;
  // The stable sort lets the person listed first win on equal scores.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  Closest c{*candidates.front().name, candidates.front().group, candidates.front().score,
            -std::numeric_limits<float>::infinity()};
  // Entries of the winner's own group are passed over, so one voice enrolled under two names does
  // not compete with itself.
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].group != c.group) {
      c.runner_up = candidates[i].score;
      break;
    }
  }
  return c;
}

Attributor::Attributor(People people, Thresholds thresholds)
    : people_(std::move(people)), thresholds_(thresholds) {
  // Must read the member, since the parameter has been moved from by now.
  groups_ = group_by_voice(people_, thresholds_.person);
}

std::string Attributor::next_label() { return "S" + std::to_string(++count_); }

void Attributor::note(Track track, const std::string& speaker) {
  if (speaker == NOBODY) return;
  auto& t = of(track);
  t.seen.insert(speaker);
  t.last = speaker;
}

Assignment Attributor::assign(const std::optional<std::vector<float>>& embedding, Track track, double duration_s) {
  if (!embedding) return {NOBODY, std::nullopt};
  const auto& e = *embedding;
  const float cluster_threshold = duration_s < LONG_FROM_S ? thresholds_.short_segment : thresholds_.long_segment;
  Assignment result;
  const auto person = closest(people_, groups_, e);
  // With a single group the runner-up is minus infinity, so the margin holds and only the
  // threshold decides.
  if (person && person->best - person->runner_up >= MARGIN && person->best >= thresholds_.person) {
    if (const auto it = by_group_.find(person->group); it != by_group_.end()) {
      result.speaker = it->second;
    } else {
      result.speaker = next_label();
      by_group_.emplace(person->group, result.speaker);
      result.person = person->name;
    }
  } else {
    Cluster* best = nullptr;
    float best_score = 0.0f;
    for (auto& c : clusters_) {
      const float s = score(c.centroid, e);
      if (!best || s > best_score) {
        best = &c;
        best_score = s;
      }
    }
    if (best && best_score >= cluster_threshold) {
      const auto w = static_cast<float>(std::min(best->count, MOST_WEIGHT));
      const std::size_t n = std::min(best->centroid.size(), e.size());
      // Running mean: with a count of 1 the old centroid and the new embedding weigh half each.
      for (std::size_t i = 0; i < n; ++i) best->centroid[i] = (best->centroid[i] * w + e[i]) / (w + 1.0f);
      double squares = 0.0;
      for (const float v : best->centroid) squares += static_cast<double>(v) * v;
      // Scaling back to unit length keeps later dot products comparable with the thresholds; an
      // all-zero centroid is left alone to avoid dividing by zero.
      if (squares > 0.0) {
        const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
        for (auto& v : best->centroid) v *= scale;
      }
      ++best->count;
      result.speaker = best->label;
    } else {
      result.speaker = next_label();
      clusters_.push_back({result.speaker, e, 1});
    }
  }
  note(track, result.speaker);
  return result;
}

Assignment Attributor::assign_short(const std::optional<std::vector<float>>& embedding, Track track) {
  const auto& t = of(track);
  std::string speaker = NOBODY;
  // A track with one known speaker keeps it even without an embedding.
  if (t.seen.size() == 1) {
    speaker = *t.seen.begin();
  } else if (embedding && t.last) {
    const auto& e = *embedding;
    const std::string& last = *t.last;
    const auto cluster = std::find_if(clusters_.begin(), clusters_.end(), [&](const Cluster& c) { return c.label == last; });
    if (cluster != clusters_.end()) {
      if (cluster->centroid.size() == e.size() && score(cluster->centroid, e) >= thresholds_.keep) speaker = last;
    } else {
      // The last label is no cluster's, so it is looked up among the enrolled groups, and the
      // best-scoring member of that group decides.
      for (const auto& [group, label] : by_group_) {
        if (label != last) continue;
        std::optional<float> highest;
        for (std::size_t i = 0; i < people_.size() && i < groups_.size(); ++i) {
          if (groups_[i] != group || people_[i].vector.size() != e.size()) continue;
          const float s = score(people_[i].vector, e);
          if (!highest || s > *highest) highest = s;
        }
        if (highest && *highest >= thresholds_.keep) speaker = last;
        break;
      }
    }
  }
  note(track, speaker);
  return {speaker, std::nullopt};
}

}  // namespace core::pipeline::attribution

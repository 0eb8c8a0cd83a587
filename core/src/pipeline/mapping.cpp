/*
 * Corrects the speakers of a finished transcript from diarization clusters while keeping the
 * labels shown live wherever possible. correct() measures how long each cluster overlaps each live
 * label, lets best_pairs() choose the pairing with the largest total, and then gives the remaining
 * clusters a new label or merges them into the closest voice. Voices are compared through
 * ClusterVoices, which fetches each one on demand and caches it. Cluster names carry their track
 * before the first dash, so clusters of different tracks are never merged.
 */
#include "pipeline/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <set>

#include "contract/session/enums.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/standing.hpp"

namespace core::pipeline::mapping {

namespace {

// The label of a line without a speaker. It takes no part in pairing and collects no speaking
// time.
constexpr std::string_view NOBODY = "?";
// The least speech for which a cluster earns a new label, and a label stays in the result instead
// of being folded into a bigger one.
constexpr double MIN_SPEECH_S = 2.0;

// Seconds shared by two intervals: 1 to 4 and 3 to 6 give 1. Disjoint ones would come out negative
// and are raised to 0.
double overlap(double a0, double a1, double b0, double b1) { return std::max(std::min(a1, b1) - std::max(a0, b0), 0.0); }

// The number of "S<n>" (an optional "+" after the S), or nothing.
std::optional<std::uint32_t> number_of(std::string_view label) {
  if (label.size() < 2 || label[0] != 'S') return std::nullopt;
  std::string_view digits = label.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so a long run of digits is refused before the 64-bit value can
    // wrap.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Orders by number, so S2 comes before S10. Labels without a number sort last, and equal numbers
// such as S1 and S01 fall back to text order, which keeps the order strict for std::sort and
// std::unique.
bool numbers_in_less(const std::string& a, const std::string& b) {
  const auto na = number_of(a).value_or(std::numeric_limits<std::uint32_t>::max());
  const auto nb = number_of(b).value_or(std::numeric_limits<std::uint32_t>::max());
  if (na != nb) return na < nb;
  return a < b;
}

bool same_track(std::string_view a, std::string_view b) { return track_of(a) == track_of(b); }

}  // namespace

std::string cluster_id(Track track, std::int32_t cluster) {
  return std::string(contract::session::word(track)) + "-" + std::to_string(cluster);
}

std::optional<Track> track_of(std::string_view cluster) {
  // Only the first dash divides the name, so a negative cluster number, which adds a second one,
  // still gives the right track.
  const auto dash = cluster.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto head = cluster.substr(0, dash);
  for (const Track t : {Track::mic, Track::system})
    if (head == contract::session::word(t)) return t;
  return std::nullopt;
}

std::vector<bool> lines_of(std::span<const TranscriptLine> lines) { return contract::session::echo_hidden(lines); }

const ClusterVoices::Voice& ClusterVoices::voice(const std::string& cluster) {
  auto it = cache_.find(cluster);
  // An empty voice is cached too, so a cluster without one is not asked for again.
  if (it == cache_.end()) it = cache_.emplace(cluster, cluster_voice_ ? cluster_voice_(cluster) : Voice{}).first;
  return it->second;
}

// The plain dot product, which equals the cosine only for vectors of unit length. A missing voice
// or a difference in size gives nothing rather than 0, so callers can skip the candidate. The
// reference `va` is held while voice(b) may insert, so cache_ must be a container whose elements
// stay in place.
std::optional<float> ClusterVoices::similarity(const std::string& a, const std::string& b) {
  const auto& va = voice(a);
  const auto& vb = voice(b);
  if (!va || !vb || va->size() != vb->size()) return std::nullopt;
  float dot = 0.0f;
  for (std::size_t i = 0; i < va->size(); ++i) dot += (*va)[i] * (*vb)[i];
  return dot;
}

// Solves the assignment problem with the Hungarian method, maximising the total score rather than
// taking the best cell first. For {5, 4} and {4, 0} the rows get columns 1 and 0, a total of 8,
// where starting from the 5 would give only 5. All rows must be as long as the first.
std::vector<std::optional<std::size_t>> best_pairs(const std::vector<std::vector<double>>& scores) {
  const std::size_t rows = scores.size();
  if (rows == 0) return {};
  const std::size_t cols = scores.front().size();
  std::vector<std::optional<std::size_t>> out(rows);
  if (cols == 0) return out;
  const std::size_t n = std::max(rows, cols);
  auto cost = [&](std::size_t i, std::size_t j) -> double {  // 1-based
    // The method minimises, so scores are negated. Cells outside the real table cost 0 and pad it
    // to a square, which lets surplus rows or columns stay unmatched.
    if (i <= rows && j <= cols) return -scores[i - 1][j - 1];
    return 0.0;
  };
  const double INF = std::numeric_limits<double>::infinity();
  // u and v are the potentials of rows and columns, p[c] is the row matched to column c, with 0
  // for none, and way[c] is the column before c on the search path.
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
  std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::vector<double> minv(n + 1, INF);
    std::vector<bool> used(n + 1, false);
    // Grows a path from row i, each time adding the column with the least reduced cost, until it
    // meets a column without a row.
    do {
      used[j0] = true;
      const std::size_t i0 = p[j0];
      double delta = INF;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double cur = cost(i0, j) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Shifting the potentials by delta keeps reduced costs from going negative and makes the
      // chosen column's cost zero.
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks back along the path and moves each row one column on, which frees a place for row i
    // without unmatching any earlier row.
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  for (std::size_t c = 1; c <= n; ++c) {
    const std::size_t r = p[c];
    // Padding and pairs with a score of 0 are left out: no overlap is no evidence of the same
    // speaker.
    if (c <= cols && r >= 1 && r <= rows && scores[r - 1][c - 1] > 0.0) out[r - 1] = c - 1;
  }
  return out;
}

Corrected correct(std::span<const TranscriptLine> live, std::span<const TranscriptLine> lines,
                  std::span<const std::optional<std::string>> owners_in, std::span<const DiarizationSegment> segments,
                  const Speakers& speakers, ClusterVoices& voices) {
  // 1. Owners.
  std::vector<std::optional<std::string>> owners(lines.size());
  // Lines beyond the end of owners_in count as having no owner.
  for (std::size_t j = 0; j < lines.size() && j < owners_in.size(); ++j) owners[j] = owners_in[j];

  // 2. Clusters by their first start.
  std::map<std::string, double> first;
  for (const auto& s : segments) {
    auto [it, fresh] = first.try_emplace(s.cluster, std::numeric_limits<double>::infinity());
    // fmin passes over a NaN start. The order by first start matters later, because step 13 hands
    // out new numbers in it.
    it->second = std::fmin(it->second, s.t0);
  }
  std::vector<std::string> clusters;
  for (const auto& [c, t] : first) clusters.push_back(c);
  std::stable_sort(clusters.begin(), clusters.end(), [&](const std::string& a, const std::string& b) {
    const double ta = first[a], tb = first[b];
    if (ta < tb) return true;
    if (tb < ta) return false;
    return a < b;
  });

  // 3. Live labels.
  std::vector<std::string> labels;
  for (const auto& l : live)
    if (l.speaker != NOBODY) labels.push_back(l.speaker);
  std::sort(labels.begin(), labels.end(), numbers_in_less);
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());

  Corrected out;
  // 4. No clusters: the lines keep their labels.
  if (clusters.empty()) {
    out.lines.assign(lines.begin(), lines.end());
    out.labels_kept = true;
    out.speakers = out.named_from(live, live, speakers).second;
    return out;
  }

  // 5. Overlap of each cluster with each live label on its track.
  std::map<std::string, std::size_t> column;
  for (std::size_t c = 0; c < labels.size(); ++c) column[labels[c]] = c;
  std::map<std::string, std::vector<const DiarizationSegment*>> of_cluster;
  for (const auto& s : segments) of_cluster[s.cluster].push_back(&s);
  std::vector<std::vector<double>> matrix(clusters.size(), std::vector<double>(labels.size(), 0.0));
  for (const auto& l : live) {
    if (l.speaker == NOBODY) continue;
    const std::size_t col = column[l.speaker];
    for (std::size_t r = 0; r < clusters.size(); ++r) {
      const auto dash = clusters[r].find('-');
      // Speech on the other track is no evidence. A live line from 0 to 5 s adds 2 + 1 = 3 for
      // same-track segments at 1 to 3 s and 4 to 7 s.
      if (dash == std::string::npos || std::string_view(clusters[r]).substr(0, dash) != contract::session::word(l.track)) continue;
      for (const auto* s : of_cluster[clusters[r]]) matrix[r][col] += overlap(l.t0, l.t1, s->t0, s->t1);
    }
  }

  // 6. Pairs.
  const auto pairs = best_pairs(matrix);

  // 7. Owning and speaking.
  std::set<std::string> owning, speaking;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (!owners[j]) continue;
    owning.insert(*owners[j]);
    if (lines[j].has_words()) speaking.insert(*owners[j]);
  }

  // 8. Echo flags, with a line of nobody standing for its owner.
  std::vector<TranscriptLine> copy(lines.begin(), lines.end());
  for (std::size_t j = 0; j < copy.size(); ++j)
    if (copy[j].speaker == NOBODY && owners[j]) copy[j].speaker = *owners[j];
  const auto echo = lines_of(copy);

  // 9. Speech per owning cluster.
  std::map<std::string, double> speech;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    // A cluster heard only in echo lines gets no entry here although it is in `speaking`; step 13
    // treats that as too short.
    if (!owners[j] || echo[j] || !lines[j].has_words()) continue;
    speech[*owners[j]] += std::max(lines[j].t1 - lines[j].t0, 0.0);
  }

  // 10. Paired clusters.
  std::vector<std::pair<std::string, std::string>> assigned;
  for (std::size_t r = 0; r < clusters.size(); ++r) {
    if (!pairs[r]) continue;
    const auto& label = labels[*pairs[r]];
    // A cluster that owns no line gets no mapping, but its pair still goes into `assigned`, where
    // its voice can attract others.
    if (owning.contains(clusters[r])) out.mapping[clusters[r]] = label;
    assigned.emplace_back(label, clusters[r]);
  }

  // 11. The next new number.
  std::uint64_t next = 0;
  // Numbering goes on from the highest live number: after S1 and S4 the next new label is S5, so
  // gaps are not reused.
  for (const auto& l : labels)
    if (auto n = number_of(l)) next = std::max<std::uint64_t>(next, *n);

  // 12. Labels in use.
  std::set<std::string> used;
  for (const auto& [c, l] : out.mapping) used.insert(l);
  if (!assigned.empty()) {
    std::set<std::string> assigned_labels;
    for (const auto& [l, c] : assigned) assigned_labels.insert(l);
    // A line without an owner keeps a paired label, so that label also counts towards the expected
    // number of speakers.
    for (std::size_t j = 0; j < lines.size(); ++j)
      if (!owners[j] && assigned_labels.contains(lines[j].speaker)) used.insert(lines[j].speaker);
  }

  // 13. Unpaired clusters: a new number, or merged into the closest voice.
  std::set<std::string> dropped;
  for (std::size_t r = 0; r < clusters.size(); ++r) {
    const auto& cluster = clusters[r];
    if (pairs[r] || !owning.contains(cluster)) continue;
    // Evaluated afresh for each cluster, since the labels added in this loop fill the quota. With
    // 2 expected and S1 and S2 in use, even a cluster with 10 s of speech is merged and counted as
    // held, not as too short.
    const bool full = voices.expected_speakers && used.size() >= *voices.expected_speakers;
    if (speaking.contains(cluster)) {
      const auto it = speech.find(cluster);
      const bool too_short = it == speech.end() || it->second < MIN_SPEECH_S;
      if (!too_short && !full) {
        ++next;
        std::string label = "S" + std::to_string(next);
        assigned.emplace_back(label, cluster);
        used.insert(label);
        out.mapping[cluster] = label;
        continue;
      }
      if (full)
        ++out.held_for_count;
      else
        ++out.too_short;
    } else if (full) {
      ++out.held_for_count;
    }
    dropped.insert(cluster);
    // Candidates include labels created earlier in this loop. `best` points into `assigned`, which
    // must not grow during the search. If no voice can be compared, the cluster stays unmapped and
    // step 15 leaves its lines with the labels they had.
    const std::pair<std::string, std::string>* best = nullptr;
    float best_score = 0.0f;
    for (const auto& a : assigned) {
      if (!same_track(a.second, cluster)) continue;
      const auto s = voices.similarity(cluster, a.second);
      if (!s) continue;
      if (!best || *s > best_score) {
        best = &a;
        best_score = *s;
      }
    }
    if (best) {
      used.insert(best->first);
      out.mapping[cluster] = best->first;
    }
  }

  // 14. Labels that may stand.
  std::set<std::string> keep;
  for (const auto& [c, l] : out.mapping) keep.insert(l);
  for (const auto& [l, c] : assigned) keep.insert(l);
  // The label of a line whose owner has no mapping must also stand, or unowned lines with the same
  // label would lose it.
  for (std::size_t j = 0; j < lines.size(); ++j)
    if (owners[j] && !out.mapping.contains(*owners[j])) keep.insert(lines[j].speaker);

  // 15. Speakers of the lines.
  out.lines.assign(lines.begin(), lines.end());
  for (std::size_t j = 0; j < out.lines.size(); ++j) {
    auto& l = out.lines[j];
    if (owners[j]) {
      if (auto it = out.mapping.find(*owners[j]); it != out.mapping.end()) l.speaker = it->second;
    } else if (!keep.contains(l.speaker)) {
      l.speaker = std::string(NOBODY);
    }
  }

  // 16. Seconds spoken per label.
  const auto echo2 = lines_of(out.lines);
  std::map<std::string, double> total;
  for (std::size_t j = 0; j < out.lines.size(); ++j) {
    const auto& l = out.lines[j];
    if (echo2[j] || !l.has_words() || l.speaker == NOBODY) continue;
    total[l.speaker] += std::max(l.t1 - l.t0, 0.0);
  }
  std::set<std::string> big;
  for (const auto& [l, s] : total)
    if (s >= MIN_SPEECH_S) big.insert(l);

  // 17. Speakers who said too little go to the closest big voice.
  std::map<std::string, std::optional<std::string>> replacement;
  for (std::size_t j = 0; j < out.lines.size(); ++j) {
    auto& l = out.lines[j];
    // A label absent from `total` has no countable speech at all, for instance only echo lines,
    // and is left alone. One with a small total is replaced.
    if (l.speaker == NOBODY || big.contains(l.speaker) || !total.contains(l.speaker)) continue;
    if (!owners[j]) {
      l.speaker = std::string(NOBODY);
      continue;
    }
    const auto& owner = *owners[j];
    auto it = replacement.find(owner);
    // The choice is made once per owning cluster, so all its lines move to the same label. With no
    // comparable big voice on the track they go to nobody.
    if (it == replacement.end()) {
      std::optional<std::string> choice;
      float best_score = 0.0f;
      for (const auto& [label, other] : assigned) {
        if (!big.contains(label) || !same_track(other, owner)) continue;
        const auto s = voices.similarity(owner, other);
        if (!s) continue;
        if (!choice || *s > best_score) {
          choice = label;
          best_score = *s;
        }
      }
      it = replacement.emplace(owner, choice).first;
    }
    l.speaker = it->second ? *it->second : std::string(NOBODY);
  }

  // 18. Their clusters count as too short.
  for (const auto& [owner, label] : replacement) {
    // A cluster already dropped in step 13 has been counted there, and the insert result keeps it
    // from being counted twice.
    if (dropped.insert(owner).second) ++out.too_short;
    if (label)
      out.mapping[owner] = *label;
    else
      out.mapping.erase(owner);
  }

  // 19. Changed lines.
  for (std::size_t j = 0; j < out.lines.size(); ++j)
    if (out.lines[j].speaker != lines[j].speaker) out.changed[out.lines[j].id] = out.lines[j].speaker;

  // 20. Names.
  out.speakers = out.named_from(live, live, speakers).second;
  return out;
}

}  // namespace core::pipeline::mapping

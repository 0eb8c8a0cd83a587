#pragma once
// Who spoke an utterance, from its voice embedding: first the people enrolled
// in the library, then the voices found during the meeting; short utterances
// may keep the track's previous speaker. Speaker numbers are "S1", "S2", ...
// in the order handed out, never reused; "?" names nobody.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "contract/session/enums.hpp"

namespace core::pipeline::attribution {

using contract::session::Track;

struct Person {
  std::string name;
  std::vector<float> vector;
};
using People = std::vector<Person>;

// Plain dot product over the common length, summed in index order.
float score(std::span<const float> a, std::span<const float> b);

// Single-link groups of close voices: one index per entry, the smallest entry
// index of its group. Vectors of other lengths never join.
std::vector<std::size_t> group_by_voice(const People& people, float threshold);

struct Closest {
  std::string name;
  std::size_t group = 0;
  float best = 0.0f;
  float runner_up = 0.0f;  // best of any other group; minus infinity when none
};
std::optional<Closest> closest(const People& people, std::span<const std::size_t> groups, std::span<const float> query);

struct Thresholds {
  float person = 0.65f;
  float long_segment = 0.55f;
  float short_segment = 0.445f;
  float keep = 0.3f;
};

struct Assignment {
  std::string speaker;                // "?" or a speaker number
  std::optional<std::string> person;  // on the decision that first binds a number to an enrolled voice
};

class Attributor {
 public:
  Attributor(People people, Thresholds thresholds);

  // Utterances of 1 s and more.
  Assignment assign(const std::optional<std::vector<float>>& embedding, Track track, double duration_s);
  // Shorter utterances.
  Assignment assign_short(const std::optional<std::vector<float>>& embedding, Track track);

  std::uint32_t count() const { return count_; }
  // Numbers handed out from now on come after "S<n>": a meeting that already
  // has speakers goes on from its highest number.
  void number_after(std::uint32_t n) { count_ = std::max(count_, n); }

 private:
  struct Cluster {
    std::string label;
    std::vector<float> centroid;
    std::uint32_t count = 1;
  };
  struct TrackSpeakers {
    std::optional<std::string> last;
    std::set<std::string> seen;
  };

  std::string next_label();
  TrackSpeakers& of(Track track) { return track == Track::mic ? mic_ : system_; }
  void note(Track track, const std::string& speaker);

  People people_;
  std::vector<std::size_t> groups_;
  std::vector<Cluster> clusters_;
  TrackSpeakers mic_;
  TrackSpeakers system_;
  std::map<std::size_t, std::string> by_group_;
  Thresholds thresholds_;
  std::uint32_t count_ = 0;
};

}  // namespace core::pipeline::attribution

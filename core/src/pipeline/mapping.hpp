#pragma once
// Speaker mapping after a meeting: which speaker number each diarizer cluster
// stands for, which number every final line carries, new numbers for voices
// the live pipeline never told apart, clusters that spoke too little or would
// exceed the expected number of people merged into the closest voice, and the
// names carried over to the numbers that now hold the voices they were given to.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"

namespace core::pipeline::mapping {

using contract::session::DiarizationSegment;
using contract::session::SpeakerInfo;
using contract::session::Speakers;
using contract::session::Track;
using contract::session::TranscriptLine;

// "mic-3", "system-0": the track's name, "-", the diarizer's cluster number.
std::string cluster_id(Track track, std::int32_t cluster);
// The track named before the first "-", or nothing.
std::optional<Track> track_of(std::string_view cluster);

// One flag per line: the microphone line only repeats the far end.
std::vector<bool> lines_of(std::span<const TranscriptLine> lines);

// A name that lost its speaker number to another name.
struct Dropped {
  std::string name;
  std::string winner;
  std::string speaker;
  bool operator==(const Dropped&) const = default;
};

// The voices the correction may compare, asked for lazily, once per cluster.
class ClusterVoices {
 public:
  using Voice = std::optional<std::vector<float>>;
  ClusterVoices(std::optional<std::uint32_t> expected, std::function<Voice(std::string_view)> cluster_voice)
      : expected_speakers(expected), cluster_voice_(std::move(cluster_voice)) {}

  std::optional<std::uint32_t> expected_speakers;
  const Voice& voice(const std::string& cluster);
  // The dot product of two clusters' voices of one length; nothing otherwise.
  std::optional<float> similarity(const std::string& a, const std::string& b);

 private:
  std::function<Voice(std::string_view)> cluster_voice_;
  std::map<std::string, Voice> cache_;
};

struct Corrected {
  std::vector<TranscriptLine> lines;
  std::map<std::string, std::string> mapping;
  std::map<std::string, std::string> changed;  // line id to its new speaker
  std::uint64_t held_for_count = 0;
  std::uint64_t too_short = 0;
  std::map<std::string, SpeakerInfo> speakers;
  bool labels_kept = false;

  // The speakers section for these lines with the names of `speakers` carried
  // over; `history` is searched for naming lines before `standing`.
  std::pair<std::vector<Dropped>, std::map<std::string, SpeakerInfo>> named_from(
      std::span<const TranscriptLine> history, std::span<const TranscriptLine> standing,
      const Speakers& speakers) const;
};

// One optional column per row: the pairing of largest total score, only
// where a pair's score is above 0.
std::vector<std::optional<std::size_t>> best_pairs(const std::vector<std::vector<double>>& scores);

// `owners[i]` is the cluster owning `lines[i]`, when there is one.
Corrected correct(std::span<const TranscriptLine> live, std::span<const TranscriptLine> lines,
                  std::span<const std::optional<std::string>> owners, std::span<const DiarizationSegment> segments,
                  const Speakers& speakers, ClusterVoices& voices);

}  // namespace core::pipeline::mapping

#pragma once
// Naming a finished meeting's speaker numbers by voice: each number's voice
// from its own clips of the recording, compared with the library's enrolled
// voiceprints; a clear match names the number, and a name that no person gave
// is withdrawn when the voice no longer matches anyone clearly.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/track.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "models/roles.hpp"
#include "pipeline/attribution.hpp"

namespace core::pipeline::identify {

using contract::session::Track;

// How a number is named at the moment it is looked at.
struct Person {
  bool operator==(const Person&) const = default;
};
struct Name {
  std::string text;
  bool operator==(const Name&) const = default;
};
struct Unnamed {
  bool operator==(const Unnamed&) const = default;
};
using Named = std::variant<Person, Name, Unnamed>;
Named named(const contract::session::Speakers& speakers, std::string_view label);

struct Number {
  std::string label;
  std::optional<std::vector<float>> voice;
  Named named = Unnamed{};
};

struct Recognised {
  std::string label;
  std::string name;
  float score = 0.0f;
  std::optional<float> runner_up;
  bool operator==(const Recognised&) const = default;
};
struct Withdrawn {
  std::string label;
  std::string name;
  bool operator==(const Withdrawn&) const = default;
};
using Decision = std::variant<Recognised, Withdrawn>;
const std::string& label_of(const Decision& d);

struct Result {
  std::vector<Decision> applied;
  std::optional<std::string_view> skipped;  // a fixed code
};

using OpenedTrack = std::pair<Track, const audio::track::Samples*>;

struct Context {
  const models::roles::ModelSet* models = nullptr;
  std::function<void()> go_on;
  std::uint32_t threads = 1;
  float threshold = 0.65f;
};

// The number's voice and the seconds it was made of; nothing under 10 s.
using Embed = std::function<std::optional<std::vector<float>>(std::span<const float>)>;
std::optional<std::pair<std::vector<float>, double>> voice_of(
    std::span<const contract::session::TranscriptLine> lines, std::string_view label,
    const std::map<std::string, contract::session::Cut, std::less<>>& cuts, std::span<const OpenedTrack> tracks,
    const Embed& embed, std::size_t dim);

std::vector<Decision> decide(std::span<const Number> numbers, float threshold, const attribution::People& people);

Result identify(const contract::session::Session& session, std::span<const OpenedTrack> tracks, const Context& context);

}  // namespace core::pipeline::identify

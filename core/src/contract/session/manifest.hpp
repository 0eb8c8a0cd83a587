#pragma once
// The recorded audio of a meeting: audio/manifest.json (where the segment
// files live, each sealed segment, silent stretches, output changes) and
// audio/cuts.jsonl (the exact samples of each transcript line). Positions are
// 16 kHz sample counts on each track's own axis, from the meeting's start.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"
#include "io/error.hpp"

namespace core::contract::session {

// One sealed WAV file.
struct Segment {
  std::string file;  // a name in the segment folder, or with root "source" an absolute path
  Track track = Track::mic;
  std::string t0_wall;                     // RFC 3339, kept as written
  std::optional<std::uint64_t> t0_samples;  // absent in meetings of older builds
  double duration_s = 0.0;
  std::string sha256;

  bool operator==(const Segment&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Segment> from_json(const Json& v);
};

// Silence placed on the meeting's clock where a track handed over no audio.
struct QuietStretch {
  Track track = Track::mic;
  std::uint64_t t0_samples = 0;
  double duration_s = 0.0;

  bool operator==(const QuietStretch&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<QuietStretch> from_json(const Json& v);
};

// Where the computer's sound came out from a sample of the microphone track on.
struct OutputStretch {
  std::uint64_t t0_samples = 0;
  Output output = Output::speakers;

  bool operator==(const OutputStretch&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<OutputStretch> from_json(const Json& v);
};

struct AudioManifest {
  ManifestRoot root = ManifestRoot::local;
  std::optional<std::string> dir;
  std::optional<std::string> device;
  std::optional<std::string> device_id;
  std::optional<std::string> cleared_at;  // RFC 3339, kept as written
  std::vector<Segment> segments;
  std::vector<QuietStretch> quiet;
  std::vector<OutputStretch> outputs;

  bool operator==(const AudioManifest&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<AudioManifest> from_json(const Json& v);
  // Replaces the file at `path` whole with the pretty form.
  [[nodiscard]]
  static std::expected<void, io::Error> write_json(const std::filesystem::path& path, const AudioManifest& manifest);
};

// The samples of one transcript line.
struct Cut {
  std::string id;
  Track track = Track::mic;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::vector<std::uint64_t>> chars;  // the sample at which each character was said

  bool operator==(const Cut&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Cut> from_json(const Json& v);
};

}  // namespace core::contract::session

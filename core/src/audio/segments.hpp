#pragma once
// The segment book of one recording: numbers and names the segment files,
// records each sealed one with its position, wall-clock start, duration and
// SHA-256, the quiet stretches and output changes, and rewrites the audio
// manifest after every change. Also the readers of a finished manifest, and
// the repair of segments a recorder left unsealed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/encode.hpp"
#include "clock.hpp"
#include "contract/session/manifest.hpp"
#include "io/error.hpp"

namespace core::audio::segments {

using contract::session::AudioManifest;
using contract::session::Output;
using contract::session::Track;

// "mic-1.wav", "system-12.wav".
std::string segment_name(Track track, std::uint32_t number, std::string_view extension);

using encode::is_plain_component;

class Segments {
 public:
  // `dir` receives the segment files; it is the folder of `manifest_path` or
  // one folder directly inside it. No manifest path: never written.
  Segments(std::filesystem::path dir, std::string device, std::optional<std::filesystem::path> manifest_path);

  Segments& recorded_by(std::optional<std::string> device_id);

  // The next file of the track (its path and number); nothing is created or recorded.
  std::pair<std::filesystem::path, std::uint32_t> open(Track track, std::string_view extension);
  [[nodiscard]]
  std::expected<void, io::Error> seal(Track track, const std::filesystem::path& finished, clock::Time wall_start,
                                      std::uint64_t t0, double duration_s);
  [[nodiscard]] std::expected<void, io::Error> quiet(Track track, std::uint64_t t0, std::uint64_t samples);
  [[nodiscard]] std::expected<void, io::Error> output(std::uint64_t t0, Output kind);

  AudioManifest manifest() const;
  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<contract::session::Segment>& sealed() const { return segments_; }

 private:
  [[nodiscard]] std::expected<void, io::Error> write_manifest() const;

  std::filesystem::path dir_;
  std::string device_;
  std::vector<contract::session::Segment> segments_;
  std::vector<contract::session::QuietStretch> quiet_;
  std::vector<contract::session::OutputStretch> outputs_;
  std::optional<std::string> device_id_;
  std::optional<std::filesystem::path> manifest_path_;
  std::map<std::string, std::uint32_t, std::less<>> counters_;
};

// How much silence a track owes to keep pace with the wall clock.
struct Timeline {
  clock::Time start;
  std::uint64_t fed = 0;
  // Owed samples to the sample: the whole milliseconds since the start, less what was fed.
  std::uint64_t owed_samples(clock::Time now) const;
  // Owed samples in whole 100 ms blocks of 1,600.
  std::uint64_t catch_up_samples(clock::Time now) const;
};

struct Placed {
  std::filesystem::path path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  Track track = Track::mic;
  bool operator==(const Placed&) const = default;
};

// The meeting's audio folder: its data folder joined with "audio".
std::filesystem::path audio_folder(const std::filesystem::path& meeting);
// Where a live recording keeps the meeting's segment files on this computer:
// the folder named by the meeting inside the app-data audio folder.
std::filesystem::path kept_locally(const std::filesystem::path& meeting);
// The folder of a manifest's segment files, or nothing for root "source" and
// for a `dir` that would leave both the meeting's audio folder and
// kept_locally.
std::optional<std::filesystem::path> files_folder(const AudioManifest& m, const std::filesystem::path& meeting);
// Where each segment is and which positions it covers; nothing when a segment
// has no position or names a file outside its folder.
std::optional<std::vector<Placed>> place(const AudioManifest& m, const std::filesystem::path& meeting);
bool every_file_here(const AudioManifest& m, const std::filesystem::path& meeting);

enum class Whereabouts { Here, Elsewhere, Unknown };
struct ThisMachine {
  std::string name;
  std::vector<std::string> other_names;
  std::optional<std::string> id;
};
Whereabouts whereabouts(const AudioManifest& m, const std::filesystem::path& meeting, const ThisMachine& me);

struct Repair {
  enum class Kind { Repaired, Removed, LeftAlone };
  Kind kind = Kind::LeftAlone;
  std::uint64_t samples = 0;  // with Repaired
  bool operator==(const Repair&) const = default;
};
// Never fails: a file it cannot mend is left alone.
Repair repair_unsealed(const std::filesystem::path& path);
// Renames the file to "<name>.partial" beside it unless that exists; the new path.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path);

}  // namespace core::audio::segments

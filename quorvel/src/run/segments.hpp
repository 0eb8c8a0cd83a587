#pragma once
// The recorder's segment files while a meeting is recorded live: the current
// segment of each track, how it is begun, written, cut and sealed into the
// meeting's audio manifest, the silence that keeps a track's timeline in step
// with the wall clock, the quiet stretches and output changes, and the
// run-log events of all of these. No failure here ends the recording: it is
// logged, and the audio that could not be kept is counted as lost.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "audio/encode.hpp"
#include "audio/segments.hpp"
#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "io/error.hpp"
#include "log/run_log.hpp"
#include "log/value.hpp"
#include "pipeline/chain.hpp"

namespace quorvel::run::segments {

using core::audio::segments::Segments;
using core::contract::session::Output;
using core::contract::session::Track;

// Free space below this counts a failed write as a full disk.
inline constexpr std::uint64_t low_disk_bytes = 500'000'000;
// A segment is cut once it has received this much audio, unless the capture says otherwise.
inline constexpr double default_length_s = 300.0;

// The current segment of one track.
struct Open {
  enum class State { pending, open, open_failed, write_failed };
  State state = State::pending;
  std::unique_ptr<core::audio::encode::SegmentWriter> writer;  // only while open
  std::filesystem::path path;
  Track track = Track::mic;
  std::uint64_t start = 0;     // where it begins on the track's axis, in samples
  std::uint64_t received = 0;  // samples given to it, written or not
  std::uint64_t written = 0;   // samples written
  bool just_opened = false;
};

// What writing and sealing share for the whole recording.
struct Book {
  Segments& segments;
  core::clock::Time start_wall;  // the recording's start, sample 0 of every track
  double length_s = default_length_s;
  const core::clock::Clock& clock;
  const core::log::RunLog* run_log = nullptr;
};

// The track's next segment, beginning at `position`; no file is made yet.
Open begin(Segments& segments, Track track, std::uint64_t position);

// Gives one chunk of the track's audio to its segment: cuts it first when it
// is full, creates its file on the first chunk, writes the samples and hands
// them to the system at once, so that a recorder killed afterwards leaves
// them in the file. Whether a cut lost the segment before.
bool write(Open& open, std::span<const float> samples, const Book& book);

// Ends the segment and records it in the manifest. Whether its audio was lost.
bool seal(Open& open, const Book& book);

// Feeds the track silence in whole 100 ms blocks up to `now`, counting
// `counted` samples as fed already; the samples fed.
std::uint64_t catch_up(core::pipeline::Chain& chain, Track track, std::uint64_t counted, core::clock::Time start_wall,
                       core::clock::Time now);

// As catch_up, but to the sample: whole blocks, then one shorter block of
// the rest, so that a track's first audio lands where it was heard.
std::uint64_t place(core::pipeline::Chain& chain, Track track, std::uint64_t counted, core::clock::Time start_wall,
                    core::clock::Time now);

// Records that the track was quiet for `length` samples from `from`.
void quiet(Segments& segments, Track track, std::uint64_t from, std::uint64_t length, const core::clock::Clock& clock,
           const core::log::RunLog* run_log);

// Records where the computer's sound comes out from microphone sample `at` on.
void output(Segments& segments, std::uint64_t at, Output kind, const core::clock::Clock& clock,
            const core::log::RunLog* run_log);

// The fields every failure event carries: `error` ("denied", "disk_full" or
// "write_failed", the free space of `folder` read for it), the io error's
// cause, and `file` (a segment name, or "manifest.json").
core::log::Fields failure_fields(const core::io::Error& err, const std::filesystem::path& folder,
                                 std::string_view file);

// The track's word as a log value.
core::log::Value track_value(Track track);

}  // namespace quorvel::run::segments

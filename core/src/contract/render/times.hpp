#pragma once
// Wall-clock times in the process's local zone, positions as clocks, and the
// lengths the notes speak of: how long a meeting was, how far its transcript
// reaches, how much of its recording is kept. Pure, apart from registering the
// local-zone reader once per process.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/render/spans.hpp"
#include "contract/render/zone.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/record.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"

namespace core::contract::render {

using session::MicOff;

// How much of a recording is kept.
enum class KeptKind { whole, short_, none, cleared };

struct Kept {
  KeptKind kind = KeptKind::whole;
  std::optional<double> seconds;  // read only with `short_`

  bool operator==(const Kept&) const = default;
  session::Json to_json() const;
  static session::Parsed<Kept> from_json(const session::Json& v);
};


// The instant of an RFC 3339 text, to the second (fractions dropped), when it
// is one and lies in the years 1679 to 2261; nothing otherwise.
std::optional<std::chrono::sys_seconds> instant_of(std::string_view rfc3339);

// "%Y-%m-%d %H:%M" in `zone`; a text that is not an RFC 3339 time comes back unchanged.
std::string local_stamp(std::string_view rfc3339, const Zone& zone);
// "%Y-%m-%dT%H:%M:%S%:z" in `zone`, with the offset of that instant; a text
// that is not an RFC 3339 time comes back unchanged.
std::string local_iso(std::string_view rfc3339, const Zone& zone);

// A position as a clock: 0:05, 59:59, 1:00:00. Not finite or negative is 0:00.
std::string clock(double seconds);

// The length with the paused stretches taken out (each paused moment once),
// rounded to two decimals; with no stretches the length unchanged.
double unpaused_s(std::span<const MicOff> paused, double length);

// How much of a track's length lies in stretches the person paused or, for the
// microphone, switched off (the system track keeps recording with the
// microphone off). Each moment counts once.
double not_recorded_s(bool system, std::span<const MicOff> mic_off, std::span<const MicOff> paused, double length);

// Seconds of silence the manifest records as put in on a track where it handed over no audio.
double quiet_seconds(const session::AudioManifest& m, session::Track track);

// The length to show for a meeting: the one already known, else the longer
// track of the recorded segments, else ended_at - started_at to the millisecond.
std::optional<double> meeting_length_s(const session::Meta& meta, std::optional<double> known,
                                       const std::optional<session::AudioManifest>& manifest);

// The largest of the values present; a value that is not a number loses to any other.
std::optional<double> crashed_length_s(std::optional<double> a, std::optional<double> b, std::optional<double> c);

// The largest end among the lines that have words; nothing when none has.
std::optional<double> reached_s(std::span<const session::TranscriptLine> lines);

// How much of the recording is kept.
Kept audio_kept(const session::Meta& meta, const std::optional<session::AudioManifest>& manifest, std::optional<double> length,
                std::span<const MicOff> mic_off, std::span<const MicOff> paused);

}  // namespace core::contract::render

namespace core::contract::session {
template <>
struct Words<render::KeptKind> {
  static constexpr std::string_view name = "KeptKind";
  static constexpr std::array<std::string_view, 4> words{"whole", "short", "none", "cleared"};
};
}  // namespace core::contract::session

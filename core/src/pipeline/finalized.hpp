#pragma once
// What finalisation is given and what it hands back: its configuration, the
// pacing and progress interfaces the caller implements, the skip codes and
// the result that the recorder logs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "contract/session/enums.hpp"
#include "models/roles.hpp"
#include "pipeline/identify.hpp"
#include "pipeline/mapping.hpp"
#include "speech/hotwords.hpp"

namespace core::pipeline::finalize {

using contract::session::Detail;
using contract::session::Track;

// Holds finalisation back while the computer is needed elsewhere.
class Pace {
 public:
  virtual ~Pace() = default;
  // Returns when the work may go on; called from several threads at once.
  virtual void go_on() = 0;
  // How many of the `wanted` threads may be used (0 counts as 1).
  virtual std::uint32_t threads(std::uint32_t wanted) = 0;
};

// What finalisation is doing, and how far it has got (0 to 1, or nothing);
// called on the finalising thread only.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void step(Detail detail, std::optional<double> fraction) = 0;
};

// A recogniser being made for a run (recognise.hpp).
struct Loading;

struct Config {
  // Participants the user expects; nothing when unknown or 0.
  std::optional<std::uint32_t> expected_speakers;
  models::roles::ModelSet models;
  // Where audio that cannot be read directly is decoded; the caller makes it
  // and removes it afterwards.
  std::filesystem::path scratch;
  Pace* pace = nullptr;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t diarize_threads = 4;
  std::uint32_t embed_threads = 1;
  // The microphone is echo-cancelled against the system track.
  bool cancels_echo = true;
  // The whole recording is recognised, not only up to the live transcript's end.
  bool rehear_all = false;
  // The recogniser the caller started making; without one it is started here.
  std::shared_ptr<Loading> recogniser;
};
using Options = Config;

enum class SpeakersHint : std::uint8_t { none, checked_ok, checked_more, checked_fewer, two_tracks };
std::string_view word(SpeakersHint hint);

// Skip codes, in the order the steps add them.
namespace skip {
inline constexpr std::string_view manifest_unreadable = "manifest_unreadable";
inline constexpr std::string_view no_audio = "no_audio";
inline constexpr std::string_view transcript_unreadable = "transcript_unreadable";
inline constexpr std::string_view no_transcript = "no_transcript";
inline constexpr std::string_view stopped = "stopped";
inline constexpr std::string_view no_sample_anchor = "no_sample_anchor";
inline constexpr std::string_view audio_unreadable = "audio_unreadable";
inline constexpr std::string_view diarizer_failed = "diarizer_failed";
inline constexpr std::string_view recognizer_failed = "recognizer_failed";
inline constexpr std::string_view embedder_failed = "embedder_failed";
inline constexpr std::string_view transcript_unwritable = "transcript_unwritable";
inline constexpr std::string_view speakers_unwritable = "speakers_unwritable";
// The pass ended by an exception (the memory ran out, an engine threw): nothing of it stands.
inline constexpr std::string_view pass_failed = "pass_failed";
inline constexpr std::string_view out_of_memory = "out_of_memory";
}  // namespace skip

struct Finalized {
  std::vector<std::string_view> skipped;  // codes of `skip`
  std::uint64_t tried = 0;
  std::uint64_t recognised = 0;
  std::uint64_t replaced = 0;
  std::uint64_t kept = 0;
  std::uint64_t seats = 0;
  std::vector<Track> slots_full;  // tracks whose diarization used every seat
  bool participants = false;      // more than 8 participants expected
  std::uint64_t held_for_count = 0;
  std::uint64_t too_short = 0;
  std::uint64_t turns = 0;
  std::uint64_t moved = 0;
  std::uint64_t speakers = 0;  // people in the meeting
  SpeakersHint speakers_hint = SpeakersHint::none;
  std::uint32_t diarizer_threads = 0;
  std::uint32_t recogniser_threads = 0;
  std::uint64_t hotwords_offered = 0;
  std::uint64_t hotwords = 0;
  std::vector<speech::hotwords::Dropped> hotwords_dropped;
  std::vector<mapping::Dropped> names_dropped;
  std::vector<identify::Decision> identified;
  std::optional<std::string_view> identify_skipped;
  bool storage_full = false;

  // "mic", "system" for the full tracks, then "participants" when set.
  std::vector<std::string_view> slots_full_codes() const;
  bool skipped_any(std::string_view code) const;
};

}  // namespace core::pipeline::finalize

#pragma once
// What a reader of a meeting's notes must be warned about. The notices are
// worked out once, here, from the values of the meeting view; the card words
// them through a phrase book and the view log writes them as JSON. The order
// of the list is the order in which both show them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/times.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/record.hpp"
#include "contract/session/state.hpp"

namespace core::contract::render {

// The speaker count the person gave differs from the one found.
struct CountDiffers {
  std::uint64_t found = 0;
  std::uint32_t expected = 0;  // meta.json expected_speakers, 0 when absent

  bool operator==(const CountDiffers&) const = default;
};

// What the notes warn about: a field of the meeting view, filled when the
// view is built. Without a state the lists are empty and
// `transcription_pending` is false.
struct Facts {
  std::optional<CountDiffers> count_differs;
  std::vector<session::Track> no_permission;
  std::vector<session::JoinedLate> joined_late;
  std::vector<MicOff> mic_off;
  std::vector<MicOff> paused;
  std::vector<session::Track> silent_tracks;
  std::vector<session::Interrupted> interruptions;
  bool transcription_pending = false;  // a transcript is still owed
  bool stopped_early = false;
  bool recording_now = false;  // state says recording and the meeting has not crashed
  bool crashed = false;
  bool from_file = false;  // the one source is an audio file
  bool slots_full = false;

  bool operator==(const Facts&) const = default;
};

// The codes, numbered as the variants of `Notice::Value`.
enum class NoticeCode : std::uint8_t {
  recording_now,
  paused_now,
  transcribing_now,
  not_closed_yet,
  save_interrupted,
  crashed_with_nothing,
  crashed,
  capture_lost,
  disk_full,
  stopped_early,
  no_speech,
  nothing_recognised,
  audio_short,
  no_audio_kept,
  audio_cleared,
  audio_cleared_only,
  no_recognition,
  no_permission,
  joined_late,
  mic_off,
  silent_track,
  interrupted,
  slots_full,
  count_differs,
};

// One struct per notice; the fields in the order they are written to JSON.
// `from_file` only chooses the wording and is never written.
namespace notice {
struct RecordingNow {
  double seconds = 0;
  std::uint64_t lines = 0;
  bool operator==(const RecordingNow&) const = default;
};
struct PausedNow {
  double seconds = 0;
  std::uint64_t lines = 0;
  bool operator==(const PausedNow&) const = default;
};
struct TranscribingNow {
  double seconds = 0;
  std::uint64_t lines = 0;
  bool operator==(const TranscribingNow&) const = default;
};
struct NotClosedYet {
  double seconds = 0;
  std::uint64_t lines = 0;
  std::uint64_t speakers = 0;
  bool from_file = false;
  bool operator==(const NotClosedYet&) const = default;
};
struct SaveInterrupted {
  double seconds = 0;
  std::uint64_t lines = 0;
  std::uint64_t speakers = 0;
  bool from_file = false;
  bool operator==(const SaveInterrupted&) const = default;
};
struct CrashedWithNothing {
  bool audio_kept = false;
  KeptKind audio = KeptKind::whole;
  bool from_file = false;
  bool operator==(const CrashedWithNothing&) const = default;
};
struct Crashed {
  double seconds = 0;
  std::optional<double> reached_s;
  KeptKind audio = KeptKind::whole;
  bool from_file = false;
  bool operator==(const Crashed&) const = default;
};
struct CaptureLost {
  double seconds = 0;
  std::optional<double> reached_s;
  bool operator==(const CaptureLost&) const = default;
};
struct DiskFull {
  double seconds = 0;
  std::optional<double> reached_s;
  bool operator==(const DiskFull&) const = default;
};
struct StoppedEarly {
  double seconds = 0;
  bool operator==(const StoppedEarly&) const = default;
};
struct NoSpeech {
  double seconds = 0;
  bool from_a_file = false;
  bool operator==(const NoSpeech&) const = default;
};
struct NothingRecognised {
  double seconds = 0;
  std::uint64_t utterances = 0;
  bool from_a_file = false;
  bool operator==(const NothingRecognised&) const = default;
};
struct AudioShort {
  double seconds = 0;  // how much audio is kept
  bool operator==(const AudioShort&) const = default;
};
struct NoAudioKept {
  bool operator==(const NoAudioKept&) const = default;
};
struct AudioCleared {
  double seconds = 0;  // the meeting's length
  bool operator==(const AudioCleared&) const = default;
};
struct AudioClearedOnly {
  bool operator==(const AudioClearedOnly&) const = default;
};
struct NoRecognition {
  bool operator==(const NoRecognition&) const = default;
};
struct NoPermission {
  session::Track track = session::Track::mic;
  bool still_running = false;
  bool operator==(const NoPermission&) const = default;
};
struct JoinedLate {
  session::Track track = session::Track::mic;
  double at_s = 0;
  bool operator==(const JoinedLate&) const = default;
};
struct MicOff {
  session::MicOff stretch;
  bool whole = false;
  bool still_running = false;
  bool operator==(const MicOff&) const = default;
};
struct SilentTrack {
  session::Track track = session::Track::mic;
  bool operator==(const SilentTrack&) const = default;
};
struct Interrupted {
  std::uint64_t count = 0;
  double at_s = 0;  // the first interruption
  std::string why;  // its reason code as stored
  bool operator==(const Interrupted&) const = default;
};
struct SlotsFull {
  bool operator==(const SlotsFull&) const = default;
};
struct CountDiffers {
  std::uint32_t said = 0;  // the number of people the person gave
  std::uint64_t found = 0;
  bool operator==(const CountDiffers&) const = default;
};
}  // namespace notice

struct Notice {
  using Value = std::variant<notice::RecordingNow, notice::PausedNow, notice::TranscribingNow, notice::NotClosedYet,
                             notice::SaveInterrupted, notice::CrashedWithNothing, notice::Crashed, notice::CaptureLost,
                             notice::DiskFull, notice::StoppedEarly, notice::NoSpeech, notice::NothingRecognised,
                             notice::AudioShort, notice::NoAudioKept, notice::AudioCleared, notice::AudioClearedOnly,
                             notice::NoRecognition, notice::NoPermission, notice::JoinedLate, notice::MicOff,
                             notice::SilentTrack, notice::Interrupted, notice::SlotsFull, notice::CountDiffers>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Notice(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a notice is any of its variants

  NoticeCode code() const { return static_cast<NoticeCode>(value.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // The notice in the book's language.
  std::string say(const CardWords& words) const;
  // One object, "code" first; seconds rounded to hundredths (0 when not
  // finite) and always written as floating-point numbers.
  session::Json to_json() const;

  bool operator==(const Notice&) const = default;
};

// The notices of a meeting, from the values of its view, in the order shown.
// `audio` and `kept_s` are the kind and the seconds of the view's kept audio;
// `lines` counts the transcript lines, `said` those with words; `recorder` is
// what the view knows of the recorder.
std::vector<Notice> notices(const session::Meta& meta, std::uint64_t people, std::optional<double> duration_s,
                            KeptKind audio, std::uint64_t lines, std::uint64_t said, std::optional<double> reached_s,
                            const Facts& facts, std::optional<double> kept_s, Liveness recorder);

// The outcome of the speaker-count check; worked out each time, never stored.
enum class CountCheck : std::uint8_t { two_tracks, checked_ok, checked_more, checked_fewer };

// Absent when there is nothing to check: no state, no or an unknown hint, or
// no expected count (or 0) for a "checked" hint.
std::optional<CountCheck> count_check(const session::Meta& meta, const std::optional<session::State>& state,
                                      std::uint64_t found);

struct FoundAndSaid {
  std::uint64_t found = 0;
  std::uint32_t said = 0;  // expected_speakers, 0 when absent
  bool operator==(const FoundAndSaid&) const = default;
};
// Present exactly when the check finds more or fewer people than expected.
std::optional<FoundAndSaid> count_differs(const session::Meta& meta, const std::optional<session::State>& state,
                                          std::uint64_t found);

// Whether every microphone-off notice speaks of the whole meeting: one stretch
// only, from the start, still open.
bool mic_off_whole(std::span<const MicOff> stretches);
// One sentence per microphone-off stretch, as the notices word them.
std::vector<std::string> mic_off_lines(std::span<const MicOff> stretches, bool still_running, const CardWords& words);
// The silent tracks worth saying: the microphone always, the system track only
// while the recording runs.
std::vector<session::Track> silent_tracks_said(std::span<const session::Track> tracks, bool still_running);

}  // namespace core::contract::render

namespace core::contract::session {
template <>
struct Words<render::NoticeCode> {
  static constexpr std::string_view name = "NoticeCode";
  static constexpr std::array<std::string_view, 24> words{
      "recording_now", "paused_now",         "transcribing_now", "not_closed_yet", "save_interrupted",
      "crashed_with_nothing", "crashed",     "capture_lost",     "disk_full",      "stopped_early",
      "no_speech",     "nothing_recognised", "audio_short",      "no_audio_kept",  "audio_cleared",
      "audio_cleared_only", "no_recognition", "no_permission",   "joined_late",    "mic_off",
      "silent_track",  "interrupted",        "slots_full",       "count_differs"};
};
template <>
struct Words<render::CountCheck> {
  static constexpr std::string_view name = "CountCheck";
  static constexpr std::array<std::string_view, 4> words{"two_tracks", "checked_ok", "checked_more", "checked_fewer"};
};
}  // namespace core::contract::session

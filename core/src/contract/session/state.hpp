#pragma once
// state.json: a meeting's run state, the recorder's claim, its counters and
// track records, and the queue of owed work. Changed only through
// Session::update_state (under state.json.lock), rewritten only when its
// value changed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/queue.hpp"
#include "contract/session/record.hpp"
#include "io/error.hpp"

namespace core::contract::session {

struct JoinedLate {
  Track track = Track::mic;
  double at_s = 0.0;

  bool operator==(const JoinedLate&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<JoinedLate> from_json(const Json& v);
};

// A stretch with the microphone off (or the meeting paused); no `to_s` while it lasts.
struct MicOff {
  double from_s = 0.0;
  std::optional<double> to_s;

  bool operator==(const MicOff&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<MicOff> from_json(const Json& v);
};

// The last stretch of the list holds no end yet: the microphone is off, or the meeting paused, now.
bool open_now(const std::vector<MicOff>& stretches);

struct Interrupted {
  double at_s = 0.0;
  std::string why;

  bool operator==(const Interrupted&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Interrupted> from_json(const Json& v);
};

struct PendingTranscription {
  TranscriptionGap why = TranscriptionGap::model_missing;
  std::uint32_t tries = 0;
  std::optional<std::string> last_error;

  bool operator==(const PendingTranscription&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<PendingTranscription> from_json(const Json& v);
};

struct State {
  RunState state = RunState::idle;
  std::optional<Detail> detail;
  std::optional<double> progress;
  std::optional<std::uint32_t> pid;
  std::string since;
  std::uint64_t utterances = 0;
  std::uint64_t recognised = 0;
  std::uint64_t speakers = 0;
  std::optional<double> audio_s;
  std::optional<double> transcribed_s;
  std::optional<double> duration_s;
  // Seconds of speech the live transcription let go unheard: the worker was
  // too far behind when the recording stopped, or when more kept coming.
  std::optional<double> untranscribed_s;
  std::optional<std::string> last_summary_at;
  std::vector<Pending> pending_intelligence;
  std::vector<PendingTranscription> pending_transcription;
  std::vector<Track> no_permission;
  std::vector<JoinedLate> joined_late;
  std::vector<MicOff> mic_off;
  std::vector<MicOff> paused;
  std::optional<bool> mic_on_resume;
  std::vector<Track> silent_tracks;
  std::vector<Interrupted> interruptions;
  std::optional<std::string> speakers_hint;
  std::optional<std::string> error;
  // The machine code of the failure `error` words, for the command that waits on the run.
  std::optional<std::string> error_code;
  std::optional<std::string> control_socket;

  bool operator==(const State&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<State> from_json(const Json& v);

  // The in-memory value of the file form, compared before and after an edit.
  [[nodiscard]] std::expected<Json, io::Error> to_value() const;
  // Ends a recorder's claim: pid, control socket and mic_on_resume go; nothing else changes.
  void release();
};

// Replaces the file whole with the record.
[[nodiscard]] std::expected<void, io::Error> write_state(const std::filesystem::path& p, const State& state);

// Two value forms hold the same keys with equal values; key order plays no part.
bool same_value(const Json& a, const Json& b);

}  // namespace core::contract::session

#pragma once
// The recorder's changes to state.json: each a small named edit applied under
// state.json.lock to the freshly read record, the file written only when its
// value changed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"

namespace quorvel::run {

namespace session = core::contract::session;
using Edited = std::expected<void, core::io::Error>;
using Stretches = std::vector<session::MicOff>;

// Seconds on the meeting's axis: from `start` to `now`, hundredths, halves
// away from zero, never negative.
double at_s(core::clock::Time start, core::clock::Time now);
// A stretch closed at `at`: never before its start.
void close_stretch(session::MicOff& stretch, double at);

// The claim: recording, preparing, this pid, since now.
[[nodiscard]] Edited claim(const session::Session& s, std::uint32_t pid, core::clock::Time now);
[[nodiscard]]
Edited update_state_detail(const session::Session& s, session::Detail detail, std::optional<double> progress);
[[nodiscard]] Edited update_state_mic_off(const session::Session& s, const Stretches& stretches);
[[nodiscard]] Edited update_state_mic_on_resume(const session::Session& s, bool on);
[[nodiscard]]
Edited update_state_on_event(const session::Session& s, const Stretches& paused, bool paused_now,
                             std::optional<bool> mic_on_resume);
[[nodiscard]]
Edited update_state_permission_and_joined(const session::Session& s, const std::vector<session::Track>& no_permission,
                                          const std::vector<session::JoinedLate>& joined_late);
[[nodiscard]] Edited update_state_silent_tracks(const session::Session& s, const std::vector<session::Track>& tracks);
[[nodiscard]] Edited update_state_add_silent_track(const session::Session& s, session::Track track);
[[nodiscard]] Edited update_state_detail_interrupted(const session::Session& s);
// While recording: the recorder has seen its stop and is ending the capture.
[[nodiscard]] Edited update_state_detail_stopping(const session::Session& s);
[[nodiscard]] Edited add_interruption(const session::Session& s, double seconds, std::string_view why);
[[nodiscard]]
Edited update_state_control_socket(const session::Session& s, const std::optional<std::filesystem::path>& path);
[[nodiscard]] Edited update_state_pending_transcription(const session::Session& s, session::TranscriptionGap why);
[[nodiscard]] Edited update_state_duration(const session::Session& s, double duration_s);
// Why the recording stopped short, for status to tell; the run goes on to finish the meeting.
[[nodiscard]] Edited update_state_error(const session::Session& s, const std::string& sentence);
// A failed run: failed since `now`, the claim released, the sentence as error,
// ended jobs dropped; the view rewritten as a snapshot.
[[nodiscard]]
Edited mark_failed(const session::Session& s, core::clock::Time now, const std::string& sentence,
                   const std::optional<std::string>& code = std::nullopt);

}  // namespace quorvel::run

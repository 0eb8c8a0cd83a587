#pragma once
// The pieces every report about a meeting is worded from: how alive its
// recorder looks, the state with the view's counts, how far it got and how
// long it was, the sentence on how it ended, the speaker-count and minutes
// notices and the pending jobs. Every file read here is optional: what cannot
// be read leaves out the sentence or figure that depends on it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "contract/render.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/package.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "contract/view/meeting_view.hpp"
#include "json/strict.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

using core::contract::session::Meta;
using core::contract::session::Session;
using core::contract::session::State;
using core::contract::view::MeetingView;
using Json = core::json::Json;

// How alive the recorder looks to the meeting view (as a refresh judges it).
core::contract::render::Liveness recorder_liveness(const Session& meeting, const State& state,
                                                   const core::clock::Clock& clock);

// The view of the meeting around copies of meta and state, with the phrase
// book given (the placeholder one when none) and the liveness worked out here.
MeetingView meeting_view_of(const Session& meeting, const Meta& meta, const State& state,
                            const core::clock::Clock& clock,
                            const core::contract::render::CardWords* words = nullptr);
// The same, or the first of its records past its cap, which is the meeting's
// damage: the status of a meeting tells it rather than a view without it.
[[nodiscard]]
std::expected<MeetingView, core::contract::session::Package::Oversized> whole_meeting_view_of(
    const Session& meeting, const Meta& meta, const State& state, const core::clock::Clock& clock,
    const core::contract::render::CardWords* words = nullptr);

// The state with the view's line counts (and speakers, when speakers.json reads).
State state_with_view(const Session& meeting, State state, const core::clock::Clock& clock);
// The same counts taken from a view of this state already made, so the records are read once;
// for a meeting whose recorder is gone (`stale`), the view's speaker count always.
State state_counted_by(const MeetingView& view, State state, bool stale);

struct Reach {
  std::optional<double> reached;
  std::optional<double> duration;
  bool stopped_early = false;
};
Reach reach_of(const MeetingView& view);

// Whole seconds from the state's `since` to the end of the recording (now while it runs).
std::int64_t recording_ended_at(const Session& meeting, const State& state, const core::clock::Clock& clock);

// The meeting length of the ended-meeting sentence, in whole seconds.
double meeting_length(const Reach& figures, const State& completed, std::int64_t ended_at);

std::string stopped_early_said(strings::Lang lang, const strings::Cmd& prefix,
                               std::optional<core::contract::session::StopReason> why,
                               std::optional<double> reached, std::optional<double> duration);

// How the meeting ended, in one sentence.
std::string crashed_text(strings::Lang lang, const strings::Cmd& prefix, const Session& meeting, const Meta& meta,
                         const State& completed, const Reach& figures, double length,
                         core::contract::render::KeptKind kind);

// The number of named people of the meeting, or none when its files do not read.
std::optional<std::uint64_t> people_count(const Session& meeting);
// The same from a view already made.
std::optional<std::uint64_t> people_count(const MeetingView& view);
std::vector<std::string> count_notice(strings::Lang lang, const Session& meeting);

// One sentence, and whether it is a notice about minutes.
std::pair<std::string, bool> minutes_pending_notice(strings::Lang lang, const Session& meeting);

struct Due {
  std::optional<Json> value;
  std::vector<std::string> sentences;
};
Due minutes_due_now(const std::filesystem::path& library, const Session& meeting,
                    const std::vector<core::contract::session::Pending>& pending, const strings::Cmd& prefix,
                    strings::Lang lang, bool notice_given, const MeetingView* view = nullptr);

// The audio sentence of a kept-audio kind, with the meeting's length.
std::optional<std::string> kept_audio_sentence(strings::Lang lang, const core::contract::render::Kept& kept,
                                               double length, bool crashed);

// The language of the library holding a meeting folder, as config.json says;
// the system's when it does not read.
strings::Lang library_language(const std::filesystem::path& library, bool* config_read = nullptr);

}  // namespace quorvel::lifecycle

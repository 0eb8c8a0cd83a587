#pragma once
// Finding one meeting of a library (by folder name, path or title, or the one
// a command is taken to mean) and the shared judgements about its recorder:
// is it alive, does the session lock stand in the way, how alive it looks to
// the meeting view. Every judgement is a snapshot; nothing here takes a lock.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "contract/render.hpp"
#include "contract/session/config.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/recorder.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"

namespace quorvel::cli {

using core::contract::session::Meta;
using core::contract::session::Session;
using core::contract::session::State;

// How alive a meeting's recorder looks to the meeting view.
using core::contract::render::Liveness;

// The meeting folders of a library, oldest first by their stored creation
// text; folders whose meta does not read come first. Never fails.
std::vector<std::filesystem::path> sessions(const std::filesystem::path& library);
// The meetings whose meta reads, newest first by the instant they started
// (then by creation); unreadable times last.
std::vector<std::pair<Session, Meta>> by_meeting_time(const std::filesystem::path& library);
// The same, with the meetings whose meta does not read beside them (each with
// the failure, in the order of `sessions`).
struct Listing {
  std::vector<std::pair<Session, Meta>> readable;
  std::vector<std::pair<Session, core::io::Error>> unreadable;
};
Listing listing_by_meeting_time(const std::filesystem::path& library);

struct FoundSession {
  Session session;
  bool chosen_without_name = false;
};
// The meeting `name` names, or without a name the one the command is taken to
// mean; else no_session (1), no_such_session (2), ambiguous_session (2) or
// package_corrupt (7), worded in `lang`.
[[nodiscard]]
std::expected<FoundSession, Failure> find_session(const std::filesystem::path& library,
                                                  const std::optional<std::string>& name, const strings::Cmd& prefix,
                                                  strings::Lang lang);
// "no_such_session" (2): no meeting goes by `name`; `prefix` words the status command.
Failure no_such_session(strings::Lang lang, std::string_view name, const strings::Cmd& prefix);

// Whether the meeting's recorder runs, as this computer judges it: every
// command asks this one question (core::contract::session::recorder_of).
core::contract::session::Recorder recorder_of(const Session& session, const State& state);
bool recorder_alive(const Session& session, const State& state);

// Recording, with a recorder that is alive.
bool session_is_live(const std::filesystem::path& folder);
// session_is_live, and not the live transcription of an audio file.
bool meeting_is_recording(const std::filesystem::path& folder);
// The session lock does not stand in the way: none, free, or held for one of the meeting's owed items.
bool lock_state(const Session& session, const core::clock::Clock& clock);

// The liveness a refresh after a change passes to the view.
Liveness liveness_for_refresh(const Session& session, const core::clock::Clock& clock);
// The same from a state already read (none when it did not read).
Liveness liveness_for_refresh(const Session& session, const std::optional<State>& state,
                              const core::clock::Clock& clock);
// The liveness the writing of a missing view passes.
Liveness liveness_for_missing_view(const Session& session, const core::clock::Clock& clock);

// Writes view.jsonl when there is none; failures are dropped.
void ensure_view_written(const Session& session);
// Regenerates the view and notes after a change, in the library's language, and
// tells a live recorder to pick the change up.
[[nodiscard]]
std::expected<void, core::io::Error> refresh_view(const Session& session, std::string_view default_lang,
                                                  const core::clock::Clock& clock);

// Queues the owed jobs of a finished meeting into the state being written.
using OweIntelligence =
    std::function<void(State& state, const core::contract::session::Config& config, const Session& session)>;
// The shared part of sealing a meeting whose recorder is gone: the claim
// released, the counts and error taken from the recorder's snapshot.
void release_recorder_claim(State& written, const State& snapshot, const core::contract::session::Config* config,
                            const Session& session, const OweIntelligence& owe);

// Cleans up after a start that failed: once the recorder child ended (`ended`
// polled for up to 2 s), removes the meeting folder unless it has a transcript.
// True when the folder is gone afterwards.
bool remove_failed_start(const std::filesystem::path& folder, const std::function<bool()>& ended);

// With an error: write_failed on the meeting folder (1); without: "locked" (7).
Failure locked_failure(strings::Lang lang, const Session& session, const std::optional<core::io::Error>& err);

}  // namespace quorvel::cli

#pragma once
// Finishing a meeting whose recorder died (killed, crashed, ended by the
// system) from a command's own process: under the session lock the audio it
// left unsealed is recovered, the meeting finalised and closed as done or
// failed with the stop reason "crash", and the notes, retention and owed jobs
// brought up to date. `stop` and `transcribe` call it when they find such a
// meeting, then word their report from what it returns.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "clock.hpp"
#include "contract/render.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"
#include "models/roles.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

using core::contract::session::Meta;
using core::contract::session::Session;
using core::contract::session::State;

// What sealing leaves: the closed state and meta and the figures the report needs.
struct SealReport {
  State state;
  Meta meta;
  std::optional<double> reached;
  std::optional<double> duration_s;
  std::uint64_t utterances = 0;
  std::uint64_t recognised = 0;
  std::uint64_t speakers = 0;
};

// Another live process holds the session lock.
struct SealLocked {};
using SealError = std::variant<SealLocked, core::io::Error>;

// Seals the meeting; `caller` is the state.json the caller read just before.
// Every way out releases the session lock; a sealing that ends early leaves
// the meeting left behind, to be sealed again.
[[nodiscard]]
std::expected<SealReport, SealError> seal_left_behind(const Session& meeting, const State& caller,
                                                      const core::clock::Clock& clock);

// Whether a meeting was left behind (gone: a recording whose recorder is gone;
// left_behind: a finalisation abandoned), with the rendering context notes
// are regenerated with: the phrase book of `lang`, the local zone and that
// judgement. A meeting another computer records is
// never judged left behind.
struct LeftBehind {
  core::contract::render::Liveness judged = core::contract::render::Liveness::none;
  core::contract::render::View view;
};
LeftBehind left_behind(const Session& meeting, const State& state, strings::Lang lang,
                       const core::clock::Clock& clock);

// The speech models for finalising the meeting, with the config's thread
// counts; else "no_library", "config_unreadable" or "no_models".
struct SessionModels {
  core::models::roles::ModelSet models;
  std::uint32_t diarize_threads = 4;
  std::uint32_t embed_threads = 1;
};
[[nodiscard]] std::expected<SessionModels, std::string> session_models(const Session& meeting);

// The first lines of the sealing report: how the meeting ended, the audio kept, the speaker count.
std::vector<std::string> kept_lines(strings::Lang lang, const Session& meeting, const SealReport& sealed,
                                    const core::clock::Clock& clock);

// Seals the meeting and prints what was kept (exit 0); else the failure,
// unprinted: "locked" (7) or "cannot_write" (1). With `failed_is_failure` a
// meeting that ends failed is the failure "failed" (exit 1), for a caller
// that waited for the meeting to end well.
[[nodiscard]]
cli::Ended seal_and_answer(const Session& meeting, const State& state, const cli::OutputContext& ctx,
                           const core::clock::Clock& clock, bool failed_is_failure = false);

}  // namespace quorvel::lifecycle

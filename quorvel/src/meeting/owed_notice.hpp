#pragma once
// Why a meeting recorded while the speech models were missing or damaged has
// no transcript yet, whether it will come by itself, and what to run
// otherwise: zero to two sentences every report about such a meeting adds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

using core::contract::session::PendingTranscription;
using core::contract::session::Session;
using core::contract::session::State;

enum class OwedKind : std::uint8_t {
  model_missing = 0,
  model_broken = 1,
  ready_still_recording = 2,
  being_filled_in = 3,
  left_behind = 4,
  not_filled_in = 5,
  cleared = 6,
  not_here = 7,
};

// 0 missing, 1 damaged, 2 ready: the library's required models now, else the item's own reason.
std::uint8_t models_state_for(const std::filesystem::path& meeting_folder, const PendingTranscription& first);

// transcripts.lock names a holder that still works.
bool transcripts_lock_held(const core::clock::Clock& clock);

std::optional<OwedKind> transcript_owed_kind(const Session& meeting, const State& state,
                                             const core::clock::Clock& clock);

struct OwedNotice {
  std::optional<std::string> first;
  std::optional<std::string> second;
};
OwedNotice transcript_notice(strings::Lang lang, const strings::Cmd& prefix, const Session& meeting,
                             const std::optional<State>& state, const core::clock::Clock& clock);
std::vector<std::string> transcript_notice_of(strings::Lang lang, const strings::Cmd& prefix, const Session& meeting,
                                              const std::optional<State>& state, const core::clock::Clock& clock);

}  // namespace quorvel::lifecycle

#pragma once
// Tracks that stay silent. A track that is not expected to be off (refused,
// switched off or paused), has never been heard and is not declared yet is
// declared silent once it has been watched for `silent_after`: state.json
// lists it and the run log says `silent_track`. Heard at last, it is
// withdrawn again (`silent_track_withdrawn`).
#include <chrono>
#include <map>
#include <vector>

#include "clock.hpp"
#include "clock/steady.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"

namespace quorvel::daemon {

inline constexpr std::chrono::seconds silent_after{30};

// Whether a track was heard, and whether it is declared silent.
struct SilenceWatch {
  // Watched from: the start, or when the track joined or came back.
  core::clock::Instant since{};
  bool not_expected = false;
  bool heard = false;
  bool declared = false;
};

using Watches = std::map<core::contract::session::Track, SilenceWatch>;

// Where a declaration and its withdrawal are told.
struct Told {
  const core::contract::session::Session& session;
  const core::clock::Clock& clock;
  const core::log::RunLog* run_log = nullptr;
};

// Declares silent each of `tracks` whose watch has run `silent_after` unheard.
void declare_silent(Watches& watches, const std::vector<core::contract::session::Track>& tracks,
                    core::clock::Instant now, const Told& told);

// A block of the track's audio: sound above the noise floor marks the track
// heard and withdraws its declaration.
void hear(Watches& watches, core::contract::session::Track track, const std::vector<float>& samples,
          const Told& told);

}  // namespace quorvel::daemon

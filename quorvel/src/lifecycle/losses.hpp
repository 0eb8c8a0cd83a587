#pragma once
// What a recording lost on its way, told after what was recorded: silence put
// in where a track handed over no audio, speech the live transcription let go
// unheard, and why the transcript stopped short of the recording.
#include <string>
#include <vector>

#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

// The sentences, in that order; none for a meeting that lost nothing. A
// failed meeting's error is its first sentence already and is left out.
std::vector<std::string> losses_said(strings::Lang lang, const core::contract::session::Session& meeting,
                                     const core::contract::session::State& state);

}  // namespace quorvel::lifecycle

#pragma once
// The helper's side of an engine trial: the engine a trial's text describes is
// created and used once in this process, which may then be ended by the engine
// library itself.
#include <string_view>

namespace core::speech {

// The exit status for the process: 0 when the engine came through; 2 for a
// text that describes no trial, 3 when the engine gave no handle, 4 when its
// library could not be loaded.
int run_trial(std::string_view text);

}  // namespace core::speech

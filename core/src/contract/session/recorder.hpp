#pragma once
// Whether a meeting's recorder still runs: the one answer every command gives,
// from state.json's pid and the computer meta.json names.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform.hpp"

namespace core::contract::session {

class Session;
struct State;

enum class Recorder : std::uint8_t {
  alive,      // its process runs on this computer
  gone,       // no pid, or its process has ended
  elsewhere,  // another computer records it: a pid says nothing here
};

// A meeting is another computer's when meta.json names a device that is not this one.
bool recorded_elsewhere(std::string_view recorded_on, const platform::ThisDevice& here);
Recorder recorder_of(std::optional<std::uint32_t> pid, std::string_view recorded_on, const platform::ThisDevice& here);
// Reads meta.json for the device; a meta.json that does not read names none.
Recorder recorder_of(const Session& meeting, const State& state, const platform::ThisDevice& here);

}  // namespace core::contract::session

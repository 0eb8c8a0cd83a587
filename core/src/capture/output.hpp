#pragma once
// Whether the sound the computer plays now comes out of headphones or of
// speakers: the echo canceller takes nothing out while the far side is heard
// through headphones.
#include <cstdint>
#include <optional>
#include <vector>

#include "contract/session/enums.hpp"

namespace core::capture::output {

enum class OutputKind : std::uint8_t {
  bluetooth = 0,
  wired_headphones = 1,
  builtin_headphones = 2,
  builtin_speakers = 3,
  other = 4,
  combined = 5,  // a device made of others; says nothing by itself
};

class OutputReader {
 public:
  virtual ~OutputReader() = default;
  // The kinds of the devices that sound is playing through now.
  virtual std::vector<OutputKind> playing() = 0;
};

// Speakers when any device playing is a speaker or unknown kind, headphones
// when all are headphones, none when nothing (but combined devices) plays.
std::optional<contract::session::Output> read(OutputReader& reader);

}  // namespace core::capture::output

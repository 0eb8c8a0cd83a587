#pragma once
// Small callables that commands hand to shared routines, so that a routine
// stays free of words and of the command's own state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strings/lang.hpp"

namespace quorvel::cli {
class Progress;
}

namespace quorvel::strings {

// The sentence for too little free space to record: called with the space
// needed (as text), it says so and how much is free.
struct DiskLowSentence {
  Lang lang;
  std::uint64_t free_bytes = 0;
  std::string operator()(std::string_view needed) const;
};

// The sentence for too little free space for a model download: the local
// language model's own, or the speech models' of setup.
struct DownloadDiskSentence {
  Lang lang;
  bool local_model = false;
  std::string operator()(std::string_view needed) const;
};

// Shows the progress of recomputing enrolled voices as the command's
// progress line.
struct VoiceprintsProgress {
  Lang lang;
  cli::Progress* progress = nullptr;
  void operator()(std::string_view name, std::uint64_t done, std::uint64_t total) const;
};

// Whether an interrupt or termination signal has arrived; set once, never
// cleared.
struct Interrupted {
  bool operator()() const;
};

// Starts the background transcription of the command's library (the one
// given with --library, else the app config's); gives how many meetings were
// handed to it, 0 without a library.
struct TranscriptsForLibrary {
  std::optional<std::string> library;
  std::uint64_t operator()() const;
};

}  // namespace quorvel::strings

#pragma once
// The second step of finalisation: the recording recognised again in pieces
// chosen from the diarization, so that a piece follows one voice's turn, and
// the pieces of each track joined into lines by speaker.
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "pipeline/separate.hpp"
#include "speech/recognizer.hpp"

namespace core::pipeline::finalize {

// One joined line of a track.
struct Heard {
  std::string cluster;
  std::string text;
  std::string lang;
  std::optional<std::vector<std::uint64_t>> chars;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  double conf = 0.0;
  bool echo_candidate = false;  // may be the far end heard through the room
  bool echo_cancelled = false;  // mostly passed on echo-cancelled
  Track track = Track::mic;
};

using Stretch = std::pair<std::uint64_t, std::uint64_t>;  // [from, to) in samples

// A state stretch in samples; an open one runs to the end.
std::vector<Stretch> stretches_of(std::span<const contract::session::MicOff> items);
// The parts of the pieces outside the stretch.
std::vector<Stretch> outside(std::span<const Stretch> pieces, Stretch cut);

// The recogniser the pieces are heard with, and the glossary's terms offered
// to it as hotwords.
struct Recogniser {
  std::vector<std::string> terms;
  std::expected<speech::Recognizer, speech::SpeechError> engine;
};
struct Loading {
  std::future<Recogniser> made;
};
// The recogniser for the meeting's library, made beside the caller's work
// (the diarizer, reading the file) unless the run is paced (one thing at a
// time) or its trial would fork beside other threads; then it is made when
// it is first asked for. A paced run waits for its pace first.
std::shared_ptr<Loading> start_recogniser(const contract::session::Session& session,
                                          const models::roles::ModelSet& models, Pace* pace);

// Nothing when the stop flag was seen: everything heard is abandoned. The
// recogniser is taken from `loading` only when there is something to hear.
std::optional<std::vector<Heard>> recognise(const contract::session::Session& session,
                                            const contract::session::AudioManifest& manifest,
                                            std::span<const Opened> tracks, const Separated& separated,
                                            const Config& config, Progress* progress, Finalized& out,
                                            Loading& loading);

}  // namespace core::pipeline::finalize

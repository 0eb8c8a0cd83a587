#pragma once
// Transcript lines for tests: as the live transcription first writes them,
// and as a finished transcription leaves them.
#include <string>
#include <utility>

#include "contract/session/transcript.hpp"

namespace test_support {

// A line heard in English.
inline core::contract::session::TranscriptLine english_line(
    std::string id, double t0, double t1, std::string speaker, std::string text = "words",
    core::contract::session::Track track = core::contract::session::Track::mic) {
  core::contract::session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.track = track;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.lang = "en";
  return l;
}

// The same line final, heard with confidence 0.9.
inline core::contract::session::TranscriptLine final_line(
    std::string id, double t0, double t1, std::string speaker, std::string text,
    core::contract::session::Track track = core::contract::session::Track::mic) {
  auto l = english_line(std::move(id), t0, t1, std::move(speaker), std::move(text), track);
  l.conf = 0.9;
  l.src = core::contract::session::Src::final;
  return l;
}

// A two-second line on the microphone, heard with confidence 0.9.
inline core::contract::session::TranscriptLine mic_line(std::string id, double t0, std::string text,
                                                        std::string speaker = "S1") {
  core::contract::session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t0 + 2.0;
  l.track = core::contract::session::Track::mic;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.conf = 0.9;
  return l;
}

}  // namespace test_support

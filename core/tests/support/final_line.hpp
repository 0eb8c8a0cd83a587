#pragma once
// A transcript line as a finished transcription writes it: English, final,
// heard with confidence 0.9.
#include <string>
#include <utility>

#include "contract/session/transcript.hpp"

namespace test_support {

inline core::contract::session::TranscriptLine final_line(
    std::string id, double t0, double t1, std::string speaker, std::string text,
    core::contract::session::Track track = core::contract::session::Track::mic) {
  core::contract::session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.track = track;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.lang = "en";
  l.conf = 0.9;
  l.src = core::contract::session::Src::final;
  return l;
}

}  // namespace test_support

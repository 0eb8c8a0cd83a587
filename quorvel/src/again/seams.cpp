#include "again/seams.hpp"

#include "again/retranscribe.hpp"

namespace quorvel::again {

namespace {

// A meeting stops being chosen once one of its tries has failed three times.
bool due(const State& state) {
  if (state.pending_transcription.empty()) return false;
  for (const auto& entry : state.pending_transcription)
    if (entry.tries > 2) return false;
  return true;
}

Transcribed paced(const Session& session, const Config& config, const core::clock::Clock& clock, MakingWay& way) {
  return retranscribe_one(session, config, clock, &way);
}

}  // namespace

Seams default_seams() {
  Seams s;
  s.audio_files = audio_files;
  s.transcription_due = due;
  s.retranscribe_one = paced;
  s.pacing = Pacing::system();
  return s;
}

}  // namespace quorvel::again

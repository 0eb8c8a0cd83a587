#include "again/seams.hpp"

#include "cli/not_built.hpp"
#include "cli/output.hpp"
#include "contract/session/manifest.hpp"
#include "owed/jobs.hpp"

namespace quorvel::again {

namespace {

// Without the segment layout in this build, a manifest that reads and was not
// cleared counts as audio kept here.
AudioFiles manifest_says(const Session& session) {
  auto manifest = session.read_manifest();
  if (!manifest || !*manifest) return AudioFiles::elsewhere;
  if ((*manifest)->cleared_at) return AudioFiles::cleared;
  return AudioFiles::fine;
}

// A meeting stops being chosen once one of its tries has failed three times.
bool due(const State& state) {
  if (state.pending_transcription.empty()) return false;
  for (const auto& entry : state.pending_transcription)
    if (entry.tries > 2) return false;
  return true;
}

Transcribed not_built(const Session& session, const Config& config, const core::clock::Clock&, MakingWay&) {
  (void)session;
  (void)cli::run_captured(owed::library_lang(config),
                          [](const cli::OutputContext& ctx) { return cli::not_built(ctx); });
  return outcome::Failed{std::string(cli::not_built_code)};
}

}  // namespace

Seams default_seams() {
  Seams s;
  s.audio_files = manifest_says;
  s.transcription_due = due;
  s.retranscribe_one = not_built;
  s.pacing = Pacing::system();
  return s;
}

}  // namespace quorvel::again

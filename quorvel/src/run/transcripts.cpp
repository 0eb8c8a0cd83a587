#include "run/transcripts.hpp"

#include "contract/session/config.hpp"
#include "models/manifest.hpp"

namespace quorvel::run {

std::uint64_t start_transcripts(const std::filesystem::path& library, const core::clock::Clock&) {
  if (!core::contract::session::Config::read(library)) return 0;
  // The speech models must be present and verified first, and they are named
  // by the pinned model manifest. A build without one can verify no model,
  // so nothing is started and the meetings keep waiting for their transcripts.
  if (!core::models::manifest::builtin()) return 0;
  // Starting the job needs the recorder's detached spawner, which is not in
  // this build either.
  return 0;
}

}  // namespace quorvel::run

/*
 * Decides whether a library has meetings that still owe a transcript and starts one detached job
 * for them all. The checks run from configuration to models to waiting meetings, and the first
 * that fails ends the attempt with nothing started.
 */
#include "run/transcripts.hpp"

#include "contract/session/session.hpp"
#include "library/sessions.hpp"
#include "log/run_log.hpp"
#include "models/manifest.hpp"
#include "models/verify.hpp"
#include "platform.hpp"
#include "spawn/spawn.hpp"
#include "text/utf8.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::log::Value;

// Resolving finds the model set for the configured recognizer; verification then checks the files
// of the entries that recognizer requires. The set is given out only when both succeed.
std::optional<core::models::roles::ModelSet> verified_models(const session::Config& config) {
  const auto* models = core::models::manifest::builtin();
  if (!models) return std::nullopt;
  const fs::path dir = core::platform::models_dir();
  auto set = core::models::roles::ModelSet::resolve(*models, dir, config.recognizer);
  if (!set) return std::nullopt;
  auto entries = core::models::roles::required(*models, config.recognizer);
  if (!entries) return std::nullopt;
  std::vector<core::models::manifest::ModelEntry> copies;
  for (const auto* entry : *entries) copies.push_back(*entry);
  if (!core::models::verify::verified(dir, copies)) return std::nullopt;
  return std::move(*set);
}

// A meeting whose folder, state or pending list gives nothing to work on is skipped without an
// error. Those neither done nor failed are left out even when they have pending transcription, as
// their run may still be adding to it.
std::vector<fs::path> waiting_for_transcripts(const fs::path& library) {
  std::vector<fs::path> out;
  for (const auto& folder : cli::sessions(library)) {
    auto meeting = session::Session::new_from_path(folder);
    if (!meeting) continue;
    auto state = meeting->read_state();
    if (!state || state->pending_transcription.empty()) continue;
    if (state->state == session::RunState::done || state->state == session::RunState::failed) out.push_back(folder);
  }
  return out;
}

std::uint64_t start_transcripts(const fs::path& library, const core::clock::Clock& clock) {
  auto config = session::Config::read(library);
  if (!config) return 0;
  if (!verified_models(*config)) return 0;
  const auto waiting = waiting_for_transcripts(library);
  if (waiting.empty()) return 0;
  const std::vector<std::string> args{"--library", core::text::utf8::replaced(library.native()), "_transcripts"};
  auto first = session::Session::new_from_path(waiting.front());
  // One job serves the whole library but has one output, so it goes to the first waiting meeting's
  // run log, or nowhere if that meeting can't be opened.
  const fs::path log_path = first ? first->log_dir() / "run.log" : fs::path("/dev/null");
  auto pid = spawn::spawn_detached(args, true, spawn::ToFile{log_path});
  if (!pid) {
    spawn::warn_not_started(args, pid.error());
    return 0;
  }
  // Each waiting meeting notes the same process id in its own log, which lets a reader of any of
  // them find the shared job. A log that won't open doesn't change the count returned.
  for (const auto& folder : waiting)
    if (auto log = core::log::RunLog::open(folder)) log->event(clock, "retranscribe_started", {{"pid", Value::count(*pid)}});
  return waiting.size();
}

}  // namespace quorvel::run

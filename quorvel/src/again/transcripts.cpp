#include "again/transcripts.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "contract/lock.hpp"
#include "library/sessions.hpp"
#include "log/cause.hpp"
#include "platform.hpp"
#include "trail/trail.hpp"

namespace quorvel::again {

namespace {

namespace fs = std::filesystem;
using core::log::Cause;
using core::log::Value;

struct Failure {
  std::string code;
  Cause cause;
};

// Only the program's own codes reach a cause: any other text is "unknown_code".
Cause cause_of(std::string_view code, std::string_view within) {
  Cause c = Cause::make(trail::logged_code(code));
  c.within(within);
  return c;
}

// What one meeting's transcription leaves for the end line; nothing for
// outcomes that are no failure of the work.
[[nodiscard]]
std::optional<Failure> failure_of(const Transcribed& result) {
  if (const auto* io = std::get_if<outcome::Io>(&result)) return Failure{"cannot_write", Cause::io(io->error)};
  if (const auto* damaged = std::get_if<outcome::Damaged>(&result))
    return Failure{"package_corrupt", Cause::io(damaged->error)};
  if (const auto* failed = std::get_if<outcome::Failed>(&result))
    return Failure{failed->reason, cause_of(failed->reason, "pipeline")};
  if (const auto* models = std::get_if<outcome::Models>(&result)) {
    const std::string code = models->code == "no_models" ? std::string("model_missing") : models->code;
    return Failure{code, cause_of(code, "models")};
  }
  return std::nullopt;
}

}  // namespace

std::vector<Session> waiting_for_transcript(const fs::path& library, const Seams& seams) {
  using core::contract::session::RunState;
  std::vector<Session> waiting;
  for (const auto& folder : cli::sessions(library)) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    auto state = session->read_state();
    if (!state) continue;
    if (state->state != RunState::done && state->state != RunState::failed) continue;
    if (!seams.transcription_due(*state)) continue;
    if (seams.audio_files(*session) != AudioFiles::fine) continue;
    waiting.push_back(std::move(*session));
  }
  return waiting;
}

cli::Ended run_transcripts(const cli::LibraryOption& library_option, const core::clock::Clock& clock,
                           const Seams& seams) {
  auto library = cli::library_or_report(library_option, strings::system_language());
  if (!library) {
    // The job ends "failed" whatever kept it from its work.
    library.error().exit = cli::Exit::failed;
    return std::unexpected(std::move(library.error()));
  }
  auto config = core::contract::session::Config::read(*library);
  if (!config) return cli::code_of(cli::Exit::failed);

  const fs::path lock_path = transcripts_lock_path();
  {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);  // a failure shows when the lock is taken
  }
  MakingWay way(*library, lock_path, clock, seams.pacing);
  std::vector<Failure> failures;
  std::vector<fs::path> tried;

  for (;;) {
    // Another _transcripts at work (or a lock that cannot be judged yet) ends this one.
    auto held = core::contract::lock::acquire(lock_path, clock);
    if (!held) break;
    // Listed afresh under every hold: meetings that became due meanwhile are picked up.
    const std::vector<Session> waiting = waiting_for_transcript(*library, seams);
    auto next = std::find_if(waiting.begin(), waiting.end(), [&](const Session& s) {
      return std::find(tried.begin(), tried.end(), s.dir()) == tried.end();
    });
    if (next == waiting.end()) {
      (void)held->release();
      break;
    }
    tried.push_back(next->dir());
    way.switch_to(&*next);
    const Transcribed result = seams.retranscribe_one(*next, *config, clock, way);
    if (auto failure = failure_of(result)) failures.push_back(std::move(*failure));
    way.switch_to(nullptr);
    (void)held->release();
  }

  if (!failures.empty()) {
    trail::field("failed", Value::count(static_cast<std::int64_t>(failures.size())));
    trail::failed_with(trail::Level::Error, failures.front().code, std::nullopt, failures.front().cause);
  }
  return 0;
}

}  // namespace quorvel::again

/*
 * Runs the finalisation pass over a recorded session and contains its failures. finalize_session
 * builds the pass's configuration from the options and meta.json, and turns an exception into a
 * result with a skip reason after putting the speakers back. A Tracked reporter stands between the
 * pass and the caller's reporter, so the log can name the step that failed. The outcome then
 * corrects stats.json and goes to the run log; when no pass runs, log_finalized writes the event
 * with zero counts.
 */
#include "run/finalize.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>
#include <variant>

#include "capture.hpp"
#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/session/record.hpp"
#include "io/file.hpp"
#include "json/hundredths.hpp"
#include "json/strict.hpp"
#include "log/value.hpp"
#include "platform/out_of_memory.hpp"
#include "run/scratch.hpp"
#include "run/speakers_before.hpp"
#include "speech/hotwords.hpp"

namespace quorvel::run {

using core::log::Value;
namespace finalize = core::pipeline::finalize;

namespace {

// stats.json keeps the live count until finalisation knows the people.
void correct_stats(const core::contract::session::Session& session, std::uint64_t speakers) {
  const auto path = session.log_dir() / "stats.json";
  auto text = core::io::read_all(path, core::contract::caps::stats);
  // Statistics are optional: a file that is absent, unreadable or not a JSON object is left as it
  // is, without an error.
  if (!text) return;
  auto value = core::json::parse(*text);
  if (!value || !value->is_object()) return;
  (*value)["speakers"] = speakers;
  (void)core::contract::atomic::write_atomic_str(path, value->dump(2));
}

void log_outcome(const finalize::Finalized& r, const core::log::RunLog& log, const core::clock::Clock& clock,
                 double took_s) {
  core::speech::hotwords::log(&log, clock, r.hotwords_offered, r.hotwords, r.hotwords_dropped);
  for (const auto& d : r.names_dropped) log.event(clock, "name_dropped", {{"speaker", Value::speaker(d.speaker)}});
  if (r.identify_skipped) log.event(clock, "recognised_skipped", {{"why", Value::code(*r.identify_skipped)}});
  // A recognised person is logged with the scores, any other entry only by its label as dropped.
  for (const auto& d : r.identified) {
    if (const auto* kept = std::get_if<core::pipeline::identify::Recognised>(&d)) {
      log.event(clock, "recognised",
                {{"speaker", Value::speaker(kept->label)},
                 {"score", Value::score(kept->score)},
                 {"runner_up", kept->runner_up ? Value::score(*kept->runner_up) : Value::code("none")}});
    } else {
      log.event(clock, "recognised_dropped", {{"speaker", Value::speaker(core::pipeline::identify::label_of(d))}});
    }
  }
  // Keep these keys in step with log_finalized, which writes the same event without the two thread
  // counts.
  log.event(clock, "finalized",
            {{"tried", Value::capped(r.tried)},
             {"recognised", Value::capped(r.recognised)},
             {"replaced", Value::capped(r.replaced)},
             {"kept", Value::capped(r.kept)},
             {"seats", Value::capped(r.seats)},
             {"slots_full", Value::codes(r.slots_full_codes())},
             {"held_for_count", Value::capped(r.held_for_count)},
             {"too_short", Value::capped(r.too_short)},
             {"turns", Value::capped(r.turns)},
             {"moved", Value::capped(r.moved)},
             {"speakers", Value::capped(r.speakers)},
             {"skipped", Value::codes(r.skipped)},
             {"speakers_hint", Value::code(finalize::word(r.speakers_hint))},
             {"diarizer_threads", Value::capped(r.diarizer_threads)},
             {"recogniser_threads", Value::capped(r.recogniser_threads)},
             {"took_s", Value::seconds(core::json::hundredths(took_s))}});
}

// The caller's step reporter, remembering the step the pass is at (the
// pass may report from its threads).
class Tracked : public finalize::Progress {
 public:
  // The inner reporter may be null. It is not owned and has to outlive the pass.
  explicit Tracked(finalize::Progress* inner) : inner_(inner) {}
  void step(core::contract::session::Detail detail, std::optional<double> fraction) override {
    {
      // The mutex covers only the stored step and is free again before the inner reporter is
      // called, so a slow reporter cannot block at().
      const std::lock_guard held(mutex_);
      at_ = detail;
    }
    if (inner_) inner_->step(detail, fraction);
  }
  // Empty until the first step is reported.
  std::optional<core::contract::session::Detail> at() const {
    const std::lock_guard held(mutex_);
    return at_;
  }

 private:
  finalize::Progress* inner_;
  mutable std::mutex mutex_;
  std::optional<core::contract::session::Detail> at_;
};

// The pass as it ended by an exception: nothing recognised, skipped for why.
finalize::Finalized thrown(std::string_view why) {
  // The skip reason also keeps finalize_session from correcting stats.json with a count the pass
  // never reached.
  finalize::Finalized r;
  r.skipped.push_back(why);
  return r;
}

}  // namespace

void log_finalized(const core::contract::session::Session& session, const core::clock::Clock& clock,
                   std::string_view why) {
  // Opens the log from the session's folder, as callers pass none; if that fails, nothing is
  // logged.
  auto log = core::log::RunLog::open(session.dir());
  if (!log) return;
  log->event(clock, "finalized",
             {{"tried", Value::count(0)},
              {"recognised", Value::count(0)},
              {"replaced", Value::count(0)},
              {"kept", Value::count(0)},
              {"seats", Value::count(0)},
              {"slots_full", Value::code("none")},
              {"held_for_count", Value::count(0)},
              {"too_short", Value::count(0)},
              {"turns", Value::count(0)},
              {"moved", Value::count(0)},
              {"speakers", Value::count(0)},
              {"skipped", Value::code(why)},
              {"speakers_hint", Value::code("none")},
              {"took_s", Value::seconds(0.0)}});
  log->event(clock, "recognised_skipped", {{"why", Value::code(why)}});
}

std::optional<finalize::Finalized> finalize_session(const core::contract::session::Session& session,
                                                    const FinalizeOptions& options, const core::clock::Clock& clock,
                                                    const core::log::RunLog* run_log, finalize::Progress* steps) {
  // nullopt means the pass never ran. A pass that failed still returns a result, with the reason
  // in skipped, so callers have to check both.
  if (!options.models) {
    log_finalized(session, clock, "no_models");
    return std::nullopt;
  }
  finalize::Config config;
  // A stored count of 0 is no expectation, not a meeting of nobody.
  if (auto meta = session.read_meta(); meta && meta->expected_speakers != 0u)
    config.expected_speakers = meta->expected_speakers;
  // Lives until the function returns, so the pass has its folder throughout.
  const Scratch scratch("finalize");
  // A steady clock, so that a change of the system time cannot distort took_s.
  const auto began = std::chrono::steady_clock::now();
  config.models = *options.models;
  config.scratch = scratch.path();
  config.stop = options.stop;
  config.diarize_threads = options.diarize_threads;
  config.embed_threads = options.embed_threads;
  config.cancels_echo = core::capture::cancels_echo();
  config.rehear_all = options.rehear_all;
  config.pace = options.pace;
  config.recogniser = options.recogniser;
  // An exception ends the pass as a failure here, for every caller alike:
  // speakers.json as it was before, the failure in the run log.
  auto speakers_before = SpeakersBefore::of(session);
  Tracked tracked(steps);
  std::optional<std::string_view> threw;
  // Declared outside the try block because the code after it needs a result in either case.
  finalize::Finalized result;
  try {
    result = finalize::finalize(session, config, &tracked);
  } catch (...) {
    // Memory is told apart from other failures because finish_file_run reports it as a failure of
    // its own.
    threw = core::platform::memory::ran_out(std::current_exception()) ? finalize::skip::out_of_memory
                                                                        : finalize::skip::pass_failed;
  }
  if (threw) {
    result = thrown(*threw);
    // The pass may have ended halfway through its changes, so the speakers taken before it are
    // restored. A failed restore does not hide the first failure.
    if (speakers_before) (void)speakers_before->put_back(session);
    if (run_log) {
      // Shows "none" if the exception came before any step was reported.
      const auto at = tracked.at();
      run_log->event(clock, "finalize_failed",
                     {{"why", Value::code(*threw)},
                      {"step", Value::code(at ? core::contract::session::word(*at) : std::string_view("none"))}});
    }
  }

  // After any skip the speaker count may be incomplete, so stats.json keeps its live count.
  if (result.skipped.empty()) correct_stats(session, result.speakers);
  // Also runs after an exception, so a failed pass leaves finalize_failed followed by finalized.
  if (run_log)
    log_outcome(result, *run_log, clock,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return result;
}

}  // namespace quorvel::run

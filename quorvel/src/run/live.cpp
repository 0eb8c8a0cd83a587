/*
 * Drives one live recording from its settings to a finished meeting. The deadline is checked and
 * the daemon opened before the pipeline is configured, so a refusal there costs no model loading.
 * daemon::run then takes over the opened capture and the pipeline, and what it returns feeds the
 * statistics, the duration and finally finish_live. Missing models do not end the run: the
 * pipeline configuration and the finalisation's models are simply left empty.
 */
#include "run/live.hpp"

#include <cassert>

#include "contract/session/record.hpp"
#include "library/times.hpp"
#include "meeting/state_edits.hpp"
#include "models/manifest.hpp"
#include "pipeline/captions_hub.hpp"
#include "platform.hpp"
#include "run/daemon/loop.hpp"
#include "run/daemon/open.hpp"
#include "run/finish.hpp"
#include "run/stop.hpp"
#include "spawn/probe.hpp"
#include "speech/embedder.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::run {

namespace session = core::contract::session;
using core::log::Value;
using strings::table::text_by_id;

std::variant<core::clock::Time, strings::table::Sentence> deadline(std::string_view text, core::clock::Time now) {
  auto at = cli::until_time(text, now);
  if (!at) return strings::sentence::until_bad_form;
  // A deadline equal to now is refused as well, since it would leave no time to record.
  if (*at <= now) return strings::sentence::until_in_the_past;
  return *at;
}

std::expected<void, Failure> run_live(const session::Session& session, const LiveRun& run) {
  const auto* log = run.run_log;
  // 1. The deadline.
  std::optional<core::clock::Time> until;
  if (run.until) {
    auto read = deadline(*run.until, run.clock.now());
    if (const auto* refused = std::get_if<strings::table::Sentence>(&read)) {
      Failure f;
      f.code = "bad_until";
      f.exit = Exit::usage;
      f.which = *run.until;
      f.sentence = std::string(text_by_id(run.lang, *refused));
      return std::unexpected(std::move(f));
    }
    until = std::get<core::clock::Time>(read);
  }
  // 2. The daemon's options.
  daemon::Options options;
  options.audio_dir = core::platform::audio_dir();
  options.mic = run.mic;
  options.system = run.system;
  options.config = run.config;
  options.probe = [](core::capture::Which track) { return spawn::standing(track); };
  options.deadline = until;
  options.lang = run.lang;

  // 3. Without a recogniser the meeting is recorded all the same.
  const core::models::roles::ModelSet* models = run.models ? &*run.models : nullptr;
  if (!run.models) {
    // Callers must resolve every other gap before this run. Where asserts are compiled out, a gap
    // without a reason is recorded as a missing model.
    assert(run.models.error().pending_as);
    const auto why = run.models.error().pending_as.value_or(session::TranscriptionGap::model_missing);
    (void)update_state_pending_transcription(session, why);
    if (log) log->event(run.clock, "no_recognition", {{"why", Value::code(session::word(why))}});
  }

  // 4. Socket, permissions, capture.
  auto opened = daemon::open(session, options, run.clock, log);
  if (!opened) return std::unexpected(std::move(opened.error()));

  // 5. The live pipeline's configuration.
  std::optional<core::pipeline::live::Config> live;
  // Without models `live` stays empty, and daemon::run is handed an empty configuration.
  if (models) {
    // The embedder loads once, in the pipeline, which also drops voices of another size.
    live = core::pipeline::live::Config::from_library(*models, run.config, run.library);
    live->paced = true;
    live->want_stats = run.stats;
    // The caption feed, when the caption model is in place.
    if (const auto* manifest = core::models::manifest::builtin()) {
      const auto models_dir = core::platform::models_dir();
      auto preview = core::models::roles::preview(*manifest, models_dir);
      // Captions are optional: a caption model that is missing or broken is logged and the
      // recording goes on without them.
      if (!preview) {
        if (log)
          log->event(run.clock, "preview",
                     {{"on", Value::code("false")}, {"why", Value::code(preview.error().broken() ? "broken" : "missing")}});
      } else if (const auto* entry = manifest->get(core::models::roles::PREVIEW_ID)) {
        live->preview = core::pipeline::preview::feed::CaptionModel{*preview, models_dir, *entry};
      }
    }
    // The pipeline gets a run log of its own, opened on the same meeting; if that fails it gets a
    // copy of the caller's. A caller that logs nothing leaves it unset.
    if (log) live->run_log = core::log::RunLog::open(session.dir()).value_or(*log);
  }

  // 6. The recording.
  auto ended = daemon::run(session, options, std::move(*opened), std::move(live), run.clock, log);
  if (!ended) return std::unexpected(std::move(ended.error()));

  // 7. Statistics.
  if (ended->stats) {
    auto stats = *ended->stats;
    using session::StopReason;
    // Stops by the user, an agent or the deadline are intended and do not count as early, nor does
    // input that simply ran out. Anything named in `stopped_by` does count, whatever the reason
    // says.
    stats.stopped_early = ended->reason == StopReason::disk || ended->reason == StopReason::crash ||
                          ended->reason == StopReason::capture_lost || ended->stopped_by.has_value();
    // Must come before finish_live, whose finalisation corrects the speaker count in this same
    // stats.json.
    if (auto wrote = stats.write(session.log_dir() / "stats.json"); !wrote)
      return std::unexpected(cannot_write_failure(run.lang, wrote.error()));
  }
  // 8. The recording's length.
  (void)update_state_duration(session, ended->position_s);
  // 9. Finish the meeting.
  Steps steps(session);
  steps.run_log = log;
  steps.clock = &run.clock;
  // Holds references and a pointer to `steps`, so all of them must outlive the finish_live call
  // below. The thread counts and models are filled in afterwards.
  Finishing finishing{session, run.config, run.clock, log, run.lang, &steps, {},
                      route_word(stop_route()), first_signal()};
  // Left empty otherwise, which makes finalize_session do nothing while finish_live still closes
  // the meeting.
  if (models) finishing.finalize.models = *models;
  finishing.finalize.diarize_threads = run.config.diarize_threads();
  finishing.finalize.embed_threads = run.config.embed_threads();
  // The outcome and the manifest are moved out here, so `ended` must not be read for them
  // afterwards. The statistics above were taken as a copy.
  const LiveEnd end{std::move(ended->outcome), std::move(ended->manifest), ended->position_s, ended->stopped_at,
                    ended->reason, ended->stopped_by};
  if (auto done = finish_live(finishing, end); !done) return std::unexpected(failure_of(done.error(), run.lang, session));
  return {};
}

}  // namespace quorvel::run

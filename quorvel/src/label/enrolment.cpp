/*
 * Enrols a named speaker's voice from a meeting and records how that went on the speaker.
 * enrol_now loads the models, runs the enrolment and reduces its report to an EnrolmentOutcome;
 * record_enrolment turns that outcome into the flag in speakers.json. The caller holds the
 * voiceprint store's lock during enrol_now, while record_enrolment takes the speakers lock itself.
 */
#include "label/enrolment.hpp"

#include <algorithm>

#include "contract/session/speakers.hpp"
#include "contract/session/voiceprints.hpp"
#include "log/run_log.hpp"
#include "report/failure_reports.hpp"
#include "run/scratch.hpp"
#include "run/transcripts.hpp"
#include "speech/embedder.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::label {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace enroll = core::pipeline::enroll;
namespace say = strings::table::say;
using core::log::Value;

std::string_view word(EnrolmentOutcome o) {
  // Indexed by the enum's value, so the words must stay in the order of EnrolmentOutcome and grow
  // with it.
  static constexpr std::string_view words[] = {"done",    "waiting", "not_enough", "no_audio",
                                               "cleared", "skipped", "no_model"};
  return words[static_cast<std::size_t>(o)];
}

// The outcomes left to the default, not_enough, cleared and skipped, give no flag: nothing is on
// file and nothing is owed. A false flag marks a voice still to be enrolled, which is why a
// missing model or missing audio keeps it.
std::optional<bool> enrolled_flag(EnrolmentOutcome o) {
  switch (o) {
    case EnrolmentOutcome::done:
      return true;
    case EnrolmentOutcome::waiting:
    case EnrolmentOutcome::no_audio:
    case EnrolmentOutcome::no_model:
      return false;
    default:
      return std::nullopt;
  }
}

// Models that do not verify and an embedder that does not open give the same empty result, so
// callers cannot tell them apart.
std::optional<LoadedEmbedder> load_embedder(const session::Config& config) {
  auto models = run::verified_models(config);
  if (!models) return std::nullopt;
  auto embedder = core::speech::embedder::Embedder::create(models->speaker, config.embed_threads());
  if (!embedder) return std::nullopt;
  return LoadedEmbedder{enroll::store_model_of(*models), std::move(*embedder)};
}

bool required_models_verified(const session::Config& config) { return run::verified_models(config).has_value(); }

std::expected<EnrolNow, cli::Failure> enrol_now(const session::VoiceprintsFile& store, const session::Session& meeting,
                                                std::string_view label, std::string_view name,
                                                std::optional<std::string_view> previous, const session::Config& config,
                                                const core::clock::Clock& clock, const cli::OutputContext& ctx) {
  auto loaded = load_embedder(config);
  // Not an error: a default EnrolNow says no_model and carries no report, so naming a speaker
  // still succeeds without the speech models.
  if (!loaded) return EnrolNow{};
  const run::Scratch scratch("enrol");
  const std::string now = core::clock::iso(clock.now());
  cli::Progress progress(ctx);
  // Shown on a terminal only, before each person whose voice is worked out again.
  auto recomputing = [&](std::string_view person, std::size_t at, std::size_t of) {
    if (progress.silent() || !progress.terminal()) return;
    cli::progress_line(progress, say::recomputing_voiceprints(ctx.lang, person, at, of));
  };
  // Clears the progress line before the failure is built, so the report does not land on a
  // half-drawn line. The sentence says the name did change, so this step belongs after the edit of
  // speakers.json.
  auto failed = [&](const std::string& detail, const core::log::Cause& cause) {
    progress.clear();
    cli::Failure f = cli::cannot_write(
        meeting.id(), strings::table::text_by_id(ctx.lang, strings::sentence::name_changed_voice_not_remembered_retry));
    f.detail = detail;
    f.cause = cause;
    return std::unexpected(std::move(f));
  };
  auto got = enroll::enrol(store, meeting, label, name, previous, loaded->embedder, loaded->store, now,
                           scratch.path(), recomputing);
  if (!got) return failed(got.error().message(), got.error().cause());
  progress.clear();
  // A note for the meeting's log only; if the log does not open, the enrolment goes on without it.
  if (got->no_cut_lines > 0)
    if (auto log = core::log::RunLog::open(meeting.dir()))
      log->event(clock, "no_cuts", {{"lines", Value::capped(got->no_cut_lines)}});
  EnrolNow out;
  // No reason means the voice was stored. Any reason other than too little speech or no audio
  // counts as cleared, so a new Reason would be reported that way. This must be read before the
  // report is moved out below.
  out.outcome = !got->reason                                ? EnrolmentOutcome::done
                : *got->reason == enroll::Reason::too_little ? EnrolmentOutcome::not_enough
                : *got->reason == enroll::Reason::no_audio   ? EnrolmentOutcome::no_audio
                                                             : EnrolmentOutcome::cleared;
  out.report = std::move(*got);
  return out;
}

// A store that does not read, a store that does not exist and an unknown name all give nothing, so
// this cannot be used to detect a damaged store.
std::optional<double> voice_on_file(const fs::path& library, std::string_view name) {
  auto store = session::Voiceprints::read(library);
  if (!store || !*store) return std::nullopt;
  auto it = (*store)->people.find(std::string(name));
  if (it == (*store)->people.end()) return std::nullopt;
  return it->second.enrolled_s;
}

std::optional<cli::Failure> record_enrolment(const session::Session& meeting, std::string_view label,
                                             std::string_view name, EnrolmentOutcome outcome, strings::Lang lang) {
  const auto flag = enrolled_flag(outcome);
  // The lock is held from the read to the write, so the name compared below is still the name when
  // the flag is saved.
  auto file = meeting.lock_speakers();
  if (!file) return cli::write_failed(lang, meeting.speakers_path(), file.error());
  auto speakers = file->read();
  if (!speakers) return cli::write_failed(lang, meeting.speakers_path(), speakers.error());
  auto it = speakers->speakers.find(std::string(label));
  // A rename made meanwhile is never overwritten.
  if (it == speakers->speakers.end() || it->second.name != name || it->second.enrolled == flag) return std::nullopt;
  it->second.enrolled = flag;
  if (auto w = file->write(*speakers); !w) return cli::write_failed(lang, meeting.speakers_path(), w.error());
  return std::nullopt;
}

}  // namespace quorvel::label

/*
 * Converts errors from writing, session state, speech engines and model lookup into the single
 * Failure value that run steps return. The cause of the incoming error is carried along beside a
 * sentence in the user's language. resolve_models ends in either a usable model set or a ModelGap,
 * whose failure is built the same way.
 */
#include "run/failure.hpp"

#include <csignal>

#include "models/manifest.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "setup/missing.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::run {

using core::log::Cause;
using strings::table::text_by_id;

Failure cannot_write_failure(Lang lang, const core::io::Error& err) {
  using core::io::Kind;
  namespace sentence = strings::sentence;
  // Permission comes first, then a full disk and an exhausted quota, which share one sentence.
  // Every other kind gets the general one.
  const strings::table::Sentence id = err.is(Kind::permission_denied) ? sentence::library_save_no_permission
                                      : (err.is(Kind::storage_full) || err.is(Kind::quota))
                                          ? sentence::library_save_disk_full
                                          : sentence::library_save_failed;
  Failure f = cli::cannot_write(std::nullopt, text_by_id(lang, id)).with_io(err);
  // The cause is dereferenced here, so this has to stay after with_io.
  f.cause->within("write");
  return f;
}

Failure package_corrupt_failure(Lang lang, const core::contract::session::Session& session,
                                const core::io::Error& err) {
  return cli::package_corrupt(lang, session.id(), err);
}

// Only asks whether the state reads; its contents are dropped, and nullopt means it did.
std::optional<Failure> check_state_readable(Lang lang, const core::contract::session::Session& session) {
  if (auto state = session.read_state(); !state) return package_corrupt_failure(lang, session, state.error());
  return std::nullopt;
}

// Roles are matched by exact text. An unknown or empty role comes back unchanged, so the failure
// still shows what the engine called itself.
std::string model_of_role(std::string_view role, std::string_view recognizer) {
  if (role == "recognizer") return std::string(recognizer);
  if (role == "voice activity detector") return "silero_vad";
  if (role == "speaker separation model") return "nemotron-3-diarization-onnx-quantized";
  if (role == "speaker embedding extractor") return "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced";
  return std::string(role);
}

Failure speech_failure(Lang lang, const core::speech::SpeechError& err, std::string_view recognizer) {
  using core::speech::SpeechError;
  if (err.as<SpeechError::Missing>() || err.as<SpeechError::BadPath>()) {
    Failure f = cli::model_missing(err.message(), setup::models_not_downloaded(
        lang, recognizer.empty() ? std::nullopt : std::optional<std::string>(std::string(recognizer))));
    f.cause = err.cause();
    return f;
  }
  // For an error that is neither CannotLoad nor Failed, role stays empty and detail stays unset.
  std::string_view role;
  std::optional<cli::Text> detail;
  // An engine "voice activity detector" that cannot load gives the model silero_vad and the detail
  // "cannot load the voice activity detector".
  if (const auto* load = err.as<SpeechError::CannotLoad>()) {
    role = load->engine;
    detail = "cannot load the " + std::string(role);
  } else if (const auto* failed = err.as<SpeechError::Failed>()) {
    role = failed->engine;
    detail = "the " + std::string(role) + " failed: " + failed->detail;
  }
  Failure f = cli::model_broken(lang, model_of_role(role, recognizer));
  f.detail = std::move(detail);
  f.cause = err.cause();
  return f;
}

RunModels resolve_models(Lang lang, const std::optional<std::string>& recognizer) {
  using core::contract::session::TranscriptionGap;
  using core::models::roles::RoleError;
  const auto* models = core::models::manifest::builtin();
  if (!models) {
    Failure f = cli::manifest_broken(lang, "the built-in model manifest does not parse");
    f.cause = Cause::make("manifest_broken");
    return std::unexpected(ModelGap{std::move(f), std::nullopt});
  }
  auto set = core::models::roles::ModelSet::resolve(*models, core::platform::models_dir(), recognizer);
  if (set) return std::move(*set);
  const RoleError& err = set.error();
  Failure f;
  // The gap and the failure below both follow err.broken(), so they must keep agreeing.
  const TranscriptionGap gap = err.broken() ? TranscriptionGap::model_broken : TranscriptionGap::model_missing;
  if (err.broken()) {
    f = cli::model_broken(lang, err.model());
    f.detail = err.file();
  } else {
    // Only NotDownloaded gets the sentence about downloading; other missing cases say the model is
    // unusable.
    const bool not_yet = err.which() == RoleError::Case::NotDownloaded;
    f = cli::model_missing(err.message(), not_yet ? setup::models_not_downloaded(lang, *models, core::platform::models_dir(), recognizer)
                                                  : std::string(text_by_id(lang, strings::sentence::library_speech_model_unusable)));
    f.detail = err.message();
  }
  f.cause = err.cause();
  return std::unexpected(ModelGap{std::move(f), gap});
}

}  // namespace quorvel::run

#pragma once
// What every step of the recorder returns when it fails and its usual
// constructors; the stop state is run/stop.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/lock.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "io/error.hpp"
#include "log/cause.hpp"
#include "models/roles.hpp"
#include "report/failure.hpp"
#include "speech/error.hpp"
#include "strings/lang.hpp"

namespace quorvel::run {

using core::contract::session::Track;
using strings::Lang;

// A step's failure is the command line's one failure value; `why` and `track`
// are among its fields.
using Failure = cli::Failure;
using cli::Exit;

Failure cannot_write_failure(Lang lang, const core::io::Error& err);
Failure package_corrupt_failure(Lang lang, const core::contract::session::Session& session,
                                const core::io::Error& err);
// state.json must read.
[[nodiscard]] std::optional<Failure> check_state_readable(Lang lang, const core::contract::session::Session& session);
Failure speech_failure(Lang lang, const core::speech::SpeechError& err, std::string_view recognizer);
// Why a run has no speech models: the failure a run that needs them reports
// and, when they are only missing or broken, the gap a live meeting is
// recorded with all the same (none: the built-in manifest does not parse).
struct ModelGap {
  Failure failure;
  std::optional<core::contract::session::TranscriptionGap> pending_as;
};
// The models a run needs, or the gap.
using RunModels = std::expected<core::models::roles::ModelSet, ModelGap>;

// The recogniser setting resolved against the built-in manifest and the models folder.
[[nodiscard]] RunModels resolve_models(Lang lang, const std::optional<std::string>& recognizer);
// The model a speech engine's role stands for.
std::string model_of_role(std::string_view role, std::string_view recognizer);

}  // namespace quorvel::run

#pragma once
// What every step of the recorder returns when it fails and its usual
// constructors; the stop state is run/stop.
#include <atomic>
#include <cstdint>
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
#include "speech/error.hpp"
#include "strings/lang.hpp"

namespace quorvel::run {

using core::contract::session::Track;
using strings::Lang;

struct Failure {
  std::string sentence;  // for people, in the run's language
  std::optional<std::string> which;
  std::optional<std::string> detail;  // the underlying error's own text; never reported
  std::string code;
  std::optional<std::string> why;
  std::optional<core::log::Cause> cause;
  std::uint32_t exit = 1;
  std::optional<Track> track;

  // The error's text as detail and its cause, replacing earlier ones.
  Failure with_io(const core::io::Error& err) &&;
  // The lock error's text as detail; the holder, a corrupt lock or the io
  // error as cause, within "lock".
  Failure with_lock(const core::contract::lock::LockError& err) &&;
};

Failure cannot_write_failure(Lang lang, const core::io::Error& err);
Failure package_corrupt_failure(Lang lang, const core::contract::session::Session& session,
                                const core::io::Error& err);
// state.json must read.
std::optional<Failure> check_state_readable(Lang lang, const core::contract::session::Session& session);
Failure speech_failure(Lang lang, const core::speech::SpeechError& err, std::string_view recognizer);
// The recogniser setting resolved against the built-in manifest and the models folder.
std::expected<core::models::roles::ModelSet, Failure> resolve_models(Lang lang,
                                                                      const std::optional<std::string>& recognizer);
// 0 model_missing, 1 model_broken, 2 anything else.
int model_gap(std::string_view code);
// The model a speech engine's role stands for.
std::string model_of_role(std::string_view role, std::string_view recognizer);

}  // namespace quorvel::run

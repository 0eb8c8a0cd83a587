#pragma once
// What every step of the recorder returns when it fails, its usual
// constructors, and the process-wide stop state that the signal handlers, the
// control socket and the main loop share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/failure.hpp"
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

// A step's failure is the command line's one failure value; `why` and `track`
// are among its fields.
using Failure = cli::Failure;
using cli::Exit;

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

// The stop state. The signal handlers touch nothing else.
enum class Route : std::uint8_t { none = 0, signal = 1, socket = 2 };
std::atomic<bool>& stop_requested();
// The same flag, as the pipeline's threads hold it.
std::shared_ptr<std::atomic<bool>> stop_flag();
Route stop_route();
std::uint32_t first_signal();
// The handler of SIGTERM and SIGINT: the first route and signal win.
void on_signal(int signal);
// A stop request from the control socket.
void stop_by_socket();
// Installs on_signal for SIGTERM and SIGINT.
void install_stop_signals();
// Back to no stop, for tests in one process.
void reset_stop_for_tests();

// The route as the run log words it: "signal", "socket" or "-".
std::string_view route_word(Route route);

}  // namespace quorvel::run

#pragma once
// Which answer source writes a library's summaries and minutes, built from its
// `intelligence` settings: one branch per mode. Every refusal is a failure
// for the command to report.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "intelligence/endpoint/call.hpp"
#include "intelligence/endpoint/key.hpp"
#include "intelligence/task.hpp"
#include "models/roles.hpp"
#include "report/failure.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::intel {

using core::contract::session::Config;
using core::contract::session::IntelligenceMode;

// The endpoint back end: an own-key endpoint or the hosted service.
struct Endpoint {
  std::string endpoint;
  std::string model;
  std::optional<std::string> key;
  IntelligenceMode mode = IntelligenceMode::byok;
};

// Where keys are read; the tests hand in stand-ins.
struct KeySources {
  const core::intelligence::keychain::Keychain* store = nullptr;  // the system's when not given
  core::intelligence::endpoint::EnvLookup env = core::intelligence::endpoint::process_env;
};

// The settings' endpoint, model and key, or why they do not make one.
[[nodiscard]]
std::expected<Endpoint, cli::Failure> endpoint_backend(const Config& config, const strings::Cmd& cmd,
                                                       strings::Lang lang, const KeySources& keys = {});

// "quorvel setup --mode byok --endpoint <url> --model <model>", each shell-quoted,
// then " --key-env <name>" when the key is to come from that variable.
std::string byok_setup_command(const strings::Cmd& cmd, strings::Lang lang, const std::optional<std::string>& endpoint,
                               const std::optional<std::string>& model,
                               const std::optional<std::string>& key_env = std::nullopt);

// The variable an environment key reference names, for the setup command
// that keeps it; nothing for any other reference.
std::optional<std::string> key_env_of(const Config& config);

// What a user names the variable holding the key as, where none is named yet.
inline constexpr std::string_view example_key_env = "QUORVEL_API_KEY";

// The local model's files, or the text of what is wrong.
// The manifest the local model is found by: the built-in one unless the
// program was given its own (a test build); set once, before any command runs.
void use_manifest(std::string_view text);
[[nodiscard]] std::expected<core::models::roles::LocalFiles, std::string> local_model_files();
// Whether that manifest has a local inference server for this computer: without
// one the local back end cannot run here, whatever is downloaded.
bool local_available();
// The refusal where it is not: "not_available_yet" on "local", exit 2.
cli::Failure local_unavailable(strings::Lang lang);
std::optional<std::string> local_model_name();

// The program writes this library's summaries and minutes itself.
bool core_will_write(const Config& config);

}  // namespace quorvel::intel

/*
 * Makes the settings usable by a writer: address, model and key for an endpoint, files and
 * availability for the local model. endpoint_backend checks the settings, then consent, and
 * resolves the key last, so no key is fetched for a library that has not agreed. local_available
 * and local_model_files share g_manifest, so use_manifest has to run before them if another
 * manifest is to count.
 */
#include "intel/backend.hpp"

#include <system_error>

#include "intelligence/consent.hpp"
#include "models/local_model.hpp"
#include "models/manifest.hpp"
#include "platform.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "text/white_space.hpp"

namespace quorvel::intel {

namespace {

namespace fs = std::filesystem;
namespace ep = core::intelligence::endpoint;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using strings::table::text_by_id;

// A setting counts only when it is not blank; its trimmed text is used.
std::optional<std::string> set_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = core::text::trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

cli::Failure refuse(cli::Exit exit, std::string_view code, std::string_view which, std::string sentence) {
  return {.code = code, .which = which, .sentence = std::move(sentence), .exit = exit};
}

// The error_code overload does not throw for a path that cannot be examined; such a path reads as
// absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// A missing endpoint or model is filled with a placeholder in the user's language, so the line
// still shows its full shape. A missing key_env leaves its flag out altogether.
std::string byok_setup_command(const strings::Cmd& cmd, strings::Lang lang, const std::optional<std::string>& endpoint,
                               const std::optional<std::string>& model, const std::optional<std::string>& key_env) {
  const std::string e = endpoint ? strings::as_typed(*endpoint) : std::string(text_by_id(lang, sentence::placeholder_url));
  const std::string m = model ? strings::as_typed(*model) : std::string(text_by_id(lang, sentence::placeholder_model));
  std::string line = "setup --mode byok --endpoint " + e + " --model " + m;
  if (key_env) line += " --key-env " + strings::as_typed(*key_env);
  return cmd.say(line);
}

// A reference that is unset, does not parse or points at the keychain gives nothing, and the
// command built from it then has no --key-env.
std::optional<std::string> key_env_of(const Config& config) {
  const auto ref = set_value(config.intelligence.key_ref);
  if (!ref) return std::nullopt;
  const auto parsed = ep::KeyRef::parse(*ref);
  if (!parsed || parsed->kind != ep::KeyRef::Kind::env) return std::nullopt;
  return parsed->name;
}

std::expected<Endpoint, cli::Failure> endpoint_backend(const Config& config, const strings::Cmd& cmd,
                                                       strings::Lang lang, const KeySources& keys) {
  using cli::Exit;
  const auto& intel = config.intelligence;
  const auto endpoint = set_value(intel.endpoint);
  const auto model = set_value(intel.model);
  const bool hosted = intel.mode == IntelligenceMode::hosted;
  // Without an endpoint, hosted mode is answered as not open yet, since no setup line with an
  // address would help. An own-key library gets that line, with its model kept if one is set.
  if (!endpoint) {
    if (hosted)
      return std::unexpected(refuse(Exit::usage, "not_available_yet", "hosted", say::hosted_not_open(lang, cmd.say("setup --help"))));
    return std::unexpected(refuse(Exit::usage, "bad_config", "intelligence.endpoint",
                                  say::settings_incomplete(lang, text_by_id(lang, sentence::writer_endpoint),
                                                           byok_setup_command(cmd, lang, std::nullopt, model))));
  }
  if (!model)
    return std::unexpected(refuse(Exit::usage, "bad_config", "intelligence.model",
                                  say::settings_incomplete(lang, text_by_id(lang, sentence::writer_model),
                                                           byok_setup_command(cmd, lang, endpoint, std::nullopt))));
  // Agreeing again keeps the variable the key comes from.
  const std::string full = byok_setup_command(cmd, lang, endpoint, model, key_env_of(config));
  // Consent is looked up for the mode in use. The own-key refusal names the endpoint's host, so
  // the user sees where the text would go.
  if (!core::intelligence::consent::given(config, intel.mode)) {
    if (hosted)
      return std::unexpected(refuse(Exit::permission, "no_consent", "hosted",
                                    say::no_consent(lang, text_by_id(lang, sentence::writer_service),
                                                    cmd.say("setup --mode hosted"))));
    return std::unexpected(refuse(Exit::permission, "no_consent", "byok", say::no_consent(lang, ep::host(*endpoint), full)));
  }
  Endpoint out{*endpoint, *model, std::nullopt, intel.mode};
  const auto ref = set_value(intel.key_ref);
  // A key is optional: with no reference the endpoint is returned without one, and neither the
  // store nor the environment is read.
  if (!ref) return out;
  const core::intelligence::keychain::System system;
  // A store handed in by the caller takes the place of the system's.
  auto key = ep::resolve_key(*ref, keys.store ? *keys.store : system, keys.env);
  if (key) {
    out.key = std::move(*key);
    return out;
  }
  const std::string_view which = "intelligence.key_ref";
  // Each kind of key error becomes one failure. The last branch takes whatever is neither BadRef
  // nor Missing and expects it to carry an `error`, so a new kind without that member would not
  // compile.
  cli::Failure failure = std::visit(
      [&](const auto& e) -> cli::Failure {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ep::KeyError::BadRef>) {
          return refuse(Exit::usage, "bad_config", which, say::config_key_unknown(lang, which));
        } else if constexpr (std::is_same_v<E, ep::KeyError::Missing>) {
          // A missing keychain entry is answered with the full setup command, a missing variable
          // with its name.
          if (e.ref.kind == ep::KeyRef::Kind::keychain)
            return refuse(Exit::usage, "bad_config", which, say::key_not_in_keychain(lang, full));
          return refuse(Exit::usage, "bad_config", which, say::key_not_in_env(lang, e.ref.name));
        } else {
          const auto* failed = std::get_if<core::intelligence::keychain::KeychainError::Failed>(&e.error.value());
          // Status 0 is reported as having no key store to read from, so the suggested command
          // takes the key from an environment variable under the example name.
          if (failed && failed->status == 0)
            return refuse(Exit::failed, "bad_config", which,
                          say::key_store_missing_reading(
                              lang, byok_setup_command(cmd, lang, endpoint, model, std::string(example_key_env))));
          // A key that is not text is as unreadable as a locked store.
          const std::string detail = failed ? std::to_string(failed->status) : e.error.message();
          // Of the failures left, only Locked gets the keyring sentence. Failed puts its status
          // number in the detail, the others their message text.
          const bool locked = std::holds_alternative<core::intelligence::keychain::KeychainError::Locked>(e.error.value());
          return {.code = "key_unreadable",
                  .which = which,
                  .sentence = text_by_id(lang, locked ? sentence::keyring_locked_reading : sentence::keychain_locked_reading),
                  .detail = detail,
                  .exit = Exit::failed};
        }
      },
      key.error().value());
  // Set once after the visit, so the failure from any branch carries the key error's cause.
  failure.cause = key.error().cause();
  return std::unexpected(std::move(failure));
}

namespace {
// Only a view is held, so the text given to use_manifest must outlive every later lookup.
std::string_view g_manifest;  // empty: the built-in one
}  // namespace

void use_manifest(std::string_view text) { g_manifest = text; }

std::expected<core::models::roles::LocalFiles, std::string> local_model_files() {
  // A given manifest equal to the built-in text takes the same path as none at all; any other is
  // resolved against the platform's models folder.
  if (g_manifest.empty() || g_manifest == core::models::manifest::BUILTIN_MANIFEST)
    return core::models::local_model_files();
  return core::models::local_model_files_in(g_manifest, core::platform::models_dir());
}

// A manifest that cannot be loaded or parsed answers false, just like one with no local role.
bool local_available() {
  if (g_manifest.empty() || g_manifest == core::models::manifest::BUILTIN_MANIFEST) {
    const auto* manifest = core::models::manifest::builtin();
    return manifest && core::models::roles::local(*manifest).has_value();
  }
  auto manifest = core::models::manifest::Models::parse(g_manifest);
  return manifest && core::models::roles::local(*manifest).has_value();
}

cli::Failure local_unavailable(strings::Lang lang) {
  return refuse(cli::Exit::usage, "not_available_yet", "local", say::local_writer_unavailable(lang));
}

std::optional<std::string> local_model_name() {
  const auto* manifest = core::models::manifest::builtin();
  if (!manifest) return std::nullopt;
  auto local = core::models::roles::local(*manifest);
  // Both tests are needed, because the name is read through `first`, which may be unset even when
  // there is a local role.
  if (!local || !local->first) return std::nullopt;
  return local->first->name;
}

// Outside local mode core_writes() decides alone; endpoint, key and consent are not examined here.
// Local mode also needs both files on disk, since being named by the manifest does not mean being
// downloaded: a model without its server gives false.
bool core_will_write(const Config& config) {
  if (!config.core_writes()) return false;
  if (config.intelligence.mode != IntelligenceMode::local) return true;
  if (!local_available()) return false;
  auto files = local_model_files();
  return files && present(files->model) && present(files->server);
}

}  // namespace quorvel::intel

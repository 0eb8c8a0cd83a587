/*
 * Writes a back end choice into a library's settings and gathers what to tell the person. The
 * library is found first, then the choice becomes the JSON to store, the sentences and, for byok,
 * a consent record; the settings are written last. A byok key goes into the keychain while that
 * JSON is being built, and the settings hold a reference to it, not the key. The size and wording
 * of the local model's download are worked out here as well.
 */
#include "cli/setup_mode/save.hpp"

#include <span>

#include "contract/session/config.hpp"
#include "intel/backend.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "setup/plan.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::cli::setup_mode {

namespace {

namespace say = strings::table::say;
namespace sentence = strings::sentence;
namespace keychain = core::intelligence::keychain;
using core::contract::session::Config;
using strings::table::text_by_id;

// What build() hands to save_endpoint. The consent stays empty for every mode but byok.
struct Built {
  Json intelligence = Json::object();
  std::vector<std::string> sentences;
  std::optional<Json> consent;
};

std::string harness_sentence(strings::Lang lang, const Harness& h) {
  const std::string name(h.agent->name);
  if (h.model && h.effort) return say::mode_set_harness_both(lang, name, *h.model, *h.effort);
  if (h.model) return say::mode_set_harness_model(lang, name, *h.model);
  if (h.effort) return say::mode_set_harness_effort(lang, name, *h.effort);
  return say::mode_set_harness(lang, name);
}

// The key goes into the store before anything else is written; a failure
// there leaves the settings as they were.
[[nodiscard]]
std::expected<void, Failure> store_key(const Byok& b, const std::string& host, strings::Lang lang,
                                       const keychain::Keychain& store, const strings::Cmd& cmd) {
  // The key must be present, which build() checks before calling. The bytes are a view into it,
  // not a copy, so the choice must stay alive during the write.
  const auto bytes = std::as_bytes(std::span(b.key->data(), b.key->size()));
  auto written = store.write(host, bytes);
  if (written) return {};
  const auto* failed = std::get_if<keychain::KeychainError::Failed>(&written.error().value());
  // A failure with status 0 is answered as a missing key store: the person gets the same setup
  // command with the key in an environment variable. Other failures go on to the general message
  // below.
  if (failed && failed->status == 0) {
    // The road that works without a keyring: the same choice, the key in a variable.
    const std::string again = intel::byok_setup_command(cmd, lang, b.endpoint, b.model,
                                                        std::string(intel::example_key_env));
    return std::unexpected(cannot_write("keychain", say::key_store_missing_saving(lang, again)));
  }
  // A locked store gets its own sentence; the error's own message and cause go along in both
  // cases.
  const bool locked = std::holds_alternative<keychain::KeychainError::Locked>(written.error().value());
  Failure f = cannot_write("keychain", text_by_id(lang, locked ? sentence::keyring_locked_saving : sentence::keychain_save_failed));
  f.detail = written.error().message();
  f.cause = written.error().cause();
  return std::unexpected(std::move(f));
}

// Not a pure conversion: for byok with a key it writes to the keychain. Nothing, Finished and
// Failed match no branch and would give an empty object, so callers must deal with them first.
[[nodiscard]]
std::expected<Built, Failure> build(const BackendChoice& choice, strings::Lang lang, const core::clock::Clock& clock,
                                    const keychain::Keychain& store, const strings::Cmd& cmd) {
  Built out;
  auto& obj = out.intelligence;
  if (std::holds_alternative<Skill>(choice)) {
    obj["mode"] = "skill";
    out.sentences.emplace_back(text_by_id(lang, sentence::skill_now_writes));
  } else if (std::holds_alternative<Local>(choice)) {
    obj["mode"] = "local";
    out.sentences.emplace_back(text_by_id(lang, sentence::local_model_now_writes));
    // Missing model files do not stop the mode from being set; they add a sentence on how to get
    // them.
    if (!intel::local_model_files()) out.sentences.push_back(local_model_not_downloaded_text(lang));
  } else if (const auto* h = std::get_if<Harness>(&choice)) {
    obj["mode"] = "harness";
    obj["agent"] = std::string(h->agent->id);
    if (h->model) obj["model"] = *h->model;
    if (h->effort) obj["effort"] = *h->effort;
    out.sentences.push_back(harness_sentence(lang, *h));
  } else if (const auto* b = std::get_if<Byok>(&choice)) {
    const std::string host = core::intelligence::endpoint::host(b->endpoint);
    obj["mode"] = "byok";
    obj["endpoint"] = b->endpoint;
    obj["model"] = b->model;
    out.sentences.push_back(say::mode_set_byok(lang, host, b->model));
    // The variable wins over a key: when key_env is set, nothing goes into the store. For a
    // variable MY_KEY the reference is "env:MY_KEY"; a stored key gives "keychain:" and the host,
    // the same name store_key wrote it under.
    if (b->key_env) {
      obj["key_ref"] = "env:" + *b->key_env;
      out.sentences.push_back(say::api_key_from_env(lang, *b->key_env));
    } else if (!b->key) {
      out.sentences.emplace_back(text_by_id(lang, sentence::no_api_key_given));
    } else {
      if (auto stored = store_key(*b, host, lang, store, cmd); !stored) return std::unexpected(stored.error());
      obj["key_ref"] = "keychain:" + host;
      out.sentences.emplace_back(text_by_id(lang, sentence::api_key_saved));
    }
    // Consent is recorded for byok even when no key was given, with the time taken from the clock
    // passed in.
    Json consent = Json::object();
    consent["at"] = core::clock::iso(clock.now());
    consent["version"] = "1";
    out.consent = std::move(consent);
  }
  return out;
}

}  // namespace

// Gives 0 when the built-in manifest cannot be parsed or names no local model, so a 0 does not
// prove that the files are there. The second model is optional and counted when present.
std::uint64_t local_model_bytes() {
  auto manifest = core::models::manifest::Models::parse(core::models::manifest::BUILTIN_MANIFEST);
  if (!manifest) return 0;
  auto local = core::models::roles::local(*manifest);
  if (!local) return 0;
  std::vector<core::models::manifest::ModelEntry> entries{*local->first};
  if (local->second) entries.push_back(*local->second);
  return setup::plan(entries, core::platform::models_dir()).download_bytes;
}

std::string local_model_not_downloaded_text(strings::Lang lang) {
  return say::local_model_not_downloaded(lang, human_bytes(local_model_bytes()), "quorvel models get --local");
}

std::expected<setup::CommandOutcome, Failure> save_endpoint(const BackendChoice& choice, const LibraryOption& library,
                                                            strings::Lang lang, const core::clock::Clock& clock,
                                                            const keychain::Keychain& store) {
  // A finished test has nothing to save, so its outcome is returned before a library is even
  // looked for.
  if (const auto* done = std::get_if<Finished>(&choice)) return done->outcome;
  auto found = library_or_report(library, lang);
  if (!found) return std::unexpected(std::move(found.error()));
  // build() may store a key, so it runs after the library is found; a missing library then leaves
  // the keychain untouched.
  auto built = build(choice, lang, clock, store, strings::Cmd::of(*found));
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto written = core::contract::session::write_intelligence(*found, built->intelligence, built->consent); !written)
    return std::unexpected(write_failed(lang, Config::path(*found), written.error()));
  setup::CommandOutcome outcome;
  // The reported fields mirror what was written, except the key reference. Byok with a key thus
  // reports mode, endpoint and model.
  for (const auto& [key, value] : built->intelligence.items())
    if (key != "key_ref") outcome.fields[key] = value;
  outcome.sentences = std::move(built->sentences);
  return outcome;
}

}  // namespace quorvel::cli::setup_mode

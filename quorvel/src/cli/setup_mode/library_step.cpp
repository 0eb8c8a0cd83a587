#include "cli/setup_mode/library_step.hpp"

#include "cli/startup.hpp"
#include "contract/session/config.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "run/transcripts.hpp"
#include "setup/plan.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::setup {

namespace {

namespace say = strings::table::say;
using strings::table::text_by_id;

std::string shown(const std::filesystem::path& path) { return cli::utf8_replaced(path.native()); }

// The bytes `models get` still has to fetch for the library, when its speech
// recognition models are not all here: checked as a recording checks them,
// present and matching their pins. Without a built-in manifest nothing can be
// checked, and nothing is said.
std::optional<std::uint64_t> models_to_get(const std::filesystem::path& library) {
  const auto* models = core::models::manifest::builtin();
  if (!models) return std::nullopt;
  const auto read = core::contract::session::Config::read(library);
  const core::contract::session::Config config = read ? *read : core::contract::session::Config{};
  if (run::verified_models(config)) return std::nullopt;
  const auto needed = core::models::roles::needed(*models, config.chosen_recognizer());
  if (!needed) return std::nullopt;
  std::vector<core::models::manifest::ModelEntry> entries;
  for (const auto* e : *needed) entries.push_back(*e);
  // Files all here but not yet checked count as what they would be to fetch again.
  const Plan p = plan(entries, core::platform::models_dir());
  return p.download_bytes > 0 ? p.download_bytes : p.installed_bytes;
}

}  // namespace

CommandOutcome library_outcome(const cli::LibraryChoice& choice, bool check_models) {
  const strings::Lang lang = choice.language;
  CommandOutcome outcome;
  outcome.fields["config"] = shown(core::contract::session::Config::path(choice.library));
  outcome.fields["library"] = shown(choice.library);
  if (choice.previous) outcome.fields["replaced"] = shown(*choice.previous);
  outcome.fields["lang"] = std::string(lang.code());

  const std::string library = shown(choice.library);
  outcome.sentences.push_back(choice.existed ? say::library_already_there(lang, library)
                                             : say::library_made(lang, library));
  if (choice.language_changed)
    outcome.sentences.emplace_back(text_by_id(lang, strings::sentence::library_now_in_other_language));
  if (choice.previous) {
    const std::string old = shown(*choice.previous);
    outcome.sentences.push_back(say::library_replaced(lang, old, strings::as_typed(old)));
  }
  if (check_models)
    if (const auto bytes = models_to_get(choice.library))
      outcome.sentences.push_back(say::next_get_speech_model(lang, cli::human_bytes(*bytes)));
  return outcome;
}

}  // namespace quorvel::setup

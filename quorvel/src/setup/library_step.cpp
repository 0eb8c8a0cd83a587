/*
 * Turns the library a person chose into a command's result: fields for programs and sentences in
 * the library's language. The choice decides which sentences appear, in a fixed order: made or
 * already there, language changed, old library replaced, and last the hint to fetch models.
 */
#include "setup/library_step.hpp"

#include "cli/startup.hpp"
#include "contract/session/config.hpp"
#include "models/manifest.hpp"
#include "run/transcripts.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::setup {

namespace {

namespace say = strings::table::say;
using strings::table::text_by_id;

std::string shown(const std::filesystem::path& path) { return cli::utf8_replaced(path.native()); }

// Whether the library's speech recognition models still have to be fetched:
// checked as a recording checks them, present and matching their pins. Without
// a built-in manifest nothing can be checked, and nothing is said.
bool models_to_get(const std::filesystem::path& library) {
  if (!core::models::manifest::builtin()) return false;
  // A config that cannot be read does not stop the check: default settings stand in, so the models
  // a fresh library would use are looked for.
  const auto config = core::contract::session::Config::read(library);
  return !run::verified_models(config ? *config : core::contract::session::Config{});
}

}  // namespace

CommandOutcome library_outcome(const cli::LibraryChoice& choice, bool check_models) {
  const strings::Lang lang = choice.language;
  CommandOutcome outcome;
  outcome.fields["config"] = shown(core::contract::session::Config::path(choice.library));
  outcome.fields["library"] = shown(choice.library);
  // Present only when another library was replaced, so its absence means there was none.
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
  // The flag is tested first, so a caller that passes false never pays for verifying the models.
  if (check_models && models_to_get(choice.library))
    outcome.sentences.emplace_back(text_by_id(lang, strings::sentence::next_get_speech_model));
  return outcome;
}

}  // namespace quorvel::setup

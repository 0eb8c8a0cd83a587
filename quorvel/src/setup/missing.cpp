/*
 * Works out which required speech models lack files and words that for a person. The core is
 * missing_models, which compares the roles' required list with the disk and sizes the download
 * through plan; the other functions turn its answer into sentences. Whenever it returns nothing,
 * they fall back to a general sentence that names no model and no size.
 */
#include "setup/missing.hpp"

#include <system_error>

#include "models/roles.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "setup/plan.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;
namespace roles = core::models::roles;
namespace say = strings::table::say;
using core::models::manifest::ModelEntry;
using core::models::manifest::Models;
using strings::table::text_by_id;

// Every required file of the entry on disk: what the model set's resolve asks.
bool present(const ModelEntry& e, const fs::path& models_dir) {
  // The error code keeps exists from throwing; a file that cannot be looked up counts as absent.
  // Only existence is asked here, not length or digest, and a missing optional file does not
  // matter.
  std::error_code ec;
  for (const auto& f : e.files)
    if (!f.optional && !fs::exists(e.path_of(models_dir, f), ec)) return false;
  return true;
}

std::string label_of(strings::Lang lang, const ModelEntry& e) {
  if (!e.label) return e.name;
  return lang.is_zh() ? e.label->zh : e.label->en;
}

}  // namespace

// With four models required and one absent, the answer names that one; with none or all four
// absent it is empty, as it is when the required list itself cannot be had.
std::optional<MissingModels> missing_models(strings::Lang lang, const Models& models, const fs::path& models_dir,
                                            const std::optional<std::string>& recognizer) {
  auto required = roles::required(models, recognizer);
  if (!required) return std::nullopt;
  std::vector<const ModelEntry*> absent;
  for (const ModelEntry* e : *required)
    if (!present(*e, models_dir)) absent.push_back(e);
  if (absent.empty() || absent.size() == required->size()) return std::nullopt;
  MissingModels out;
  for (const ModelEntry* e : absent) out.missing.push_back(label_of(lang, *e));
  // What `models get` fetches for them: every model the library needs with a
  // required file missing (an optional file alone is not what stops a run).
  auto needed = roles::needed(models, recognizer);
  std::vector<ModelEntry> fetched;
  // The needed list can be wider than the required one, so fetched may name models that missing
  // does not. Without a needed list the required one serves.
  for (const ModelEntry* e : needed ? *needed : *required)
    if (!present(*e, models_dir)) {
      // Entries are copied because plan takes a contiguous span of entries, not pointers.
      fetched.push_back(*e);
      out.fetched.push_back(label_of(lang, *e));
    }
  const Plan p = plan(fetched, models_dir);
  // Nothing may be left to transfer although a file is absent, as when a partial download already
  // holds all its pinned bytes. The full pinned size is then given instead of zero.
  out.bytes = p.download_bytes > 0 ? p.download_bytes : p.installed_bytes;
  return out;
}

std::string models_not_downloaded(strings::Lang lang, const Models& models, const fs::path& models_dir,
                                  const std::optional<std::string>& recognizer) {
  const auto m = missing_models(lang, models, models_dir, recognizer);
  if (!m) return std::string(text_by_id(lang, strings::sentence::speech_model_not_downloaded_get));
  const std::string missing = strings::listed(lang, m->missing), fetched = strings::listed(lang, m->fetched);
  const std::string size = cli::human_bytes(m->bytes);
  // The singular form follows the number of missing models, not of fetched ones, which may differ.
  return m->missing.size() == 1 ? say::models_missing_named_one(lang, missing, fetched, size)
                                : say::models_missing_named(lang, missing, fetched, size);
}

std::string models_not_downloaded(strings::Lang lang, const std::optional<std::string>& recognizer) {
  const auto* models = core::models::manifest::builtin();
  if (!models) return std::string(text_by_id(lang, strings::sentence::speech_model_not_downloaded_get));
  return models_not_downloaded(lang, *models, core::platform::models_dir(), recognizer);
}

std::pair<std::string, std::string> recording_without_models(strings::Lang lang,
                                                             const std::optional<std::string>& recognizer) {
  const auto* models = core::models::manifest::builtin();
  const auto m = models ? missing_models(lang, *models, core::platform::models_dir(), recognizer) : std::nullopt;
  if (!m)
    return {std::string(text_by_id(lang, strings::sentence::recording_without_transcript_not_downloaded)),
            std::string(text_by_id(lang, strings::sentence::get_models_transcript_afterwards))};
  const std::string missing = strings::listed(lang, m->missing);
  return {m->missing.size() == 1 ? say::recording_without_models_named_one(lang, missing)
                                 : say::recording_without_models_named(lang, missing),
          say::models_get_transcript_afterwards(lang, strings::listed(lang, m->fetched), cli::human_bytes(m->bytes))};
}

}  // namespace quorvel::setup

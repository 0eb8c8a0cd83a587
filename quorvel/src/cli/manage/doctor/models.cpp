/*
 * Checks the model files against the manifest and turns the results into rows: the recognizer in
 * use, its glossary file when something is wrong with it, then each checked model. model_rows
 * leads: it verifies each entry once, keeps the statuses by name, asks roles which entries the
 * settings need, and combines the two. It reads g.config and g.settings_broken, so the library
 * rows have to be made before it. For the groups after it, it leaves the needed entries and the
 * summary lines in the Ground.
 */
#include "cli/manage/doctor/models.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "models/roles.hpp"
#include "models/verify.hpp"
#include "models/vocab.hpp"
#include "report/bytes.hpp"
#include "setup/partials.hpp"
#include "setup/plan.hpp"
#include "setup/sources.hpp"
#include "strings/fixed.hpp"
#include "strings/recognizers.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"

namespace quorvel::cli::manage::doctor {

namespace {

namespace sentence = strings::sentence;
namespace say = strings::table::say;
namespace manifest = core::models::manifest;
namespace roles = core::models::roles;
using strings::table::text_by_id;

constexpr std::string_view get_command = "quorvel models get";

// 0 intact, 1 hashes not pinned, 2 missing, 3 wrong hash, 4 wrong size, 5 unreadable.
int status_number(const ModelStatus& s) { return static_cast<int>(s.index()); }
// Models without pinned hashes pass too, so they neither set the model flag nor count as broken.
// The number is the position in the variant: reordering the alternatives of ModelStatus would
// change this test and the cases of why_and_fix without a compile error.
bool fine(const ModelStatus& s) { return status_number(s) <= 1; }

std::string detail_of(Lang lang, const ModelStatus& s) {
  namespace st = manifest::status;
  // Chosen by type, not by number. The last branch takes whatever alternative is left, and needs
  // it to have a `path`.
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, st::Ok>) {
          return std::string(text_by_id(lang, sentence::checked));
        } else if constexpr (std::is_same_v<T, st::NotPinned>) {
          return v.paths.size() == 1 ? say::model_hashes_unpinned_one(lang, 1)
                                     : say::model_hashes_unpinned(lang, v.paths.size());
        } else if constexpr (std::is_same_v<T, st::Missing>) {
          return say::model_file_missing(lang, v.path);
        } else if constexpr (std::is_same_v<T, st::WrongHash>) {
          return say::model_file_hash(lang, v.path);
        } else if constexpr (std::is_same_v<T, st::WrongSize>) {
          return say::model_file_size(lang, v.path);
        } else {
          return say::model_file_unreadable(lang, v.path);
        }
      },
      s);
}

std::string joined(Lang lang, std::string_view a, std::string_view b) { return say::two_sentences(lang, a, b); }

// Adds a row only when the recognizer's glossary file is missing or damaged; an intact one adds
// nothing. The row is ok either way and no flag is set, so a glossary problem never changes the
// exit code.
void hotwords_row(Ground& g, const ModelEntry& recognizer) {
  // A recognizer that lists no optional file ending in .model has no glossary file to check.
  const bool listed = std::any_of(recognizer.files.begin(), recognizer.files.end(),
                                  [](const auto& f) { return f.optional && f.path.ends_with(".model"); });
  if (!listed) return;
  auto files = roles::recognizer_files(*g.models, g.models_dir, recognizer.name);
  if (!files || !files->bpe) return;
  std::error_code ec;
  std::optional<std::pair<strings::table::Sentence, strings::table::Sentence>> texts;
  std::string_view why;
  // Presence is tested first so that missing and damaged are told apart. A path that cannot be
  // examined gives false through ec instead of throwing, and is told as missing.
  if (!fs::is_regular_file(files->bpe->path, ec)) {
    why = "missing";
    texts = {sentence::glossary_model_file_missing, sentence::get_models_to_add};
  } else if (!core::models::vocab::checked(files->bpe->path, files->bpe->sha256, files->tokens)) {
    why = "broken";
    texts = {sentence::glossary_model_file_damaged, sentence::get_models_again};
  }
  if (!texts) return;
  Json r = row("hotwords", true);
  r["why"] = why;
  r["model"] = recognizer.name;
  // A remark is shown by its detail alone, so the sentence that says what to do is joined in here
  // as well as standing in `fix`.
  r["detail"] = joined(g.lang, text_by_id(g.lang, texts->first), text_by_id(g.lang, texts->second));
  r["fix"] = text_by_id(g.lang, texts->second);
  g.rows.push_back(std::move(r));
}

// `rows` counts every checked model, `missing` and `broken` only the required ones, and the
// optional_ pair the rest. A downloaded optional model shows up in `rows` alone.
struct Counts {
  std::uint64_t rows = 0, required = 0, missing = 0, broken = 0, optional_missing = 0, optional_broken = 0;
};

// Says how the required models stand, then adds what is amiss with the optional ones; only the
// required ones decide between the OK and the bad form. With 5 rows, 3 of them required and fine,
// and 1 optional model missing, the text is models_required_ok with 3 followed by
// models_optional_missing with 1, in the OK form.
std::string summary_line(Lang lang, const Counts& c) {
  std::optional<std::string> optional;
  if (c.optional_missing && c.optional_broken)
    optional = joined(lang, say::models_optional_missing(lang, c.optional_missing),
                      say::models_optional_broken(lang, c.optional_broken));
  else if (c.optional_missing)
    optional = say::models_optional_missing(lang, c.optional_missing);
  else if (c.optional_broken)
    optional = say::models_optional_broken(lang, c.optional_broken);
  const bool required_ok = c.missing == 0 && c.broken == 0;
  std::string text;
  if (!optional && required_ok) {
    text = say::models_all_present(lang, c.rows);
  } else {
    text = c.missing && c.broken ? say::models_missing_and_broken(lang, c.missing, c.broken)
           : c.missing           ? say::models_missing(lang, c.missing)
           : c.broken            ? say::models_broken(lang, c.broken)
                                 : say::models_required_ok(lang, c.required);
    if (optional) text = joined(lang, text, *optional);
  }
  const auto label = text_by_id(lang, sentence::check_model_files);
  return required_ok ? say::check_ok(lang, label, text) : say::check_bad(lang, label, text);
}

// Nothing for a folder that holds no bytes. When the local model or its server is in place, the
// line also gives their share of the space and the command that belongs to them.
std::optional<std::string> folder_line(const Ground& g) {
  const std::uint64_t total = setup::dir_bytes(g.models_dir);
  if (total == 0) return std::nullopt;
  const std::string shown = g.models_dir.string();
  if (g.models) {
    if (auto local = roles::local(*g.models)) {
      std::uint64_t share = 0;
      for (const ModelEntry* e : {local->first, local->second}) {
        if (!setup::in_place(*e, g.models_dir)) continue;
        // The share is added up from the sizes in the manifest, where a file without a size counts
        // as 0, while the total comes from the folder itself.
        for (const auto& f : e->files) share += f.size.value_or(0);
      }
      if (share > 0)
        return say::models_folder_with_local(g.lang, shown, human_bytes(total), human_bytes(share),
                                             "quorvel models get --local");
    }
  }
  return say::models_folder(g.lang, shown, human_bytes(total));
}

}  // namespace

int model_rank(const ModelEntry& entry) {
  const auto rank = roles::in_order_of_use(entry);
  // 255 is how in_order_of_use marks an entry of no kind.
  return rank == 255 ? -1 : rank;
}

// Call it only with a status that is not fine: 0 or 1 would fall to the default and be told as an
// unreadable file. `command` is named only for a wrong hash or a wrong size.
WhyFix why_and_fix(Lang lang, const ModelStatus& status, std::string_view command) {
  switch (status_number(status)) {
    case 2:
      return {"missing", std::string(text_by_id(lang, sentence::speech_model_not_downloaded_get))};
    case 3:
      return {"broken", say::model_hash_mismatch(lang, command)};
    case 4:
      return {"broken", say::model_size_mismatch(lang, command)};
    default:
      return {"broken", std::string(text_by_id(lang, sentence::file_unreadable_permissions))};
  }
}

// Without a manifest there is nothing to check against: the one models.json row is added, and
// g.needed and the summary lines stay empty.
void model_rows(Ground& g) {
  if (!g.models) {
    Json r = row("models.json", false);
    r["detail"] = g.manifest_error;
    r["fix"] = text_by_id(g.lang, sentence::speech_model_install_incomplete);
    set_diagnose_code(r, "broken");
    g.rows.push_back(std::move(r));
    g.flags.failure = true;
    return;
  }
  const Models& models = *g.models;
  // Set once a problem with the choice of recognizer has been told, so that no ordinary recognizer
  // row follows for a model the settings did not choose.
  bool reported = false;
  if (g.library && g.settings_broken) {
    const std::string shown = Config::path(*g.library).string();
    Json r = row("recognizer", false);
    r["detail"] = shown;
    r["fix"] = say::recognizer_unknown(g.lang, shown);
    set_diagnose_code(r, "config_broken");
    g.rows.push_back(std::move(r));
    g.flags.failure = true;
    reported = true;
  }

  // Every model but the local one, checked once; the intact ones remembered.
  std::vector<const ModelEntry*> checked_entries;
  std::map<std::string, ModelStatus, std::less<>> status;
  const auto cache = core::models::verify::load(g.models_dir);
  std::vector<std::pair<ModelEntry, bool>> intact;
  for (const auto& e : models.entries()) {
    // Entries that do not serve this build's platform are left out as well, so they get no row and
    // are not counted.
    if (model_rank(e) == 5 || !manifest::serves(e, manifest::build_platform())) continue;
    checked_entries.push_back(&e);
    auto s = core::models::verify::checked(g.models_dir, e, cache);
    // Only status 0 is remembered. A model with unpinned hashes is fine but not proven intact, so
    // it is not recorded.
    if (status_number(s) == 0) intact.emplace_back(e, true);
    status.insert_or_assign(e.name, std::move(s));
  }
  if (!intact.empty()) core::models::verify::remember(g.models_dir, intact);
  // An entry that was not checked has no status and counts as missing.
  auto status_of = [&](const ModelEntry& e) -> ModelStatus {
    auto it = status.find(e.name);
    if (it == status.end()) return manifest::status::Missing{};
    return it->second;
  };

  // Empty when the settings did not load or choose no recognizer; roles::needed is then asked
  // without a choice.
  const std::optional<std::string> setting = g.config ? g.config->chosen_recognizer() : std::nullopt;
  auto needed = roles::needed(models, setting);
  if (!needed) {
    Json r = row("recognizer", false);
    r["detail"] = setting ? *setting : needed.error().message();
    r["fix"] = say::recognizer_must_be_one_of(g.lang, strings::recognizer_list(g.lang, models));
    set_diagnose_code(r, "not_pinned");
    g.rows.push_back(std::move(r));
    g.flags.failure = true;
    reported = true;
    // Asked again without the refused setting, so that the model rows below can still tell
    // required from optional. If there was no setting, the same question would only fail again.
    if (setting) needed = roles::needed(models, std::nullopt);
  }
  if (needed) g.needed = *needed;

  if (!reported && !g.needed.empty()) {
    // The first needed entry is just a fallback; the loop replaces it with the first one of rank
    // 1, a recognizer.
    const ModelEntry* recognizer = g.needed.front();
    for (const ModelEntry* e : g.needed)
      if (model_rank(*e) == 1) {
        recognizer = e;
        break;
      }
    const ModelStatus s = status_of(*recognizer);
    Json r = row("recognizer", fine(s));
    r["model"] = recognizer->name;
    if (fine(s)) {
      r["detail"] = text_by_id(g.lang, g.library ? sentence::library_model_downloaded : sentence::default_model_downloaded);
      g.rows.push_back(std::move(r));
      // The glossary file is looked at only when the recognizer itself is fine, so a missing model
      // is not told twice.
      hotwords_row(g, *recognizer);
    } else {
      const auto wf = why_and_fix(g.lang, s, get_command);
      r["why"] = wf.why;
      r["fix"] = wf.fix;
      g.rows.push_back(std::move(r));
      g.flags.model = true;
    }
  }

  const auto sources = setup::read_sources(g.app_data);
  Counts counts;
  for (const ModelEntry* e : checked_entries) {
    const ModelStatus s = status_of(*e);
    const int n = status_number(s);
    // This compares addresses, not names, so g.needed and checked_entries must both point into the
    // same manifest, the one in g.models.
    const bool required = std::find(g.needed.begin(), g.needed.end(), e) != g.needed.end();
    // The row of an optional model is ok whatever its state; a `why` makes it a remark, and it
    // never touches the flags.
    Json r = row("model:" + e->name, required ? fine(s) : true);
    r["required"] = required;
    ++counts.rows;
    if (!required) {
      if (n == 2) {
        r["why"] = "missing";
        r["detail"] = text_by_id(g.lang, sentence::optional_model_not_downloaded);
        ++counts.optional_missing;
      } else if (n >= 3) {
        r["why"] = "broken";
        r["detail"] = text_by_id(g.lang, sentence::optional_model_damaged);
        ++counts.optional_broken;
      } else {
        r["detail"] = text_by_id(g.lang, sentence::optional_model_downloaded);
      }
      r["note"] = say::recognizer_not_in_use(g.lang, e->name);
      g.rows.push_back(std::move(r));
      continue;
    }
    ++counts.required;
    std::optional<WhyFix> wf;
    if (!fine(s)) {
      wf = why_and_fix(g.lang, s, get_command);
      // The word also picks the counter below: only status 2 is "missing", and a wrong hash, a
      // wrong size or an unreadable file all count as broken.
      r["why"] = wf->why;
      (wf->why == "missing" ? counts.missing : counts.broken)++;
      g.flags.model = true;
    }
    r["detail"] = detail_of(g.lang, s);
    // The note is for a model whose one and only region is global; a second region means there is
    // another source, and no note.
    const auto regions = e->regions();
    if (regions.size() == 1 && regions.front() == "global")
      r["note"] = text_by_id(g.lang, sentence::only_international_source);
    if (wf) r["fix"] = wf->fix;
    // A model with no recorded download gets neither `source` nor `failed_sources`.
    if (auto it = sources.find(setup::key_of(*e)); it != sources.end()) {
      if (it->second.from) r["source"] = manifest::host_of(*it->second.from);
      const auto failed = setup::failed_hosts(it->second.failed);
      if (!failed.empty()) {
        Json list = Json::array();
        for (const auto& [host, why] : failed)
          list.push_back(Json{{"host", host}, {"why", core::models::download::word(why)}});
        r["failed_sources"] = std::move(list);
      }
    }
    g.rows.push_back(std::move(r));
  }
  // With no model checked, the summary and the folder line are both left out.
  if (counts.rows > 0) {
    g.model_lines.push_back(summary_line(g.lang, counts));
    if (auto line = folder_line(g)) g.model_lines.push_back(std::move(*line));
  }
}

}  // namespace quorvel::cli::manage::doctor

/*
 * Compares a library's voices and writing mode with the models on this machine, after finishing
 * any change of people left pending. Each function returns early when its question does not apply
 * and otherwise adds at most one row to `g.rows`. `voice_change_row` works on the library under
 * the voiceprints lock and belongs first, since `voiceprints_row` then reads the store. Problems
 * with voices raise `g.flags.failure`, while a local model that is missing or broken raises
 * `g.flags.model`.
 */
#include "cli/manage/doctor/voices.hpp"

#include "cli/manage/doctor/models.hpp"
#include "contract/session/voice_change.hpp"
#include "contract/session/voiceprints.hpp"
#include "label/label.hpp"
#include "report/failure_reports.hpp"
#include "models/roles.hpp"
#include "models/verify.hpp"
#include "pipeline/enroll.hpp"
#include "report/bytes.hpp"
#include "setup/plan.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"

namespace quorvel::cli::manage::doctor {

namespace {

namespace sentence = strings::sentence;
namespace say = strings::table::say;
using strings::table::text_by_id;

constexpr std::string_view local_command = "quorvel models get --local";

}  // namespace

// Does real work rather than just looking, so `list_only` skips it.
void voice_change_row(Ground& g) {
  namespace session = core::contract::session;
  if (!g.library || g.list_only || !g.ctx || !g.clock) return;
  const fs::path record = session::PendingChange::path(*g.library);
  std::error_code ec;
  // Looked at before locking, so a library with no pending change is never locked here. A dangling
  // link counts as present, because `symlink_status` does not follow it.
  if (!fs::exists(fs::symlink_status(record, ec))) return;
  auto failed = [&](const Failure& f) {
    Json r = row("voiceprints", false);
    r["fix"] = std::string(f.sentence.value_or(Text{}));
    set_diagnose_code(r, f.code);
    g.rows.push_back(std::move(r));
    g.flags.failure = true;
  };
  // Setting the record aside is a successful end: the row is ok, and it carries the new path so
  // the person can find the file.
  auto set_aside = [&](const fs::path& kept) {
    Json r = row("voiceprints", true);
    r["why"] = "set_aside";
    r["detail"] = text_by_id(g.lang, sentence::voice_change_set_aside);
    r["set_aside"] = kept.string();
    g.rows.push_back(std::move(r));
  };
  // The result of the lock is passed to both `take_up` and `carry_to_end`, so the reading and the
  // finishing happen under one lock.
  auto file = session::Voiceprints::lock(*g.library);
  if (!file) return failed(write_failed(g.lang, session::Voiceprints::path(*g.library), file.error()));
  // One that does not read is kept under another name, so that people can be changed again.
  std::optional<fs::path> kept;
  auto pending = label::take_up(*g.library, *file, *g.ctx, &kept);
  if (!pending) {
    // Only a corrupt record is moved away. After other failures this function leaves it in place,
    // for a later run to take up.
    if (pending.error().code != "package_corrupt") return failed(pending.error());
    auto aside = session::PendingChange::set_aside(*g.library);
    if (!aside) return failed(write_failed(g.lang, record, aside.error()));
    return set_aside(*aside);
  }
  // `take_up` can succeed and still report a file it kept aside, so this is asked before the empty
  // result below.
  if (kept) return set_aside(*kept);
  // The record may have gone between the first look and the lock; then there is nothing to tell.
  if (!*pending) return;
  if (auto carried = label::carry_to_end(*g.library, *file, **pending, *g.ctx, *g.clock); !carried)
    return failed(carried.error());
  Json r = row("voiceprints", true);
  r["why"] = "finished";
  r["detail"] = text_by_id(g.lang, sentence::voice_change_finished);
  g.rows.push_back(std::move(r));
}

// Silent when there is no store, when it does not read, or when no model is pinned to compare it
// with.
void voiceprints_row(Ground& g) {
  if (!g.library || !g.config || !g.models) return;
  auto store = core::contract::session::Voiceprints::read(*g.library);
  if (!store || !*store) return;
  const auto pinned = core::pipeline::enroll::pinned_store_model(*g.models);
  if (!pinned) return;
  const auto& s = **store;
  // All three must agree. The hash is compared too, because a model of the same name with other
  // contents would not match the voices on file.
  if (s.impl == core::contract::session::Voiceprints::this_impl && s.model == pinned->model &&
      s.model_sha256 == pinned->model_sha256)
    return;
  Json r = row("voiceprints", false);
  r["detail"] = s.model + " " + s.model_sha256;
  r["model"] = pinned->model;
  r["fix"] = text_by_id(g.lang, sentence::voices_from_other_model);
  set_diagnose_code(r, "other_model");
  g.rows.push_back(std::move(r));
  g.flags.failure = true;
}

// Applies only to a library set to write on the device.
void local_model_row(Ground& g) {
  if (!g.library || !g.config || g.config->intelligence.mode != core::contract::session::IntelligenceMode::local)
    return;
  auto broken = [&] {
    Json r = row("local_model", false);
    r["fix"] = text_by_id(g.lang, sentence::speech_model_install_incomplete);
    set_diagnose_code(r, "broken");
    g.rows.push_back(std::move(r));
    g.flags.model = true;
  };
  if (!g.models) return broken();
  const auto local = core::models::roles::local(*g.models);
  if (!local) {
    // No server for this system: nothing to download or mend, the mode cannot run here.
    Json r = row("local_model", false);
    r["why"] = "unavailable";
    r["fix"] = say::local_writer_unavailable(g.lang);
    set_diagnose_code(r, "unavailable");
    g.rows.push_back(std::move(r));
    return;
  }
  const std::vector<ModelEntry> entries{*local->first, *local->second};
  // Loaded once and used for each entry's check.
  const auto cache = core::models::verify::load(g.models_dir);
  for (const auto& e : entries) {
    const auto status = core::models::verify::checked(g.models_dir, e, cache);
    // The first unusable entry ends the function with one row; the size given when it is missing
    // is planned over both entries, not this one alone.
    if (core::models::manifest::usable(status)) continue;
    Json r = row("local_model", false);
    if (std::holds_alternative<core::models::manifest::status::Missing>(status)) {
      r["why"] = "missing";
      r["fix"] = say::local_model_missing(g.lang, human_bytes(setup::plan(entries, g.models_dir).download_bytes),
                                          local_command);
    } else {
      const auto wf = why_and_fix(g.lang, status, local_command);
      r["why"] = wf.why;
      r["fix"] = wf.fix;
    }
    g.rows.push_back(std::move(r));
    g.flags.model = true;
    return;
  }
  // Reached only when each entry proved usable.
  Json r = row("local_model", true);
  r["detail"] = say::local_model_ready(g.lang, human_bytes(setup::plan(entries, g.models_dir).installed_bytes));
  g.rows.push_back(std::move(r));
}

}  // namespace quorvel::cli::manage::doctor

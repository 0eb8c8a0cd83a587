/*
 * Enrols the named voices a meeting still owes and keeps the library's voiceprints in step with
 * the embedding model. finish_pending collects the owed pairs, loads the models once for all of
 * them, and settles each speaker's flag by how the enrolment went. An early return touches no
 * flag, so the voices stay owed. With nothing owed it only refreshes the store, and log_enrolments
 * later turns the results into events.
 */
#include "run/enrolments.hpp"

#include <algorithm>

#include "contract/session/speakers.hpp"
#include "contract/session/voiceprints.hpp"
#include "run/scratch.hpp"
#include "run/transcripts.hpp"
#include "speech/embedder.hpp"

namespace quorvel::run {

namespace session = core::contract::session;
namespace enroll = core::pipeline::enroll;
using core::log::Value;

namespace {

// Sets or removes `enrolled` on the label, only while it still carries the name enrolled.
void update_speakers(const session::Session& s, const std::string& label, const std::string& name,
                     std::optional<bool> enrolled) {
  // The speakers are read afresh under their lock because enrolling takes time and the label may
  // have been renamed meanwhile. If it was enrolled as Anna and is now called Ben, the flag is
  // left alone. A flag that already has the wanted value causes no write.
  auto file = s.lock_speakers();
  if (!file) return;
  auto speakers = file->read();
  if (!speakers) return;
  auto it = speakers->speakers.find(label);
  if (it == speakers->speakers.end() || it->second.name != name || it->second.enrolled == enrolled) return;
  it->second.enrolled = enrolled;
  (void)file->write(*speakers);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> owed_enrolments(const session::Speakers& speakers) {
  std::vector<std::pair<std::string, std::string>> out;
  // Only an explicit false is owed; a speaker whose flag is unset does not compare equal to false
  // and is passed over.
  for (const auto& [label, info] : speakers.speakers)
    if (info.name && info.enrolled == false) out.emplace_back(label, *info.name);
  return out;
}

Enrolled finish_pending(const session::Session& s, const session::Config& config, const core::clock::Clock& clock) {
  // The library is the folder above the meeting, so a path without a parent has no store to enrol
  // into.
  if (!s.dir().has_parent_path()) return {};
  const auto library = s.dir().parent_path();
  auto speakers = s.read_speakers();
  const auto owed = speakers ? owed_enrolments(*speakers) : std::vector<std::pair<std::string, std::string>>{};
  if (owed.empty()) {
    // Nothing owed: the voices on file still follow the model in use.
    (void)refresh_voiceprints(library, config, clock);
    return {};
  }
  auto models = verified_models(config);
  if (!models) return {};  // stays owed until the models are in place
  auto embedder = core::speech::embedder::Embedder::create(models->speaker, config.embed_threads());
  if (!embedder) return {};
  const auto store = enroll::store_model_of(*models);
  // Made once and kept for the whole loop, as each enrolment is handed its path.
  const Scratch scratch("enrol");
  const std::string now = core::clock::iso(clock.now());
  Enrolled out;
  for (const auto& [label, name] : owed) {
    auto got = enroll::enrol(library, s, label, name, std::nullopt, *embedder, store, now, scratch.path());
    // An enrolment that fails outright is left out of the result and its flag stays false, so it
    // is tried again.
    if (!got) continue;
    // No reason means success, and the flag becomes true. With no_audio the flag stays false and
    // the voice remains owed. With any other reason the flag is removed, so the same voice is not
    // tried at every finalisation.
    if (!got->reason)
      update_speakers(s, label, name, true);
    else if (*got->reason != enroll::Reason::no_audio)
      update_speakers(s, label, name, std::nullopt);
    out.emplace_back(name, std::move(*got));
  }
  return out;
}

std::pair<int, std::size_t> refresh_voiceprints(const std::filesystem::path& library, const session::Config& config,
                                                const core::clock::Clock& clock, const enroll::Progress& progress) {
  auto read = session::Voiceprints::read(library);
  // A store that is absent or cannot be read gives 0, the same as one that is up to date.
  if (!read || !*read) return {0, 0};
  const auto& store = **read;
  const bool ours = store.impl == session::Voiceprints::this_impl;
  auto models = verified_models(config);
  // Without the models there is nothing to compare the store's model with, so only a store from
  // another implementation is reported as out of date.
  if (!models) return {ours ? 0 : 3, 0};
  const auto model = enroll::store_model_of(*models);
  // Name and hash must both match: a model file replaced under the same name still leads to a
  // recomputation.
  const bool same_model = ours && store.model == model.model && store.model_sha256 == model.model_sha256;
  if (same_model && store.by_source) return {0, 0};
  auto embedder = core::speech::embedder::Embedder::create(models->speaker, config.embed_threads());
  if (!embedder) return {same_model ? 0 : 3, 0};
  const Scratch scratch("enrol");
  auto current = enroll::ensure_current(library, *embedder, model, core::clock::iso(clock.now()), scratch.path(), progress);
  if (!current) return {4, 0};
  // The right model but a store not kept by source gives 2; another model or implementation gives
  // 1, whether or not it was kept by source.
  return {same_model ? 2 : 1, current->people.size()};
}

void log_enrolments(const core::log::RunLog* run_log, const core::clock::Clock& clock, const Enrolled& enrolled) {
  if (!run_log) return;
  for (const auto& [name, e] : enrolled) {
    // Logged whatever the outcome, so one enrolment can leave two events.
    if (e.no_cut_lines > 0)
      run_log->event(clock, "no_cuts", {{"lines", Value::capped(e.no_cut_lines)}});
    // An enrolment that found no audio gets neither of these events, as it is still owed.
    if (!e.reason)
      run_log->event(clock, "enrolled", {{"seconds", Value::seconds(e.seconds)}});
    else if (*e.reason != enroll::Reason::no_audio)
      run_log->event(clock, "enrolment_not_enough", {{"seconds", Value::seconds(e.seconds)}});
  }
}

}  // namespace quorvel::run

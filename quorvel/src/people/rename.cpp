// people rename: a person on file gets another name in the store, their
// enrolment folder and every meeting; a new name that is already someone on
// file merges the two. The change is recorded before its first step: a run
// that fails is taken back, one cut short is finished by the next command.
#include <unistd.h>

#include <algorithm>

#include "contract/gate.hpp"
#include "contract/naming.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/voice_change.hpp"
#include "label/enrolment.hpp"
#include "label/label.hpp"
#include "library/person_rename.hpp"
#include "library/sessions.hpp"
#include "people/people.hpp"
#include "pipeline/enroll.hpp"
#include "report/failure_reports.hpp"
#include "run/scratch.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::people {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace enroll = core::pipeline::enroll;
namespace gate = core::contract::gate;
namespace naming = core::contract::naming;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using cli::Json;
using strings::table::text_by_id;

namespace {

// The meetings whose speakers.json names `old` on a speaker or in named_by.
std::vector<session::Session> meetings_naming(const std::vector<fs::path>& folders, const std::string& old) {
  std::vector<session::Session> out;
  for (const auto& folder : folders) {
    auto meeting = session::Session::new_from_path(folder);
    if (!meeting) continue;
    auto sp = meeting->read_speakers();
    if (!sp) continue;
    const bool names = sp->named_by.contains(old) ||
                       std::any_of(sp->speakers.begin(), sp->speakers.end(),
                                   [&](const auto& kv) { return kv.second.name && *kv.second.name == old; });
    if (names) out.push_back(std::move(*meeting));
  }
  return out;
}

cli::Failure bad_name(strings::Lang lang, const std::string& name, naming::Refusal why) {
  const strings::table::Sentence said = why == naming::Refusal::reserved    ? sentence::name_forbidden_characters
                                        : why == naming::Refusal::invisible ? sentence::name_invisible_characters
                                        : why == naming::Refusal::edges     ? sentence::name_bad_ends
                                                                            : sentence::name_too_long;
  return {
      .code = "bad_name",
      .which = name,
      .sentence = text_by_id(lang, said),
      .print_which = true,
      .fields = {{"why", Json(std::string(naming::code(why)))}},
      .exit = cli::Exit::usage,
  };
}

// The answer of a run that went through.
int renamed(const cli::OutputContext& ctx, const session::PendingRename& change, const Carried& carried) {
  const std::string& old = change.old;
  const std::string& target = change.target;
  const std::uint64_t done = carried.edited.size();
  std::vector<std::string> said;
  if (change.merge)
    said.push_back(done >= 2   ? say::merged_person(ctx.lang, old, target, done)
                   : done == 1 ? say::merged_person_one(ctx.lang, old, target, 1)
                               : say::merged_person_only(ctx.lang, old, target));
  else
    said.push_back(done >= 2   ? say::renamed_person(ctx.lang, old, target, done)
                   : done == 1 ? say::renamed_person_one(ctx.lang, old, target, 1)
                               : say::renamed_person_only(ctx.lang, old, target));
  for (const auto& id : carried.skipped) said.push_back(say::skipped_while_busy(ctx.lang, id, old));
  Json out = Json::object();
  out["renamed"] = true;
  out["name"] = old;
  out["new_name"] = target;
  out["merge"] = change.merge;
  out["meetings"] = done;
  if (!carried.skipped.empty()) out["skipped"] = carried.skipped;
  return cli::emit_done(ctx, out, said);
}

// The clips of old's folder that target's folder does not hold under their name.
std::vector<std::string> clips_to_copy(const fs::path& from, const fs::path& into) {
  std::vector<std::string> out;
  for (const auto& clip : enroll::clips_in(from)) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(into / clip.filename(), ec))) out.push_back(clip.filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

cli::Ended rename_or_merge(const fs::path& library, const std::optional<session::Voiceprints>& read_store,
                           std::string_view typed, std::string_view typed_new, bool confirm,
                           const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  const fs::path store_path = session::Voiceprints::path(library);
  // A confirmed run decides everything from the store as read under its lock,
  // held to the end: a second rename or merge, or a label, waits meanwhile, so
  // none of them acts on a person or a meeting list that the other changed.
  std::optional<session::VoiceprintsFile> file;
  std::optional<session::Voiceprints> on_file = read_store;
  if (confirm) {
    auto locked = session::Voiceprints::lock(library);
    if (!locked) return std::unexpected(cli::write_failed(ctx.lang, store_path, locked.error()));
    file.emplace(std::move(*locked));
    // A run of this same rename cut short is carried on as this run; any other
    // change left half done is finished first.
    auto pending = label::take_up(library, *file, ctx);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) {
      if (const auto* change = std::get_if<session::PendingRename>(&(*pending)->change);
          change && naming::composed(change->old) == naming::composed(typed) &&
          naming::composed(change->target) == naming::composed(typed_new)) {
        const auto carried = carry_on(*file, *change, views_lang(library, ctx), clock);
        if (carried.failure)
          return std::unexpected(cli::write_failed(ctx.lang, carried.failure->where, carried.failure->error));
        (void)session::PendingChange::done(*file);
        return renamed(ctx, *change, carried);
      }
      if (auto carried = label::carry_to_end(library, *file, **pending, ctx, clock); !carried)
        return std::unexpected(std::move(carried.error()));
    }
    auto fresh = file->read();
    if (!fresh) return std::unexpected(cli::write_failed(ctx.lang, store_path, fresh.error()));
    on_file = std::move(*fresh);
  }
  std::vector<std::string> known;
  if (on_file)
    for (const auto& [name, person] : on_file->people) known.push_back(name);
  const auto found = composed_path(known, typed);
  if (!found) return std::unexpected(no_such_person(known, typed, ctx.lang));
  const std::string old = *found;
  const std::string now = naming::composed(typed_new);
  if (auto why = naming::refuse_the_name(now)) return std::unexpected(bad_name(ctx.lang, now, *why));

  std::string target = now;
  if (auto stored = composed_path(known, now)) {
    target = *stored;
  } else {
    for (const auto& k : known)
      if (k != old && enroll::one_folder(library, k, now)) {
        target = k;
        break;
      }
  }
  if (target == old) {
    Json out = Json::object();
    out["name"] = old;
    out["new_name"] = target;
    out["merge"] = false;
    out["meetings"] = 0;
    const std::vector<std::string> said{std::string(text_by_id(ctx.lang, sentence::name_unchanged))};
    return cli::emit_done(ctx, out, said);
  }
  const bool merge = on_file->people.contains(target);
  auto meetings = meetings_naming(cli::sessions(library), old);
  const std::uint64_t n = meetings.size();

  if (!confirm) {
    const std::string command = strings::Cmd::of(library).say("people rename " + strings::as_typed(old) + " " +
                                                              strings::as_typed(target) + " --confirm");
    std::vector<std::string> said;
    if (merge) {
      said.push_back(say::merge_title(ctx.lang, old, target));
      said.push_back(n == 1 ? say::merge_body_one(ctx.lang, target, 1, old) : say::merge_body(ctx.lang, target, n, old));
      said.emplace_back(text_by_id(ctx.lang, sentence::cant_undo));
    } else {
      said.push_back(say::would_rename(ctx.lang, old, target));
      if (n == 1) said.push_back(say::rename_effect_one(ctx.lang, 1));
      if (n >= 2) said.push_back(say::rename_effect(ctx.lang, n));
    }
    said.push_back(say::to_go_ahead(ctx.lang, command));
    Json out = Json::object();
    out["would_rename"] = true;
    out["name"] = old;
    out["new_name"] = target;
    out["merge"] = merge;
    out["meetings"] = n;
    return cli::emit_done(ctx, out, said);
  }

  // 1. A merge works the voice out again: it needs the embedding model.
  std::optional<label::LoadedEmbedder> loaded;
  if (merge) {
    const auto config = session::Config::read(library);
    if (config) loaded = label::load_embedder(*config);
    if (!loaded) {
      return std::unexpected(
          cli::model_missing(std::nullopt, text_by_id(ctx.lang, sentence::speech_model_not_downloaded_get)));
    }
  }
  // 2. 3.
  const std::string at = core::clock::iso(clock.now());
  const run::Scratch scratch("rename");
  const fs::path old_dir = enroll::person_dir(library, old);
  const fs::path target_dir = enroll::person_dir(library, target);
  session::PendingRename change;
  change.old = old;
  change.target = target;
  change.merge = merge;
  change.one_folder = enroll::one_folder(library, old, target);
  if (!change.one_folder) change.copies = clips_to_copy(old_dir, target_dir);
  for (const auto& m : meetings) change.meetings.push_back(m.dir().filename().string());
  session::Voiceprints store = std::move(*on_file);

  // 4. A merge brings the store to the model in use first.
  if (merge) {
    auto current = enroll::ensure_current(*file, loaded->embedder, loaded->store, at, scratch.path(), {});
    if (!current) return std::unexpected(cli::write_failed(ctx.lang, store_path, current.error()));
    store = std::move(*current);
  }
  // 5. The target's voiceprint: a merge's from target's clips and those old's
  // folder adds, worked out before anything of the people changes.
  std::optional<session::Person> person;
  if (merge) {
    auto clips = enroll::clips_in(target_dir);
    for (const auto& name : change.copies) clips.push_back(old_dir / name);
    person = enroll::rebuild_from(std::move(clips), library, loaded->embedder, at, scratch.path());
  } else if (auto it = store.people.find(old); it != store.people.end()) {
    person = it->second;
    person->updated_at = at;
  }
  if (!person) {
    return std::unexpected(cli::write_failed(
        ctx.lang, target_dir,
        core::io::Error::make(core::io::Kind::invalid_data, "no clip under the new name could be read")));
  }
  change.person = std::move(*person);
  if (auto it = store.people.find(target); it != store.people.end()) change.previous = it->second;

  // 6. The change is recorded before its first step, so that a run cut short
  // is finished by whoever holds the store's lock next.
  auto began = session::PendingChange::begin(*file, change);
  if (!began)
    return std::unexpected(cli::write_failed(ctx.lang, session::PendingChange::path(library), began.error()));

  // 7. to 11. The clips, the store with target, every meeting, the store
  // without old, old's folder; a failure before old leaves the store is taken back.
  const auto carried = carry_on(*file, change, views_lang(library, ctx), clock);
  if (carried.failure) {
    // What is taken back is written at the generation it had.
    file->stamp(began->generation - 1);
    take_back(*file, change, carried, views_lang(library, ctx), clock);
    return std::unexpected(cli::write_failed(ctx.lang, carried.failure->where, carried.failure->error));
  }
  (void)session::PendingChange::done(*file);

  // 12.
  return renamed(ctx, change, carried);
}

}  // namespace quorvel::people

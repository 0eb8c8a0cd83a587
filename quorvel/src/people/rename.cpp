// people rename: a person on file gets another name in the store, their
// enrolment folder and every meeting; a new name that is already someone on
// file merges the two. What is done is taken back when a meeting fails.
#include <unistd.h>

#include <algorithm>

#include "cli/failure_reports.hpp"
#include "cli/sessions.hpp"
#include "contract/gate.hpp"
#include "contract/lock_wait.hpp"
#include "contract/naming.hpp"
#include "contract/session/speakers.hpp"
#include "label/enrolment.hpp"
#include "people/people.hpp"
#include "people/speakers_edit.hpp"
#include "pipeline/enroll.hpp"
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

int bad_name(const cli::OutputContext& ctx, const std::string& name, naming::Refusal why) {
  const strings::table::Sentence said = why == naming::Refusal::reserved    ? sentence::name_forbidden_characters
                                        : why == naming::Refusal::invisible ? sentence::name_invisible_characters
                                        : why == naming::Refusal::edges     ? sentence::name_bad_ends
                                                                            : sentence::name_too_long;
  return cli::emit_with_why(ctx, cli::Exit::usage, "bad_name", name, text_by_id(ctx.lang, said), naming::code(why));
}

// What this run did to the enrolment folders, for taking it back.
struct Clips {
  fs::path library;
  std::string old;
  std::string target;
  bool one_folder = false;
  std::vector<fs::path> copied;

  void undo() const {
    if (one_folder) {
      (void)enroll::respell(library, target, old);
      return;
    }
    for (const auto& c : copied) (void)gate::remove_file(c);
    if (!copied.empty()) {
      std::error_code ec;
      if (fs::is_empty(copied.front().parent_path(), ec) && !ec) (void)gate::remove_dir(copied.front().parent_path());
    }
  }
};

std::expected<void, core::io::Error> copy_clips(const fs::path& from, const fs::path& into, Clips& clips) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return {};
  if (auto made = gate::create_dir_all(into); !made) return made;
  fs::directory_iterator it(from, ec), end;
  if (ec) return std::unexpected(core::io::Error::os(ec.value(), from.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    const fs::path to = into / it->path().filename();
    if (fs::exists(fs::symlink_status(to, kind))) continue;  // a clip of the same name stays as it is
    if (auto r = gate::copy(it->path(), to); !r) return r;
    clips.copied.push_back(to);
  }
  if (ec) return std::unexpected(core::io::Error::os(ec.value(), from.string()));
  return {};
}

}  // namespace

int rename_or_merge(const fs::path& library, const std::optional<session::Voiceprints>& read_store,
                    std::string_view typed, std::string_view typed_new, bool confirm, const cli::OutputContext& ctx,
                    const core::clock::Clock& clock) {
  const fs::path store_path = session::Voiceprints::path(library);
  // A confirmed run decides everything from the store as read under its lock,
  // held to the end: a second rename or merge, or a label, waits meanwhile, so
  // none of them acts on a person or a meeting list that the other changed.
  std::optional<session::VoiceprintsFile> file;
  std::optional<session::Voiceprints> on_file = read_store;
  if (confirm) {
    auto locked = session::Voiceprints::lock(library);
    if (!locked) return cli::report_write_failed(ctx, store_path, locked.error());
    file.emplace(std::move(*locked));
    auto fresh = file->read();
    if (!fresh) return cli::report_write_failed(ctx, store_path, fresh.error());
    on_file = std::move(*fresh);
  }
  std::vector<std::string> known;
  if (on_file)
    for (const auto& [name, person] : on_file->people) known.push_back(name);
  const auto found = composed_path(known, typed);
  if (!found) return no_such_person_said(known, typed, ctx);
  const std::string old = *found;
  const std::string now = naming::composed(typed_new);
  if (auto why = naming::refuse_the_name(now)) return bad_name(ctx, now, *why);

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
      return cli::emit(ctx, cli::model_missing(std::nullopt, text_by_id(ctx.lang, sentence::speech_model_not_downloaded_get)));
    }
  }
  // 2. 3.
  const std::string at = core::clock::iso(clock.now());
  const run::Scratch scratch("rename");
  const fs::path old_dir = enroll::person_dir(library, old);
  const fs::path target_dir = enroll::person_dir(library, target);
  Clips clips{library, old, target, enroll::one_folder(library, old, target), {}};
  session::Voiceprints store = std::move(*on_file);

  // 4. The clips.
  if (clips.one_folder) {
    if (auto r = enroll::respell(library, old, target); !r) return cli::report_write_failed(ctx, target_dir, r.error());
  } else if (auto r = copy_clips(old_dir, target_dir, clips); !r) {
    clips.undo();
    return cli::report_write_failed(ctx, target_dir, r.error());
  }
  // 5. A merge brings the store to the model in use first.
  if (merge) {
    auto current = enroll::ensure_current(*file, loaded->embedder, loaded->store, at, scratch.path(), {});
    if (!current) {
      clips.undo();
      return cli::report_write_failed(ctx, store_path, current.error());
    }
    store = std::move(*current);
  }
  // 6. The target's voiceprint.
  std::optional<session::Person> person;
  if (merge) {
    person = enroll::rebuild_one(target_dir, loaded->embedder, at, scratch.path());
  } else if (auto it = store.people.find(old); it != store.people.end()) {
    person = it->second;
    person->updated_at = at;
  }
  if (!person) {
    clips.undo();
    return cli::report_write_failed(
        ctx, target_dir, core::io::Error::make(core::io::Kind::invalid_data, "no clip under the new name could be read"));
  }
  std::optional<session::Person> previous;
  if (auto it = store.people.find(target); it != store.people.end()) previous = it->second;
  auto restore_target = [&] {
    if (previous)
      store.people[target] = *previous;
    else
      store.people.erase(target);
    (void)file->write(store);
  };
  // 7.
  store.people[target] = std::move(*person);
  if (auto w = file->write(store); !w) {
    clips.undo();
    return cli::report_write_failed(ctx, store_path, w.error());
  }

  // 8. 9. Every meeting, each under its session lock; a meeting being recorded
  // or worked on elsewhere is left alone and reported.
  const std::string lang = views_lang(library, ctx);
  struct Edited {
    const session::Session* meeting;
    std::vector<std::string> labels;
  };
  std::vector<Edited> edited;
  std::vector<std::string> skipped;
  for (const auto& meeting : meetings) {
    std::optional<core::contract::lock::Lock> held;
    if (!cli::session_is_live(meeting.dir()))
      if (auto lock = core::contract::lock::acquire_patiently(meeting, clock)) held.emplace(std::move(*lock));
    if (!held) {
      skipped.push_back(meeting.id());
      continue;
    }
    std::optional<core::io::Error> failure;
    auto changed = update_speakers(meeting, old, target);
    if (!changed) {
      failure = changed.error();
    } else {
      edited.push_back({&meeting, std::move(*changed)});
      if (auto r = cli::refresh_view(meeting, lang, clock); !r) failure = r.error();
    }
    (void)held->release();
    if (failure) {
      for (const auto& e : edited) {
        auto again = core::contract::lock::acquire_patiently(*e.meeting, clock);
        (void)update_speakers_rename(*e.meeting, e.labels, old, target);
        (void)cli::refresh_view(*e.meeting, lang, clock);
        if (again) (void)again->release();
      }
      restore_target();
      clips.undo();
      return cli::report_write_failed(ctx, meeting.dir(), *failure);
    }
  }

  // 10. 11. The old name leaves the store, and its folder goes.
  store.people.erase(old);
  if (auto w = file->write(store); !w) return cli::report_write_failed(ctx, store_path, w.error());
  if (!clips.one_folder)
    if (auto r = remove_person_folder(old_dir); !r) return cli::report_write_failed(ctx, old_dir, r.error());

  // 12.
  const std::uint64_t done = edited.size();
  std::vector<std::string> said;
  if (merge)
    said.push_back(done >= 2   ? say::merged_person(ctx.lang, old, target, done)
                   : done == 1 ? say::merged_person_one(ctx.lang, old, target, 1)
                               : say::merged_person_only(ctx.lang, old, target));
  else
    said.push_back(done >= 2   ? say::renamed_person(ctx.lang, old, target, done)
                   : done == 1 ? say::renamed_person_one(ctx.lang, old, target, 1)
                               : say::renamed_person_only(ctx.lang, old, target));
  for (const auto& id : skipped) said.push_back(say::skipped_while_busy(ctx.lang, id, old));
  Json out = Json::object();
  out["renamed"] = true;
  out["name"] = old;
  out["new_name"] = target;
  out["merge"] = merge;
  out["meetings"] = done;
  if (!skipped.empty()) out["skipped"] = skipped;
  return cli::emit_done(ctx, out, said);
}

}  // namespace quorvel::people

/*
 * Carries a recorded rename or merge of a person through clips, store and meetings, and undoes it
 * when it fails early. carry_on runs the steps in order and returns a Carried that holds the
 * edited meetings, the skipped ones and the stage of a failure; take_back reads that same Carried
 * to know what to undo. Target is in place before old is removed, so a run that stops midway can
 * be repeated from the PendingRename. Both work on the store through store_edit, and the caller
 * holds the store's lock throughout.
 */
#include "library/person_rename.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "contract/gate.hpp"
#include "contract/lock_wait.hpp"
#include "contract/session/config.hpp"
#include "contract/session/speakers.hpp"
#include "library/sessions.hpp"
#include "library/speakers_edit.hpp"
#include "pipeline/enroll.hpp"

namespace quorvel::people {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace enroll = core::pipeline::enroll;
namespace gate = core::contract::gate;
using Stage = Carried::Stage;

namespace {

bool is_real(const fs::path& p, bool folder) {
  // lstat does not follow links, so a symbolic link to a folder or file counts as neither.
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

bool names(const session::Speakers& sp, const std::string& name) {
  // A name can stand in two places, as a key of named_by or as the name of a speaker; either is
  // enough.
  return sp.named_by.contains(name) || std::any_of(sp.speakers.begin(), sp.speakers.end(), [&](const auto& kv) {
           return kv.second.name && *kv.second.name == name;
         });
}

// The recorded meetings, then any other that names old now, in folder order.
std::vector<session::Session> meetings_of(const fs::path& library, const session::PendingRename& change) {
  std::vector<session::Session> out;
  for (const auto& folder : cli::sessions(library)) {
    auto meeting = session::Session::new_from_path(folder);
    if (!meeting) continue;
    // A recorded meeting stays in the list even when it no longer names old: a run cut short may
    // have changed its speakers without making its notes again.
    const bool listed = std::find(change.meetings.begin(), change.meetings.end(), folder.filename().string()) !=
                        change.meetings.end();
    auto sp = meeting->read_speakers();
    if (listed || (sp && names(*sp, change.old))) out.push_back(std::move(*meeting));
  }
  return out;
}

[[nodiscard]]
std::expected<void, core::io::Error> store_edit(const session::VoiceprintsFile& file,
                                                const std::function<void(session::Voiceprints&)>& edit) {
  auto read = file.read();
  if (!read) return std::unexpected(read.error());
  // A store that does not exist yet is edited as an empty one.
  session::Voiceprints store = *read ? std::move(**read) : session::Voiceprints{};
  const session::Voiceprints before = store;
  edit(store);
  // An edit that changes nothing writes nothing, so repeating a finished step leaves the file
  // alone.
  if (store == before) return {};
  return file.write(store);
}

}  // namespace

std::string views_lang(const fs::path& library, const cli::OutputContext& ctx) {
  if (auto config = session::Config::read(library)) return config->default_lang;
  return std::string(ctx.lang.code());
}

Carried carry_on(const session::VoiceprintsFile& file, const session::PendingRename& change, std::string_view lang,
                 const core::clock::Clock& clock) {
  Carried out;
  const fs::path& library = file.library();
  const fs::path old_dir = enroll::person_dir(library, change.old);
  const fs::path target_dir = enroll::person_dir(library, change.target);
  auto fail = [&](Stage stage, const fs::path& where, core::io::Error e) {
    // Returns the whole of out, so the meetings edited and skipped so far travel with the failure.
    out.failure = Carried::Failed{stage, where, std::move(e)};
    return out;
  };

  // 1. The clips: the one folder respelled, or old's clips copied over anew
  // (a copy cut short is written again).
  if (change.one_folder) {
    // With no real folder under the old name there is nothing left to respell.
    if (is_real(old_dir, true))
      if (auto r = enroll::respell(library, change.old, change.target); !r)
        return fail(Stage::clips, target_dir, r.error());
  } else if (!change.copies.empty() && is_real(old_dir, true)) {
    if (auto r = gate::create_dir_all(target_dir); !r) return fail(Stage::clips, target_dir, r.error());
    for (const auto& name : change.copies) {
      if (!is_real(old_dir / name, false)) continue;
      if (auto r = gate::copy(old_dir / name, target_dir / name); !r) return fail(Stage::clips, target_dir, r.error());
    }
  }
  // 2. The store holds target, while it still holds old.
  auto with_target = store_edit(file, [&](session::Voiceprints& s) {
    // Old gone while target is present means an earlier run got past step 4. Target's entry is
    // then left as it stands, not overwritten with the recorded person.
    if (s.people.contains(change.old) || !s.people.contains(change.target)) s.people[change.target] = change.person;
  });
  if (!with_target) return fail(Stage::store, session::Voiceprints::path(library), with_target.error());

  // 3. Every meeting, each under its session lock; a meeting being recorded
  // or worked on elsewhere is left alone and reported. The notes of each are
  // made again, also of one whose names a run cut short had changed already.
  for (auto& meeting : meetings_of(library, change)) {
    std::optional<core::contract::lock::Lock> held;
    // held stays empty both for a live session and for a lock that could not be had, so both end
    // up in skipped.
    if (!cli::session_is_live(meeting.dir()))
      if (auto lock = core::contract::lock::acquire_patiently(meeting, clock)) held.emplace(std::move(*lock));
    if (!held) {
      out.skipped.push_back(meeting.id());
      continue;
    }
    std::optional<core::io::Error> failure;
    auto changed = update_speakers(meeting, change.old, change.target);
    if (!changed) {
      failure = changed.error();
    } else {
      // Noted before the refresh, so that a meeting whose refresh fails is still among those
      // take_back restores.
      out.edited.push_back({meeting, std::move(*changed)});
      if (auto r = cli::refresh_view(meeting, lang, clock); !r) failure = r.error();
    }
    (void)held->release();
    // Checked after the release, so a failure does not return with the session lock still held.
    if (failure) return fail(Stage::meetings, meeting.dir(), *failure);
  }

  // 4. 5. The old name leaves the store, and its folder goes.
  auto without_old = store_edit(file, [&](session::Voiceprints& s) { s.people.erase(change.old); });
  if (!without_old) return fail(Stage::old_out, session::Voiceprints::path(library), without_old.error());
  // With one_folder the clips already lie in the folder under target's spelling, which has to
  // stay.
  if (!change.one_folder) {
    auto r = gate::remove_dir_all(old_dir);
    if (!r && !r.error().is(core::io::Kind::not_found)) return fail(Stage::old_folder, old_dir, r.error());
  }
  return out;
}

void take_back(const session::VoiceprintsFile& file, const session::PendingRename& change, const Carried& carried,
               std::string_view lang, const core::clock::Clock& clock) {
  // Stages are compared by their order in the enum. From old_out on the change is finished
  // forwards, so nothing is undone.
  if (!carried.failure || carried.failure->stage >= Stage::old_out) return;
  const fs::path& library = file.library();
  for (const auto& e : carried.edited) {
    auto again = core::contract::lock::acquire_patiently(e.meeting, clock);
    (void)update_speakers_rename(e.meeting, e.labels, change.old, change.target);
    (void)cli::refresh_view(e.meeting, lang, clock);
    if (again) (void)again->release();
  }
  // A failure at the store stage means target's entry was not written; from meetings on it was.
  // The entry goes back to what it was before, or is erased if there was none.
  if (carried.failure->stage >= Stage::meetings)
    (void)store_edit(file, [&](session::Voiceprints& s) {
      if (change.previous)
        s.people[change.target] = *change.previous;
      else
        s.people.erase(change.target);
    });
  if (change.one_folder) {
    // A failure at clips is a failure of the respelling itself, so there is none to reverse.
    if (carried.failure->stage > Stage::clips) (void)enroll::respell(library, change.target, change.old);
  } else {
    const fs::path target_dir = enroll::person_dir(library, change.target);
    // Just the recorded copies are removed, and the folder goes only if that leaves it empty:
    // target may have clips of its own.
    for (const auto& name : change.copies) (void)gate::remove_file(target_dir / name);
    std::error_code ec;
    if (fs::is_empty(target_dir, ec) && !ec) (void)gate::remove_dir(target_dir);
  }
  (void)session::PendingChange::clear(library);
}

}  // namespace quorvel::people

/*
 * Carries out the people command: listing the voices on file, forgetting one, and passing renames
 * on to rename_or_merge. cmd_people finds the library, reads the store and picks the action. The
 * listing and the forget dry run work from that first read, while a confirmed forget reads again
 * under the store's lock. It records the change, runs its steps and then clears the record, an
 * order that lets a run cut short be finished later. known and sort_known build the listing's
 * rows, and composed_path turns a typed name into the stored one.
 */
#include "people/people.hpp"

#include <algorithm>

#include <date/date.h>

#include "contract/gate.hpp"
#include "contract/naming.hpp"
#include "contract/render/times.hpp"
#include "contract/render/zone.hpp"
#include "contract/session/config.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/voice_change.hpp"
#include "json/hundredths.hpp"
#include "label/label.hpp"
#include "library/sessions.hpp"
#include "pipeline/enroll.hpp"
#include "report/failure_reports.hpp"
#include "strings/cmd.hpp"
#include "strings/duration.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::people {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using cli::Json;
using strings::table::text_by_id;

namespace {

// No text gives no instant, so a meeting without a start time can still be counted but cannot set
// when someone was last seen.
std::optional<std::chrono::sys_seconds> instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::contract::render::instant_of(*text);
}

// Names come in the map's order. A missing store gives an empty list, which makes no_such_person
// choose its wording for a library with no one on file.
std::vector<std::string> names_of(const std::optional<session::Voiceprints>& store) {
  std::vector<std::string> out;
  if (store)
    for (const auto& [name, person] : store->people) out.push_back(name);
  return out;
}

// The separator goes in only once there is text before it, so a single name stands alone and none
// leads or trails.
std::string joined(strings::Lang lang, std::span<const std::string> items) {
  std::string out;
  const std::string_view separator = text_by_id(lang, sentence::list_separator);
  for (const auto& i : items) {
    if (!out.empty()) out += separator;
    out += i;
  }
  return out;
}

// Without a store no meeting folder is opened, and the result is an empty array with one sentence
// saying so.
int list(const fs::path& library, const std::optional<session::Voiceprints>& store, const cli::OutputContext& ctx) {
  std::vector<Known> rows;
  if (store) {
    std::vector<MeetingNames> meetings;
    for (const auto& folder : cli::sessions(library)) {
      auto meeting = session::Session::new_from_path(folder);
      // A folder that does not open as a meeting is passed over. Speakers or meta that do not read
      // only leave their part empty, so one damaged meeting does not stop the listing.
      if (!meeting) continue;
      MeetingNames m;
      if (auto sp = meeting->read_speakers())
        for (const auto& [label, info] : sp->speakers)
          if (info.name) m.names.push_back(*info.name);
      // Kept even when no name was found; known then simply finds no one in that meeting.
      if (auto meta = meeting->read_meta()) m.started = meta->started_at;
      meetings.push_back(std::move(m));
    }
    rows = known(store->people, meetings);
    sort_known(rows);
  }
  Json array = Json::array();
  std::vector<std::string> said;
  // Dates are said in the zone of this process, so a meeting started at 23:30 UTC on 4 March is
  // said as 5 March one hour east. The JSON keeps the meeting's own text for the start.
  const auto zone = core::contract::render::Zone::of_process();
  for (const auto& row : rows) {
    Json o = Json::object();
    o["name"] = row.name;
    o["meetings"] = row.meetings;
    // Written as null when unknown, so each object has the same four keys.
    o["last_seen"] = row.last_seen ? Json(*row.last_seen) : Json(nullptr);
    o["seconds"] = core::json::hundredths(row.seconds);
    array.push_back(std::move(o));
    const std::string dur = strings::duration(ctx.lang, row.seconds);
    std::optional<std::string> date;
    if (auto at = instant(row.last_seen))
      date = date::format("%Y-%m-%d", date::floor<date::days>(zone.wall(*at)));
    // Three cases: named in no meeting, named with a known date, and named only in meetings whose
    // start is missing or does not parse, which are counted without a date.
    if (row.meetings == 0)
      said.push_back(say::person_in_no_meeting(ctx.lang, row.name, dur));
    else if (date)
      said.push_back(row.meetings == 1 ? say::person_in_meetings_one(ctx.lang, row.name, 1, *date, dur)
                                       : say::person_in_meetings(ctx.lang, row.name, row.meetings, *date, dur));
    else
      said.push_back(say::person_in_undated_meetings(ctx.lang, row.name,
                                                     row.meetings == 1 ? say::meetings_counted_one(ctx.lang, 1)
                                                                       : say::meetings_counted(ctx.lang, row.meetings),
                                                     dur));
  }
  if (rows.empty()) said.emplace_back(text_by_id(ctx.lang, sentence::no_voices_on_file));
  Json out = Json::object();
  out["people"] = std::move(array);
  return cli::emit_done(ctx, out, said);
}

int forgot(const cli::OutputContext& ctx, const std::string& name) {
  Json out = Json::object();
  out["removed"] = true;
  out["name"] = name;
  const std::vector<std::string> said{say::forgot(ctx.lang, name)};
  return cli::emit_done(ctx, out, said);
}

// Without confirm this only tells what would go and the command that does it. With confirm it goes
// through lock, leftover change, fresh read, record, steps and clearing, in that order.
cli::Ended forget(const fs::path& library, const std::optional<session::Voiceprints>& store, std::string_view typed,
                  bool confirm, const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  if (!confirm) {
    const auto names = names_of(store);
    // The stored spelling is shown and put in the suggested command, whatever spelling was typed.
    const auto name = composed_path(names, typed);
    if (!name) return std::unexpected(no_such_person(names, typed, ctx.lang));
    const std::string command =
        strings::Cmd::of(library).say("people forget " + strings::as_typed(*name) + " --confirm");
    Json out = Json::object();
    out["would_remove"] = true;
    out["name"] = *name;
    const std::vector<std::string> said{say::would_forget(ctx.lang, *name, command)};
    return cli::emit_done(ctx, out, said);
  }
  // Decided from the store as read under its lock, held to the end, so that
  // an enrolment meanwhile loses no one. The change is recorded before its
  // first step; a run of this same forget cut short is carried on as this run.
  const fs::path store_path = session::Voiceprints::path(library);
  auto file = session::Voiceprints::lock(library);
  if (!file) return std::unexpected(cli::write_failed(ctx.lang, store_path, file.error()));
  // The outer result is a failure to look; the inner one is empty when no change was left
  // unfinished.
  auto pending = label::take_up(library, *file, ctx);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) {
    // Tested before the name is looked up in the store: the earlier run may have removed the
    // person already, and the lookup would then answer that there is no such person. Both names
    // are compared in composed form, so another spelling of the same name still matches.
    if (const auto* same = std::get_if<session::PendingForget>(&(*pending)->change);
        same && core::contract::naming::composed(same->name) == core::contract::naming::composed(typed)) {
      if (auto failed = forget_steps(*file, *same))
        return std::unexpected(cli::write_failed(ctx.lang, failed->where, failed->error));
      (void)session::PendingChange::done(*file);
      // The result of clearing the record is ignored above, so a forget whose steps all succeeded
      // is reported as done even if the record stays.
      return forgot(ctx, same->name);
    }
    // A different unfinished change goes to its end first, as the store may be halfway through it.
    // If that fails, this forget stops before recording anything of its own.
    if (auto carried = label::carry_to_end(library, *file, **pending, ctx, clock); !carried)
      return std::unexpected(std::move(carried.error()));
  }
  // The store passed in was read before the lock was taken, and a change carried to its end just
  // now may have altered it, so the name is decided from this read.
  auto now = file->read();
  if (!now) return std::unexpected(cli::write_failed(ctx.lang, store_path, now.error()));
  const auto names = names_of(*now);
  const auto name = composed_path(names, typed);
  if (!name) return std::unexpected(no_such_person(names, typed, ctx.lang));
  // If the record cannot be written, the run ends before the first step for this name, leaving no
  // half-done forget without a record.
  auto began = session::PendingChange::begin(*file, session::PendingForget{*name});
  if (!began) return std::unexpected(cli::write_failed(ctx.lang, session::PendingChange::path(library), began.error()));
  // A step that fails keeps the record: the clips may be partly gone, and
  // the next change of people finishes what was asked.
  if (auto failed = forget_steps(*file, session::PendingForget{*name}))
    return std::unexpected(cli::write_failed(ctx.lang, failed->where, failed->error));
  (void)session::PendingChange::done(*file);
  return forgot(ctx, *name);
}

}  // namespace

// One row for each person in the store, including those named in no meeting; a name found only in
// meetings gets no row. Seconds come from the enrolment, not from the meetings.
std::vector<Known> known(const std::map<std::string, session::Person>& people, std::span<const MeetingNames> meetings) {
  std::vector<Known> rows;
  for (const auto& [name, person] : people) {
    Known row{name, std::nullopt, 0, person.enrolled_s};
    std::optional<std::chrono::sys_seconds> latest;
    for (const auto& m : meetings) {
      // Looks for the name once per meeting, so someone named under two labels of one meeting
      // still counts as one meeting. The match is exact, unlike that of composed_path.
      if (std::find(m.names.begin(), m.names.end(), name) == m.names.end()) continue;
      ++row.meetings;
      auto at = instant(m.started);
      // Of equal instants the later meeting in folder order wins.
      if (at && (!latest || *at >= *latest)) {
        // The parsed instant serves the comparison, while the row keeps the text as written. Texts
        // with different offsets are thus ordered by moment, not by spelling.
        latest = at;
        row.last_seen = m.started;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Rows with a date come first, newest on top, and the name settles ties. Ben and Ana both last
// seen at the same instant and Cy never seen come out as Ana, Ben, Cy.
void sort_known(std::vector<Known>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Known& a, const Known& b) {
    const auto ta = instant(a.last_seen), tb = instant(b.last_seen);
    // Settles dated against undated before any instant is read, so past the next line both
    // instants are equal or both are missing.
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta && *ta != *tb) return *ta > *tb;
    return a.name < b.name;
  });
}

// Compares both names in composed form but returns the spelling in the store, which is the key the
// later steps need. No match gives nullopt.
std::optional<std::string> composed_path(std::span<const std::string> known, std::string_view typed) {
  namespace naming = core::contract::naming;
  const std::string wanted = naming::composed(typed);
  for (const auto& name : known) {
    if (naming::composed(name) != wanted) continue;
    // A stored name that does not qualify as a folder name is treated as not found, and the search
    // ends there without trying later entries.
    if (!core::pipeline::enroll::is_folder_name(name)) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// Lists the names on file so the user can pick the right one, and exits as a usage error.
cli::Failure no_such_person(std::span<const std::string> known, std::string_view typed, strings::Lang lang) {
  const std::string said =
      known.empty() ? say::no_such_person_none(lang, typed) : say::no_such_person(lang, typed, joined(lang, known));
  return {.code = "no_such_person", .which = typed, .sentence = said, .exit = cli::Exit::usage};
}

cli::Ended cmd_people(const cli::LibraryOption& library_option, const std::optional<cli::commands::PeopleAction>& action,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  // A change of people a killed command left half done is finished by the
  // commands that change people, under their hold of the store's lock: the
  // listing and the dry runs show the store as it stands and change nothing.
  using Action = cli::commands::PeopleAction;
  // Stays null for a rename, a listing or no sub-command at all.
  const auto* forgetting = action ? std::get_if<Action::Forget>(&action->value) : nullptr;
  auto read = session::Voiceprints::read(*library);
  // A store that does not read stops every sub-command here, the confirmed forget included,
  // although that one reads again later. An empty optional is no error and passes on.
  if (!read) {
    return std::unexpected(cli::library_broken(ctx.lang, session::Voiceprints::path(*library),
                                               sentence::voices_on_file_unreadable,
                                               cli::ConfigReadError::of(read.error())));
  }
  // Refers into read, which lives until this function returns and so outlasts the calls below.
  const auto& store = *read;
  if (action) {
    if (forgetting) return forget(*library, store, forgetting->name, forgetting->confirm, ctx, clock);
    if (const auto* r = std::get_if<Action::Rename>(&action->value))
      return rename_or_merge(*library, store, r->name, r->new_name, r->confirm, ctx, clock);
  }
  // Reached for an explicit list and for people with no sub-command, since forget and rename have
  // returned above.
  return list(*library, store, ctx);
}

}  // namespace quorvel::people

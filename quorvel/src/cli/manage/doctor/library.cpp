/*
 * Judges the library folder, its config.json, the two capture permissions and the meetings, adding
 * rows to the shared Ground and setting its flags. library_rows has to run before meeting_rows:
 * folder_row stores the settings in g.config, and without them the language and meeting checks add
 * nothing. The folder check stops at its first finding, while the schema check reads config.json
 * for itself and can still add rows when the folder was refused. The meeting pass also writes:
 * outside a list-only run it brings views older than their meta.json in line.
 */
#include "cli/manage/doctor/library.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/manage/permissions.hpp"
#include "contract/gate.hpp"
#include "contract/schema.hpp"
#include "contract/session/record.hpp"
#include "intelligence/harness/folder.hpp"
#include "json/strict.hpp"
#include "library/meeting_steps.hpp"
#include "library/sessions.hpp"
#include "meeting/retranscribe_interrupted.hpp"
#include "meeting/unfinished_move.hpp"
#include "spawn/probe.hpp"
#include "strings/cmd.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/sound_settings.hpp"
#include "strings/words.hpp"

namespace quorvel::cli::manage::doctor {

namespace {

namespace sentence = strings::sentence;
namespace say = strings::table::say;
using strings::table::text_by_id;

// A file created and removed again directly inside the folder, behind the version gate.
bool takes_a_probe(const fs::path& folder) {
  // The process id keeps two runs at the same time from sharing one probe name.
  const fs::path probe = folder / (".quorvel-write-probe-" + std::to_string(::getpid()));
  // The gate is asked before anything is created, so a folder it refuses counts as not writable
  // and gets no probe.
  if (!core::contract::gate::check(probe)) return false;
  auto fd = core::contract::gate::open_append(probe);
  if (!fd) return false;
  (void)core::contract::gate::remove_file(probe);  // a probe left behind is harmless
  return true;
}

// Adds exactly one library row, good or bad. Each failed test returns at once, so the order
// decides which problem is told: writing first, then whether the settings read, then whether this
// is a library, then an unfinished move.
void folder_row(Ground& g, const fs::path& folder) {
  const std::string shown = folder.string();
  auto bad = [&](std::string_view detail, std::string_view fix, std::string_view code) {
    Json r = row("library", false);
    r["detail"] = detail;
    r["fix"] = fix;
    set_diagnose_code(r, code);
    g.rows.push_back(std::move(r));
  };
  if (!takes_a_probe(folder)) {
    bad(shown, text_by_id(g.lang, sentence::folder_not_writable), "not_writable");
    g.flags.failure = true;
    return;
  }
  // What an agent run whose program ended left changed is put back before the library is judged.
  (void)core::intelligence::harness::recover(folder);
  // An error here is a config.json that does not read; it sets settings_broken, which model_rows
  // looks at later. An empty result from Config::read below is taken as a folder that is no
  // library, and sets the library flag instead of the failure flag.
  const auto read = read_library_config(folder);
  if (const auto* err = std::get_if<ConfigReadError>(&read)) {
    g.settings_broken = true;
    bad(err->message, text_by_id(g.lang, sentence::library_settings_unreadable_restore), "broken");
    g.flags.failure = true;
    return;
  }
  auto config = Config::read(folder);
  if (!config) {
    bad(shown, say::not_a_library(g.lang, shown, strings::as_typed(shown)), "not_a_library");
    g.flags.library = true;
    return;
  }
  // Stored before the move is looked at, so that the language, model and meeting checks still have
  // settings when the row turns out bad.
  g.config = std::move(*config);
  // A move that switched here and was cut off clearing the old folder: in use, but not done.
  if (auto move = move_library::unfinished(folder)) {
    bad(shown, move_library::unfinished_said(g.lang, *move), "move_unfinished");
    g.flags.failure = true;
    return;
  }
  Json r = row("library", true);
  r["detail"] = shown;
  g.rows.push_back(std::move(r));
}

// "/intelligence/x" as "intelligence.x".
std::string dotted(std::string_view pointer) {
  while (pointer.starts_with('/')) pointer.remove_prefix(1);
  // The leading slashes are gone by now, so the result never starts with a dot; an empty pointer,
  // the root, stays empty.
  std::string out(pointer);
  for (char& c : out)
    if (c == '/') c = '.';
  return out;
}

// The keys a violation is about: its path, or one dotted key for each unexpected name. Path
// "/intelligence" with the unexpected names a and b gives "intelligence.a" and "intelligence.b"
// with the list separator between them; at the root the names stand alone. The result is empty
// when the violation is at the root and names no key.
std::string key_text(Lang lang, const core::contract::schema::Violation& v) {
  const std::string path = dotted(v.path);
  if (v.unexpected.empty()) return path;
  std::vector<std::string> keys;
  for (const auto& name : v.unexpected) keys.push_back(path.empty() ? name : path + "." + name);
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += text_by_id(lang, sentence::list_separator);
    out += k;
  }
  return out;
}

// Adds one row for each violation of the schema. A config.json that cannot be read or parsed
// returns without a row, since there is no value to validate.
void settings_rows(Ground& g, const fs::path& folder) {
  auto text = core::contract::session::read_text_local(Config::path(folder));
  if (!text) return;
  auto value = core::json::parse(*text);
  if (!value) return;
  namespace schema = core::contract::schema;
  for (const auto& v : schema::validate_value(schema::Contract::config, *value, "config.json")) {
    const std::string keys = key_text(g.lang, v);
    Json r = row("config", false);
    r["detail"] = v.display();
    // Without a key to name, the general sentence about config.json stands in.
    r["fix"] = keys.empty() ? std::string(text_by_id(g.lang, sentence::config_json_wrong))
                            : say::config_key_unknown(g.lang, keys);
    set_diagnose_code(r, "invalid");
    g.rows.push_back(std::move(r));
    g.flags.failure = true;
  }
}

// Silent without settings or when default_lang is exactly a known language. Otherwise the row
// shows the value as configured, and the fix names the language used in its place, taken from
// strings::fallback().
void language_row(Ground& g) {
  if (!g.config || strings::Lang::exactly(g.config->default_lang)) return;
  const auto used = strings::fallback() == Lang::zh ? sentence::language_chinese : sentence::language_english;
  Json r = row("language", false);
  r["detail"] = g.config->default_lang;
  r["fix"] = say::bad_default_lang(g.lang, text_by_id(g.lang, used));
  set_diagnose_code(r, "invalid");
  g.rows.push_back(std::move(r));
  g.flags.failure = true;
}


using core::contract::session::RunState;

// The error_code overload keeps a missing or unreadable file from throwing; the caller gets
// nullopt and has no time to compare.
std::optional<fs::file_time_type> written_at(const fs::path& p) {
  std::error_code ec;
  const auto at = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return at;
}

}  // namespace

// Only an existing folder goes on to the settings and language checks. No configured library sets
// the failure flag, while a configured path that does not exist sets the library flag, which
// outranks it in the exit code. folder_row goes first because language_row reads the g.config it
// fills.
void library_rows(Ground& g) {
  if (!g.library && !g.missing) {
    Json r = row("library", false);
    r["fix"] = text_by_id(g.lang, sentence::no_library_yet);
    set_diagnose_code(r, "no_library");
    g.rows.push_back(std::move(r));
    g.flags.failure = true;
    return;
  }
  if (g.missing) {
    Json r = row("library", false);
    r["detail"] = g.missing->string();
    r["fix"] = text_by_id(g.lang, sentence::library_not_found_choose_again);
    set_diagnose_code(r, "not_found");
    g.rows.push_back(std::move(r));
    g.flags.library = true;
    return;
  }
  folder_row(g, *g.library);
  settings_rows(g, *g.library);
  language_row(g);
}

// Adds one row for each track. A denial sets the permission flag; a standing that cannot be
// checked sets the failure flag, and only when no sound server is found; the other standings leave
// the exit code alone.
void permission_rows(Ground& g) {
  using core::capture::Standing;
  using core::capture::Which;
  // `word` goes into the row untranslated, `label` is the sentence id of the translated name, and
  // `settings` selects the sound settings command to suggest.
  struct Track {
    Which which;
    std::string_view word;
    strings::table::Sentence label;
    strings::SoundTrack settings;
  };
  static constexpr Track tracks[] = {
      {Which::mic, "mic", sentence::permission_microphone, strings::SoundTrack::mic},
      {Which::system, "system", sentence::permission_system_audio, strings::SoundTrack::system},
  };
  // Both standings are gathered before the first row is built, because no_sound_server judges them
  // together and its answer changes both rows.
  Standing standings[std::size(tracks)];
  for (std::size_t i = 0; i < std::size(tracks); ++i) standings[i] = spawn::standing(tracks[i].which);
  const bool no_server = no_sound_server(standings);
  for (std::size_t i = 0; i < std::size(tracks); ++i) {
    const Track& t = tracks[i];
    const Standing standing = standings[i];
    const std::string_view label = text_by_id(g.lang, t.label);
    Json r = Json::object();
    r["name"] = "permission";
    r["which"] = t.word;
    // Not asked and cannot be checked count as ok here: with a `why` they read as remarks. Only
    // the missing sound server below turns the latter into a finding.
    r["ok"] = standing != Standing::denied;
    if (standing == Standing::cannot_check && no_server) {
      // Recording would not start either: the row says what `permissions` says.
      r["ok"] = false;
      r["why"] = "cannot_check";
      r["detail"] = t.word;
      r["fix"] = no_sound_server_sentence(g.lang, t.which);
      g.flags.failure = true;
      g.rows.push_back(std::move(r));
      continue;
    }
    switch (standing) {
      case Standing::granted:
        r["why"] = "granted";
        r["detail"] = say::permission_granted(g.lang, label);
        break;
      case Standing::denied:
        r["why"] = "denied";
        // The sentence goes into `fix` for a denial, so `detail` carries just the track's word.
        r["detail"] = t.word;
        r["fix"] = say::permission_denied_check(g.lang, label, strings::sound_settings_command(t.settings));
        g.flags.permission = true;
        break;
      case Standing::not_asked:
        r["why"] = "not_asked";
        r["detail"] = say::permission_not_asked(g.lang, label);
        break;
      case Standing::cannot_check:
        r["why"] = "cannot_check";
        r["detail"] = say::permission_cannot_check(g.lang, label, strings::sound_settings_command(t.settings));
        break;
    }
    g.rows.push_back(std::move(r));
  }
}

// Passes over every meeting and tells at most one thing about each: an unreadable record, else an
// interrupted retranscription, else notes brought in line. The first two get a row per meeting,
// the last is gathered into one row at the end.
void meeting_rows(Ground& g) {
  if (!g.library || !g.config || !g.clock) return;
  const strings::Cmd cmd = strings::Cmd::of(*g.library);
  std::vector<std::string> brought;
  for (const auto& folder : cli::sessions(*g.library)) {
    auto meeting = Session::new_from_path(folder);
    if (!meeting) continue;
    auto state = meeting->read_state();
    // A meeting a process still records or finalises has records still being written.
    const bool at_work = state && (state->state == RunState::recording || state->state == RunState::finalizing);
    // A state that does not read leaves at_work false, so such a meeting still has its records
    // examined before the missing state ends its turn below.
    if (!at_work) {
      if (auto unread = cli::unreadable_record(*meeting)) {
        const std::string id = meeting->id();
        Json r = row("meetings", false);
        r["detail"] = id;
        r["fix"] = say::two_sentences(g.lang, text_by_id(g.lang, sentence::meeting_files_unreadable),
                                      say::blame(g.lang, id));
        set_diagnose_code(r, "package_corrupt");
        g.rows.push_back(std::move(r));
        g.flags.failure = true;
        continue;
      }
    }
    if (!state) continue;
    if (again::retranscription_left(*meeting, *state, *g.clock)) {
      const std::string id = meeting->id();
      Json r = row("meetings", false);
      r["detail"] = id;
      r["fix"] = say::retranscribe_interrupted(g.lang, cmd.say("stop " + strings::as_typed(id)));
      set_diagnose_code(r, "interrupted");
      g.rows.push_back(std::move(r));
      g.flags.failure = true;
      continue;
    }
    // Only a finished meeting with its session lock free: any other's notes are another process's.
    if (g.list_only || (state->state != RunState::done && state->state != RunState::failed)) continue;
    // meta.json written after view.jsonl, the last thing a regeneration writes: a change it never finished.
    const auto meta_at = written_at(meeting->meta_path());
    // Equal times count as in line. A view from 10:00 beside a meta.json from 10:05 goes on to the
    // refresh; a view from 10:05 or later is passed by. The lock is asked about last, so meetings
    // already in line never reach it.
    const auto view_at = written_at(meeting->view_path());
    if (!meta_at || !view_at || *view_at >= *meta_at || !cli::lock_state(*meeting, *g.clock)) continue;
    if (!cli::refresh_view(*meeting, g.config->default_lang, *g.clock)) continue;
    // The view is written only when its text changed.
    if (written_at(meeting->view_path()) != view_at) {
      // A changed write time shows that the refresh wrote a new view, so only these meetings are
      // named in the row.
      brought.push_back(meeting->id());
    } else {
      // The notes and view were in line already: marked as seen, so that the next run passes the meeting by.
      std::error_code ec;
      // The error is dropped on purpose: if the time cannot be set, the view stays older than
      // meta.json and the next run merely looks at this meeting again.
      fs::last_write_time(meeting->view_path(), fs::file_time_type::clock::now(), ec);
    }
  }
  if (brought.empty()) return;
  std::string list;
  for (const auto& id : brought) {
    if (!list.empty()) list += text_by_id(g.lang, strings::sentence::list_separator);
    list += id;
  }
  // The repair is already made, so this is an ok row with a `why`, a remark, and no flag is set.
  Json r = row("meetings", true);
  r["why"] = "notes_brought_in_line";
  r["detail"] = say::notes_brought_in_line(g.lang, list);
  g.rows.push_back(std::move(r));
}

}  // namespace quorvel::cli::manage::doctor

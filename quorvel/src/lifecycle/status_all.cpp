// `status --all`: one row per meeting, newest first, with the pending-job
// sentences of each under its row. No recorder is asked anything.
#include <algorithm>
#include <cmath>
#include <map>

#include "audio/segments.hpp"
#include "contract/render/times.hpp"
#include "contract/session/manifest.hpp"
#include "intelligence/queue.hpp"
#include "library/device.hpp"
#include "library/meeting_steps.hpp"
#include "library/sessions.hpp"
#include "lifecycle/status.hpp"
#include "meeting/ended.hpp"
#include "meeting/unfinished_move.hpp"
#include "platform.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::lifecycle {

namespace say = strings::table::say;
using core::contract::session::Kind;
using core::contract::session::RunState;
using core::contract::session::word;
using core::contract::view::RowState;
using strings::Lang;
using strings::table::text_by_id;

namespace {

// The sentence for one row state. The `recording` case reads `view.state` through the pointer
// without a test, so the view handed in must carry a state. The switch has no default: `done`, and
// a value without a case, fall out to the last return, the one place where `minutes_due` counts.
std::string_view row_text(Lang lang, RowState row, const MeetingView& view, bool minutes_due) {
  switch (row) {
    case RowState::idle: return text_by_id(lang, strings::sentence::status_not_started);
    case RowState::recording:
      // A paused meeting has no row state of its own. It is still `recording`, and only the pause
      // record tells the two sentences apart.
      return core::contract::session::open_now(view.state->paused)
                 ? text_by_id(lang, strings::sentence::status_paused)
                 : text_by_id(lang, strings::sentence::status_recording);
    case RowState::transcribing: return text_by_id(lang, strings::sentence::status_transcribing);
    case RowState::finalizing: return text_by_id(lang, strings::sentence::status_processing);
    case RowState::not_saved: return text_by_id(lang, strings::sentence::status_not_fully_processed);
    case RowState::crashed: return text_by_id(lang, strings::sentence::status_stopped_unexpectedly);
    case RowState::capture_lost: return text_by_id(lang, strings::sentence::status_audio_cut_out);
    case RowState::disk_full: return text_by_id(lang, strings::sentence::status_disk_full);
    case RowState::failed: return text_by_id(lang, strings::sentence::status_incomplete);
    case RowState::stopped_early: return text_by_id(lang, strings::sentence::status_stopped_early);
    case RowState::no_voice: return text_by_id(lang, strings::sentence::status_no_speech);
    case RowState::nothing_recognised: return text_by_id(lang, strings::sentence::status_nothing_transcribed);
    case RowState::no_transcript: return text_by_id(lang, strings::sentence::status_recording_only);
    case RowState::done: break;
  }
  return minutes_due ? text_by_id(lang, strings::sentence::status_no_minutes_yet)
                     : text_by_id(lang, strings::sentence::status_done);
}

// The row of a meeting one of whose records does not read (meta.json, state.json)
// or is past its cap: damaged, the file named, and the list goes on.
Json damaged_row(const Session& meeting, const Meta* meta, std::string_view file, const core::io::Error& err) {
  // `meta` is null when meta.json is the file that does not read. The id then comes from the
  // meeting itself, and title and times are left out rather than made up.
  Json o = Json::object();
  o["session"] = meta ? meta->id : meeting.id();
  o["path"] = meeting.dir().string();
  if (meta) o["title"] = meta->title;
  o["state"] = "damaged";
  o["error"] = "package_corrupt";
  o["file"] = std::string(file);
  o["detail"] = err.message();
  if (meta) {
    o["started_at"] = meta->started_at;
    // Without a creation time the start time stands in, so a row with a readable meta.json has
    // both keys.
    o["created_at"] = meta->created_at ? *meta->created_at : meta->started_at;
  }
  o["alive"] = false;
  return o;
}

// The row of a meeting whose id another folder holds too: one meeting in two
// places is damage, never two meetings.
Json same_id_row(const Session& meeting, const Meta& meta, const std::vector<std::filesystem::path>& others) {
  // `others` leaves out this row's own folder. With one id in folders A, B and C there are three
  // such rows, and the row of A lists B and C.
  Json o = Json::object();
  o["session"] = meta.id;
  o["path"] = meeting.dir().string();
  o["title"] = meta.title;
  o["state"] = "damaged";
  o["error"] = "package_corrupt";
  o["file"] = "meta.json";
  Json paths = Json::array();
  for (const auto& p : others) paths.push_back(p.string());
  o["same_id"] = std::move(paths);
  o["started_at"] = meta.started_at;
  o["created_at"] = meta.created_at ? *meta.created_at : meta.started_at;
  o["alive"] = false;
  return o;
}

}  // namespace

// Builds the printed lines and the JSON rows side by side, so a branch that adds to one must add
// to the other. Only a library that cannot be used returns early: damage inside a meeting becomes
// a row and the loop goes on.
cli::Ended status_all(const cli::LibraryOption& library_option, const cli::OutputContext& ctx,
                      const core::clock::Clock& clock) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  const Lang lang = ctx.lang;
  const auto zone = core::contract::render::local_zone();
  const Lang library_lang = library_language(*library);
  // Two languages are in play: `lang` is for the sentences printed, while `code`, the library's
  // language, picks the minutes that are looked up or counted as due.
  const std::string code(library_lang.code());
  const strings::Cmd prefix = strings::Cmd::of(*library);
  const core::audio::segments::ThisMachine me = [] {
    const auto device = cli::this_device();
    return core::audio::segments::ThisMachine{device.name, device.other_names, device.id};
  }();

  std::vector<std::string> lines;
  Json rows = Json::array();
  const std::string date_unknown(text_by_id(lang, strings::sentence::status_date_unknown));
  const auto listing = cli::listing_by_meeting_time(*library);
  // The ids are gathered in a pass of their own, because a second folder with the same id may
  // stand further down the list. In a single pass the first of the two would already have been
  // listed as a sound meeting.
  std::map<std::string, std::vector<std::filesystem::path>> folders_of_id;
  for (const auto& [meeting, meta] : listing.readable) folders_of_id[meta.id].push_back(meeting.dir());
  for (const auto& [meeting, meta] : listing.readable) {
    // A start time that does not parse gets the date-unknown words instead of a stamp, and the
    // meeting still has its row.
    const std::string when = core::contract::render::instant_of(meta.started_at)
                                 ? core::contract::render::local_stamp(meta.started_at, zone)
                                 : date_unknown;
    // Settled before anything else is done with the folder: a meeting held twice is not read
    // further, and its view is not written. Each of its folders gets its own row naming the rest.
    if (const auto& folders = folders_of_id[meta.id]; folders.size() > 1) {
      std::vector<std::filesystem::path> others;
      std::string named;
      for (const auto& f : folders)
        if (f != meeting.dir()) {
          others.push_back(f);
          named += (named.empty() ? "" : ", ") + f.filename().string();
        }
      lines.push_back(say::row(lang, when, meta.title, say::row_same_id(lang, named), meta.id));
      rows.push_back(same_id_row(meeting, meta, others));
      continue;
    }
    cli::ensure_view_written(meeting);
    auto read = meeting.read_state();
    std::optional<core::contract::session::Package::Oversized> damage;
    // A state that does not read is put into the same shape as the error of the view builder, so
    // one branch below reports both, each with its file's name.
    if (!read) damage = core::contract::session::Package::Oversized{"state.json", read.error()};
    std::optional<State> state;
    std::optional<MeetingView> view;
    if (read) {
      state = std::move(*read);
      if (auto whole = whole_meeting_view_of(meeting, meta, *state, clock, &strings::card::in_language(lang)))
        view = std::move(*whole);
      else
        damage = std::move(whole.error());
    }
    if (damage) {
      lines.push_back(say::row(lang, when, meta.title, say::row_damaged(lang, damage->file), meta.id));
      rows.push_back(damaged_row(meeting, &meta, damage->file, damage->error));
      continue;
    }
    // From here on both `state` and `view` are set, since a failure of either has already ended in
    // a damaged row.
    const RowState row = view->row_state();
    bool minutes_due = false;
    // Only a minutes job in the library's language turns done into no minutes yet. A translation
    // job, or minutes in another language, leaves the row as done.
    if (row == RowState::done && state) {
      for (const auto& job : core::intelligence::queue::as_now(state->pending_intelligence, code,
                                                               core::intelligence::queue::written_of(meeting.dir())))
        if (job.kind == Kind::minutes && job.lang == code) minutes_due = true;
    }
    lines.push_back(say::row(
        lang, when, meta.title,
        view ? row_text(lang, row, *view, minutes_due) : text_by_id(lang, strings::sentence::status_not_started),
        meta.id));

    Json o = Json::object();
    o["session"] = meta.id;
    o["path"] = meeting.dir().string();
    o["title"] = meta.title;
    o["state"] = std::string(cli::row_state_word(row));
    if (view && row == RowState::transcribing) {
      std::optional<double> progress;
      // The share has two sources: a meeting being finalised gives its finishing share, another
      // one gives the audio done against the whole length.
      if (state->state == RunState::finalizing) {
        progress = view->finishing_share();
      } else {
        // The transcribed length goes before the audio length. With 450 s done of 1800 s the share
        // is 0.25. A missing or zero duration gives no progress at all, which also avoids dividing
        // by zero, and the clamp holds a count past the end at 1.
        const auto done = state->transcribed_s ? state->transcribed_s : state->audio_s;
        if (done && state->duration_s && *state->duration_s > 0)
          progress = std::clamp(*done / *state->duration_s, 0.0, 1.0);
      }
      // Rounded to three decimals, so one third is given as 0.333.
      if (progress) o["progress"] = std::round(*progress * 1000) / 1000;
    }
    if (view && view->duration_s) o["duration_s"] = *view->duration_s;
    if (view) {
      if (auto it = view->minutes.find(code); it != view->minutes.end())
        o["next_steps"] = it->second.next_steps.size();
      o["unnamed"] = view->unnamed();
      if (state->detail) o["detail"] = std::string(word(*state->detail));
    }
    o["started_at"] = meta.started_at;
    o["created_at"] = meta.created_at ? *meta.created_at : meta.started_at;
    if (meta.stop_reason) o["stop_reason"] = std::string(word(*meta.stop_reason));
    if (view && view->facts.stopped_early) o["stopped_early"] = true;
    if (view && view->no_voice()) o["no_voice"] = true;
    o["alive"] = state && cli::recorder_alive(meeting, *state);
    std::vector<std::string> pending_sentences;
    if (state) {
      // The sentences are held back until the row is complete and then follow its line, indented
      // by two spaces.
      Due due = minutes_due_now(*library, meeting, state->pending_intelligence, prefix, lang, false);
      if (due.value) o["pending"] = std::move(*due.value);
      pending_sentences = std::move(due.sentences);
    }
    {
      const auto all = meeting.all_minutes();
      Json langs = Json::array();
      // Looks for these two codes in this fixed order, so the array does not depend on how the
      // minutes are stored. With neither present the key is left out.
      for (const char* c : {"zh", "en"})
        if (all.contains(c)) langs.push_back(c);
      if (!langs.empty()) o["minutes"] = std::move(langs);
    }
    // Two tests, because the read can fail and can also succeed with no manifest. Either way
    // `audio_where` is left out, as it is for a whereabouts that is neither here nor elsewhere.
    if (auto manifest = meeting.read_manifest(); manifest && *manifest) {
      using core::audio::segments::Whereabouts;
      const auto where = core::audio::segments::whereabouts(**manifest, meeting.dir(), me);
      if (where == Whereabouts::Here) o["audio_where"] = "here";
      if (where == Whereabouts::Elsewhere) o["audio_where"] = "elsewhere";
    }
    rows.push_back(std::move(o));
    for (const auto& s : pending_sentences) lines.push_back("  " + s);
  }
  // Without a readable meta.json a meeting has no time: its row comes last.
  for (const auto& [meeting, err] : listing.unreadable) {
    // With no title to show, the id fills the title's place as well as its own.
    lines.push_back(say::row(lang, date_unknown, meeting.id(), say::row_damaged(lang, "meta.json"), meeting.id()));
    rows.push_back(damaged_row(meeting, nullptr, "meta.json", err));
  }
  Json object = Json::object();
  object["sessions"] = std::move(rows);
  // `rows` has been moved from by now, so the test for an empty list is made on the object.
  if (object["sessions"].empty()) lines.emplace_back(text_by_id(lang, strings::sentence::no_meetings_yet));
  if (auto move = move_library::unfinished(*library)) {
    lines.push_back(move_library::unfinished_said(lang, *move));
    object["unfinished_move"] = Json{{"from", move->from.string()}, {"finish", move->command}};
  }
  // Damaged rows do not make the command fail: the list is still reported as done.
  return cli::emit_done(ctx, object, lines);
}

}  // namespace quorvel::lifecycle

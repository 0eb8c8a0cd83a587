/*
 * Removes the kept recordings of finished meetings in a library or, without confirmation, tells
 * how much that would free. cmd_audio_clear surveys the library once, splits the candidates by
 * verdict into those to clear and those to report as skipped, and builds a JSON object and text
 * lines side by side. A meeting that fails does not stop the others; the first failure is kept and
 * returned at the end with the totals reached. Skipped meetings are reported only if nothing
 * failed, since a failure returns before that part.
 */
#include "cli/manage/audio.hpp"

#include "cli/manage/recordings.hpp"
#include "contract/render.hpp"
#include "contract/render/zone.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "meeting/owed_notice.hpp"
#include "pipeline/retention.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "strings/card/words.hpp"
#include "strings/cmd.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"

namespace quorvel::cli::manage {

namespace {

namespace fs = std::filesystem;
namespace sentence = strings::sentence;
namespace say = strings::table::say;
namespace retention = core::pipeline::retention;
using core::contract::session::Session;
using retention::Verdict;
using strings::table::text_by_id;

// Fixed words for the JSON report, the same in each language; reason_of gives the sentence for the
// reader.
std::string_view why_word(Verdict v) {
  switch (v) {
    case Verdict::unfinished: return "still_running";
    case Verdict::owes_transcript: return "owes_a_transcript";
    case Verdict::owes_enrolment: return "owes_a_voiceprint";
    default: return "other";
  }
}

// The caller passes only the three skipped verdicts, so the default here stands for an unfinished
// meeting.
strings::table::Sentence reason_of(Verdict v) {
  switch (v) {
    case Verdict::owes_transcript: return sentence::kept_for_transcript;
    case Verdict::owes_enrolment: return sentence::kept_for_voice_on_file;
    default: return sentence::kept_because_unfinished;
  }
}

std::string meetings_said(strings::Lang lang, std::uint64_t n) {
  return n == 1 ? say::meetings_counted_one(lang, 1) : say::meetings_counted(lang, n);
}

// A meeting whose audio did not go: the folder whose recordings could not be
// removed when that failed, else the meeting's own folder.
Failure not_cleared(strings::Lang lang, const fs::path& meeting, const retention::NotCleared& why) {
  // Without a folder in removing_in, the failure is told against the meeting's own folder.
  if (!why.removing_in) return cli::cannot_write(lang, meeting, why.error);
  const std::string shown = why.removing_in->string();
  // A refused permission gets a sentence of its own; other errors share the general one.
  Failure f = cli::cannot_write(shown, why.error.is(core::io::Kind::permission_denied)
                                           ? say::clear_audio_permission(lang, shown)
                                           : say::clear_audio_other(lang, shown))
                  .with_io(why.error);
  f.print_which = true;
  return f;
}

}  // namespace

Ended cmd_audio_clear(const LibraryOption& library, bool confirm, const OutputContext& ctx,
                      const core::clock::Clock& clock) {
  auto found = library_or_report(library, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const fs::path& folder = *found;
  const auto cmd = strings::Cmd::of(folder);
  const auto me = this_machine();
  const auto candidates = retention::survey(folder, retention::Retention::forever, clock.now(), me);

  std::vector<retention::Candidate> to_clear;
  std::vector<retention::Candidate> skipped;
  for (const auto& c : candidates) {
    // Both `due` and `young` go, so the retention period has no say in what is cleared. Meetings
    // without audio bytes are left out, or they would inflate the count.
    if ((c.verdict == Verdict::due || c.verdict == Verdict::young) && c.bytes > 0) to_clear.push_back(c);
    // These are reported even when they hold no bytes. A candidate with another verdict lands in
    // neither list.
    if (c.verdict == Verdict::unfinished || c.verdict == Verdict::owes_transcript ||
        c.verdict == Verdict::owes_enrolment)
      skipped.push_back(c);
  }
  std::uint64_t bytes = 0;
  for (const auto& c : to_clear) bytes += c.bytes;

  Json out = Json::object();
  // The survey's figures; after a confirmed run they are overwritten with what was really cleared.
  out["sessions"] = to_clear.size();
  out["bytes"] = bytes;
  std::vector<std::string> lines;
  // With nothing to clear, the report carries neither would_remove nor removed, whether or not
  // confirm was given.
  if (to_clear.empty()) {
    lines.emplace_back(text_by_id(ctx.lang, sentence::no_recording_to_clear));
  } else if (!confirm) {
    out["would_remove"] = true;
    const std::string go = cmd.say("audio clear --confirm");
    const std::string size = human_bytes(bytes);
    const auto stamps = dated_range(to_clear);
    // A range whose two ends read the same would tell nothing, so several meetings with equal
    // first and last stamps get the undated sentence.
    if (stamps && (stamps->size() == 1 || stamps->front() != stamps->back())) {
      // Relies on the survey listing the oldest meeting first; the split above keeps its order.
      out["oldest"] = to_clear.front().started_at;
      out["newest"] = to_clear.back().started_at;
      lines.push_back(stamps->size() == 1
                          ? say::would_clear_one_recording(ctx.lang, size, stamps->front(), go)
                          : say::would_clear_audio(ctx.lang, meetings_said(ctx.lang, to_clear.size()), size,
                                                   stamps->front(), stamps->back(), go));
    } else {
      lines.push_back(say::would_clear_audio_undated(ctx.lang, meetings_said(ctx.lang, to_clear.size()), size, go));
    }
  } else {
    // The language of the library's notes, used for the meetings' own files and log; what the user
    // reads here stays in ctx.lang.
    const strings::Lang lang = notes_lang(core::contract::session::Config::read(folder));
    const core::contract::render::View view{&strings::card::in_language(lang),
                                            core::contract::render::Zone::of_process(),
                                            core::contract::render::Liveness::none};
    std::uint64_t cleared = 0;
    std::uint64_t freed = 0;
    std::optional<Failure> failed;
    for (const auto& c : to_clear) {
      auto meeting = Session::new_from_path(c.path);
      // A meeting that can no longer be opened counts neither as cleared nor as failed.
      if (!meeting) continue;
      meeting->set_view(view);
      // A clearing that fails has logged why in the meeting's run log; the
      // others still go, and the command then fails naming the first.
      if (auto got = retention::clear(*meeting, clock, me, lang.code())) {
        ++cleared;
        // Adds what the clearing reports as freed, which may differ from the surveyed size.
        freed += *got;
      } else if (!failed) {
        failed = not_cleared(ctx.lang, c.path, got.error());
      }
    }
    out["sessions"] = cleared;
    out["bytes"] = freed;
    out["removed"] = true;
    // Nothing here expires: with none cleared the failure, or the meetings gone meanwhile, is what is told.
    if (cleared > 0)
      lines.push_back(retention_freed_said(ctx.lang, cleared, freed));
    else if (!failed)
      lines.emplace_back(text_by_id(ctx.lang, sentence::no_recording_to_clear));
    // The failure carries the partial result: if the third of five meetings fails and the rest go,
    // it names the third and reports 4 sessions.
    if (failed) {
      failed->more = std::move(lines);
      failed->fields.emplace_back("sessions", Json(cleared));
      failed->fields.emplace_back("bytes", Json(freed));
      return std::unexpected(std::move(*failed));
    }
  }

  Json skipped_json = Json::array();
  for (const auto& c : skipped) {
    const std::string id = c.path.filename().string();
    auto meeting = Session::new_from_path(c.path);
    // The title is shown when it can be read, else the folder name. The JSON below uses the folder
    // name in both cases.
    std::string name = id;
    if (meeting)
      if (auto meta = meeting->read_meta()) name = meta->title;
    lines.push_back(say::skipped_a_meeting(ctx.lang, name, text_by_id(ctx.lang, reason_of(c.verdict))));
    if (meeting && c.verdict == Verdict::owes_transcript) {
      // Stays empty when the state cannot be read; the notice is still asked for.
      std::optional<core::contract::session::State> state;
      if (auto s = meeting->read_state()) state = std::move(*s);
      for (auto& line : lifecycle::transcript_notice_of(ctx.lang, cmd, *meeting, state, clock))
        lines.push_back(std::move(line));
    }
    skipped_json.push_back(
        Json{{"session", id}, {"why", why_word(c.verdict)}, {"bytes", c.bytes}, {"started_at", c.started_at}});
  }
  out["skipped"] = std::move(skipped_json);
  return emit_done(ctx, out, lines);
}

}  // namespace quorvel::cli::manage

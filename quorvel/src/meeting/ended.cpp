/*
 * Works out what to tell the user about a meeting that has ended or broken off: its counts, its
 * length, how far its words reach, what sound was kept and what its minutes wait for. A view is
 * built from the meeting's package, and the figures are drawn from it by state_counted_by and
 * reach_of. recording_ended_at supplies a length from the logs and file times for meeting_length
 * to fall back on. crashed_text, count_notice, kept_audio_sentence and the minutes functions then
 * pick sentences in the language asked for.
 */
#include "meeting/ended.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "contract/caps.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/notices.hpp"
#include "contract/render/times.hpp"
#include "contract/session/config.hpp"
#include "contract/session/package.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/log.hpp"
#include "contract/view/regenerate.hpp"
#include "intel/backend.hpp"
#include "intelligence/queue.hpp"
#include "io/file.hpp"
#include "library/device.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "models/local_model.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "pending/lines.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "strings/card/sentences.hpp"
#include "strings/duration.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace card = strings::card;
using core::contract::render::KeptKind;
using core::contract::session::Detail;
using core::contract::session::RunState;
using core::contract::session::StopReason;
using strings::Lang;
using strings::table::text_by_id;

namespace {

// Reads up to the run log's cap and splits it at newlines. A last line without a newline still
// counts, a carriage return at the end is dropped and blank lines are kept: `a\r\n\nb` gives `a`,
// an empty line and `b`. Nothing is returned when the log cannot be read.
std::optional<std::vector<std::string>> run_log_lines(const fs::path& folder) {
  auto text = core::io::read_all(cli::run_log_of(folder), core::contract::caps::run_log);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Counts words from zero and takes a run of spaces as one gap. In `T  crashed at=U`, word 0 is `T`
// and word 1 is `crashed`; word 5 does not exist and comes back empty. The result points into the
// line, so the line has to outlive it.
std::string_view word_at(std::string_view line, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0;; ++i) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (i == n) return line.substr(at, end - at);
    if (end >= line.size()) return {};
    at = end;
  }
}

std::optional<std::string_view> field_of(std::string_view line, std::string_view key) {
  // The space in front keeps a key from matching the tail of a longer one: `at` finds ` at=5` but
  // not ` format=5`. A field at the very start of the line is therefore not found. The value ends
  // at the next space or at the end of the line.
  const std::string needle = " " + std::string(key) + "=";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + needle.size());
  return value.substr(0, value.find(' '));
}

std::optional<core::clock::Time> modified(const fs::path& path) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are added up, so times within the same second stay distinct.
  return core::clock::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Rounds to the nearest whole second and lifts negatives to zero: 12.5 gives 13 and -3 gives 0.
double whole(double x) { return std::max(0.0, std::round(x)); }

std::string lowered_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lines the recorder's own standard error left in run.log that speak of the speech engine.
bool engine_trouble(const fs::path& folder) {
  // A log with a recorded event already says how the run ended, so loose error output is searched
  // just when there is none.
  if (cli::last_run_log_event(folder)) return false;
  auto lines = run_log_lines(folder);
  if (!lines) return false;
  for (const auto& line : *lines) {
    // Lines that open with a timestamp are the log's own entries. What remains is taken as raw
    // error output and searched in lower case, so the spelling of the engine's messages does not
    // matter.
    if (core::clock::parse_rfc3339(word_at(line, 0))) continue;
    const std::string low = lowered_ascii(line);
    if (low.find("onnx") != std::string::npos || low.find("sherpa") != std::string::npos ||
        low.find("model") != std::string::npos)
      return true;
  }
  return false;
}

const core::contract::render::CardWords& placeholder() {
  return core::contract::render::Untranslated::shared();
}

// Replaces the counts in the state by those of the view. Without lines the recorded figures stand,
// except that `stale` takes the number of speakers from the view, even if that is zero.
State counted_by(const MeetingView& view, State state, bool stale) {
  if (view.lines.empty()) {
    if (stale) state.speakers = view.speakers.speakers.size();
    return state;
  }
  state.utterances = view.lines.size();
  state.recognised = view.said;
  // Speakers that could not be read would give a false number, so the recorded one is kept unless
  // the caller says that it is stale.
  if (stale || view.speakers_readable) state.speakers = view.speakers.speakers.size();
  return state;
}

// Adds up what is still to be downloaded for the local model, for the size shown in
// minutes_pending_notice. Files already in place are skipped: of two files of 400 and 600 bytes
// with the first present, 600 is returned. A file without a known size adds nothing, and without a
// usable manifest the total is 0.
std::uint64_t local_model_bytes() {
  const auto* models = core::models::manifest::builtin();
  if (!models) return 0;
  auto local = core::models::roles::local(*models);
  if (!local) return 0;
  std::uint64_t total = 0;
  const fs::path dir = core::platform::models_dir();
  for (const auto* entry : {local->first, local->second}) {
    if (!entry) continue;
    for (const auto& file : entry->files) {
      std::error_code ec;
      if (fs::exists(entry->path_of(dir, file), ec)) continue;
      total += file.size.value_or(0);
    }
  }
  return total;
}

}  // namespace

Lang library_language(const fs::path& library, bool* config_read) {
  auto config = core::contract::session::Config::read(library);
  // Lets a caller tell a configured language from the fallback, which is returned when the
  // settings cannot be read. The pointer may be null if that does not matter.
  if (config_read) *config_read = config.has_value();
  if (!config) return strings::fallback();
  return strings::of_setting(config->default_lang);
}

core::contract::render::Liveness recorder_liveness(const Session& meeting, const State& state,
                                                   const core::clock::Clock& clock) {
  return cli::liveness_for_refresh(meeting, state, clock);
}

namespace {

core::contract::render::View view_for(const Session& meeting, const State& state, const core::clock::Clock& clock,
                                      const core::contract::render::CardWords* words) {
  // Callers that pass no words get the shared untranslated set, so the view has words to work with
  // in either case. Zone and liveness are taken afresh on each call.
  return {words ? words : &placeholder(), core::contract::render::local_zone(),
          recorder_liveness(meeting, state, clock)};
}

}  // namespace

MeetingView meeting_view_of(const Session& meeting, const Meta& meta, const State& state,
                            const core::clock::Clock& clock, const core::contract::render::CardWords* words) {
  return MeetingView::of(meeting.package_with(meta, state), view_for(meeting, state, clock, words));
}

std::expected<MeetingView, core::contract::session::Package::Oversized> whole_meeting_view_of(
    const Session& meeting, const Meta& meta, const State& state, const core::clock::Clock& clock,
    const core::contract::render::CardWords* words) {
  auto package = meeting.package_with(meta, state);
  // The view is refused before it is built if part of the package was too large. meeting_view_of
  // makes no such check, so callers that need the whole meeting have to come through here.
  if (package.oversized) return std::unexpected(std::move(*package.oversized));
  return MeetingView::of(std::move(package), view_for(meeting, state, clock, words));
}

State state_with_view(const Session& meeting, State state, const core::clock::Clock& clock) {
  auto meta = meeting.read_meta();
  if (!meta) return state;
  return counted_by(meeting_view_of(meeting, *meta, state, clock), std::move(state), false);
}

State state_counted_by(const MeetingView& view, State state, bool stale) {
  return counted_by(view, std::move(state), stale);
}

Reach reach_of(const MeetingView& view) {
  Reach r;
  r.duration = view.duration_s;
  r.stopped_early = view.facts.stopped_early;
  // How far the words reach is told just for a recording that ended for a reason other than its
  // schedule. The value is held to the length when that is known: reached 612 of 600 becomes 600,
  // and without a length 612 stays.
  if (view.reached_s && view.meta.stop_reason && *view.meta.stop_reason != StopReason::scheduled) {
    r.reached = view.duration_s ? std::min(*view.reached_s, *view.duration_s) : *view.reached_s;
  }
  return r;
}

// Returns seconds since the state's `since`, not a time of day. The end is looked for from the
// best witness to the weakest: the log, the state file's modification time, then the present. A
// start that cannot be parsed gives 0.
std::int64_t recording_ended_at(const Session& meeting, const State& state, const core::clock::Clock& clock) {
  const auto since = core::clock::parse_rfc3339(state.since);
  if (!since) return 0;
  std::optional<core::clock::Time> end;
  if (state.state == RunState::done || state.state == RunState::failed) {
    if (auto lines = run_log_lines(meeting.dir())) {
      // Searched from the back, so the last crash counts. Its `at` field is preferred to the time
      // the line was written: with a start at 10:00:00 and a line stamped 10:05:00 that says at
      // 10:03:20, the result is 200 and not 300.
      for (auto it = lines->rbegin(); it != lines->rend() && !end; ++it) {
        if (word_at(*it, 1) != "crashed") continue;
        if (auto at = field_of(*it, "at")) end = core::clock::parse_rfc3339(*at);
        if (!end) end = core::clock::parse_rfc3339(word_at(*it, 0));
        break;
      }
      // With no usable crash line, the last line that begins with a time marks the end. Lines
      // without one, such as raw error output, are passed over.
      for (auto it = lines->rbegin(); it != lines->rend() && !end; ++it)
        end = core::clock::parse_rfc3339(word_at(*it, 0));
    }
    if (!end) end = modified(meeting.state_path());
  } else if (state.state == RunState::recording && !cli::recorder_alive(meeting, state) &&
             (state.pid || state.detail != Detail::preparing)) {
    // The recorder is no longer alive although the state still says recording, so the last write
    // of the state is taken as the end. A meeting that is still preparing and has no pid yet is
    // left out of this case and counted up to now.
    end = modified(meeting.state_path());
  }
  if (!end) end = clock.now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*end - *since).count();
  // A start later than the end, as after a change of the clock, gives 0 and not a negative length.
  return std::max<std::int64_t>(0, seconds);
}

// Prefers the view's duration, then the seconds of sound in the state, and last the span from
// recording_ended_at. Of 61.4 and 3600 in the first two, 61 is returned.
double meeting_length(const Reach& figures, const State& completed, std::int64_t ended_at) {
  if (figures.duration) return whole(*figures.duration);
  if (completed.audio_s) return whole(*completed.audio_s);
  return static_cast<double>(ended_at);
}

std::string stopped_early_said(Lang lang, const strings::Cmd& prefix, std::optional<StopReason> why,
                               std::optional<double> reached, std::optional<double> duration) {
  const double at = reached.value_or(0);
  const double length = duration ? *duration : at;
  // The point where the words stop is mentioned when at least 30 seconds are missing. Reached 540
  // of 600 leaves 60 and is told; reached 580 leaves 20 and is not. Without a duration the length
  // equals the point reached, the gap is 0 and nothing is told.
  const bool long_gap = length - at >= 30;
  const std::optional<double> shown = long_gap ? std::optional<double>(at) : std::nullopt;
  if (why == StopReason::disk) return card::disk_full(lang, shown, length);
  if (why == StopReason::capture_lost) return card::capture_lost(lang, shown, prefix.say("start"), length);
  // For the remaining reasons the sentence gives just the point reached, with no word on the gap.
  return say::card_stopped_early(lang, strings::duration(lang, at));
}

std::string crashed_text(Lang lang, const strings::Cmd& prefix, const Session& meeting, const Meta& meta,
                         const State& completed, const Reach& figures, double length, KeptKind kind) {
  const bool file = core::contract::session::only_a_file(meta);
  // A meeting that did not crash gets the first sentence that fits, and the order matters: an
  // early stop comes first, then sound still waiting to be transcribed, as its low counts would
  // otherwise read as silence. After these come recognised words, lines with nothing recognised,
  // and no speech.
  if (meta.stop_reason != StopReason::crash) {
    if (figures.stopped_early) return stopped_early_said(lang, prefix, meta.stop_reason, figures.reached, figures.duration);
    if (!completed.pending_transcription.empty())
      return say::status_recorded_only(lang, strings::duration(lang, length));
    if (completed.recognised > 0) return card::recorded(lang, completed.recognised, completed.speakers, file, length);
    if (completed.utterances > 0) return card::nothing_recognised(lang, completed.utterances, file, length);
    return card::no_speech(lang, file, length);
  }
  // If the duration is unknown, the point reached stands in for it. The gap below is then 0, and
  // the sentence gives one time instead of two.
  const double m = figures.duration ? *figures.duration : figures.reached.value_or(0);
  std::string sentence;
  if (completed.utterances > 0) {
    // True when the words stop 30 seconds or more before the end, which calls for both times. With
    // m at 600, reached 560 gives true and 580 gives false.
    const bool short_gap = figures.reached && m - *figures.reached >= 30;
    if (file) {
      sentence = card::crashed_file(lang, short_gap ? figures.reached : std::nullopt, m);
    } else if (short_gap) {
      switch (kind) {
        case KeptKind::whole: sentence = card::crashed_whole_short(lang, m, *figures.reached); break;
        case KeptKind::short_: sentence = card::crashed_short(lang, m, *figures.reached); break;
        case KeptKind::none: sentence = card::crashed_with_no_audio_short(lang, m, *figures.reached); break;
        case KeptKind::cleared: sentence = card::crashed_cleared_short(lang, m, *figures.reached); break;
      }
    } else {
      const std::string at = strings::duration(lang, m);
      // Here the words reach close to the end, so one time is enough and the sentences differ just
      // by what is left of the sound.
      switch (kind) {
        case KeptKind::whole: sentence = say::card_crashed_whole(lang, at); break;
        case KeptKind::short_: sentence = say::card_crashed(lang, at); break;
        case KeptKind::none: sentence = say::card_crashed_no_audio(lang, at); break;
        case KeptKind::cleared: sentence = say::card_crashed_cleared(lang, at); break;
      }
    }
  } else if (file) {
    sentence = text_by_id(lang, strings::sentence::transcription_died_nothing_transcribed);
  } else {
    // Without a transcribed line, the kept sound is what matters. Partly kept and cleared
    // recordings share one sentence; a whole one is said to be saved, and one with no sound is
    // said to have left nothing.
    switch (kind) {
      case KeptKind::whole:
        sentence = text_by_id(lang, strings::sentence::recording_died_nothing_transcribed_recording_saved);
        break;
      case KeptKind::short_:
      case KeptKind::cleared: sentence = text_by_id(lang, strings::sentence::recording_died_nothing_transcribed); break;
      case KeptKind::none: sentence = text_by_id(lang, strings::sentence::recording_died_nothing_kept); break;
    }
  }
  // The hint about the speech model is added as a second sentence, so the account of what was kept
  // stays in front. This is reached for crashes alone, since the other endings have returned
  // above.
  if (engine_trouble(meeting.dir()))
    sentence = say::two_sentences(lang, sentence, text_by_id(lang, strings::sentence::speech_model_problem));
  return sentence;
}

std::optional<std::uint64_t> people_count(const MeetingView& view) {
  // The view's speakers are already brought in line with its lines.
  if (!view.speakers_readable) return std::nullopt;
  // Unreadable speakers give no number at all, which callers can tell from a true zero.
  return view.speakers.people(view.lines);
}

std::optional<std::uint64_t> people_count(const Session& meeting) {
  auto lines = meeting.transcript_view();
  auto speakers = meeting.read_speakers();
  if (!lines || !speakers) return std::nullopt;
  // The stored speakers may lag behind the transcript, so they are rebuilt from its lines in
  // memory before the count. The overload that takes a view gets them already matched and skips
  // this step.
  speakers->rebuild_from(*lines);
  return speakers->people(*lines);
}

// Gathers up to two notices: one that the speaker slots are full, and one that the number of
// people found differs from the number expected. They are independent, so the first is still
// returned when the figures for the second cannot be read.
std::vector<std::string> count_notice(Lang lang, const Session& meeting) {
  std::vector<std::string> out;
  if (auto speakers = meeting.read_speakers(); speakers && speakers->slots_full)
    out.emplace_back(text_by_id(lang, strings::sentence::more_than_8_speakers));
  auto meta = meeting.read_meta();
  if (!meta) return out;
  const auto people = people_count(meeting);
  if (!people) return out;
  // The state may be missing here; the comparison takes it as an optional and is made all the
  // same.
  std::optional<State> state;
  if (auto s = meeting.read_state()) state = std::move(*s);
  const auto differs = core::contract::render::count_differs(*meta, state, *people);
  if (!differs) return out;
  // The singular form depends on the smaller number, which is the one said here and the one found
  // in the other branch. Said 1 and found 3 uses count_more_one; said 5 and found 1 uses
  // count_fewer_one.
  if (differs->said < differs->found) {
    out.push_back(differs->said == 1 ? say::count_more_one(lang, differs->said, differs->found)
                                     : say::count_more(lang, differs->said, differs->found));
  } else {
    out.push_back(differs->found == 1 ? say::count_fewer_one(lang, differs->said, differs->found)
                                      : say::count_fewer(lang, differs->said, differs->found));
  }
  return out;
}

// The flag is true when the sentence speaks of minutes that are still waiting, and false for the
// plain pointer to the meeting's page. Whatever cannot be read on the way leads to the plain
// answer, so a caller gets a sentence in each case.
std::pair<std::string, bool> minutes_pending_notice(Lang lang, const Session& meeting) {
  std::pair<std::string, bool> plain{std::string(text_by_id(lang, strings::sentence::start_with_meeting_md)), false};
  const fs::path library = meeting.dir().parent_path();
  if (library.empty()) return plain;
  auto config = core::contract::session::Config::read(library);
  if (!config) return plain;
  // The wait is looked up in the library's own language, which may differ from `lang`, the
  // language the sentence is written in.
  const auto minutes_lang = strings::of_setting(config->default_lang);
  auto view = meeting.meeting_view();
  if (!view) return plain;
  const auto wait = view->minutes_wait_for(minutes_lang.code());
  if (!wait) return plain;
  using Kind = core::contract::view::MinutesWait::Kind;
  if (wait->kind == Kind::agent) return {say::minutes_pending_skill(lang, view->meta.title), true};
  if (wait->kind == Kind::local_model) {
    // The obstacles are checked in the order in which they would stop the work: first whether
    // local writing is available here, then whether the model files are present, with the size
    // still to fetch. When neither is in the way, the user is given the status command to follow
    // it.
    if (!intel::local_available()) return {say::local_writer_unavailable(lang), true};
    if (!core::models::local_model_files())
      return {say::minutes_wait_for_the_local_model(lang, cli::human_bytes(local_model_bytes()),
                                                    "quorvel models get --local"),
              true};
    return {say::minutes_pending_local_cli(lang, strings::status_of(library, view->meta.id)), true};
  }
  return plain;
}

Due minutes_due_now(const fs::path& library, const Session& meeting,
                    const std::vector<core::contract::session::Pending>& pending, const strings::Cmd& prefix, Lang lang,
                    bool notice_given, const MeetingView* view) {
  auto config = core::contract::session::Config::read(library);
  if (!config) return {};
  // Stays false if no state can be read, so a missing summary is not claimed without evidence. The
  // view's state is used when it has one, otherwise the state is read from the meeting.
  bool no_summary = false;
  if (view && view->state)
    no_summary = !view->state->last_summary_at;
  else if (auto state = meeting.read_state())
    no_summary = !state->last_summary_at;
  const Lang jobs_lang = strings::of_setting(config->default_lang);
  namespace queue = core::intelligence::queue;
  // Brings the pending jobs up to date with what has been written. A view already holds the lines
  // and speakers, so they are passed on instead of being read again; speakers that could not be
  // read are passed as null.
  const auto due = queue::as_now(
      pending, jobs_lang.code(),
      view ? queue::written_of(meeting.dir(), view->lines, view->speakers_readable ? &view->speakers : nullptr)
           : queue::written_of(meeting.dir()));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The offset is taken for the present moment, because a zone's offset changes with daylight
  // saving time.
  const auto offset = core::contract::render::local_zone().offset_at(now);
  auto lines =
      pending::pending_lines(lang, meeting.id(), due, no_summary, *config, prefix, offset, notice_given);
  return {std::move(lines.rows), std::move(lines.sentences)};
}

// Adds a sentence about the sound when there is something to explain. A whole recording needs
// none. After a crash, missing sound is left out here, as crashed_text has its own wording for it,
// and cleared sound is told without a length.
std::optional<std::string> kept_audio_sentence(Lang lang, const core::contract::render::Kept& kept, double length,
                                               bool crashed) {
  switch (kept.kind) {
    case KeptKind::short_:
      // Gives the kept length beside the full one, for example 300 of 600 seconds. If the kept
      // length is unknown it is shown as 0.
      return say::audio_short(lang, strings::duration(lang, kept.seconds.value_or(0)), strings::duration(lang, length));
    case KeptKind::none:
      if (crashed) return std::nullopt;
      return say::audio_none(lang, strings::duration(lang, length));
    case KeptKind::cleared:
      if (crashed) return std::string(text_by_id(lang, strings::sentence::recording_cleared));
      return say::audio_cleared(lang, strings::duration(lang, length));
    case KeptKind::whole:
      break;
  }
  return std::nullopt;
}

}  // namespace quorvel::lifecycle

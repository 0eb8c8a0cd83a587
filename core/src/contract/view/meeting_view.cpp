/*
 * Builds one meeting's view in two stages and then answers questions from it. of() moves the
 * stored records in, settles the lines, the minutes refs and the speakers, and counts the lines
 * with words; derive() then works out the reach, the lengths, the facts and the kept audio. The
 * const methods read those fields without refreshing them, so derive() must have run on the
 * current lines first. view_meta() gathers many of the answers into one record, and eta_s() and
 * finishing_share() rest on the same estimate from finishing_of().
 */
#include "contract/view/meeting_view.hpp"


#include <algorithm>
#include <cmath>
#include <utility>

#include "contract/render/speaker_refs.hpp"
#include "contract/render/text.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/standing.hpp"

namespace core::contract::view {

using session::Detail;
using session::MicOff;
using session::RunState;
using session::Source;
using session::StopReason;
using render::Liveness;

namespace {

// A missing state matches no run state, so callers need no null test of their own.
bool says(const std::optional<session::State>& state, RunState s) { return state && state->state == s; }

std::optional<double> duration_without_pauses(const std::vector<MicOff>& paused, std::optional<double> length) {
  if (!length) return std::nullopt;
  // Returning here for an empty list also means paused.back() below has an element to read.
  if (paused.empty()) return length;
  double l = *length;
  // A meeting paused now, or one that ended paused, lasts at least until the pause began.
  if (session::open_now(paused)) l = std::max(l, paused.back().from_s);
  return render::unpaused_s(paused, l);
}

// Unlike the duration, the reach is not stretched to the start of an open pause: words that ended
// at 80 s do not reach a pause begun at 120 s.
std::optional<double> reach_without_pauses(const std::vector<MicOff>& paused, std::optional<double> reach) {
  if (!reach) return std::nullopt;
  if (paused.empty()) return reach;
  return render::unpaused_s(paused, *reach);
}

std::string trimmed(std::string_view text) { return std::string(session::trim_white_space(text)); }

// Stable by t0, then by id in byte order where t0 are equal or not comparable.
// An insertion sort that never leaves the range, as NaN makes the order partial.
void sort_summaries(std::vector<ShownSummary>& list) {
  auto before = [](const ShownSummary& a, const ShownSummary& b) {
    if (a.t0 < b.t0) return true;
    if (a.t0 > b.t0) return false;
    return a.id < b.id;
  };
  for (std::size_t i = 1; i < list.size(); ++i) {
    std::size_t j = i;
    // j > 0 is tested first, so list[j - 1] stays inside the vector. Equal entries stop the walk,
    // which keeps their order. With t0 of 3, 1, 2 the passes give 1, 3, 2 and then 1, 2, 3.
    while (j > 0 && before(list[j], list[j - 1])) {
      std::swap(list[j], list[j - 1]);
      --j;
    }
  }
}

}  // namespace

std::optional<session::Kind> minutes_job(std::string_view target, std::string_view library_lang, bool zh_has,
                                         bool en_has) {
  session::Written written;
  written.minutes_zh = zh_has;
  written.minutes_en = en_has;
  return session::minutes_job(target, library_lang, written);
}

// Takes the package by value so that its records can be moved instead of copied. `words` is kept
// as a pointer, so the phrase book must outlive the view.
MeetingView MeetingView::of(session::Package package, const render::View& view) {
  MeetingView v;
  v.state = std::move(package.state);
  v.meta = std::move(package.meta);
  v.summaries = std::move(package.summaries);
  v.manifest = std::move(package.manifest);
  v.writing = std::move(package.writing);
  v.words = view.words;
  v.zone = view.zone;
  v.recorder = view.recorder;

  // 1. The standing transcript, and minutes refs that lead to it.
  // The stored lines are kept, without their text, for the minutes refs only.
  const bool refs = std::ranges::any_of(package.minutes, [](const auto& m) { return m.second != nullptr; });
  // With refs, package.transcript is read again by RefsNow below, so it must not be moved away;
  // without refs nobody needs it and the whole of it is given up.
  v.lines = refs ? session::transcript_view_taking_text(package.transcript)
                 : session::transcript_view(std::move(package.transcript));
  if (refs) {
    // One index of the stored lines for every item of every language, of the quoted ids alone.
    std::vector<std::string_view> quoted;
    // These views point into the strings of package.minutes, which must stay unchanged until
    // refs_now has answered for the last time.
    for (const auto& [code, m] : package.minutes) {
      if (!m) continue;
      for (const auto& r : m->recap) quoted.insert(quoted.end(), r.refs.begin(), r.refs.end());
      for (const auto& s : m->next_steps) quoted.insert(quoted.end(), s.refs.begin(), s.refs.end());
    }
    const session::RefsNow refs_now(package.transcript, v.lines, quoted);
    for (const auto& [code, m] : package.minutes) {
      if (!m) continue;
      // The refs are rewritten on a copy, as the stored ones are still what `quoted` points at.
      minutes::Minutes copy = *m;
      for (auto& r : copy.recap) r.refs = refs_now(r.refs);
      for (auto& s : copy.next_steps) s.refs = refs_now(s.refs);
      v.minutes_langs.push_back(code);
      v.minutes.emplace(code, std::move(copy));
    }
  }
  package.transcript.clear();

  // 2-3. Speakers in line with the transcript; who spoke and how far the words reach.
  v.speakers = std::move(package.speakers);
  v.speakers_readable = package.speakers_readable;
  // Has to be read before rebuild_from brings the table in line with the transcript; `people` has
  // to be counted after it.
  v.speakers_listed = !v.speakers.speakers.empty();
  v.speakers.rebuild_from(v.lines);
  v.people = v.speakers.people(v.lines);
  std::optional<double> last_said;
  for (const auto& line : v.lines) {
    // Blank lines stay in `lines` but add nothing to `said` or to the reach.
    if (session::is_blank(line.text)) continue;
    ++v.said;
    // The maximum, not the last line's end: a line from 10 to 30 followed by one from 12 to 20
    // leaves the reach at 30.
    last_said = last_said ? std::max(*last_said, line.t1) : line.t1;
  }
  v.derive(last_said);
  return v;
}

// Can be run again on the same view. The length and the facts are cleared first because some paths
// below set only part of them, or nothing, and old values would otherwise stay. The order matters:
// the crash test picks the length, the length decides whether the meeting stopped early, and the
// kept audio needs both the length and the pauses.
void MeetingView::derive(std::optional<double> last_said) {
  MeetingView& v = *this;
  v.length_s.reset();
  v.facts = Facts{};

  // 4. The raw reach.
  std::optional<double> reach;
  // Words win over the counters even when those are further on: a last word ending at 50 s with 90
  // s transcribed gives 50.
  if (v.said > 0)
    reach = last_said;
  else if (v.state && v.state->transcribed_s)
    reach = v.state->transcribed_s;
  else if (v.state)
    reach = v.state->audio_s;

  // 5.
  bool crashed = v.meta.stop_reason == StopReason::crash ||
                 (says(v.state, RunState::recording) && v.recorder == Liveness::gone);
  // A state that still says recording while its recorder is gone counts as crashed, so it is not
  // recording now.
  bool recording_now = says(v.state, RunState::recording) && !crashed;
  bool from_file = session::only_a_file(v.meta);

  // 6. The length the state gives.
  if (crashed) {
    // Without a state the reach is the only measure left to give.
    v.length_s = v.state ? render::crashed_length_s(v.state->duration_s, v.state->audio_s, reach)
                         : render::crashed_length_s(std::nullopt, std::nullopt, reach);
  } else if (says(v.state, RunState::recording)) {
    // While recording, the audio length stands in for a missing duration; in the other states
    // below a missing duration leaves the length empty.
    v.length_s = v.state->duration_s ? v.state->duration_s : v.state->audio_s;
  } else if (v.state) {
    v.length_s = v.state->duration_s;
  }

  // 7-8. Whether the meeting ended before its end.
  auto length = render::meeting_length_s(v.meta, v.length_s, v.manifest);
  // Judged by the stored stop reason alone: a recorder found gone sets `crashed` above but not
  // this.
  bool stopped_early = false;
  if (auto why = v.meta.stop_reason) {
    if (*why == StopReason::disk || *why == StopReason::crash || *why == StopReason::capture_lost) {
      stopped_early = true;
    } else if ((*why == StopReason::user || *why == StopReason::agent) && from_file) {
      auto done = v.state ? v.state->transcribed_s : std::nullopt;
      // A user or agent stop is early only for a file that was not worked through: 540 of 600 s is
      // early, 600 of 600 is not. An unknown or zero length, or an unknown transcribed time,
      // counts as early too.
      bool to_the_end = length && done && *length > 0 && *done >= *length;
      stopped_early = !to_the_end;
    }
  }

  // 9-10, 13. The facts.
  Facts& f = v.facts;
  if (v.state) {
    f.no_permission = v.state->no_permission;
    f.joined_late = v.state->joined_late;
    f.mic_off = v.state->mic_off;
    f.paused = v.state->paused;
    f.silent_tracks = v.state->silent_tracks;
    f.interruptions = v.state->interruptions;
    f.transcription_pending = !v.state->pending_transcription.empty();
  }
  f.stopped_early = stopped_early;
  f.recording_now = recording_now;
  f.from_file = from_file;
  if (auto check = render::count_check(v.meta, v.state, v.people);
      check == render::CountCheck::checked_more || check == render::CountCheck::checked_fewer)
    f.count_differs = render::CountDiffers{v.people, v.meta.expected_speakers.value_or(0)};
  // Wider than the local `crashed`: a file job left behind is included here, though its length
  // above was not worked out by the crash rule.
  f.crashed = crashed || (from_file && v.recorder == Liveness::left_behind);
  f.slots_full = v.speakers.slots_full;

  // 11-12. Kept audio, and the lengths without paused time.
  v.audio_kept = render::audio_kept(v.meta, v.manifest, length, f.mic_off, f.paused);
  v.duration_s = duration_without_pauses(f.paused, length);
  v.reached_s = reach_without_pauses(f.paused, reach);
}

// The state's count is asked only when there are no lines at all. Lines that are all blank give
// false, whatever the state counted.
bool MeetingView::recognised_words() const {
  if (said != 0) return true;
  return lines.empty() && state && state->recognised != 0;
}

// A blank line counts here, unlike in recognised_words(); that difference is what lets row_state()
// tell unrecognised speech from silence.
bool MeetingView::somebody_spoke() const { return !lines.empty() || (state && state->utterances != 0); }

// The first match wins, so the order is the rule: a recorder left behind hides everything else the
// state says, and a stop for a full disk is shown as such even when the state is failed.
RowState MeetingView::row_state() const {
  if (!state) return RowState::idle;
  if (recorder == Liveness::left_behind) return RowState::not_saved;
  if (state->state == RunState::recording) {
    if (recorder == Liveness::gone) return RowState::not_saved;
    return facts.from_file ? RowState::transcribing : RowState::recording;
  }
  if (state->state == RunState::finalizing)
    return facts.from_file && state->pid ? RowState::transcribing : RowState::finalizing;
  if (meta.stop_reason == StopReason::disk) return RowState::disk_full;
  if (meta.stop_reason == StopReason::crash) return RowState::crashed;
  if (meta.stop_reason == StopReason::capture_lost) return RowState::capture_lost;
  if (state->state == RunState::failed) return RowState::failed;
  if (state->state != RunState::done) return RowState::idle;
  // Disk, crash and lost capture have returned above, so what is left here is a file whose
  // transcription was stopped part-way.
  if (facts.stopped_early) return RowState::stopped_early;
  if (facts.transcription_pending) return RowState::no_transcript;
  if (recognised_words()) return RowState::done;
  // With no lines and nothing recognised, 4 utterances give nothing_recognised and 0 give
  // no_voice.
  if (somebody_spoke()) return RowState::nothing_recognised;
  return RowState::no_voice;
}

// Does not look at the recorder, so it can be true while row_state() gives not_saved.
bool MeetingView::no_voice() const {
  return state && state->state == RunState::done && !facts.stopped_early && lines.empty() && state->recognised == 0 &&
         !facts.transcription_pending && state->utterances == 0;
}

namespace {

// `separate` and `recognise` are the estimated seconds of each whole step; `left` is the share
// still to do of the step now running.
struct Finishing {
  double separate = 0.0;
  double recognise = 0.0;
  double left = 1.0;
};

}  // namespace

static std::optional<Finishing> finishing_of(const MeetingView& v) {
  if (!v.state || v.state->state != RunState::finalizing || v.recorder == Liveness::left_behind) return std::nullopt;
  std::optional<double> l = v.duration_s ? v.duration_s : v.state->audio_s;
  // Written as a negated test so that NaN is refused along with zero and negative lengths.
  if (!l || !(*l > 0)) return std::nullopt;
  std::size_t tracks = 0;
  bool mic = false, system = false;
  for (auto s : v.meta.sources) {
    if (s != Source::file) ++tracks;
    mic = mic || s == Source::mic;
    system = system || s == Source::system;
  }
  // File sources are not counted as tracks, so a meeting made only from a file would have none; it
  // is reckoned as one.
  double a = *l * static_cast<double>(std::max<std::size_t>(tracks, 1));
  Finishing f;
  // For 3600 s with one mic and one system track, a is 7200: separating takes 34.35 s, and
  // recognising 30.2 + 45 = 75.2 s. The extra 45 s comes only when both tracks are present.
  f.separate = a * 0.0047708333333333335;
  f.recognise = a * 0.004194444444444444 + (mic && system ? *l * 0.0125 : 0.0);
  double left = v.state->progress ? 1.0 - *v.state->progress : 1.0;
  // std::clamp would let NaN through, so it is caught first and read as nothing done yet.
  f.left = std::isnan(left) ? 1.0 : std::clamp(left, 0.0, 1.0);
  return f;
}

// Progress shortens only the step now running; later steps count in full and earlier ones drop
// out. With 34.35 s and 75.2 s for the steps, sealing gives 111.05, rounded up to 112; separating
// at half gives 92.375, so 93; recognising at half gives 38.
std::optional<double> MeetingView::eta_s() const {
  auto f = finishing_of(*this);
  if (!f) return std::nullopt;
  auto detail = state->detail;
  double eta;
  if (!detail || *detail == Detail::sealing)
    eta = f->separate + 1.5 + f->recognise;
  else if (*detail == Detail::separating)
    eta = f->left * f->separate + f->recognise;
  else if (*detail == Detail::recognising)
    eta = f->left * f->recognise;
  else
    return std::nullopt;
  return std::ceil(eta);
}

std::optional<double> MeetingView::finishing_share() const {
  auto f = finishing_of(*this);
  if (!f) return std::nullopt;
  // Rounded up just as eta_s() is, so the share starts at exactly 0 (112 of 112) and 93 s left
  // gives about 0.17. The 1.5 keeps the total above zero. A step that eta_s() has no estimate for
  // counts as 0 s left, so the share is 1.
  double total = std::ceil(f->separate + 1.5 + f->recognise);
  double eta = eta_s().value_or(0.0);
  return std::clamp(1.0 - eta / total, 0.0, 1.0);
}

std::optional<double> MeetingView::reached_said() const {
  bool crash_case = false;
  // The recorder is asked before the run state: a recording or finalizing state whose process is
  // lost must not be taken for one still at work, which gets no answer below.
  if (state && recorder == Liveness::left_behind) {
    crash_case = true;
  } else if (state && recorder == Liveness::gone && state->state == RunState::recording) {
    crash_case = true;
  } else if (state && (state->state == RunState::recording || state->state == RunState::finalizing)) {
    return std::nullopt;
  } else if (meta.stop_reason == StopReason::crash) {
    crash_case = true;
  } else if (!facts.stopped_early) {
    return std::nullopt;
  }
  // After a crash with no lines and no utterances, the reach would come from counters rather than
  // speech, so none is given.
  if (crash_case && lines.empty() && !(state && state->utterances > 0)) return std::nullopt;
  if (!reached_s) return std::nullopt;
  // Both values have paused time taken out. A reach of 610 in a meeting of 600 is shown as 600.
  return duration_s ? std::min(*reached_s, *duration_s) : *reached_s;
}

std::vector<session::GuessShown> MeetingView::guesses() const { return session::guesses_in(speakers.speakers, lines); }

std::uint64_t MeetingView::unnamed() const {
  // Whoever sets the tally must keep it in step with `lines`, as it is used here without a check.
  if (tally) return session::unnamed_in(speakers.speakers, tally->heard);
  return session::unnamed_in(speakers.speakers, session::heard_in(lines));
}

std::optional<MinutesJobs> MeetingView::minutes_jobs() const {
  if (!writing || !writing->lang) return std::nullopt;
  bool zh = minutes.contains("zh"), en = minutes.contains("en");
  auto job = [&](std::string_view target) {
    // Without words there is nothing to write or translate from, whatever minutes already exist.
    if (said == 0) return MinutesJob::none;
    auto kind = minutes_job(target, *writing->lang, zh, en);
    if (!kind) return MinutesJob::none;
    return *kind == session::Kind::translate ? MinutesJob::translate : MinutesJob::minutes;
  };
  return MinutesJobs{job("zh"), job("en")};
}

// First works out who would write the minutes, then returns it only if minutes are really owed:
// the meeting is done, no transcription is pending, there are words, and this language has none
// yet. A skill takes precedence over the local model.
std::optional<MinutesWait> MeetingView::minutes_wait_for(std::string_view lang) const {
  if (!writing) return std::nullopt;
  MinutesWait candidate;
  if (writing->skill) {
    candidate.kind = MinutesWait::Kind::agent;
  } else if (!writing->local) {
    return std::nullopt;
  } else {
    candidate.kind = MinutesWait::Kind::local_model;
    if (state) {
      for (const auto& item : state->pending_intelligence) {
        if (item.kind != session::Kind::minutes || item.lang != lang || !item.last_error) continue;
        // Tested last, as it may look at the process table. A job that is running again is not
        // reported as failed, even though its last error is still recorded.
        if (item.is_running()) continue;
        candidate.kind = MinutesWait::Kind::failed;
        candidate.job = item;
        break;
      }
    }
  }
  if (meta.status != "done" || facts.transcription_pending || said == 0 || minutes.contains(std::string(lang)))
    return std::nullopt;
  return candidate;
}

std::optional<Shown> MeetingView::shown_line(const session::TranscriptLine& line) const {
  auto text = session::trim_white_space(line.text);
  if (text.empty()) return std::nullopt;
  Shown s;
  s.id = line.id;
  s.t0 = line.t0;
  s.t1 = line.t1;
  s.track = line.track;
  s.speaker = line.speaker;
  if (auto name = speakers.name_of(line.speaker)) s.name = std::string(*name);
  s.text = trimmed(render::tidy(text));
  s.uncertain = line.conf < 0.7;
  return s;
}

std::vector<Shown> MeetingView::shown_lines() const {
  std::vector<Shown> out;
  out.reserve(lines.size());
  for (const auto& line : lines)
    if (auto s = shown_line(line)) out.push_back(std::move(*s));
  return out;
}

// Each summary is worded with the phrase book of its own language, so one list can mix languages.
// Sorting comes last, once every entry is filled in.
std::vector<ShownSummary> MeetingView::shown_summaries() const {
  std::vector<ShownSummary> out;
  for (const auto& line : summaries) {
    const auto& w = book().in_language(line.lang);
    auto fallback = render::fallback_over(w);
    auto people_in = [&](std::string_view text) {
      auto with = minutes::with_speakers_or(session::trim_white_space(text), speakers, line.lang, fallback);
      return render::with_names_or(with, speakers, line.lang, fallback);
    };
    ShownSummary s;
    s.id = line.id;
    s.t0 = line.t0;
    s.t1 = line.t1;
    s.lang = line.lang;
    s.text = people_in(line.text);
    for (const auto& b : line.background) {
      ShownBackground sb;
      sb.term = people_in(b.term);
      sb.text = people_in(b.text);
      sb.source = b.source;
      if (b.source)
        if (auto site = session::web_site(*b.source)) sb.site = std::string(*site);
      s.background.push_back(std::move(sb));
    }
    out.push_back(std::move(s));
  }
  sort_summaries(out);
  return out;
}

std::vector<ShownMinutes> MeetingView::shown_minutes() const {
  std::vector<ShownMinutes> out;
  for (const auto& [code, m] : minutes) {
    auto fallback = render::fallback_over(book().in_language(code));
    auto put = [&](std::string_view text) { return minutes::with_speakers_or(text, speakers, code, fallback); };
    // An absent field stays absent and does not turn into an empty string.
    auto put_opt = [&](const std::optional<std::string>& text) -> std::optional<std::string> {
      if (!text) return std::nullopt;
      return put(*text);
    };
    ShownMinutes s;
    s.lang = code;
    s.summary = trimmed(put(m.summary));
    // The refs are copied as they stand, since of() has already led them to the standing lines.
    for (const auto& r : m.recap) s.recap.push_back(minutes::Recap{put(r.text), r.refs});
    for (const auto& n : m.next_steps) {
      minutes::NextStep step;
      step.todo = put(n.todo);
      step.owner = put_opt(n.owner);
      step.owner_note = put_opt(n.owner_note);
      step.due = put_opt(n.due);
      step.due_note = put_opt(n.due_note);
      step.refs = n.refs;
      s.next_steps.push_back(std::move(step));
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<render::Notice> notices_of(const MeetingView& v) {
  // The reach before it is clipped to the length: the notices judge the gap themselves.
  return render::notices(v.meta, v.people, v.duration_s, v.audio_kept.kind, v.lines.size(), v.said, v.reached_s,
                         v.facts, v.audio_kept.seconds, v.recorder);
}

ViewMeta MeetingView::view_meta() const {
  ViewMeta m;
  m.state = row_state();
  m.duration_s = duration_s;
  m.reached_s = reached_said();
  m.speakers = people;
  m.unnamed = unnamed();
  m.audio_kept = audio_kept;
  // Only the copy loses its seconds; notices_of() below reads the view's own audio_kept, where
  // they remain.
  if (m.audio_kept.kind != render::KeptKind::short_) m.audio_kept.seconds.reset();
  m.no_voice = no_voice();
  m.stopped_early = facts.stopped_early;
  m.notices = notices_of(*this);
  m.display_name = render::display_name(meta, zone);
  m.eta_s = eta_s();
  m.lines = said;
  // Counting by hand takes blank lines of a second or more: one from 3.0 to 4.2 counts, one from
  // 3.0 to 3.5 does not. The tally must follow the same rule.
  if (tally)
    m.unrecognised = tally->unrecognised;
  else
    for (const auto& line : lines)
      if (session::is_blank(line.text) && line.t1 - line.t0 >= 1.0) ++m.unrecognised;

  bool live_or_asked = recorder == Liveness::none || recorder == Liveness::alive;
  if (says(state, RunState::recording) && live_or_asked && writing && writing->automatic && !facts.from_file &&
      writing->summary_every_s > 0) {
    double audio = state->audio_s.value_or(0.0);
    // A missing, negative, NaN or infinite audio length is treated as 0, which puts the next
    // summary at the end of the first interval.
    if (!(audio > 0) || !std::isfinite(audio)) audio = 0.0;
    double every = writing->summary_every_s;
    // The next multiple strictly after the audio so far: with an interval of 60, both 120 and 130
    // give 180. The test for an interval above 0 protects the division.
    m.next_summary_at = every * (std::floor(audio / every) + 1.0);
  }
  if ((says(state, RunState::recording) || says(state, RunState::finalizing)) && live_or_asked && writing)
    m.minutes_after_save = writing->automatic && !facts.transcription_pending && said != 0;
  m.minutes_jobs = minutes_jobs();

  if ((says(state, RunState::done) || says(state, RunState::failed)) && meta.stop_reason == StopReason::crash &&
      (audio_kept.kind == render::KeptKind::whole || audio_kept.kind == render::KeptKind::short_) && manifest &&
      !manifest->cleared_at && !manifest->segments.empty() && duration_s) {
    double reach = reached_s.value_or(0.0);
    // Offered when no words were recognised or at least 30 s at the end have none: in 600 s, a
    // reach of 540 qualifies and 580 does not. A missing reach counts as 0, and one past the end
    // is clipped so the gap cannot be negative.
    m.retranscribe = !recognised_words() || *duration_s - std::min(*duration_s, reach) >= 30.0;
  }
  m.guesses = guesses();
  return m;
}

}  // namespace core::contract::view

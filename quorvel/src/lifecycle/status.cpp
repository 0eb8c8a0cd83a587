/*
 * Works out what one meeting is doing and tells it twice, as sentences and as a JSON object.
 * cmd_status goes through meeting_status, which finds the library and the meeting, to
 * status_of_meeting, which reads meta and state, builds a MeetingView and reduces it to one Word
 * that steers the rest. status_follow hands the meeting to follow::follow with closures that reuse
 * the same report. The first sentence must describe the meeting's state, because the closing of a
 * follow takes only that one. Asking about a stale meeting can also write, since its files are
 * regenerated on the way.
 */
#include "lifecycle/status.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "audio/segments.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/render/notices.hpp"
#include "contract/render/times.hpp"
#include "contract/render/wall_text.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/package.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/record.hpp"
#include "contract/session/speakers.hpp"
#include "contract/view/regenerate.hpp"
#include "follow/follow.hpp"
#include "intel/backend.hpp"
#include "intelligence/queue.hpp"
#include "library/device.hpp"
#include "library/meeting_steps.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "lifecycle/losses.hpp"
#include "meeting/ended.hpp"
#include "meeting/owed_notice.hpp"
#include "missed/shown.hpp"
#include "platform.hpp"
#include "socket/unix.hpp"
#include "strings/card/sentences.hpp"
#include "strings/card/words.hpp"
#include "strings/duration.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace card = strings::card;
using core::contract::render::KeptKind;
using core::contract::render::Liveness;
using core::contract::session::Detail;
using core::contract::session::ManifestRoot;
using core::contract::session::RunState;
using core::contract::session::Source;
using core::contract::session::StopReason;
using core::contract::session::Track;
using core::contract::session::word;
using strings::Lang;
using strings::table::text_by_id;

namespace {

// The stale words stand for a recorder that is gone while its meeting was left open. They are
// worked out from liveness and are not values of RunState.
enum class Word { recording, recording_stale, finalizing, finalizing_stale, done, failed, idle };

std::string_view word_text(Word w) {
  switch (w) {
    case Word::recording: return "recording";
    case Word::recording_stale: return "recording-stale";
    case Word::finalizing: return "finalizing";
    case Word::finalizing_stale: return "finalizing-stale";
    case Word::done: return "done";
    case Word::failed: return "failed";
    case Word::idle: break;
  }
  return "idle";
}

// left_behind is tested before the state, so it gives finalizing_stale whatever the state says. A
// recorder that is gone changes the word only while the state is still recording. A view without a
// state counts as idle.
Word word_of(const MeetingView& view) {
  if (view.recorder == Liveness::left_behind) return Word::finalizing_stale;
  const RunState run = view.state ? view.state->state : RunState::idle;
  switch (run) {
    case RunState::recording: return view.recorder == Liveness::gone ? Word::recording_stale : Word::recording;
    case RunState::finalizing: return Word::finalizing;
    case RunState::done: return Word::done;
    case RunState::failed: return Word::failed;
    case RunState::idle: break;
  }
  return Word::idle;
}

bool stale(Word w) { return w == Word::recording_stale || w == Word::finalizing_stale; }
bool active(Word w) { return w == Word::recording || w == Word::finalizing; }

bool has(const std::vector<Source>& v, Source s) { return std::find(v.begin(), v.end(), s) != v.end(); }
bool has(const std::vector<Track>& v, Track t) { return std::find(v.begin(), v.end(), t) != v.end(); }

bool paused_now(const State& state) { return core::contract::session::open_now(state.paused); }

// A stretch still open has no to_s and adds nothing. One whose end lies before its start counts as
// 0, so it cannot lengthen the recording.
double closed_paused_s(const State& state) {
  double total = 0;
  for (const auto& p : state.paused)
    if (p.to_s) total += std::max(*p.to_s - p.from_s, 0.0);
  return total;
}

// While paused, the length comes from the pause list and not from elapsed, so it stands still
// until the recording resumes. Otherwise the closed pauses are taken off elapsed: 200 s with
// pauses of 10 to 40 and 100 to 130 gives 140.
std::int64_t recorded_seconds(const Meta& meta, const State& state, std::int64_t elapsed) {
  if (paused_now(state)) {
    const auto started = core::clock::parse_rfc3339(meta.started_at);
    const auto since = core::clock::parse_rfc3339(state.since);
    if (started && since) {
      // The last stretch is the open pause, so only the earlier ones are passed as pauses, and its
      // from_s is the point up to which to count. This needs a list that is not empty, which
      // paused_now has to guarantee.
      const double before = core::contract::render::unpaused_s(
          std::span(state.paused.data(), state.paused.size() - 1), state.paused.back().from_s);
      const double offset =
          static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(*started - *since).count()) /
          1000.0;
      // Rounds down while paused: 100.0 s before the pause with an offset of -0.4 gives 99. The
      // result never drops below zero. If either timestamp fails to parse, the calculation below
      // is used instead.
      return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(before + offset)));
    }
  }
  const double left = static_cast<double>(elapsed) - closed_paused_s(state);
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::round(left)));
}

// The sentence comes back unchanged when the meeting has no schedule or its until gives no
// instant. The stop time is shown in the local zone.
std::string with_stop_time(Lang lang, const Meta& meta, std::string sentence) {
  if (!meta.schedule) return sentence;
  const auto until = core::contract::render::instant_of(meta.schedule->until);
  if (!until) return sentence;
  const auto wall = core::contract::render::local_zone().wall(*until);
  return say::two_sentences(lang, sentence, say::stops_at(lang, core::contract::render::clock_text(wall)));
}

std::string recording_said(Lang lang, const Meta& meta, const State& state, std::int64_t recorded,
                           const std::string& written, socket::unix::Hearing hearing, const std::string& resume) {
  // Stays empty unless system audio is both asked for and permitted, so a recording of the
  // microphone alone gets the wording without a source. A track refused permission is not
  // described as being recorded.
  std::optional<std::string_view> what;
  if (has(meta.sources, Source::system) && !has(state.no_permission, Track::system))
    what = (has(meta.sources, Source::mic) && !has(state.no_permission, Track::mic))
               ? text_by_id(lang, strings::sentence::source_both_described)
               : text_by_id(lang, strings::sentence::source_system_described);
  const std::string length = strings::duration(lang, static_cast<double>(recorded));
  std::string sentence;
  // A pause wins over everything else. The answer about hearing matters only while there are no
  // utterances yet; after the first one, or with no answer, the sentence gives what has been
  // written so far.
  if (paused_now(state)) {
    sentence = say::status_paused(lang, length, written, resume);
  } else if (state.utterances == 0 && hearing == socket::unix::Hearing::Silent) {
    sentence = what ? say::status_recording_of_quiet(lang, *what, length) : say::status_recording_quiet(lang, length);
  } else if (state.utterances == 0 && hearing == socket::unix::Hearing::Words) {
    sentence =
        what ? say::status_recording_of_hearing(lang, *what, length) : say::status_recording_hearing(lang, length);
  } else {
    sentence = what ? say::status_recording_of(lang, *what, length, written)
                    : say::status_recording(lang, length, written);
  }
  return with_stop_time(lang, meta, std::move(sentence));
}

// The result points into the caller's string, which has to outlive it. Text made only of these
// blanks comes back empty.
std::string_view trim_spaces(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Serves both the microphone-off and the pause lists. A stretch without to_s is still open, and a
// reader of the JSON tells it by the missing key.
Json stretches(const std::vector<core::contract::session::MicOff>& list) {
  Json out = Json::array();
  for (const auto& s : list) {
    Json one = Json::object();
    one["from_s"] = s.from_s;
    if (s.to_s) one["to_s"] = *s.to_s;
    out.push_back(std::move(one));
  }
  return out;
}

Json tracks(const std::vector<Track>& list) {
  Json out = Json::array();
  for (auto t : list) out.push_back(std::string(word(t)));
  return out;
}

std::string_view count_check_word(core::contract::render::CountCheck c) {
  using core::contract::render::CountCheck;
  switch (c) {
    case CountCheck::two_tracks: return "two_tracks";
    case CountCheck::checked_ok: return "checked_ok";
    case CountCheck::checked_more: return "checked_more";
    case CountCheck::checked_fewer: break;
  }
  return "checked_fewer";
}

core::audio::segments::ThisMachine this_machine() {
  const auto device = cli::this_device();
  return {device.name, device.other_names, device.id};
}

// Unknown becomes nullopt, so that the caller leaves the key out instead of printing a third word.
std::optional<std::string_view> where_word(const core::contract::session::AudioManifest& manifest,
                                           const fs::path& folder) {
  using core::audio::segments::Whereabouts;
  switch (core::audio::segments::whereabouts(manifest, folder, this_machine())) {
    case Whereabouts::Here: return "here";
    case Whereabouts::Elsewhere: return "elsewhere";
    case Whereabouts::Unknown: break;
  }
  return std::nullopt;
}

// "zh" before "en".
std::vector<std::string> minutes_langs(const Session& meeting) {
  const auto all = meeting.all_minutes();
  std::vector<std::string> out;
  for (const char* code : {"zh", "en"})
    if (all.contains(code)) out.emplace_back(code);
  return out;
}

// One is taken off the number of live meetings, for the meeting being reported: 3 live gives 2.
// Zero is kept as it is, because subtracting from an unsigned zero would wrap to a huge count.
std::uint64_t others_live(const fs::path& library) {
  std::uint64_t live = 0;
  for (const auto& folder : cli::sessions(library))
    if (cli::session_is_live(folder)) ++live;
  return live > 0 ? live - 1 : 0;
}

// Speakers that cannot be read count as nobody named, and so does a name that is blank.
bool someone_named(const Session& meeting) {
  auto speakers = meeting.read_speakers();
  if (!speakers) return false;
  for (const auto& [label, info] : speakers->speakers)
    if (info.name && !core::contract::session::is_blank(*info.name)) return true;
  return false;
}

}  // namespace

std::string finalizing_said(Lang lang, const Session& meeting, const State& state) {
  // Call this only when progress is set, since it is dereferenced without a test. The value is
  // clamped before rounding, so 0.426 gives 43% and 1.2 gives 100%.
  const auto share = [&] {
    const double p = std::clamp(*state.progress, 0.0, 1.0);
    return fmt::format("{}%", static_cast<long>(std::round(p * 100)));
  };
  // A missing detail is treated as preparing, which has no case of its own and ends in the general
  // processing sentence.
  switch (state.detail.value_or(Detail::preparing)) {
    case Detail::sealing: return std::string(text_by_id(lang, strings::sentence::stage_saving_recording));
    case Detail::separating:
      return state.progress ? say::finalizing_separating(lang, share())
                            : std::string(text_by_id(lang, strings::sentence::stage_identifying_speakers));
    case Detail::recognising:
      return state.progress ? say::finalizing_recognising(lang, share())
                            : std::string(text_by_id(lang, strings::sentence::stage_transcribing));
    case Detail::enrolling:
      // Voices are said to be remembered only when a speaker has a name; otherwise this stage
      // leaves the switch and gets the general sentence.
      if (someone_named(meeting)) return std::string(text_by_id(lang, strings::sentence::stage_remembering_voices));
      break;
    case Detail::writing: return std::string(text_by_id(lang, strings::sentence::stage_writing_transcript));
    default: break;
  }
  return std::string(text_by_id(lang, strings::sentence::stage_processing));
}

std::expected<Report, cli::Failure> status_of_meeting(const fs::path& library, const Session& meeting, bool implicit,
                                                      const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  const Lang lang = ctx.lang;
  const strings::Cmd prefix = strings::Cmd::of(library);
  // Meta and state are needed for everything below, so failing to read either ends the report with
  // package_corrupt naming that file.
  auto meta_read = meeting.read_meta();
  if (!meta_read) return std::unexpected(cli::package_corrupt(lang, meeting.id(), meta_read.error(), "meta.json"));
  auto state_read = meeting.read_state();
  if (!state_read)
    return std::unexpected(cli::package_corrupt(lang, meeting.id(), state_read.error(), "state.json"));
  const Meta& meta = *meta_read;
  const State& state = *state_read;
  const bool file = core::contract::session::only_a_file(meta);

  // The recorder: alive, and answering when it records.
  const bool alive = cli::recorder_alive(meeting, state);
  bool answering = false;
  // The ping is sent only to a recorder that is alive and whose state says recording, which spares
  // other meetings a wait of up to 500 ms. Any result other than a Reply leaves answering false.
  if (state.state == RunState::recording && alive) {
    const auto sent =
        socket::unix::send(meeting.id(), socket::Request::ping(), std::chrono::milliseconds(500), state.control_socket);
    answering = std::holds_alternative<socket::Reply>(sent);
  }

  bool config_read = false;
  // Two languages are in play from here: lang words this answer, and book_lang words the view and
  // the regenerated files. If the config was not read, book_lang falls back to the system's
  // language, while library_lang still serves the note names further down.
  const Lang library_lang = library_language(library, &config_read);
  const Lang book_lang = config_read ? library_lang : strings::system_language();
  auto whole = whole_meeting_view_of(meeting, meta, state, clock, &card::in_language(book_lang));
  if (!whole)
    return std::unexpected(cli::package_corrupt(lang, meeting.id(), whole.error().error, whole.error().file));
  // The word is taken from the view, which also knows the recorder's liveness, so it can differ
  // from state.state.
  const MeetingView view = std::move(*whole);
  const Word w = word_of(view);
  const std::int64_t elapsed = recording_ended_at(meeting, state, clock);
  // From here the sentences and most of the object use this state, completed from the view. The
  // raw state stays in use for the socket, for liveness and for the answering key.
  const State completed = state_counted_by(view, state, stale(w));
  const std::string written = card::written_so_far(lang, completed.utterances, completed.recognised);

  const Reach figures = reach_of(view);
  // The view's duration comes first. Only a stale meeting may fall back to how far it reached, and
  // with neither the length is 0.
  double stale_length = 0;
  if (view.duration_s)
    stale_length = *view.duration_s;
  else if (stale(w) && view.reached_s)
    stale_length = *view.reached_s;
  const double length = meeting_length(figures, completed, elapsed);
  // A failed meeting also counts as ended when it stopped for disk, crash or lost capture. This
  // flag gates the sentences on the speaker limit, the minutes and the local writer.
  const bool ended = !active(w) && !stale(w) &&
                     (w == Word::done || meta.stop_reason == StopReason::disk ||
                      meta.stop_reason == StopReason::crash || meta.stop_reason == StopReason::capture_lost);

  // The recorder is asked what it hears only when that can change the sentence: a live recording,
  // not a file, with no utterances and not preparing, paused or interrupted. In all other cases
  // this stays NoAnswer and the hearing key is left out.
  auto hearing = socket::unix::Hearing::NoAnswer;
  if (w == Word::recording && !file && completed.utterances == 0 &&
      (!completed.detail || (*completed.detail != Detail::preparing && *completed.detail != Detail::paused &&
                             *completed.detail != Detail::interrupted)))
    hearing = socket::unix::hearing(meeting.id(), std::chrono::milliseconds(300), state.control_socket);

  // The first sentence.
  std::vector<std::string> sentences;
  // The branches below run from the special case to the general, and exactly one adds a sentence.
  // preparing, interrupted and file input must come before the plain recording branch, which would
  // otherwise take them all.
  const std::string stop = prefix.say("stop");
  if (w == Word::recording && completed.detail == Detail::preparing) {
    sentences.push_back(say::preparing_recording(lang, std::to_string(elapsed)));
  } else if (w == Word::recording && completed.detail == Detail::interrupted) {
    sentences.push_back(say::status_stopping(lang, written));
  } else if (w == Word::recording && file) {
    // Uses the transcribed position if known, then the audio position, then 0. Without a total
    // duration the open-ended wording is chosen.
    const double reached = completed.transcribed_s.value_or(completed.audio_s.value_or(0));
    sentences.push_back(completed.duration_s
                            ? say::status_transcribing(lang, strings::duration(lang, reached),
                                                       strings::duration(lang, *completed.duration_s), written)
                            : say::status_transcribing_open_ended(lang, strings::duration(lang, reached), written));
  } else if (w == Word::recording) {
    sentences.push_back(recording_said(lang, meta, completed, recorded_seconds(meta, completed, elapsed), written,
                                       hearing, prefix.say("resume")));
  } else if (w == Word::finalizing) {
    sentences.push_back(finalizing_said(lang, meeting, completed));
  } else if (stale(w) && file) {
    sentences.push_back(card::transcription_interrupted(lang, stop, stale_length));
  } else if (w == Word::recording_stale) {
    sentences.push_back(card::not_closed_yet(lang, completed.recognised, completed.speakers, stop, stale_length));
  } else if (w == Word::finalizing_stale) {
    // This branch and the two before it must stand ahead of the stop reasons below, or a stale
    // meeting with stop reason crash would be worded as one that is already closed.
    sentences.push_back(card::save_interrupted(lang, completed.recognised, completed.speakers, stop, stale_length));
  } else if (w == Word::done || meta.stop_reason == StopReason::disk || meta.stop_reason == StopReason::crash ||
             meta.stop_reason == StopReason::capture_lost) {
    // Tested before failed, so a failed meeting with one of these stop reasons is told by its
    // cause and not by its error text.
    sentences.push_back(crashed_text(lang, prefix, meeting, meta, completed, figures, length, view.audio_kept.kind));
  } else if (w == Word::failed) {
    // The trimmed view points into completed.error, which lives to the end of the function. A
    // missing or blank error gives the general sentence.
    const auto error = completed.error ? trim_spaces(*completed.error) : std::string_view();
    sentences.push_back(error.empty() ? std::string(text_by_id(lang, strings::sentence::meeting_didnt_finish))
                                      : say::status_failed(lang, error));
  } else {
    sentences.emplace_back(alive ? text_by_id(lang, strings::sentence::getting_ready)
                                 : text_by_id(lang, strings::sentence::stage_not_started));
  }

  // Counted only when the user named no meeting, because it goes through every session folder in
  // the library.
  const std::uint64_t others = implicit ? others_live(library) : 0;

  // Without a live recorder the meeting's files are not being kept up, so they are regenerated
  // here in the library's language. A library the gate calls too new is left untouched. The result
  // is dropped, so a failed write does not cost the user the status.
  if (stale(w) && !core::contract::gate::too_new(library).first) {
    const Liveness recorder = recorder_liveness(meeting, state, clock);
    // The meeting is const, so a copy is given the view with the freshly read liveness.
    Session worded = meeting;
    worded.set_view({&card::in_language(book_lang), core::contract::render::local_zone(), recorder});
    (void)worded.regenerate(book_lang.code());
  }

  // The further sentences.
  const bool recording_word = w == Word::recording;
  // The last argument is true only while recording goes on and has not been interrupted, so the
  // wording can tell a running meeting from one that is closing.
  for (auto t : completed.no_permission)
    sentences.push_back(card::no_permission(lang, t == Track::system,
                                            recording_word && completed.detail != Detail::interrupted));
  for (const auto& late : completed.joined_late) {
    const std::string at = strings::duration(lang, late.at_s);
    sentences.push_back(late.track == Track::mic ? say::mic_joined_late(lang, at) : say::system_joined_late(lang, at));
  }
  // On the recording's own clock, as the notes and --json give them.
  for (auto& line : core::contract::render::mic_off_lines(completed.mic_off, recording_word, card::in_language(lang)))
    sentences.push_back(std::move(line));
  // Silence on the microphone has one wording for a meeting still recording or finalizing and
  // another for any other, whereas silence on the system track has the same wording in both.
  for (auto t : core::contract::render::silent_tracks_said(completed.silent_tracks, recording_word)) {
    if (t == Track::mic)
      sentences.emplace_back(active(w) ? text_by_id(lang, strings::sentence::mic_hears_no_sound)
                                       : text_by_id(lang, strings::sentence::notice_mic_no_sound));
    else
      sentences.emplace_back(text_by_id(lang, strings::sentence::no_system_audio_yet));
  }
  // Only the first interruption is given with its time and cause; the rest show up in the count.
  // The object lists them all.
  if (!completed.interruptions.empty()) {
    const auto& first = completed.interruptions.front();
    sentences.push_back(card::interrupted(lang, completed.interruptions.size(), strings::duration(lang, first.at_s),
                                          first.why));
  }
  {
    // The two parts are independent: the first is left out once the meeting is done, the second is
    // told in any state.
    auto notice = transcript_notice(lang, prefix, meeting, completed, clock);
    if (notice.first && w != Word::done) sentences.push_back(std::move(*notice.first));
    if (notice.second) sentences.push_back(std::move(*notice.second));
  }
  if (auto kept = kept_audio_sentence(lang, view.audio_kept, length, meta.stop_reason == StopReason::crash))
    sentences.push_back(std::move(*kept));
  for (auto& s : losses_said(lang, meeting, completed)) sentences.push_back(std::move(s));
  if (ended) {
    if (view.speakers_readable && view.speakers.slots_full)
      sentences.emplace_back(text_by_id(lang, strings::sentence::more_than_8_speakers));
  }
  const auto guesses = view.guesses();
  for (const auto& guess : guesses) {
    // Leading S letters are cut for the spoken number, so S2 becomes 2. The label command below
    // keeps guess.speaker whole, and as_typed is applied to the id and the name.
    std::string label = guess.speaker;
    while (!label.empty() && label.front() == 'S') label.erase(label.begin());
    const std::string shown = say::speaker_numbered(lang, label);
    sentences.push_back(guess.count == 1 ? say::guess_row_one(lang, shown, guess.name, 1)
                                         : say::guess_row(lang, shown, guess.name, guess.count));
    sentences.push_back(say::guess_confirm(
        lang, prefix.say(fmt::format("label {} {} {}", strings::as_typed(meeting.id()), guess.speaker,
                                     strings::as_typed(guess.name)))));
  }
  const std::vector<std::string> langs = minutes_langs(meeting);
  if (ended && !langs.empty()) {
    const std::string main(library_lang.code());
    // The size can only be 1 or 2 here, since minutes_langs looks for two codes and an empty list
    // was ruled out above.
    if (langs.size() == 1) {
      sentences.push_back(say::status_minutes_in(lang, core::contract::layout::note_name(langs[0], main)));
    } else {
      sentences.push_back(say::status_minutes_in_both(lang, core::contract::layout::note_name("zh", main),
                                                      core::contract::layout::note_name("en", main)));
    }
  }
  // Supplies both sentences, added here, and a value, which becomes the pending key below.
  const Due due = minutes_due_now(library, meeting, completed.pending_intelligence, prefix, lang, false, &view);
  for (const auto& s : due.sentences) sentences.push_back(s);
  if (ended && langs.empty())
    if (auto config = core::contract::session::Config::read(library);
        config && config->intelligence.mode == core::contract::session::IntelligenceMode::local && !intel::local_available())
      sentences.push_back(say::local_writer_unavailable(lang));
  if (implicit) sentences.push_back(say::session_named(lang, meta.title, strings::as_typed(meta.id)));
  if (others > 0)
    sentences.push_back(others == 1 ? say::also_running_one(lang, others) : say::also_running(lang, others));

  // The object.
  Json o = Json::object();
  o["state"] = std::string(word_text(w));
  o["session"] = meeting.id();
  o["title"] = meta.title;
  // NoAnswer is not the same as silence: the key is true for words, false for anything else that
  // was heard back, and absent when nobody was asked or answered.
  if (hearing != socket::unix::Hearing::NoAnswer) o["hearing"] = hearing == socket::unix::Hearing::Words;
  if (due.value) o["pending"] = *due.value;
  if (meta.stop_reason) o["stop_reason"] = std::string(word(*meta.stop_reason));
  o["path"] = meeting.dir().string();
  if (completed.detail) o["detail"] = std::string(word(*completed.detail));
  if (completed.progress) o["progress"] = *completed.progress;
  {
    Json sources = Json::array();
    for (auto s : meta.sources) sources.push_back(std::string(word(s)));
    o["sources"] = std::move(sources);
  }
  o["elapsed_s"] = elapsed;
  if (completed.audio_s) o["audio_s"] = *completed.audio_s;
  // Given only while recording or finalizing, when it still shows how far the transcription has
  // come.
  if (completed.transcribed_s && active(w)) o["transcribed_s"] = *completed.transcribed_s;
  if (view.duration_s) o["duration_s"] = *view.duration_s;
  if (auto eta = view.eta_s()) o["eta_s"] = *eta;
  o["utterances"] = completed.utterances;
  o["recognised"] = completed.recognised;
  o["speakers"] = completed.speakers;
  if (!guesses.empty()) {
    Json list = Json::array();
    for (const auto& g : guesses) list.push_back(g.to_json());
    o["guesses"] = std::move(list);
  }
  // Speakers are marked provisional when they can be read and are listed but have no diarization
  // yet.
  if (view.speakers_readable && view.speakers_listed && view.speakers.diarization.empty())
    o["speakers_provisional"] = true;
  // Unlike the optional keys around it, this one is always present and is null before the first
  // summary.
  o["last_summary_at"] = completed.last_summary_at ? Json(*completed.last_summary_at) : Json(nullptr);
  if (!langs.empty()) o["minutes"] = langs;
  o["alive"] = alive;
  // Depends on the stored state and not on the word, so a stale recording still carries the key,
  // with the value false if its recorder is not alive.
  if (state.state == RunState::recording && !file) o["answering"] = answering;
  if (others > 0) o["also_running"] = others;
  if (auto reached = view.reached_said()) o["reached_s"] = *reached;
  if (view.facts.stopped_early) o["stopped_early"] = true;
  if (view.no_voice()) o["no_voice"] = true;
  if (completed.error) o["error"] = *completed.error;
  if (!completed.no_permission.empty()) o["no_permission"] = tracks(completed.no_permission);
  if (!completed.joined_late.empty()) {
    Json list = Json::array();
    for (const auto& late : completed.joined_late) {
      Json one = Json::object();
      one["track"] = std::string(word(late.track));
      one["at_s"] = late.at_s;
      list.push_back(std::move(one));
    }
    o["joined_late"] = std::move(list);
  }
  if (!completed.mic_off.empty()) o["mic_off"] = stretches(completed.mic_off);
  if (!completed.paused.empty()) o["paused"] = stretches(completed.paused);
  if (completed.mic_on_resume) o["mic_on_resume"] = *completed.mic_on_resume;
  if (!completed.silent_tracks.empty()) o["silent_tracks"] = tracks(completed.silent_tracks);
  if (!completed.pending_transcription.empty()) {
    Json list = Json::array();
    for (const auto& item : completed.pending_transcription) list.push_back(item.to_json());
    o["pending_transcription"] = std::move(list);
  }
  // The hint appears only when the people can be counted and the check gives something other than
  // checked_ok. A missing hint therefore does not prove that the count was checked.
  if (auto people = people_count(view)) {
    if (auto check = core::contract::render::count_check(meta, completed, *people);
        check && *check != core::contract::render::CountCheck::checked_ok)
      o["speakers_hint"] = std::string(count_check_word(*check));
  }
  if (!completed.interruptions.empty()) {
    Json list = Json::array();
    for (const auto& i : completed.interruptions) {
      Json one = Json::object();
      one["at_s"] = i.at_s;
      one["why"] = i.why;
      list.push_back(std::move(one));
    }
    o["interruptions"] = std::move(list);
  }
  if (view.manifest) {
    const auto& m = *view.manifest;
    // A local manifest names its own folder, while an inline one uses the meeting's audio folder.
    // With any other root, or a local one without a dir, audio_dir is left out.
    if (m.root == ManifestRoot::local && m.dir) o["audio_dir"] = *m.dir;
    if (m.root == ManifestRoot::inline_) o["audio_dir"] = meeting.audio_dir().string();
    if (m.root == ManifestRoot::local && m.device) o["audio_device"] = *m.device;
    if (auto where = where_word(m, meeting.dir())) o["audio_where"] = std::string(*where);
  }
  return Report{std::move(sentences), std::move(o)};
}

std::expected<Report, cli::Failure> meeting_status(const cli::LibraryOption& library_option,
                                                   const std::optional<std::string>& meeting,
                                                   const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  const strings::Cmd prefix = strings::Cmd::of(*library);
  // An empty library is a success with an empty sessions array when no meeting was named. With a
  // name, the search below runs and gives its own refusal.
  if (!meeting && cli::sessions(*library).empty()) {
    Json o = Json::object();
    o["sessions"] = Json::array();
    return Report{{std::string(text_by_id(ctx.lang, strings::sentence::no_meetings_yet))}, std::move(o)};
  }
  auto found = cli::find_session(*library, meeting, prefix, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  return status_of_meeting(*library, found->session, found->chosen_without_name, ctx, clock);
}

int follow_meeting(const fs::path& library, const Session& meeting, bool summaries, const cli::OutputContext& ctx,
                   const core::clock::Clock& clock) {
  const auto closing = [&]() -> std::optional<std::string> {
    if (cli::was_discarded(meeting.dir()))
      return std::string(text_by_id(ctx.lang, strings::sentence::transcription_discarded));
    // The report is built with a job context, and with implicit false, which keeps out the count
    // of other running meetings.
    cli::OutputContext quiet = cli::OutputContext::job(ctx.lang);
    auto report = status_of_meeting(library, meeting, false, quiet, clock);
    // Following goes on to its end: the failure goes only where a job's would.
    if (!report) {
      (void)cli::emit(quiet, report.error());
      return std::nullopt;
    }
    if (report->sentences.empty()) return std::nullopt;
    return report->sentences.front();
  };
  const auto gone = [&] {
    // A discarded meeting is tested first, as its state may no longer be there to read. A state
    // that cannot be read is not taken as gone, so one failed read does not end the following.
    if (cli::was_discarded(meeting.dir())) return true;
    auto state = meeting.read_state();
    if (!state) return false;
    const auto liveness = recorder_liveness(meeting, *state, clock);
    return liveness == Liveness::gone || liveness == Liveness::left_behind;
  };
  return follow::follow(meeting, strings::Cmd::of(library), summaries, ctx, closing, gone);
}

cli::Ended status_follow(const cli::LibraryOption& library_option, const std::optional<std::string>& meeting,
                         bool summaries, const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  // Answers as meeting_status does for an empty library, but prints at once, since there is no
  // meeting to follow.
  if (!meeting && cli::sessions(*library).empty()) {
    Json o = Json::object();
    o["sessions"] = Json::array();
    const std::vector<std::string> sentences{std::string(text_by_id(ctx.lang, strings::sentence::no_meetings_yet))};
    return cli::emit_done(ctx, o, sentences);
  }
  auto found = cli::find_session(*library, meeting, strings::Cmd::of(*library), ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  return follow_meeting(*library, found->session, summaries, ctx, clock);
}

cli::Ended cmd_status(const cli::LibraryOption& library, const std::optional<std::string>& meeting,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto report = meeting_status(library, meeting, ctx, clock);
  if (!report) return std::unexpected(std::move(report.error()));
  auto& r = *report;
  // Scheduled recordings that did not start are told beside the latest meeting.
  if (auto missed = missed::shown(ctx.lang, core::platform::app_data_dir(), clock.now());
      !meeting && !missed.sentences.empty() && r.object.is_object()) {
    // Added only when no meeting was named. The records are moved into the object and the
    // sentences go after the meeting's own, so the state stays first.
    r.object["missed"] = std::move(missed.records);
    for (auto& line : missed.sentences) r.sentences.push_back(std::move(line));
  }
  return cli::emit_done(ctx, r.object, r.sentences);
}

}  // namespace quorvel::lifecycle

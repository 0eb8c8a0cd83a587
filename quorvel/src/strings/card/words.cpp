/*
 * Supplies the words of a card in one language, held by each Words object as its Lang. Fixed
 * phrases come back as views from the table; sentences with lengths, counts or commands are built
 * as strings, here or by the free functions in strings/card/sentences. Two constant objects, ZH
 * and EN, serve callers through in_language, and a card can move from one to the other by language
 * code. The methods about minutes on this computer also consult the local model files or the
 * library's config, and may have nothing to say.
 */
#include "strings/card/words.hpp"

#include <charconv>

#include "contract/session/config.hpp"
#include "models/local_model.hpp"
#include "strings/card/sentences.hpp"
#include "strings/cmd.hpp"
#include "strings/duration.hpp"
#include "strings/not_written.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::strings::card {

namespace say = table::say;
using core::contract::render::CardWords;
using core::contract::render::KeptKind;
using table::text_by_id;

// One object per language at namespace scope, so the references given out by in_language do not
// depend on any caller's lifetime.
const Words ZH{Lang::zh};
const Words EN{Lang::en};

// Whatever is not Chinese gets EN, so a third language would need an object and a branch here.
const Words& in_language(Lang lang) { return lang.is_zh() ? ZH : EN; }

namespace {

// The months as "%b" writes them in the C locale.
constexpr std::array<std::string_view, 12> month_abbreviations{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The name of a language inside a sentence: "Chinese"/"中文", "English"/"英文".
std::string_view language_in_sentence(Lang book, Lang named) {
  // `book` is the language written in, `named` the one being named: English naming Chinese gives
  // "Chinese", Chinese naming itself gives "中文". As above, not Chinese means English.
  return named.is_zh() ? text_by_id(book, sentence::language_chinese) : text_by_id(book, sentence::language_english);
}

}  // namespace

const CardWords& Words::in_language(std::string_view code) const {
  // A code that Lang::exactly does not accept keeps this object's own language instead of failing.
  // The card:: prefix is needed because inside the class the bare name finds this method and hides
  // the free function.
  if (auto lang = Lang::exactly(code)) return card::in_language(*lang);
  return *this;
}

std::string_view Words::language_name() const { return text_by_id(lang_, sentence::language_name); }
// Uses the same `duration` as the free sentence functions, so a length reads alike whichever of
// the two builds the sentence.
std::string Words::length(double seconds) const { return duration(lang_, seconds); }

std::string_view Words::summary_heading() const { return text_by_id(lang_, sentence::notes_executive_summary); }
std::string_view Words::recap_heading() const { return text_by_id(lang_, sentence::notes_recap); }
std::string_view Words::next_steps_heading() const { return text_by_id(lang_, sentence::notes_next_steps); }
// The order of the headings is part of the result: to-do, owner, due, source. Cells laid out under
// them have to follow it.
std::array<std::string_view, 4> Words::next_steps_columns() const {
  return {text_by_id(lang_, sentence::notes_column_todo), text_by_id(lang_, sentence::notes_column_owner),
          text_by_id(lang_, sentence::notes_column_due), text_by_id(lang_, sentence::notes_column_source)};
}
std::string_view Words::not_set() const { return text_by_id(lang_, sentence::notes_not_set); }
std::string Words::with_note(std::string_view text, std::string_view note) const {
  return say::note_with_note(lang_, text, note);
}
std::string_view Words::no_next_steps() const { return text_by_id(lang_, sentence::notes_no_next_steps); }
std::string_view Words::during_the_meeting_heading() const { return text_by_id(lang_, sentence::notes_during_meeting); }
std::string_view Words::background_heading() const { return text_by_id(lang_, sentence::notes_background); }

std::string Words::earlier_meeting(std::chrono::year_month_day date) const {
  const unsigned month = static_cast<unsigned>(date.month());
  std::string month_text;
  // A year_month_day may hold a month that is no month, such as 0 or 13, so the range test guards
  // the array index and such a value is written as a number. For 5 March, English passes "Mar" and
  // 5, Chinese "3" and 5. The year is left out.
  if (!lang_.is_zh() && month >= 1 && month <= 12)
    month_text = month_abbreviations[month - 1];
  else
    month_text = std::to_string(month);
  const auto day = static_cast<std::uint32_t>(static_cast<unsigned>(date.day()));
  return say::background_meeting(lang_, say::month_day(lang_, month_text, day));
}

std::string Words::minutes_by_your_agent(std::string_view title) const {
  return say::minutes_pending_skill(lang_, title);
}

std::optional<std::string> Words::minutes_on_this_computer(const Library& library, std::string_view meeting) const {
  // Without local model files there is no sentence, and status_of is not asked. An empty result
  // here means just that, so the caller needs other words for the case.
  if (!core::models::local_model_files()) return std::nullopt;
  return say::minutes_pending_local(lang_, status_of(library, meeting));
}

std::optional<std::string> Words::minutes_failed_on_this_computer(const Library& library, std::string_view meeting,
                                                                  const Pending& job) const {
  // Has to come first, because both the config read and Cmd::of use `*library`. A config that
  // cannot be read also ends without a sentence, and its error is dropped, so the caller cannot
  // tell the two cases apart.
  if (!library) return std::nullopt;
  auto config = core::contract::session::Config::read(*library);
  if (!config) return std::nullopt;
  return not_written_sentence(lang_, meeting, job, false, false, *config, Cmd::of(*library));
}

// Both language names are written in this object's language: EN with the code for Chinese says
// "English" and "Chinese". A code that Lang::exactly does not accept falls back to `own`, so both
// names are then the same.
std::string Words::minutes_only_in(std::string_view code, std::string_view link) const {
  const std::string_view own = language_in_sentence(lang_, lang_);
  const auto other = Lang::exactly(code);
  const std::string_view theirs = other ? language_in_sentence(lang_, *other) : own;
  return say::card_minutes_only_in(lang_, own, theirs, link);
}

std::string_view Words::transcript_link() const { return text_by_id(lang_, sentence::notes_transcript); }
std::string_view Words::notes_link() const { return text_by_id(lang_, sentence::notes_meeting_notes); }
std::string_view Words::summaries_link() const { return text_by_id(lang_, sentence::notes_summaries); }

// Built from the inside out: the length goes into the so-far phrase, the separator and line count
// are added, and the result fills the outer sentence. paused_now differs only in that last step.
std::string Words::recording_now(double seconds, std::uint64_t lines) const {
  return say::card_recording_now(lang_, so_far_with_lines(lang_, say::card_so_far(lang_, length(seconds)), lines));
}

std::string Words::paused_now(double seconds, std::uint64_t lines) const {
  return say::card_paused_now(lang_, so_far_with_lines(lang_, say::card_so_far(lang_, length(seconds)), lines));
}

std::string Words::transcribing_now(double seconds, std::uint64_t lines) const {
  // Written as a negation so that NaN counts as nothing reached, along with 0 and negative
  // lengths; `seconds <= 0` would let NaN through. Both parts have to be empty: 0 seconds with 3
  // lines, or 5 seconds with none, still takes the longer sentence.
  if (!(seconds > 0) && lines == 0) return std::string(transcribing_nothing_yet());
  return say::card_transcribing_now(
      lang_, so_far_with_lines(lang_, say::card_reached_so_far(lang_, length(seconds)), lines));
}

std::string Words::not_closed_yet(double seconds, std::uint64_t lines, std::uint64_t speakers,
                                  std::string_view command) const {
  // The arguments change places: seconds come first in this class but last in the free function.
  // Counts and seconds convert into each other silently, so a mix-up would compile.
  return card::not_closed_yet(lang_, lines, speakers, command, seconds);
}

std::string Words::save_interrupted(double seconds, std::uint64_t lines, std::uint64_t speakers,
                                    std::string_view command) const {
  return card::save_interrupted(lang_, lines, speakers, command, seconds);
}

// The crash sentences come in pairs: the plain form says only where the recording stopped, the
// short form also how far the transcript reaches. This class does not choose between them; the
// caller picks the method.
std::string Words::crashed(double seconds) const { return say::card_crashed(lang_, length(seconds)); }
std::string Words::crashed_short(double seconds, double reached_s) const {
  return card::crashed_short(lang_, seconds, reached_s);
}
std::string Words::crashed_whole(double seconds) const { return say::card_crashed_whole(lang_, length(seconds)); }
std::string Words::crashed_cleared(double seconds) const { return say::card_crashed_cleared(lang_, length(seconds)); }
std::string Words::crashed_cleared_short(double seconds, double reached_s) const {
  return card::crashed_cleared_short(lang_, seconds, reached_s);
}
std::string Words::crashed_whole_short(double seconds, double reached_s) const {
  return card::crashed_whole_short(lang_, seconds, reached_s);
}
std::string Words::crashed_with_no_audio(double seconds) const {
  return say::card_crashed_no_audio(lang_, length(seconds));
}
std::string Words::crashed_with_no_audio_short(double seconds, double reached_s) const {
  return card::crashed_with_no_audio_short(lang_, seconds, reached_s);
}

// The kind of audio kept picks the sentence: `whole` is the one case that says the recording was
// saved, `short_` and `cleared` share a sentence that leaves the audio out, and `none` says
// nothing was kept.
std::string_view Words::crashed_with_nothing(KeptKind audio) const {
  switch (audio) {
    case KeptKind::whole: return text_by_id(lang_, sentence::recording_died_nothing_transcribed_recording_saved);
    case KeptKind::short_:
    case KeptKind::cleared: return text_by_id(lang_, sentence::recording_died_nothing_transcribed);
    // Leaves the switch instead of returning, so the last return serves `none` and also any value
    // outside the enumerators. With no default label, compilers can warn when a new kind is not
    // handled.
    case KeptKind::none:
      break;
  }
  return text_by_id(lang_, sentence::recording_died_nothing_kept);
}

std::string Words::transcription_interrupted(double seconds, std::string_view command) const {
  return card::transcription_interrupted(lang_, command, seconds);
}
std::string Words::crashed_file(double seconds, std::optional<double> reached_s) const {
  return card::crashed_file(lang_, reached_s, seconds);
}
std::string_view Words::crashed_file_with_nothing() const {
  return text_by_id(lang_, sentence::transcription_died_nothing_transcribed);
}
// `reached_s` is passed on as it came; card::capture_lost decides what an empty one means, as the
// free functions do for crashed_file and disk_full.
std::string Words::capture_lost(double seconds, std::optional<double> reached_s, std::string_view command) const {
  return card::capture_lost(lang_, reached_s, command, seconds);
}
std::string Words::disk_full(double seconds, std::optional<double> reached_s) const {
  return card::disk_full(lang_, reached_s, seconds);
}
std::string Words::stopped_early(double seconds) const { return say::card_stopped_early(lang_, length(seconds)); }
std::string Words::no_speech(double seconds, bool from_a_file) const {
  return card::no_speech(lang_, from_a_file, seconds);
}
std::string Words::nothing_recognised(double seconds, std::uint64_t utterances, bool from_a_file) const {
  return card::nothing_recognised(lang_, utterances, from_a_file, seconds);
}

std::string Words::audio_kept(double seconds) const { return say::card_audio_kept(lang_, length(seconds)); }
std::string_view Words::no_audio_kept() const { return text_by_id(lang_, sentence::notice_nothing_saved); }
std::string Words::audio_cleared(double seconds) const { return say::audio_cleared(lang_, length(seconds)); }
std::string_view Words::audio_cleared_only() const { return text_by_id(lang_, sentence::recording_cleared); }
std::string_view Words::no_recognition() const { return text_by_id(lang_, sentence::notice_transcript_after_download); }

// Any track but `system` is worded as the microphone, here and in joined_late, and no_permission
// reduces the track to the same yes or no. A further track would pass for the microphone in all
// three.
std::string Words::silent_track(Track track) const {
  return std::string(track == Track::system ? text_by_id(lang_, sentence::no_system_audio_yet)
                                            : text_by_id(lang_, sentence::notice_mic_no_sound));
}

std::string Words::no_permission(Track track, bool still_running) const {
  return card::no_permission(lang_, track == Track::system, still_running);
}

std::string Words::joined_late(Track track, double at_s) const {
  if (track == Track::system) return say::system_joined_late(lang_, length(at_s));
  return say::mic_joined_late(lang_, length(at_s));
}

std::string Words::mic_off(const MicOff& span, bool whole, bool still_running) const {
  return card::mic_off(lang_, span, whole, still_running);
}

std::string Words::interrupted(std::uint64_t count, std::string_view why, double at_s) const {
  // card::interrupted expects the length already in words, so it is worded here, and it takes it
  // before the reason, not after.
  return card::interrupted(lang_, count, length(at_s), why);
}

std::string Words::count_differs(std::uint64_t found, std::uint32_t said) const {
  // The smaller number decides on the singular. Said 1 and found 3 gives count_more_one with 1 and
  // 3; said 4 and found 1 gives count_fewer_one with 4 and 1; said 4 and found 2 gives the plural.
  // Equal counts would land in the fewer sentence, so call this only when they differ.
  if (said < found) return said == 1 ? say::count_more_one(lang_, 1, found) : say::count_more(lang_, said, found);
  return found == 1 ? say::count_fewer_one(lang_, said, 1) : say::count_fewer(lang_, said, found);
}

std::string_view Words::slots_full() const { return text_by_id(lang_, sentence::more_than_8_speakers); }

std::string Words::speaker_numbered(std::string_view number) const { return say::speaker_numbered(lang_, number); }


// A count of 0 would take the plural message, here and in the two other counted sentences below,
// so a caller with nothing to report has to skip the call.
std::string Words::some_speech_was_not_recognised(std::uint64_t count) const {
  return count == 1 ? say::speech_not_recognised_one(lang_, 1) : say::speech_not_recognised(lang_, count);
}

std::string Words::some_lines_have_no_speaker(std::uint64_t count) const {
  return count == 1 ? say::lines_without_speaker_one(lang_, 1) : say::lines_without_speaker(lang_, count);
}

std::string_view Words::nobody_spoke() const { return text_by_id(lang_, sentence::nobody_speaks); }

std::string Words::nothing_recognised_here(std::uint64_t count) const {
  return count == 1 ? say::nothing_recognised_here_one(lang_, 1) : say::nothing_recognised_here(lang_, count);
}

// recording_now does not switch to this by itself: with 0 lines it still gives the length.
// transcribing_now does switch to transcribing_nothing_yet when it has neither length nor lines.
std::string_view Words::recording_nothing_yet() const {
  return text_by_id(lang_, sentence::recording_nothing_transcribed_yet);
}
std::string_view Words::transcribing_nothing_yet() const {
  return text_by_id(lang_, sentence::transcribing_nothing_transcribed_yet);
}
std::string_view Words::cut_short_before_anyone_spoke() const { return text_by_id(lang_, sentence::notice_cut_short); }
std::string_view Words::not_transcribed_yet() const { return text_by_id(lang_, sentence::notice_no_transcript_yet); }
std::string_view Words::crashed_before_anyone_spoke() const {
  return text_by_id(lang_, sentence::recording_died_before_transcript);
}
// Speaks of a transcription that died rather than a recording, as crashed_file_with_nothing does,
// so a file needs this method and not crashed_before_anyone_spoke.
std::string_view Words::crashed_file_before_anyone_spoke() const {
  return text_by_id(lang_, sentence::transcription_died_before_transcript);
}

}  // namespace quorvel::strings::card

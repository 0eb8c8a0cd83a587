/*
 * Answers phrase requests with tokens made of a fixed key and the values passed in. Fixed replies
 * are views over string literals and stay valid for the whole run, while replies that carry values
 * are formatted into a new string. Lengths and positions in seconds go through clock() before they
 * are placed, and the object holds no state, so one shared instance serves every caller. In the
 * fmt patterns a doubled brace prints one brace and a bare {} takes the next argument, so
 * "{{recording {} {}}}" prints {recording, the clock, the line count and a closing brace.
 */
#include "contract/render/card_words.hpp"

#include <fmt/format.h>

namespace core::contract::render {

namespace {

// Returns a view of a literal, so the word can be passed on to fmt without a copy.
std::string_view flag(bool b) { return b ? "true" : "false"; }
std::string_view track_word(session::Track t) { return session::word(t); }
// Goes in front of the clock in no_speech and nothing_recognised, so the two origins of a meeting
// give different texts under one key.
std::string_view made(bool from_a_file) { return from_a_file ? "transcribed" : "recorded"; }

}  // namespace

// The static is built on the first call, which the language makes safe across threads, and lasts
// until the program ends. References and pointers to it can therefore be kept, as here() does.
const Untranslated& Untranslated::shared() {
  static const Untranslated book;
  return book;
}

// A second language shows the same placeholders.
const CardWords& Untranslated::in_language(std::string_view) const { return shared(); }
std::string_view Untranslated::language_name() const { return "{language}"; }
// Ignores the seconds: unlike the status phrases below, two different lengths give the same text.
std::string Untranslated::length(double) const { return "{length}"; }

std::string_view Untranslated::summary_heading() const { return "{summary}"; }
std::string_view Untranslated::recap_heading() const { return "{recap}"; }
std::string_view Untranslated::next_steps_heading() const { return "{next-steps}"; }
// The order is a contract: minutes_view copies these titles by index, so they must stay to-do,
// owner, due, source.
std::array<std::string_view, 4> Untranslated::next_steps_columns() const {
  return {"{todo}", "{owner}", "{due}", "{source}"};
}
std::string_view Untranslated::not_set() const { return "{not-set}"; }
// Adds no braces, since both parts are finished text: "{not-set}" with the note "ask again"
// becomes "{not-set} (ask again)".
std::string Untranslated::with_note(std::string_view text, std::string_view note) const {
  return fmt::format("{} ({})", text, note);
}
std::string_view Untranslated::no_next_steps() const { return "{no-next-steps}"; }
std::string_view Untranslated::during_the_meeting_heading() const { return "{during-the-meeting}"; }
std::string_view Untranslated::background_heading() const { return "{background}"; }
// The calendar types convert to numbers only explicitly, hence the casts. Zero padding keeps the
// width fixed: 5 March 2024 gives {meetings 2024-03-05}.
std::string Untranslated::earlier_meeting(std::chrono::year_month_day date) const {
  return fmt::format("{{meetings {:04}-{:02}-{:02}}}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string Untranslated::minutes_by_your_agent(std::string_view title) const {
  return fmt::format("{{minutes-by-your-agent {}}}", title);
}
// Always returns a text, although the interface allows none, and does not look at the library
// folder.
std::optional<std::string> Untranslated::minutes_on_this_computer(const Library&, std::string_view meeting) const {
  return fmt::format("{{minutes-on-this-computer {}}}", meeting);
}
std::optional<std::string> Untranslated::minutes_failed_on_this_computer(const Library&, std::string_view meeting,
                                                                         const Pending& job) const {
  // A job without a recorded error leaves that place empty, so for the meeting "m1" the text ends
  // in "m1 }", with the space still there.
  return fmt::format("{{minutes-failed-on-this-computer {} {}}}", meeting, job.last_error.value_or(""));
}
std::string Untranslated::minutes_only_in(std::string_view code, std::string_view link) const {
  return fmt::format("{{minutes-only-in {} {}}}", code, link);
}

std::string_view Untranslated::transcript_link() const { return "{transcript}"; }
std::string_view Untranslated::notes_link() const { return "{notes}"; }
std::string_view Untranslated::summaries_link() const { return "{summaries}"; }

// Recording, paused and transcribing take the same values in the same order, clock then lines, and
// differ in the key alone.
std::string Untranslated::recording_now(double seconds, std::uint64_t lines) const {
  return fmt::format("{{recording {} {}}}", clock(seconds), lines);
}
std::string Untranslated::paused_now(double seconds, std::uint64_t lines) const {
  return fmt::format("{{paused {} {}}}", clock(seconds), lines);
}
std::string Untranslated::transcribing_now(double seconds, std::uint64_t lines) const {
  return fmt::format("{{transcribing {} {}}}", clock(seconds), lines);
}
// Prints clock, lines, speakers and command in parameter order. save_interrupted has the same
// layout under its own key.
std::string Untranslated::not_closed_yet(double seconds, std::uint64_t lines, std::uint64_t speakers,
                                         std::string_view command) const {
  return fmt::format("{{not-closed-yet {} {} {} {}}}", clock(seconds), lines, speakers, command);
}
std::string Untranslated::save_interrupted(double seconds, std::uint64_t lines, std::uint64_t speakers,
                                           std::string_view command) const {
  return fmt::format("{{save-interrupted {} {} {} {}}}", clock(seconds), lines, speakers, command);
}
std::string Untranslated::crashed(double seconds) const { return fmt::format("{{crashed {}}}", clock(seconds)); }
// Shares its key with crashed(); the second clock, made from reached_s, is all that tells the two
// texts apart. The other short forms below follow the same pattern.
std::string Untranslated::crashed_short(double seconds, double reached_s) const {
  return fmt::format("{{crashed {} {}}}", clock(seconds), clock(reached_s));
}
std::string Untranslated::crashed_whole(double seconds) const {
  return fmt::format("{{crashed-whole {}}}", clock(seconds));
}
std::string Untranslated::crashed_cleared(double seconds) const {
  return fmt::format("{{crashed-cleared {}}}", clock(seconds));
}
std::string Untranslated::crashed_cleared_short(double seconds, double reached_s) const {
  return fmt::format("{{crashed-cleared {} {}}}", clock(seconds), clock(reached_s));
}
std::string Untranslated::crashed_whole_short(double seconds, double reached_s) const {
  return fmt::format("{{crashed-whole {} {}}}", clock(seconds), clock(reached_s));
}
std::string Untranslated::crashed_with_no_audio(double seconds) const {
  return fmt::format("{{crashed-with-no-audio {}}}", clock(seconds));
}
std::string Untranslated::crashed_with_no_audio_short(double seconds, double reached_s) const {
  return fmt::format("{{crashed-with-no-audio {} {}}}", clock(seconds), clock(reached_s));
}
// A short and a cleared recording share one text. KeptKind::none leaves the switch and reaches the
// last return, which also answers for a value outside the listed cases, so there is a result on
// every path.
std::string_view Untranslated::crashed_with_nothing(KeptKind audio) const {
  switch (audio) {
    case KeptKind::whole: return "{crashed-nothing-transcribed}";
    case KeptKind::short_:
    case KeptKind::cleared: return "{crashed-nothing-transcribed-only}";
    case KeptKind::none: break;
  }
  return "{crashed-with-nothing}";
}
std::string Untranslated::transcription_interrupted(double seconds, std::string_view command) const {
  return fmt::format("{{transcription-interrupted {} {}}}", clock(seconds), command);
}
std::string Untranslated::crashed_file(double seconds, std::optional<double> reached_s) const {
  // Without a reached position the second value is left out altogether instead of being printed as
  // zero, and the optional is read only after this check.
  if (!reached_s) return fmt::format("{{crashed-file {}}}", clock(seconds));
  return fmt::format("{{crashed-file {} {}}}", clock(seconds), clock(*reached_s));
}
std::string_view Untranslated::crashed_file_with_nothing() const { return "{crashed-file-with-nothing}"; }
std::string Untranslated::capture_lost(double seconds, std::optional<double> reached_s,
                                       std::string_view command) const {
  // The command stays last in both forms, so it is the second value when reached_s is absent and
  // the third when it is present.
  if (!reached_s) return fmt::format("{{capture-lost {} {}}}", clock(seconds), command);
  return fmt::format("{{capture-lost {} {} {}}}", clock(seconds), clock(*reached_s), command);
}
// Chooses between one clock and two in the same way as crashed_file.
std::string Untranslated::disk_full(double seconds, std::optional<double> reached_s) const {
  if (!reached_s) return fmt::format("{{disk-full {}}}", clock(seconds));
  return fmt::format("{{disk-full {} {}}}", clock(seconds), clock(*reached_s));
}
std::string Untranslated::stopped_early(double seconds) const {
  return fmt::format("{{stopped-early {}}}", clock(seconds));
}
std::string Untranslated::no_speech(double seconds, bool from_a_file) const {
  return fmt::format("{{no-speech {} {}}}", made(from_a_file), clock(seconds));
}
// The count of utterances follows the clock, as in {nothing-recognised recorded, then the clock,
// then 7}.
std::string Untranslated::nothing_recognised(double seconds, std::uint64_t utterances, bool from_a_file) const {
  return fmt::format("{{nothing-recognised {} {} {}}}", made(from_a_file), clock(seconds), utterances);
}
std::string Untranslated::audio_kept(double seconds) const { return fmt::format("{{audio-kept {}}}", clock(seconds)); }
std::string_view Untranslated::no_audio_kept() const { return "{no-audio-kept}"; }
std::string Untranslated::audio_cleared(double seconds) const {
  return fmt::format("{{audio-cleared {}}}", clock(seconds));
}
// Has the same key as audio_cleared but no clock, for a caller that has no length to give.
std::string_view Untranslated::audio_cleared_only() const { return "{audio-cleared}"; }
std::string_view Untranslated::no_recognition() const { return "{no-recognition}"; }
// Tests for the microphone alone; any other track value gets the system text.
std::string Untranslated::silent_track(Track track) const {
  return track == Track::mic ? "{mic-silent}" : "{system-silent}";
}
std::string Untranslated::no_permission(Track track, bool still_running) const {
  return fmt::format("{{no-permission {} {}}}", track_word(track), flag(still_running));
}
std::string Untranslated::joined_late(Track track, double at_s) const {
  return fmt::format("{{joined-late {} {}}}", track_word(track), clock(at_s));
}
// The whole case comes first and ignores the span. A span with an end shows both clocks and drops
// still_running; an open one puts a dash where the end would be, followed by true or false.
std::string Untranslated::mic_off(const MicOff& span, bool whole, bool still_running) const {
  if (whole) return "{mic-off-whole}";
  if (span.to_s) return fmt::format("{{mic-off {} {}}}", clock(span.from_s), clock(*span.to_s));
  return fmt::format("{{mic-off {} - {}}}", clock(span.from_s), flag(still_running));
}
// The clock is printed before the reason, the reverse of the parameter order.
std::string Untranslated::interrupted(std::uint64_t count, std::string_view why, double at_s) const {
  return fmt::format("{{interrupted {} {} {}}}", count, clock(at_s), why);
}
// The number the person gave is printed first, although it is the second parameter: found 3 and
// said 2 gives {count-differs 2 3}.
std::string Untranslated::count_differs(std::uint64_t found, std::uint32_t said) const {
  return fmt::format("{{count-differs {} {}}}", said, found);
}
std::string_view Untranslated::slots_full() const { return "{slots-full}"; }

// The number stays text and sits outside the braces, so "3" gives "{speaker} 3".
std::string Untranslated::speaker_numbered(std::string_view number) const {
  return fmt::format("{{speaker}} {}", number);
}
// Here the count leads and stands outside the braces: 4 gives "4 {speech-not-recognised}".
// nothing_recognised_here is built alike, while some_lines_have_no_speaker keeps its count inside.
std::string Untranslated::some_speech_was_not_recognised(std::uint64_t count) const {
  return fmt::format("{} {{speech-not-recognised}}", count);
}
std::string Untranslated::some_lines_have_no_speaker(std::uint64_t count) const {
  return fmt::format("{{no-speaker-yet {}}}", count);
}
std::string_view Untranslated::nobody_spoke() const { return "{nobody-spoke}"; }
std::string Untranslated::nothing_recognised_here(std::uint64_t count) const {
  return fmt::format("{} {{nothing-recognised-here}}", count);
}
std::string_view Untranslated::recording_nothing_yet() const { return "{recording-nothing-yet}"; }
std::string_view Untranslated::transcribing_nothing_yet() const { return "{transcribing-nothing-yet}"; }
std::string_view Untranslated::cut_short_before_anyone_spoke() const { return "{cut-short-before-anyone-spoke}"; }
std::string_view Untranslated::not_transcribed_yet() const { return "{not-transcribed-yet}"; }
std::string_view Untranslated::crashed_before_anyone_spoke() const { return "{crashed-before-anyone-spoke}"; }
// Keeps its own key, so this case stays distinct from crashed_before_anyone_spoke.
std::string_view Untranslated::crashed_file_before_anyone_spoke() const {
  return "{crashed-file-before-anyone-spoke}";
}

}  // namespace core::contract::render

/*
 * Passes each phrase on to the shared placeholder book with the same arguments in the same order,
 * and returns its answer unchanged. A derived book overrides the phrases it wants to change and
 * inherits the rest. The class has no fields, so an answer depends only on the arguments and the
 * shared book. The forwarded call runs on that other object, so an override made in a derived book
 * is not seen by the shared book while it builds a phrase.
 */
#pragma once
// A phrase book that answers every phrase as the placeholder book does, for
// tests that change only a few phrases.
#include "contract/render/card_words.hpp"

namespace test_support {

// Library, Pending, Track and MicOff are found without qualification because they are names the
// base class brings into scope; KeptKind has to be written out in full. The override on each
// method turns a changed signature in the interface into a compile error here, where it would
// otherwise become a separate method that callers of the interface never reach.
class ForwardingBook : public core::contract::render::CardWords {
 public:
  using CardWords = core::contract::render::CardWords;
  // Static, and asked again for each phrase, so no reference is stored that could go stale or make
  // copies of a book differ.
  static const CardWords& base() { return core::contract::render::Untranslated::shared(); }

  // Returns the shared book, not this one. Code that picks its book through in_language therefore
  // loses the changes of a derived class, unless that class overrides this method too and returns
  // itself.
  const CardWords& in_language(std::string_view code) const override { return base().in_language(code); }
  // The phrases that return a view hand on the shared book's view as it is. Nothing is stored
  // here, so the text lives as long as the shared book keeps it, whatever happens to this object.
  std::string_view language_name() const override { return base().language_name(); }
  std::string length(double seconds) const override { return base().length(seconds); }
  std::string_view summary_heading() const override { return base().summary_heading(); }
  std::string_view recap_heading() const override { return base().recap_heading(); }
  std::string_view next_steps_heading() const override { return base().next_steps_heading(); }
  std::array<std::string_view, 4> next_steps_columns() const override { return base().next_steps_columns(); }
  std::string_view not_set() const override { return base().not_set(); }
  // Both arguments are views, so swapping them would compile: "Alice" and "for now" must give
  // Alice (for now).
  std::string with_note(std::string_view text, std::string_view note) const override { return base().with_note(text, note); }
  std::string_view no_next_steps() const override { return base().no_next_steps(); }
  std::string_view during_the_meeting_heading() const override { return base().during_the_meeting_heading(); }
  std::string_view background_heading() const override { return base().background_heading(); }
  std::string earlier_meeting(std::chrono::year_month_day date) const override { return base().earlier_meeting(date); }
  std::string minutes_by_your_agent(std::string_view title) const override { return base().minutes_by_your_agent(title); }
  // The optional is passed on whole, so an empty answer would stay empty and not turn into an
  // empty string.
  std::optional<std::string> minutes_on_this_computer(const Library& library, std::string_view meeting) const override { return base().minutes_on_this_computer(library, meeting); }
  std::optional<std::string> minutes_failed_on_this_computer(const Library& library, std::string_view meeting, const Pending& job) const override { return base().minutes_failed_on_this_computer(library, meeting, job); }
  std::string minutes_only_in(std::string_view code, std::string_view link) const override { return base().minutes_only_in(code, link); }
  std::string_view transcript_link() const override { return base().transcript_link(); }
  std::string_view notes_link() const override { return base().notes_link(); }
  std::string_view summaries_link() const override { return base().summaries_link(); }
  std::string recording_now(double seconds, std::uint64_t lines) const override { return base().recording_now(seconds, lines); }
  std::string paused_now(double seconds, std::uint64_t lines) const override { return base().paused_now(seconds, lines); }
  std::string transcribing_now(double seconds, std::uint64_t lines) const override { return base().transcribing_now(seconds, lines); }
  // lines and speakers have the same type, and only their order tells them apart: 61, 4, 2 reads
  // 1:01 4 2. The same holds for save_interrupted.
  std::string not_closed_yet(double seconds, std::uint64_t lines, std::uint64_t speakers, std::string_view command) const override { return base().not_closed_yet(seconds, lines, speakers, command); }
  std::string save_interrupted(double seconds, std::uint64_t lines, std::uint64_t speakers, std::string_view command) const override { return base().save_interrupted(seconds, lines, speakers, command); }
  std::string crashed(double seconds) const override { return base().crashed(seconds); }
  // Length first, then the point reached. Both are doubles, so a swap would go unnoticed by the
  // compiler and turn 1:10 0:30 into 0:30 1:10. The other _short phrases take the same pair.
  std::string crashed_short(double seconds, double reached_s) const override { return base().crashed_short(seconds, reached_s); }
  std::string crashed_whole(double seconds) const override { return base().crashed_whole(seconds); }
  std::string crashed_cleared(double seconds) const override { return base().crashed_cleared(seconds); }
  std::string crashed_cleared_short(double seconds, double reached_s) const override { return base().crashed_cleared_short(seconds, reached_s); }
  std::string crashed_whole_short(double seconds, double reached_s) const override { return base().crashed_whole_short(seconds, reached_s); }
  std::string crashed_with_no_audio(double seconds) const override { return base().crashed_with_no_audio(seconds); }
  std::string crashed_with_no_audio_short(double seconds, double reached_s) const override { return base().crashed_with_no_audio_short(seconds, reached_s); }
  std::string_view crashed_with_nothing(core::contract::render::KeptKind audio) const override { return base().crashed_with_nothing(audio); }
  std::string transcription_interrupted(double seconds, std::string_view command) const override { return base().transcription_interrupted(seconds, command); }
  // reached_s goes on as an optional, because a missing value drops the second time from the text:
  // 90 alone gives 1:30, and 90 with 45 gives 1:30 0:45. Replacing it with 0 would print a time
  // instead.
  std::string crashed_file(double seconds, std::optional<double> reached_s) const override { return base().crashed_file(seconds, reached_s); }
  std::string_view crashed_file_with_nothing() const override { return base().crashed_file_with_nothing(); }
  std::string capture_lost(double seconds, std::optional<double> reached_s, std::string_view command) const override { return base().capture_lost(seconds, reached_s, command); }
  std::string disk_full(double seconds, std::optional<double> reached_s) const override { return base().disk_full(seconds, reached_s); }
  std::string stopped_early(double seconds) const override { return base().stopped_early(seconds); }
  std::string no_speech(double seconds, bool from_a_file) const override { return base().no_speech(seconds, from_a_file); }
  std::string nothing_recognised(double seconds, std::uint64_t utterances, bool from_a_file) const override { return base().nothing_recognised(seconds, utterances, from_a_file); }
  std::string audio_kept(double seconds) const override { return base().audio_kept(seconds); }
  std::string_view no_audio_kept() const override { return base().no_audio_kept(); }
  std::string audio_cleared(double seconds) const override { return base().audio_cleared(seconds); }
  std::string_view audio_cleared_only() const override { return base().audio_cleared_only(); }
  std::string_view no_recognition() const override { return base().no_recognition(); }
  std::string silent_track(Track track) const override { return base().silent_track(track); }
  std::string no_permission(Track track, bool still_running) const override { return base().no_permission(track, still_running); }
  std::string joined_late(Track track, double at_s) const override { return base().joined_late(track, at_s); }
  // whole comes before still_running, and both are bools. Swapping them would let the running flag
  // decide whether the times of the span are shown.
  std::string mic_off(const MicOff& span, bool whole, bool still_running) const override { return base().mic_off(span, whole, still_running); }
  std::string interrupted(std::uint64_t count, std::string_view why, double at_s) const override { return base().interrupted(count, why, at_s); }
  // The two counts differ in width but convert to each other silently, so the order found, said
  // has to be kept by hand.
  std::string count_differs(std::uint64_t found, std::uint32_t said) const override { return base().count_differs(found, said); }
  std::string_view slots_full() const override { return base().slots_full(); }
  // The number arrives as text and goes on as text, so "12" gives {speaker} 12 with no number
  // formatting in between.
  std::string speaker_numbered(std::string_view number) const override { return base().speaker_numbered(number); }
  std::string some_speech_was_not_recognised(std::uint64_t count) const override { return base().some_speech_was_not_recognised(count); }
  std::string some_lines_have_no_speaker(std::uint64_t count) const override { return base().some_lines_have_no_speaker(count); }
  std::string_view nobody_spoke() const override { return base().nobody_spoke(); }
  std::string nothing_recognised_here(std::uint64_t count) const override { return base().nothing_recognised_here(count); }
  std::string_view recording_nothing_yet() const override { return base().recording_nothing_yet(); }
  std::string_view transcribing_nothing_yet() const override { return base().transcribing_nothing_yet(); }
  std::string_view cut_short_before_anyone_spoke() const override { return base().cut_short_before_anyone_spoke(); }
  std::string_view not_transcribed_yet() const override { return base().not_transcribed_yet(); }
  std::string_view crashed_before_anyone_spoke() const override { return base().crashed_before_anyone_spoke(); }
  std::string_view crashed_file_before_anyone_spoke() const override { return base().crashed_file_before_anyone_spoke(); }
};

}  // namespace test_support

/*
 * Declares the one concrete book behind the CardWords interface, plus two shared instances of it.
 * The language is fixed when a book is built and no phrase method takes a Lang, so a caller first
 * picks a book with the free in_language and then passes only the facts: a length in seconds, a
 * count, a track, a command to show. Methods that return a string_view hand out text the caller
 * doesn't own, while those that build a sentence around their arguments return a std::string. An
 * optional result means there may be no phrase to show.
 */
#pragma once
// The phrase book that words a meeting's notes and notices in Chinese or
// English. It holds no sentence of its own: each phrase is a fixed sentence,
// a message key or a status card sentence, always in the book's language.
#include "contract/render/card_words.hpp"
#include "strings/lang.hpp"

namespace quorvel::strings::card {

// A new phrase has to be declared virtual in CardWords first, because override makes the compiler
// refuse a method the interface lacks or declares with another signature. The class is final, so a
// further language means another Lang value and not a subclass.
class Words final : public core::contract::render::CardWords {
 public:
  // Being constexpr, it allows a global book to be initialised at compile time, before any
  // start-up code runs. Being explicit, it stops a bare Lang from turning into a temporary book
  // where a Words is expected.
  constexpr explicit Words(Lang lang) : lang_(lang) {}

  Lang lang() const { return lang_; }

  // Inside the class this name hides the free in_language(Lang) below, so a member that wants the
  // free one has to qualify the call. The result is a reference, so it has to name a book that
  // outlives the call.
  const CardWords& in_language(std::string_view code) const override;
  std::string_view language_name() const override;
  std::string length(double seconds) const override;
  std::string_view summary_heading() const override;
  std::string_view recap_heading() const override;
  std::string_view next_steps_heading() const override;
  // The count of four is part of the type: adding a column means changing the interface as well,
  // or the override no longer compiles.
  std::array<std::string_view, 4> next_steps_columns() const override;
  std::string_view not_set() const override;
  std::string with_note(std::string_view text, std::string_view note) const override;
  std::string_view no_next_steps() const override;
  std::string_view during_the_meeting_heading() const override;
  std::string_view background_heading() const override;
  std::string earlier_meeting(std::chrono::year_month_day date) const override;
  std::string minutes_by_your_agent(std::string_view title) const override;
  // May give no phrase, so the caller has to test the result before using it.
  std::optional<std::string> minutes_on_this_computer(const Library& library, std::string_view meeting) const override;
  std::optional<std::string> minutes_failed_on_this_computer(const Library& library, std::string_view meeting,
                                                             const Pending& job) const override;
  std::string minutes_only_in(std::string_view code, std::string_view link) const override;
  std::string_view transcript_link() const override;
  std::string_view notes_link() const override;
  std::string_view summaries_link() const override;
  std::string recording_now(double seconds, std::uint64_t lines) const override;
  std::string paused_now(double seconds, std::uint64_t lines) const override;
  std::string transcribing_now(double seconds, std::uint64_t lines) const override;
  std::string not_closed_yet(double seconds, std::uint64_t lines, std::uint64_t speakers,
                             std::string_view command) const override;
  std::string save_interrupted(double seconds, std::uint64_t lines, std::uint64_t speakers,
                               std::string_view command) const override;
  std::string crashed(double seconds) const override;
  // Both lengths are doubles, the whole one first and the reached one second. Swapped arguments
  // would compile without a word.
  std::string crashed_short(double seconds, double reached_s) const override;
  std::string crashed_whole(double seconds) const override;
  std::string crashed_cleared(double seconds) const override;
  std::string crashed_cleared_short(double seconds, double reached_s) const override;
  std::string crashed_whole_short(double seconds, double reached_s) const override;
  std::string crashed_with_no_audio(double seconds) const override;
  std::string crashed_with_no_audio_short(double seconds, double reached_s) const override;
  // The only method here that takes an argument and still returns a view: it has to choose among
  // ready sentences, since a string built inside it would be gone on return.
  std::string_view crashed_with_nothing(core::contract::render::KeptKind audio) const override;
  std::string transcription_interrupted(double seconds, std::string_view command) const override;
  // Takes the reached length as an optional, where crashed and crashed_short split the same choice
  // over two methods.
  std::string crashed_file(double seconds, std::optional<double> reached_s) const override;
  std::string_view crashed_file_with_nothing() const override;
  std::string capture_lost(double seconds, std::optional<double> reached_s, std::string_view command) const override;
  std::string disk_full(double seconds, std::optional<double> reached_s) const override;
  std::string stopped_early(double seconds) const override;
  std::string no_speech(double seconds, bool from_a_file) const override;
  std::string nothing_recognised(double seconds, std::uint64_t utterances, bool from_a_file) const override;
  std::string audio_kept(double seconds) const override;
  std::string_view no_audio_kept() const override;
  std::string audio_cleared(double seconds) const override;
  std::string_view audio_cleared_only() const override;
  std::string_view no_recognition() const override;
  std::string silent_track(Track track) const override;
  std::string no_permission(Track track, bool still_running) const override;
  std::string joined_late(Track track, double at_s) const override;
  std::string mic_off(const MicOff& span, bool whole, bool still_running) const override;
  std::string interrupted(std::uint64_t count, std::string_view why, double at_s) const override;
  // The two counts convert to each other silently, so keep the order: found first, said second.
  std::string count_differs(std::uint64_t found, std::uint32_t said) const override;
  std::string_view slots_full() const override;
  std::string speaker_numbered(std::string_view number) const override;
  std::string some_speech_was_not_recognised(std::uint64_t count) const override;
  std::string some_lines_have_no_speaker(std::uint64_t count) const override;
  std::string_view nobody_spoke() const override;
  std::string nothing_recognised_here(std::uint64_t count) const override;
  std::string_view recording_nothing_yet() const override;
  std::string_view transcribing_nothing_yet() const override;
  std::string_view cut_short_before_anyone_spoke() const override;
  std::string_view not_transcribed_yet() const override;
  std::string_view crashed_before_anyone_spoke() const override;
  std::string_view crashed_file_before_anyone_spoke() const override;

 private:
  // Set by the constructor; no method declared here changes it.
  Lang lang_;
};

// The two books; they live for the whole run.
extern const Words ZH;
extern const Words EN;

// The book of a language.
const Words& in_language(Lang lang);

}  // namespace quorvel::strings::card

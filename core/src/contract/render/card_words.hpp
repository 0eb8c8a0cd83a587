#pragma once
// Every phrase the notes and notices show a person comes from one phrase book:
// the renderers hold no sentence of their own, they pass the numbers and facts
// of the meeting and place the text they get back. The core's own book,
// `Untranslated`, answers with placeholders in braces; the command line brings
// a book for the person's language.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/render/times.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/queue.hpp"
#include "contract/session/state.hpp"

namespace core::contract::render {

// A phrase book. Implementations are immutable values that live for the whole
// run; any thread may call any operation without a lock. The order of the
// operations is the order of the interface's table and stays as it is.
class CardWords {
 public:
  using Track = session::Track;
  using MicOff = session::MicOff;
  using Pending = session::Pending;
  using Library = std::optional<std::filesystem::path>;

  virtual ~CardWords() = default;

  // The book of another language (by code such as "zh" or "en").
  virtual const CardWords& in_language(std::string_view code) const = 0;
  virtual std::string_view language_name() const = 0;
  virtual std::string length(double seconds) const = 0;

  virtual std::string_view summary_heading() const = 0;
  virtual std::string_view recap_heading() const = 0;
  virtual std::string_view next_steps_heading() const = 0;
  // The titles of the to-do, owner, due and source columns.
  virtual std::array<std::string_view, 4> next_steps_columns() const = 0;
  virtual std::string_view not_set() const = 0;
  virtual std::string with_note(std::string_view text, std::string_view note) const = 0;
  virtual std::string_view no_next_steps() const = 0;
  virtual std::string_view during_the_meeting_heading() const = 0;
  virtual std::string_view background_heading() const = 0;
  virtual std::string earlier_meeting(std::chrono::year_month_day date) const = 0;

  virtual std::string minutes_by_your_agent(std::string_view title) const = 0;
  // Absent: nothing is to be said.
  virtual std::optional<std::string> minutes_on_this_computer(const Library& library,
                                                              std::string_view meeting) const = 0;
  virtual std::optional<std::string> minutes_failed_on_this_computer(const Library& library, std::string_view meeting,
                                                                     const Pending& job) const = 0;
  // `code`: the language whose minutes exist; `link`: the file name of its notes.
  virtual std::string minutes_only_in(std::string_view code, std::string_view link) const = 0;

  virtual std::string_view transcript_link() const = 0;
  virtual std::string_view notes_link() const = 0;
  virtual std::string_view summaries_link() const = 0;

  virtual std::string recording_now(double seconds, std::uint64_t lines) const = 0;
  virtual std::string paused_now(double seconds, std::uint64_t lines) const = 0;
  virtual std::string transcribing_now(double seconds, std::uint64_t lines) const = 0;
  virtual std::string not_closed_yet(double seconds, std::uint64_t lines, std::uint64_t speakers,
                                     std::string_view command) const = 0;
  virtual std::string save_interrupted(double seconds, std::uint64_t lines, std::uint64_t speakers,
                                       std::string_view command) const = 0;
  virtual std::string crashed(double seconds) const = 0;
  virtual std::string crashed_short(double seconds, double reached_s) const = 0;
  virtual std::string crashed_whole(double seconds) const = 0;
  virtual std::string crashed_cleared(double seconds) const = 0;
  virtual std::string crashed_cleared_short(double seconds, double reached_s) const = 0;
  virtual std::string crashed_whole_short(double seconds, double reached_s) const = 0;
  virtual std::string crashed_with_no_audio(double seconds) const = 0;
  virtual std::string crashed_with_no_audio_short(double seconds, double reached_s) const = 0;
  virtual std::string_view crashed_with_nothing(KeptKind audio) const = 0;
  // `seconds`: the recording's length.
  virtual std::string transcription_interrupted(double seconds, std::string_view command) const = 0;
  virtual std::string crashed_file(double seconds, std::optional<double> reached_s) const = 0;
  virtual std::string_view crashed_file_with_nothing() const = 0;
  virtual std::string capture_lost(double seconds, std::optional<double> reached_s,
                                   std::string_view command) const = 0;
  virtual std::string disk_full(double seconds, std::optional<double> reached_s) const = 0;
  // `seconds`: how far transcription reached.
  virtual std::string stopped_early(double seconds) const = 0;
  virtual std::string no_speech(double seconds, bool from_a_file) const = 0;
  virtual std::string nothing_recognised(double seconds, std::uint64_t utterances, bool from_a_file) const = 0;
  // `seconds`: how much audio is kept.
  virtual std::string audio_kept(double seconds) const = 0;
  virtual std::string_view no_audio_kept() const = 0;
  // `seconds`: the meeting's length.
  virtual std::string audio_cleared(double seconds) const = 0;
  virtual std::string_view audio_cleared_only() const = 0;
  virtual std::string_view no_recognition() const = 0;
  virtual std::string silent_track(Track track) const = 0;
  virtual std::string no_permission(Track track, bool still_running) const = 0;
  virtual std::string joined_late(Track track, double at_s) const = 0;
  virtual std::string mic_off(const MicOff& span, bool whole, bool still_running) const = 0;
  // `why`: the reason code; `at_s`: the first interruption.
  virtual std::string interrupted(std::uint64_t count, std::string_view why, double at_s) const = 0;
  // `found`: speakers in the transcript; `said`: the number of people the person gave.
  virtual std::string count_differs(std::uint64_t found, std::uint32_t said) const = 0;
  virtual std::string_view slots_full() const = 0;

  virtual std::string speaker_numbered(std::string_view number) const = 0;
  virtual std::string some_speech_was_not_recognised(std::uint64_t count) const = 0;
  virtual std::string some_lines_have_no_speaker(std::uint64_t count) const = 0;
  virtual std::string_view nobody_spoke() const = 0;
  virtual std::string nothing_recognised_here(std::uint64_t count) const = 0;
  virtual std::string_view recording_nothing_yet() const = 0;
  virtual std::string_view transcribing_nothing_yet() const = 0;
  virtual std::string_view cut_short_before_anyone_spoke() const = 0;
  virtual std::string_view not_transcribed_yet() const = 0;
  virtual std::string_view crashed_before_anyone_spoke() const = 0;
  virtual std::string_view crashed_file_before_anyone_spoke() const = 0;
};

// The core's own book: every phrase a placeholder naming it, with the values it
// was given. Its texts are final; nothing translates them later.
class Untranslated final : public CardWords {
 public:
  // The one shared instance.
  static const Untranslated& shared();

  const CardWords& in_language(std::string_view code) const override;
  std::string_view language_name() const override;
  std::string length(double seconds) const override;
  std::string_view summary_heading() const override;
  std::string_view recap_heading() const override;
  std::string_view next_steps_heading() const override;
  std::array<std::string_view, 4> next_steps_columns() const override;
  std::string_view not_set() const override;
  std::string with_note(std::string_view text, std::string_view note) const override;
  std::string_view no_next_steps() const override;
  std::string_view during_the_meeting_heading() const override;
  std::string_view background_heading() const override;
  std::string earlier_meeting(std::chrono::year_month_day date) const override;
  std::string minutes_by_your_agent(std::string_view title) const override;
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
  std::string crashed_short(double seconds, double reached_s) const override;
  std::string crashed_whole(double seconds) const override;
  std::string crashed_cleared(double seconds) const override;
  std::string crashed_cleared_short(double seconds, double reached_s) const override;
  std::string crashed_whole_short(double seconds, double reached_s) const override;
  std::string crashed_with_no_audio(double seconds) const override;
  std::string crashed_with_no_audio_short(double seconds, double reached_s) const override;
  std::string_view crashed_with_nothing(KeptKind audio) const override;
  std::string transcription_interrupted(double seconds, std::string_view command) const override;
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
};

// The book of a rendering context: its own, or the placeholder book when it has none.
inline const CardWords& words_or_untranslated(const CardWords* words) {
  return words ? *words : Untranslated::shared();
}

}  // namespace core::contract::render

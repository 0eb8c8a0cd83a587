/*
 * Pins the exact text the placeholder phrase book gives: mostly a tag in braces, often with the
 * arguments formatted into it. The table tests build a list of labelled pairs, so the book is
 * called while the list is being filled, and then hand the list to check, which compares the pairs
 * one after another. The calls go through the CardWords interface on one shared book, and no test
 * sets anything up for another. The last test compares addresses instead of text.
 */
#include "contract/render/card_words.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using core::contract::render::CardWords;
using core::contract::render::KeptKind;
using core::contract::render::Untranslated;
using core::contract::session::MicOff;
using core::contract::session::Pending;
using core::contract::session::Track;

// Typed as the interface, so the tests reach the phrases by virtual dispatch, as a caller holding
// any CardWords does. It must stay a reference: the last test compares the addresses of books.
const CardWords& book() { return Untranslated::shared(); }

// Rows are filled by position. got and want are both strings, so swapping them still compiles and
// still passes when they agree, but a failure would then report the two the wrong way round.
struct Case {
  const char* what;
  // Owns its text, since some phrases return std::string and others std::string_view. A view does
  // not convert to a string by itself, so those rows spell out std::string(...).
  std::string got;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  // EXPECT_EQ records a failure and goes on, so one run shows every wrong row of a table. All
  // failures point at this same line, and only the streamed label tells which row broke.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Seconds are rounded before they are split into parts: 3599.5 becomes 3600 and reads 1:00:00, and
// 59.49 becomes 59 and reads 0:59. Rounding after the split could leave a 60 in the seconds place.
// Under an hour there is no hour part and the minutes are not padded; from an hour on they take
// two digits, so 43389 seconds reads 12:03:09. Negative input reads 0:00.
TEST(Untranslated, ClockRuleInPlaceholders) {
  // Converting NaN or infinity to an integer type is undefined in C++, so neither may reach the
  // split into hours and minutes. Both must read 0:00, infinity too, not some largest time.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The large count is 2^64 - 1, the top of std::uint64_t. It would print differently if it passed
  // through a signed or floating-point type on the way.
  check({
      {"zero", book().recording_now(0, 0), "{recording 0:00 0}"},
      {"half rounds up to the hour", book().recording_now(3599.5, 12), "{recording 1:00:00 12}"},
      {"just below a half", book().recording_now(59.49, 1), "{recording 0:59 1}"},
      {"negative", book().recording_now(-3, 0), "{recording 0:00 0}"},
      {"not a number", book().recording_now(nan, 0), "{recording 0:00 0}"},
      {"infinite", book().paused_now(inf, 2), "{paused 0:00 2}"},
      {"hours keep two-digit minutes", book().transcribing_now(12 * 3600 + 3 * 60 + 9, 7),
       "{transcribing 12:03:09 7}"},
      {"large count", book().paused_now(5, 18446744073709551615ull), "{paused 0:05 18446744073709551615}"},
  });
}

// The order in the text is not always the order of the arguments: count_differs(3, 2) takes found,
// then said, and prints 2 3, and interrupted prints its time before its reason. A phrase and its
// _short form share one tag and differ by the second time, as in 0:10 against 1:10 0:30.
TEST(Untranslated, PhrasesWithValues) {
  MicOff closed{.from_s = 65, .to_s = 125};
  // Without an end the text shows a dash in its place and then the still_running flag, giving 1:05
  // - false. The closed span prints 1:05 2:05 and no flag, and whole drops the times for both.
  MicOff open{.from_s = 65, .to_s = std::nullopt};
  Pending failed = Pending::new_(core::contract::session::Kind::minutes, "zh", std::nullopt);
  failed.last_error = "model_failed";
  // Keeps last_error as new_ leaves it. The expected text then has nothing after m1 but the
  // separating space, so the space before the closing brace belongs there.
  Pending never = Pending::new_(core::contract::session::Kind::minutes, "zh", std::nullopt);
  // Stays empty, and the expected texts show no trace of it. The two phrases that take it return
  // optionals, which must hold a value here even so.
  std::optional<std::filesystem::path> library;
  check({
      {"length hides its seconds", book().length(4321.5), "{length}"},
      {"with_note", book().with_note("Alice", "for now"), "Alice (for now)"},
      {"earlier_meeting", book().earlier_meeting(std::chrono::year{2025} / 3 / 5), "{meetings 2025-03-05}"},
      {"minutes_by_your_agent", book().minutes_by_your_agent("Plan"), "{minutes-by-your-agent Plan}"},
      {"minutes_on_this_computer", *book().minutes_on_this_computer(library, "2025-03-05 Plan"),
       "{minutes-on-this-computer 2025-03-05 Plan}"},
      {"failed with an error", *book().minutes_failed_on_this_computer(library, "m1", failed),
       "{minutes-failed-on-this-computer m1 model_failed}"},
      {"failed without an error", *book().minutes_failed_on_this_computer(library, "m1", never),
       "{minutes-failed-on-this-computer m1 }"},
      {"minutes_only_in", book().minutes_only_in("en", "meeting.en.md"), "{minutes-only-in en meeting.en.md}"},
      {"not_closed_yet", book().not_closed_yet(61, 4, 2, "quorvel stop"), "{not-closed-yet 1:01 4 2 quorvel stop}"},
      {"save_interrupted", book().save_interrupted(3600, 0, 0, "quorvel stop"),
       "{save-interrupted 1:00:00 0 0 quorvel stop}"},
      {"crashed", book().crashed(10), "{crashed 0:10}"},
      {"crashed_short", book().crashed_short(70, 30), "{crashed 1:10 0:30}"},
      {"crashed_whole", book().crashed_whole(10), "{crashed-whole 0:10}"},
      {"crashed_cleared", book().crashed_cleared(10), "{crashed-cleared 0:10}"},
      {"crashed_cleared_short", book().crashed_cleared_short(70, 30), "{crashed-cleared 1:10 0:30}"},
      {"crashed_whole_short", book().crashed_whole_short(70, 30), "{crashed-whole 1:10 0:30}"},
      {"crashed_with_no_audio", book().crashed_with_no_audio(10), "{crashed-with-no-audio 0:10}"},
      {"crashed_with_no_audio_short", book().crashed_with_no_audio_short(70, 30),
       "{crashed-with-no-audio 1:10 0:30}"},
      {"transcription_interrupted", book().transcription_interrupted(90, "quorvel stop"),
       "{transcription-interrupted 1:30 quorvel stop}"},
      {"crashed_file without reach", book().crashed_file(90, std::nullopt), "{crashed-file 1:30}"},
      {"crashed_file with reach", book().crashed_file(90, 45), "{crashed-file 1:30 0:45}"},
      {"capture_lost without reach", book().capture_lost(90, std::nullopt, "quorvel start"),
       "{capture-lost 1:30 quorvel start}"},
      {"capture_lost with reach", book().capture_lost(90, 45, "quorvel start"),
       "{capture-lost 1:30 0:45 quorvel start}"},
      {"disk_full without reach", book().disk_full(90, std::nullopt), "{disk-full 1:30}"},
      {"disk_full with reach", book().disk_full(90, 45), "{disk-full 1:30 0:45}"},
      {"stopped_early", book().stopped_early(5), "{stopped-early 0:05}"},
      {"no_speech from a file", book().no_speech(5, true), "{no-speech transcribed 0:05}"},
      {"no_speech recorded", book().no_speech(5, false), "{no-speech recorded 0:05}"},
      {"nothing_recognised", book().nothing_recognised(5, 3, false), "{nothing-recognised recorded 0:05 3}"},
      {"audio_kept", book().audio_kept(125), "{audio-kept 2:05}"},
      {"audio_cleared", book().audio_cleared(125), "{audio-cleared 2:05}"},
      {"silent mic", book().silent_track(Track::mic), "{mic-silent}"},
      {"silent system", book().silent_track(Track::system), "{system-silent}"},
      {"no_permission", book().no_permission(Track::system, true), "{no-permission system true}"},
      {"joined_late", book().joined_late(Track::mic, 8), "{joined-late mic 0:08}"},
      {"mic_off whole ignores the span", book().mic_off(closed, true, true), "{mic-off-whole}"},
      {"mic_off whole of an open span", book().mic_off(open, true, false), "{mic-off-whole}"},
      {"mic_off closed", book().mic_off(closed, false, true), "{mic-off 1:05 2:05}"},
      {"mic_off open", book().mic_off(open, false, false), "{mic-off 1:05 - false}"},
      {"interrupted", book().interrupted(2, "device_lost", 30), "{interrupted 2 0:30 device_lost}"},
      {"count_differs says the person's number first", book().count_differs(3, 2), "{count-differs 2 3}"},
      {"speaker_numbered", book().speaker_numbered("12"), "{speaker} 12"},
      {"some_speech_was_not_recognised", book().some_speech_was_not_recognised(4), "4 {speech-not-recognised}"},
      {"some_lines_have_no_speaker", book().some_lines_have_no_speaker(4), "{no-speaker-yet 4}"},
      {"nothing_recognised_here", book().nothing_recognised_here(4), "4 {nothing-recognised-here}"},
  });
}

// Four kinds of kept audio give three texts: short_ and cleared share the one ending in -only,
// while whole and none have their own.
TEST(Untranslated, FixedPhrases) {
  auto columns = book().next_steps_columns();
  check({
      {"language_name", std::string(book().language_name()), "{language}"},
      {"summary_heading", std::string(book().summary_heading()), "{summary}"},
      {"recap_heading", std::string(book().recap_heading()), "{recap}"},
      {"next_steps_heading", std::string(book().next_steps_heading()), "{next-steps}"},
      {"column 1", std::string(columns[0]), "{todo}"},
      {"column 2", std::string(columns[1]), "{owner}"},
      {"column 3", std::string(columns[2]), "{due}"},
      {"column 4", std::string(columns[3]), "{source}"},
      {"not_set", std::string(book().not_set()), "{not-set}"},
      {"no_next_steps", std::string(book().no_next_steps()), "{no-next-steps}"},
      {"during", std::string(book().during_the_meeting_heading()), "{during-the-meeting}"},
      {"background", std::string(book().background_heading()), "{background}"},
      {"transcript_link", std::string(book().transcript_link()), "{transcript}"},
      {"notes_link", std::string(book().notes_link()), "{notes}"},
      {"summaries_link", std::string(book().summaries_link()), "{summaries}"},
      {"nothing, whole", std::string(book().crashed_with_nothing(KeptKind::whole)), "{crashed-nothing-transcribed}"},
      {"nothing, short", std::string(book().crashed_with_nothing(KeptKind::short_)),
       "{crashed-nothing-transcribed-only}"},
      {"nothing, cleared", std::string(book().crashed_with_nothing(KeptKind::cleared)),
       "{crashed-nothing-transcribed-only}"},
      {"nothing, none", std::string(book().crashed_with_nothing(KeptKind::none)), "{crashed-with-nothing}"},
      {"crashed_file_with_nothing", std::string(book().crashed_file_with_nothing()), "{crashed-file-with-nothing}"},
      {"no_audio_kept", std::string(book().no_audio_kept()), "{no-audio-kept}"},
      {"audio_cleared_only", std::string(book().audio_cleared_only()), "{audio-cleared}"},
      {"no_recognition", std::string(book().no_recognition()), "{no-recognition}"},
      {"slots_full", std::string(book().slots_full()), "{slots-full}"},
      {"nobody_spoke", std::string(book().nobody_spoke()), "{nobody-spoke}"},
      {"recording_nothing_yet", std::string(book().recording_nothing_yet()), "{recording-nothing-yet}"},
      {"transcribing_nothing_yet", std::string(book().transcribing_nothing_yet()), "{transcribing-nothing-yet}"},
      {"cut_short", std::string(book().cut_short_before_anyone_spoke()), "{cut-short-before-anyone-spoke}"},
      {"not_transcribed_yet", std::string(book().not_transcribed_yet()), "{not-transcribed-yet}"},
      {"crashed_before", std::string(book().crashed_before_anyone_spoke()), "{crashed-before-anyone-spoke}"},
      {"crashed_file_before", std::string(book().crashed_file_before_anyone_spoke()),
       "{crashed-file-before-anyone-spoke}"},
  });
}

TEST(Untranslated, EveryLanguageIsTheOneSharedBook) {
  // Compares identity, so a second book with equal answers would fail. The empty code and fr must
  // lead to the same object as zh and en.
  for (auto code : {"zh", "en", "", "fr"}) EXPECT_EQ(&book().in_language(code), &Untranslated::shared()) << code;
  // A null pointer stands for having no book, and the fallback must be the shared book itself.
  EXPECT_EQ(&core::contract::render::words_or_untranslated(nullptr), &Untranslated::shared());
}

}  // namespace

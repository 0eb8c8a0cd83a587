/*
 * Builds the status card sentences by choosing a message from the table and filling it with
 * lengths, counts and commands already put into words. Longer sentences grow from parts: a length
 * first, then line and speaker counts, each led by the separator, and the joined text goes as one
 * argument into an outer sentence. The number 1 usually has a message of its own. No state is kept
 * between calls.
 */
#include "strings/card/sentences.hpp"

#include <array>

#include "strings/duration.hpp"
#include "strings/sound_settings.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/utf8.hpp"

namespace quorvel::strings::card {

namespace say = table::say;
using table::text_by_id;

namespace {

// The separator between the parts of a composed sentence.
std::string_view separator(Lang lang) { return text_by_id(lang, sentence::comma); }

// Zero takes the plural message, so callers that want other words for no lines, or none, test for
// it first.
std::string lines_phrase(Lang lang, std::uint64_t lines) {
  return lines == 1 ? say::card_lines_one(lang, 1) : say::card_lines(lang, lines);
}

// The audio formats a file may be in, in the order they are listed.
constexpr std::array<std::string_view, 6> formats{"wav", "m4a", "mp4", "mov", "aiff", "mp3"};

std::string formats_listed(Lang lang) {
  // The list separator: "、" in Chinese, ", " in English.
  const std::string_view joiner = text_by_id(lang, sentence::list_separator);
  std::string out;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The joiner goes before each entry but the first, so the list neither starts nor ends with
    // one: "wav, m4a, mp4" and so on in English.
    if (i > 0) out += joiner;
    out += formats[i];
  }
  return out;
}

// Whether the file name's extension (after its last dot, when that dot is not
// the name's only dot at its very start) is one of the formats we read.
bool of_a_kind_we_read(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "notes" has no dot and ".wav" has its last one at 0, so neither has an extension. "a.b.mp3" is
  // judged by "mp3" alone, and "talk." leaves an empty extension, which matches no format.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (!core::text::utf8::valid(ext)) return false;
  // Folds ASCII capitals only, whatever the locale, which is enough because the formats are plain
  // ASCII: "WAV" and "Wav" both match "wav".
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto f : formats)
    if (ext == f) return true;
  return false;
}

// The line part is there even at 0 lines, as the nothing-transcribed text, while the speaker part
// is dropped at 0. So 0 lines and 0 speakers give two parts, 12 lines and 1 speaker give three.
std::string progress_with_speakers(Lang lang, std::uint64_t lines, std::uint64_t speakers, double seconds) {
  std::string progress = so_far_with_lines(lang, say::card_so_far(lang, duration(lang, seconds)), lines);
  if (speakers > 0) {
    progress += separator(lang);
    progress += speakers == 1 ? say::card_speakers_so_far_one(lang, 1) : say::card_speakers_so_far(lang, speakers);
  }
  return progress;
}

// Outer sentence shared by recorded, no_speech and nothing_recognised, so that all three tell a
// transcribed file from a recorded meeting in the same way.
std::string as_recorded(Lang lang, bool from_a_file, std::string_view summary) {
  return from_a_file ? say::card_transcribed(lang, summary) : say::card_recorded(lang, summary);
}

}  // namespace

// Takes `progress` by value and extends it, so a caller can pass a temporary. It must not be
// empty, or the sentence would open with the separator.
std::string so_far_with_lines(Lang lang, std::string progress, std::uint64_t lines) {
  progress += separator(lang);
  if (lines == 0)
    progress += text_by_id(lang, sentence::nothing_transcribed_yet);
  else
    progress += say::card_written(lang, lines_phrase(lang, lines));
  return progress;
}

std::string written_so_far(Lang lang, std::uint64_t lines, std::uint64_t recognised) {
  if (lines == 0) return std::string(text_by_id(lang, sentence::nothing_transcribed_yet));
  // With 10 lines of which 7 have words the message gets 7 and 3; with 1 it is the singular
  // message with 1 and 9; with all 10 only the line count is said. The subtractions run only when
  // `recognised` is below `lines`, so they cannot wrap below zero.
  if (recognised < lines) {
    if (recognised == 1) return say::card_lines_partly_one(lang, 1, lines - 1);
    return say::card_lines_partly(lang, recognised, lines - recognised);
  }
  return say::card_written(lang, lines_phrase(lang, lines));
}

// Adds no separator of its own, unlike the speaker part in progress_with_speakers; whatever leads
// the phrase is in the message.
std::string progress_speakers(Lang lang, std::uint64_t speakers) {
  return speakers == 1 ? say::progress_speakers_one(lang, 1) : say::progress_speakers(lang, speakers);
}

// Codes must match exactly. A reason added elsewhere shows up in the sentence as its raw code
// until it gets a branch here.
std::string why_interrupted(Lang lang, std::string_view why) {
  if (why == "slept") return std::string(text_by_id(lang, sentence::ended_computer_slept));
  if (why == "input_device_changed") return std::string(text_by_id(lang, sentence::ended_input_device_changed));
  if (why == "target_exited") return std::string(text_by_id(lang, sentence::ended_meeting_app_quit));
  return std::string(why);
}

std::string interrupted(Lang lang, std::uint64_t count, std::string_view at, std::string_view why) {
  const std::string reason = why_interrupted(lang, why);
  // A count of 0 is not told apart and would take the plural message, so this is for a meeting
  // with at least one interruption.
  if (count == 1) return say::interrupted_once(lang, at, reason);
  return say::interrupted_said(lang, count, at, reason);
}

std::string not_closed_yet(Lang lang, std::uint64_t lines, std::uint64_t speakers, std::string_view command,
                           double seconds) {
  return say::card_not_closed_yet(lang, progress_with_speakers(lang, lines, speakers, seconds), command);
}

std::string save_interrupted(Lang lang, std::uint64_t lines, std::uint64_t speakers, std::string_view command,
                             double seconds) {
  return say::card_save_interrupted(lang, progress_with_speakers(lang, lines, speakers, seconds), command);
}

std::string transcription_interrupted(Lang lang, std::string_view command, double seconds) {
  return say::card_transcription_interrupted(lang, duration(lang, seconds), command);
}

// Here a count of 0 is simply left out, where the progress sentences say that nothing is
// transcribed. With 0 lines and 2 speakers the summary is the length, a separator and the
// speakers.
std::string recorded(Lang lang, std::uint64_t lines, std::uint64_t speakers, bool from_a_file, double seconds) {
  std::string summary = duration(lang, seconds);
  if (lines > 0) {
    summary += separator(lang);
    summary += lines_phrase(lang, lines);
  }
  if (speakers > 0) {
    summary += separator(lang);
    summary += speakers == 1 ? say::card_speakers_one(lang, 1) : say::card_speakers(lang, speakers);
  }
  return as_recorded(lang, from_a_file, summary);
}

std::string no_speech(Lang lang, bool from_a_file, double seconds) {
  return as_recorded(lang, from_a_file, say::card_no_speech(lang, duration(lang, seconds)));
}

std::string nothing_recognised(Lang lang, std::uint64_t utterances, bool from_a_file, double seconds) {
  const std::string heard =
      utterances == 1 ? say::heard_stretches_one(lang, 1) : say::heard_stretches(lang, utterances);
  return as_recorded(lang, from_a_file, say::card_nothing_recognised(lang, duration(lang, seconds), heard));
}

// Both lengths are needed here and in the three sentences after it, in this order: the stopping
// point, then the transcript's reach. Nothing compares them, and swapping them would compile.
std::string crashed_short(Lang lang, double seconds, double reached_s) {
  return say::card_crashed_short(lang, duration(lang, seconds), duration(lang, reached_s));
}

std::string crashed_whole_short(Lang lang, double seconds, double reached_s) {
  return say::card_crashed_whole_short(lang, duration(lang, seconds), duration(lang, reached_s));
}

std::string crashed_cleared_short(Lang lang, double seconds, double reached_s) {
  return say::card_crashed_cleared_short(lang, duration(lang, seconds), duration(lang, reached_s));
}

std::string crashed_with_no_audio_short(Lang lang, double seconds, double reached_s) {
  return say::card_crashed_no_audio_short(lang, duration(lang, seconds), duration(lang, reached_s));
}

std::string crashed_file(Lang lang, std::optional<double> reached_s, double seconds) {
  // What counts is whether `reached_s` is given, not its value: 0.0 still takes the short message.
  // capture_lost and disk_full choose in the same way.
  if (reached_s) return say::card_crashed_file_short(lang, duration(lang, seconds), duration(lang, *reached_s));
  return say::card_crashed_file(lang, duration(lang, seconds));
}

std::string capture_lost(Lang lang, std::optional<double> reached_s, std::string_view command, double seconds) {
  if (reached_s)
    return say::card_capture_lost_short(lang, duration(lang, seconds), duration(lang, *reached_s), command);
  return say::card_capture_lost(lang, duration(lang, seconds), command);
}

std::string disk_full(Lang lang, std::optional<double> reached_s, double seconds) {
  if (reached_s) return say::card_disk_full_short(lang, duration(lang, seconds), duration(lang, *reached_s));
  return say::card_disk_full(lang, duration(lang, seconds));
}

// `system` marks the track without permission, so the sentence names the other one as the only
// track. While the recording runs it carries the settings command for the missing track;
// afterwards it is a fixed notice without a command.
std::string no_permission(Lang lang, bool system, bool still_running) {
  if (system) {
    if (still_running) return say::only_mic_recording(lang, sound_settings_command(SoundTrack::system));
    return std::string(text_by_id(lang, sentence::notice_mic_only_no_permission));
  }
  if (still_running) return say::only_system_recording(lang, sound_settings_command(SoundTrack::mic));
  return std::string(text_by_id(lang, sentence::notice_system_only_no_permission));
}

std::string mic_off(Lang lang, const MicOff& span, bool whole, bool still_running) {
  // `whole` wins over the span, whose times are then ignored. Otherwise a span from 300 to 420 is
  // worded as off between the two, and one from 0 to 420 as recorded from 420. Without an end, a
  // span from 300 reads as off since then while running, and as off to the end once the meeting is
  // over.
  if (whole) return std::string(text_by_id(lang, sentence::mic_not_recorded_in_meeting));
  if (span.to_s) {
    if (span.from_s > 0) return say::mic_off_between(lang, duration(lang, span.from_s), duration(lang, *span.to_s));
    // Off from the start: the microphone came on only then.
    return say::mic_recorded_from(lang, duration(lang, *span.to_s));
  }
  if (still_running) return say::mic_off_since(lang, duration(lang, span.from_s));
  return say::mic_off_to_the_end(lang, duration(lang, span.from_s));
}

std::string undecodable_named(Lang lang, const std::filesystem::path& path) {
  const std::string list = formats_listed(lang);
  // Only the name is looked at, not the contents. A known extension on a file that would not open
  // gets a message of its own; both messages list the formats.
  if (of_a_kind_we_read(path)) return say::undecodable_kind_we_read(lang, list);
  return say::undecodable(lang, list);
}

std::string cloud_gave_up(Lang lang, std::uint64_t seconds, std::string_view advice) {
  return seconds == 1 ? say::cloud_gave_up_one(lang, 1, advice) : say::cloud_gave_up(lang, seconds, advice);
}

std::string cloud_gave_up_short(Lang lang, std::uint64_t seconds, std::string_view advice) {
  return seconds == 1 ? say::cloud_gave_up_short_one(lang, 1, advice) : say::cloud_gave_up_short(lang, seconds, advice);
}

}  // namespace quorvel::strings::card

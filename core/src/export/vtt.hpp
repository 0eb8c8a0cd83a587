#pragma once
// WebVTT subtitles of a meeting's transcript: one cue per line, timed by the
// line's place in the recording, the speaker as a voice tag when known.
#include <optional>
#include <string>
#include <string_view>

#include "export/export.hpp"

namespace core::exporting::vtt {

// The subtitles, or none when nothing was transcribed. Pure.
std::optional<std::string> render(const TranscriptLines& lines);

// "HH:MM:SS.mmm" with at least two digits of hours; not finite or negative is 0.
std::string cue_time(double seconds);
// Line breaks and the white space around them become one space.
std::string one_line(std::string_view text);
// "&", "<" and ">" as character references, so no text can end a cue or open a tag.
std::string cue_escape(std::string_view text);

}  // namespace core::exporting::vtt

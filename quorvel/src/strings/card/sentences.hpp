#pragma once
// The status card sentences: the state of a meeting in one or two lines (that
// it records, is paused or is being transcribed, how far it got, why it
// stopped, what was kept, what the microphone did, why a file cannot be read).
// Each takes the language first and gives a finished sentence built from
// message keys and fixed sentences; the same arguments always give the same
// sentence. Lengths in seconds are worded with `strings::duration`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/session/state.hpp"
#include "strings/lang.hpp"

namespace quorvel::strings::card {

using MicOff = core::contract::session::MicOff;

// `progress` followed by the separator and how many lines are written.
std::string so_far_with_lines(Lang lang, std::string progress, std::uint64_t lines);

// How much of the transcript is written; `recognised` counts the lines with words.
std::string written_so_far(Lang lang, std::uint64_t lines, std::uint64_t recognised);

// The speakers part of a progress line, starting with " · ".
std::string progress_speakers(Lang lang, std::uint64_t speakers);

// `at`: the length to the first interruption, already in words; `why`: its reason code.
std::string interrupted(Lang lang, std::uint64_t count, std::string_view at, std::string_view why);

// The reason of an interruption in words; an unknown code comes back as it is.
std::string why_interrupted(Lang lang, std::string_view why);

// A meeting its recorder left unfinished; `command` finishes it.
std::string not_closed_yet(Lang lang, std::uint64_t lines, std::uint64_t speakers, std::string_view command,
                           double seconds);
// A meeting whose processing stopped part way.
std::string save_interrupted(Lang lang, std::uint64_t lines, std::uint64_t speakers, std::string_view command,
                             double seconds);
// A file transcription that stopped; `seconds` is the recording's length.
std::string transcription_interrupted(Lang lang, std::string_view command, double seconds);

// The summary sentence of a finished meeting.
std::string recorded(Lang lang, std::uint64_t lines, std::uint64_t speakers, bool from_a_file, double seconds);
// A recording without speech.
std::string no_speech(Lang lang, bool from_a_file, double seconds);
// Speech was heard (`utterances` stretches) but gave no words.
std::string nothing_recognised(Lang lang, std::uint64_t utterances, bool from_a_file, double seconds);

// How a recording stopped: `seconds` where it stopped, `reached_s` how far
// the transcript reaches.
std::string crashed_short(Lang lang, double seconds, double reached_s);
std::string crashed_whole_short(Lang lang, double seconds, double reached_s);
std::string crashed_cleared_short(Lang lang, double seconds, double reached_s);
std::string crashed_with_no_audio_short(Lang lang, double seconds, double reached_s);
// `seconds`: the recording's length.
std::string crashed_file(Lang lang, std::optional<double> reached_s, double seconds);
// `command` starts the next meeting.
std::string capture_lost(Lang lang, std::optional<double> reached_s, std::string_view command, double seconds);
std::string disk_full(Lang lang, std::optional<double> reached_s, double seconds);

// A track recorded without permission: `system` when that track is system audio.
std::string no_permission(Lang lang, bool system, bool still_running);

// One stretch with the microphone off; `whole` when it was off all meeting.
std::string mic_off(Lang lang, const MicOff& span, bool whole, bool still_running);

// An audio file that cannot be opened.
std::string undecodable_named(Lang lang, const std::filesystem::path& path);

// A cloud file that did not arrive after `seconds` of waiting.
std::string cloud_gave_up(Lang lang, std::uint64_t seconds, std::string_view advice);
std::string cloud_gave_up_short(Lang lang, std::uint64_t seconds, std::string_view advice);

}  // namespace quorvel::strings::card

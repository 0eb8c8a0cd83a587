// The fixed words the trail may log: machine codes, reasons and tracks.
#include <algorithm>
#include <array>

#include "trail/trail.hpp"

namespace quorvel::trail {

namespace {

// A code missing here is logged as unknown_code, so a new one has to be added before it can show
// in the log. The words are literals, so views of them stay valid for the whole run.
constexpr std::array codes = std::to_array<std::string_view>({
    "usage", "bad_pace", "bad_lang", "bad_participants", "bad_retention", "value_missing", "not_implemented",
    "not_available_yet", "bad_interval", "no_library", "library_missing", "library_not_set_up", "library_broken",
    "library_too_new", "bad_config", "app_config_broken", "not_a_directory", "no_such_session", "ambiguous_session",
    "no_session", "no_such_speaker", "no_such_line", "no_such_person", "bad_name", "package_corrupt", "locked",
    "source_not_available", "input_missing", "not_a_file", "no_audio_track", "not_media", "bad_session_name",
    "session_exists", "already_recording", "nothing_recording", "cannot_start_recorder", "start_timed_out",
    "stop_timed_out", "interrupted", "cannot_create_session", "transcribe_failed", "recorder_crashed",
    "manifest_broken", "no_such_recognizer", "model_missing", "model_broken", "cannot_write", "no_recording",
    "unsupported_audio", "unreadable_audio", "cloud_placeholder", "bad_cloud_wait", "permission", "capture_failed",
    "bad_until", "disk_low", "bad_schedule", "cannot_schedule", "no_such_schedule", "bad_title", "no_microphone",
    "not_a_recording", "recorder_not_answering", "speakers_renumbered", "bad_task", "bad_range", "no_minutes",
    "bad_result", "prompts_missing", "bad_context", "bad_glossary", "no_consent", "terms_not_accepted",
    "unreachable", "bad_key", "key_unreadable", "bad_model", "failed", "agent_missing", "agent_failed",
    "agent_timed_out", "local_model_in_use", "local_model_busy", "local_model_failed", "local_model_timed_out",
    "not_submitted", "no_such_agent", "unsupported_choice", "not_finished", "no_transcript", "bad_out",
    "font_missing", "export_failed", "still_running", "target_not_empty", "target_in_library", "library_changing",
    "bad_duration", "bad_message", "too_large", "too_many", "out_of_memory", "inside_agent_run", "bad_value",
    "check_failed", "no_home", "skill_missing", "not_claimed"});

// The size is written out: one word too many doesn't compile, but a size larger than the list
// would add empty entries, and an empty reason would then match.
constexpr std::array<std::string_view, 13> reasons{"denied",  "no_answer", "library",    "files",     "busy",
                                                   "app_running", "in_library", "no_folder", "onto_file",
                                                   "reserved", "invisible", "edges",     "too_long"};

// The pair is listed in one order only, so "system+mic" finds nothing.
constexpr std::array<std::string_view, 3> tracks{"mic", "system", "mic+system"};

// Gives the table's own word and not the caller's text, so the result may outlive the argument.
// The match is exact: "Busy" doesn't find "busy".
std::optional<std::string_view> find_in(std::span<const std::string_view> words, std::string_view text) {
  auto it = std::find(words.begin(), words.end(), text);
  if (it == words.end()) return std::nullopt;
  return *it;
}

}  // namespace

std::span<const std::string_view> known_codes() { return codes; }

// The fallback means the result is never empty, so a failure still has a code to show.
std::string_view logged_code(std::string_view code) {
  return find_in(codes, code).value_or(unknown_code);
}

// There is no fallback word here, unlike for codes: note_outcome stores the missing reason as it
// is and end_line then leaves the field out.
std::optional<std::string_view> reason_word(std::string_view why) { return find_in(reasons, why); }

std::optional<std::string_view> track_word(std::string_view track) { return find_in(tracks, track); }

}  // namespace quorvel::trail

#pragma once
// The failures many commands meet and report in the same words: a file that
// could not be written, a broken settings file, too little disk space. Each
// is a failure value; emitting it notes its cause in the command trail.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contract/naming.hpp"
#include "io/error.hpp"
#include "log/cause.hpp"
#include "report/output.hpp"
#include "strings/fixed.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

// A settings file that exists but does not read: the reader's text and, when
// known, the cause for the machine log.
struct ConfigReadError {
  std::string message;
  std::optional<core::log::Cause> cause;

  static ConfigReadError of(const core::io::Error& err);
  static ConfigReadError of(const core::json::Error& err);
};

// The language of reports about broken settings: the settings that would choose
// one are what failed.
strings::Lang settings_report_lang();

// An I/O failure with `sentence`, the error's text as detail and the blame line.
Failure io_failure(Exit exit, std::string_view code, std::optional<std::string_view> which, std::string_view sentence,
                   const core::io::Error& err);

// "package_corrupt" (7): a meeting whose files do not read. `which` is the
// meeting's id, or the folder's path when it could not be opened at all.
Failure package_corrupt(strings::Lang lang, std::string_view which);
// The same with the error's text as detail (after the file's name when one is
// given, or the error is tagged with one) and its cause.
Failure package_corrupt(strings::Lang lang, std::string_view which, const core::io::Error& err,
                        std::optional<std::string_view> file = std::nullopt);
// "package_corrupt" (7) for the record of a change of people that does not
// read (voiceprints.pending.json, at `path`): doctor sets it aside.
Failure voice_change_unreadable(strings::Lang lang, const std::filesystem::path& path, const core::io::Error& err);
// "package_corrupt" (7) for the meeting's background notes (context.json).
Failure notes_unreadable(strings::Lang lang, const core::io::Error& err);

// A typed title as a meeting keeps it (trimmed and composed), or "bad_title"
// (2) naming it unless it is empty: the one check of every way a title enters.
std::expected<std::string, Failure> title_checked(strings::Lang lang, std::string_view typed);

// "cannot_write" (1) for the library's glossary.md that does not read: the
// library's file, not any one meeting's.
Failure glossary_unreadable(strings::Lang lang, const core::io::Error& err);

// "locked" (7): another process is working on the meeting `id`; `said` words it
// (by default "meeting_in_use").
Failure locked(strings::Lang lang, std::string_view id);
Failure locked(strings::Lang lang, std::string_view id, strings::table::Sentence said);

// "library_broken" (1): a file of the library's own, `file`, exists but does
// not read; `said` words it in `lang`, `name_which` adds the line naming it.
Failure library_broken(strings::Lang lang, const std::filesystem::path& file, strings::table::Sentence said,
                       const ConfigReadError& err, bool name_which = false);
// The same for the library's config.json, in the system language.
Failure library_broken(const std::filesystem::path& library, const ConfigReadError& err);
// The app config does not read ("app_config_broken", 1), in the system language;
// `reason` is 215 (format), 216 (permission) or 217 (won't open).
Failure app_config_broken(strings::table::Sentence reason, const ConfigReadError& err);

// "interrupted" (1): Ctrl-C ended the command; `sentence` says what was left as it was.
Failure stopped_by_user(Text sentence, std::optional<Text> which = std::nullopt, Fields fields = {});
// The same on standard output, where a meeting's report goes: the meeting itself is fine.
Failure stopped_by_user_on_stdout(Text sentence, std::optional<Text> which = std::nullopt, Fields fields = {});

// "cannot_start_recorder" (1): the recorder process did not start.
Failure cannot_start_recorder(Text sentence, const core::io::Error& err);

// "usage" (2): the command line or a setting was wrong; `name_which` adds the
// line naming the option when the sentence does not.
Failure usage(Text which, Text sentence, bool name_which = false);

// "nothing_recording" (3): no recording of that meeting is going on.
Failure nothing_recording(std::optional<Text> which, Text sentence, bool name_which = false);

// "not_finished" (3): the meeting `which` is still being recorded or processed.
Failure not_finished(Text which, Text sentence, bool name_which = false);

// "still_running" (3): work going on elsewhere stops the command.
Failure still_running(std::optional<Text> which, Text sentence);

// "model_missing" (5): a model the command needs is not downloaded; `which`
// names it when one is known.
Failure model_missing(std::optional<Text> which, Text sentence);
// "model_broken" (5): the model `model` is there but does not load or check out.
Failure model_broken(strings::Lang lang, Text model);
// The same worded by `sentence`.
Failure model_broken(std::optional<Text> model, Text sentence);

// "out_of_memory" (1): memory ran out before the command could finish.
Failure out_of_memory(strings::Lang lang);

// "permission" (4): a permission recording needs is not given; `fields` say
// why ("why") and for which track.
Failure permission_missing(std::optional<Text> which, Text sentence, Fields fields = {});

// "transcribe_failed" (1): the speech pipeline ended without a transcript;
// `detail` says what stopped it.
Failure transcribe_failed(std::optional<Text> which, Text sentence, Text detail);

// "manifest_broken" (1): the model list built into the program does not read.
Failure manifest_broken(strings::Lang lang, Text detail);

// "recorder_not_answering" (1): the meeting's recorder did not answer in time.
Failure recorder_not_answering(Text which, Text sentence, bool name_which = true);

// "no_such_agent" (2): the agent named is not one this program knows, or is
// not on this computer in a version it can use.
Failure no_such_agent(Text which, Text sentence, bool name_which = false);

// Makes the disk-low sentence from the needed size shown as bytes for people.
using SizeSentence = std::function<std::string(strings::Lang lang, std::string_view size)>;
// "disk_low" (3) naming `folder`, with "needs_bytes"; `name_which` adds the
// line naming the folder.
Failure disk_low(strings::Lang lang, const std::filesystem::path& folder, std::uint64_t needed,
                 const SizeSentence& sentence, bool name_which = true);
// "disk_low" (3) worded by `sentence`, the size already in it.
Failure disk_low(std::optional<Text> which, Text sentence, bool name_which = true);

// `first`, or nothing when it names the same path as `second` component by component.
std::optional<std::filesystem::path> unless_same_path(const std::optional<std::filesystem::path>& first,
                                                      const std::filesystem::path& second);

// The sentence of a failed write: naming `folder` when given, by the error's
// kind (full disk or quota, permission, other).
std::string cannot_write_text(strings::Lang lang, const std::optional<std::filesystem::path>& folder,
                              const core::io::Error& err);
// "cannot_write" (1) naming `which` with the sentence given (the error's text and
// cause follow with `with_io`).
Failure cannot_write(std::optional<Text> which, Text sentence);
// "cannot_write" (1) naming `path`, the sentence naming it as the folder.
Failure cannot_write(strings::Lang lang, const std::filesystem::path& path, const core::io::Error& err);
// "cannot_write" (1) naming `path`; the sentence names a folder only inside
// the app-data folder.
Failure write_failed(strings::Lang lang, const std::filesystem::path& path, const core::io::Error& err);

}  // namespace quorvel::cli

/*
 * Makes the failures that commands share, so that one kind of trouble has the same code and exit
 * wherever it arises. Most functions only fill in a `Failure` and return it; printing is left to
 * the caller. Those given an error also keep its text as detail and its cause for the log. The
 * last part chooses the sentence for a failed write, from the kind of error and from whether the
 * path lies in the program's own data folder.
 */
#include "report/failure_reports.hpp"

#include <cerrno>
#include <vector>

#include "contract/session/config.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;
using core::log::Cause;
using strings::table::text_by_id;

// Io and JSON errors are both reduced to a text and a cause, so the reports of broken settings
// need not know which of the two occurred.
ConfigReadError ConfigReadError::of(const core::io::Error& err) { return {err.message(), Cause::io(err)}; }
ConfigReadError ConfigReadError::of(const core::json::Error& err) { return {err.message(), Cause::json(err)}; }

// The system's language, because the callers here report settings that could not be read, and a
// language set there is out of reach.
strings::Lang settings_report_lang() { return strings::system_language(); }

Failure io_failure(Exit exit, std::string_view code, std::optional<std::string_view> which, std::string_view sentence,
                   const core::io::Error& err) {
  return Failure{.code = code, .which = which, .sentence = sentence, .print_which = true, .exit = exit}.with_io(err);
}

Failure package_corrupt(strings::Lang lang, std::string_view which) {
  return {.code = "package_corrupt",
          .which = which,
          .sentence = text_by_id(lang, strings::sentence::meeting_files_unreadable),
          .print_which = true,
          .exit = Exit::meeting};
}

Failure package_corrupt(strings::Lang lang, std::string_view which, const core::io::Error& err,
                        std::optional<std::string_view> file) {
  // Starts from the plain report and adds detail and cause by hand, since `with_io` would set the
  // detail without the file's name.
  Failure f = package_corrupt(lang, which);
  // Without a file given, the one the error was tagged with, when it was.
  if (!file)
    if (const auto* in = std::get_if<std::shared_ptr<const core::io::InFile>>(&err.payload()); in && *in)
      file = (*in)->file;
  // With the file "meta.json" the detail reads "meta.json: " and then the error's message; with no
  // file known it is the message alone.
  f.detail = file ? std::string(*file) + ": " + err.message() : err.message();
  f.cause = Cause::io(err);
  return f;
}

Failure voice_change_unreadable(strings::Lang lang, const fs::path& path, const core::io::Error& err) {
  return Failure{.code = "package_corrupt",
                 .which = path.string(),
                 .sentence = text_by_id(lang, strings::sentence::voice_change_unreadable),
                 .print_which = true,
                 .exit = Exit::meeting}
      .with_io(err);
}

Failure locked(strings::Lang lang, std::string_view id, strings::table::Sentence said) {
  return {.code = "locked", .which = id, .sentence = text_by_id(lang, said), .print_which = true, .exit = Exit::meeting};
}

std::expected<std::string, Failure> title_checked(strings::Lang lang, std::string_view typed) {
  using core::contract::naming::TitleFault;
  // Composed, so that a title typed in decomposed form equals the stored one.
  std::string title = core::contract::naming::composed(core::text::trim_white_space(typed));
  // Judged after trimming and composing, so a title of nothing but white space is refused as
  // empty, and the title that is returned is exactly the one that was checked.
  const auto fault = core::contract::naming::refuse_the_title(title);
  if (!fault) return title;
  const auto said = *fault == TitleFault::empty      ? strings::sentence::title_empty
                    : *fault == TitleFault::too_long ? strings::sentence::title_too_long
                                                     : strings::sentence::title_has_control_characters;
  // An empty title leaves nothing to show, so the argument's placeholder stands in for it.
  return std::unexpected(Failure{.code = "bad_title",
                                 .which = *fault == TitleFault::empty ? std::string("TITLE") : title,
                                 .sentence = text_by_id(lang, said),
                                 .exit = Exit::usage});
}

Failure locked(strings::Lang lang, std::string_view id) { return locked(lang, id, strings::sentence::meeting_in_use); }

Failure notes_unreadable(strings::Lang lang, const core::io::Error& err) {
  return Failure{.code = "package_corrupt",
                 .which = "context.json",
                 .sentence = text_by_id(lang, strings::sentence::background_notes_unreadable),
                 .exit = Exit::meeting}
      .with_io(err);
}

Failure library_broken(strings::Lang lang, const fs::path& file, strings::table::Sentence said,
                       const ConfigReadError& err, bool name_which) {
  return {.code = "library_broken",
          .which = file.string(),
          .sentence = text_by_id(lang, said),
          .detail = err.message,
          .print_which = name_which,
          .exit = Exit::failed,
          .cause = err.cause};
}

Failure library_broken(const fs::path& library, const ConfigReadError& err) {
  return library_broken(settings_report_lang(), core::contract::session::Config::path(library),
                        strings::sentence::library_settings_unreadable_restore, err);
}

// The path is both `which` and part of the sentence, and `reason` is looked up first to be set
// into that sentence.
Failure app_config_broken(strings::table::Sentence reason, const ConfigReadError& err) {
  const strings::Lang lang = settings_report_lang();
  const std::string which = core::contract::session::AppConfig::path().string();
  return {.code = "app_config_broken",
          .which = which,
          .sentence = strings::table::say::app_config_broken(lang, which, text_by_id(lang, reason)),
          .detail = err.message,
          .print_which = true,
          .exit = Exit::failed,
          .cause = err.cause};
}

namespace {

// The shape most shared failures have: a code, what it is about, one sentence
// and the exit it ends with.
Failure coded(std::string_view code, std::optional<Text> which, Text sentence, bool name_which, Exit exit) {
  return {.code = code, .which = std::move(which), .sentence = std::move(sentence), .print_which = name_which, .exit = exit};
}

}  // namespace

Failure stopped_by_user(Text sentence, std::optional<Text> which, Fields fields) {
  return {.code = "interrupted",
          .which = std::move(which),
          .sentence = std::move(sentence),
          .fields = std::move(fields),
          .exit = Exit::failed};
}

// Differs from `stopped_by_user` in the stream alone; code and exit stay the same.
Failure stopped_by_user_on_stdout(Text sentence, std::optional<Text> which, Fields fields) {
  Failure f = stopped_by_user(std::move(sentence), std::move(which), std::move(fields));
  f.to_stdout = true;
  return f;
}

Failure usage(Text which, Text sentence, bool name_which) {
  return coded("usage", std::move(which), std::move(sentence), name_which, Exit::usage);
}

Failure nothing_recording(std::optional<Text> which, Text sentence, bool name_which) {
  return coded("nothing_recording", std::move(which), std::move(sentence), name_which, Exit::not_now);
}

Failure not_finished(Text which, Text sentence, bool name_which) {
  return coded("not_finished", std::move(which), std::move(sentence), name_which, Exit::not_now);
}

Failure still_running(std::optional<Text> which, Text sentence) {
  return coded("still_running", std::move(which), std::move(sentence), false, Exit::not_now);
}

Failure model_missing(std::optional<Text> which, Text sentence) {
  return coded("model_missing", std::move(which), std::move(sentence), false, Exit::model);
}

Failure model_broken(strings::Lang lang, Text model) {
  // Made before `model` is moved away in the next step, because the sentence contains the name.
  std::string sentence = strings::table::say::model_broken(lang, model);
  return model_broken(std::move(model), std::move(sentence));
}

Failure model_broken(std::optional<Text> model, Text sentence) {
  return coded("model_broken", std::move(model), std::move(sentence), false, Exit::model);
}

// No error is passed in, so the cause is built from ENOMEM; the detail stays unset.
Failure out_of_memory(strings::Lang lang) {
  return Failure{.code = "out_of_memory",
                 .sentence = std::string(text_by_id(lang, strings::sentence::out_of_memory)),
                 .exit = Exit::failed,
                 .cause = core::log::Cause::io(core::io::Error::os(ENOMEM))};
}

Failure permission_missing(std::optional<Text> which, Text sentence, Fields fields) {
  Failure f = coded("permission", std::move(which), std::move(sentence), false, Exit::permission);
  // `coded` takes no fields, so they are added afterwards.
  f.fields = std::move(fields);
  return f;
}

Failure transcribe_failed(std::optional<Text> which, Text sentence, Text detail) {
  return {.code = "transcribe_failed",
          .which = std::move(which),
          .sentence = std::move(sentence),
          .detail = std::move(detail),
          .exit = Exit::failed};
}

Failure manifest_broken(strings::Lang lang, Text detail) {
  return {.code = "manifest_broken",
          .which = "models.json",
          .sentence = text_by_id(lang, strings::sentence::speech_model_install_incomplete),
          .detail = std::move(detail),
          .exit = Exit::failed};
}

Failure recorder_not_answering(Text which, Text sentence, bool name_which) {
  return coded("recorder_not_answering", std::move(which), std::move(sentence), name_which, Exit::failed);
}

Failure no_such_agent(Text which, Text sentence, bool name_which) {
  return coded("no_such_agent", std::move(which), std::move(sentence), name_which, Exit::usage);
}

// The size appears twice: as readable text in the sentence, and as the exact byte count in
// "needs_bytes", which `count_field` can read back.
Failure disk_low(strings::Lang lang, const fs::path& folder, std::uint64_t needed, const SizeSentence& sentence,
                 bool name_which) {
  return disk_low(folder.string(), sentence(lang, human_bytes(needed)), name_which).with_field("needs_bytes", Json(needed));
}

Failure disk_low(std::optional<Text> which, Text sentence, bool name_which) {
  return coded("disk_low", std::move(which), std::move(sentence), name_which, Exit::not_now);
}

Failure cannot_start_recorder(Text sentence, const core::io::Error& err) {
  return Failure{.code = "cannot_start_recorder", .sentence = std::move(sentence), .print_which = true}.with_io(err);
}

namespace {

// The components that name the path: a trailing separator and inner "." add nothing.
std::vector<fs::path> components(const fs::path& p) {
  // Works on the text of the path and never asks the disk. "/a/./b/" gives "/", "a", "b", the same
  // as "/a/b".
  std::vector<fs::path> out;
  for (const auto& part : p) {
    // Iterating a path with a trailing separator yields an empty last component.
    if (part.empty()) continue;
    // Only a leading "." is kept, so "./a" and "a" remain different. ".." is not resolved either.
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// Compares whole components, not characters: "/data/app-old" does not lie under "/data/app",
// though its text begins the same way. A path counts as lying under itself.
bool starts_with_components(const fs::path& p, const fs::path& base) {
  const auto a = components(p);
  const auto b = components(base);
  // Also keeps the loop below from reading past the end of `a`.
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// Gives `first` back only when it adds something to `second`. A link and its target count as
// different, because only the names are compared.
std::optional<fs::path> unless_same_path(const std::optional<fs::path>& first, const fs::path& second) {
  if (!first) return std::nullopt;
  if (components(*first) == components(second)) return std::nullopt;
  return first;
}

// With a folder the sentence names it; without one the sentences speak of the library. The kind of
// error picks the sentence in both cases.
std::string cannot_write_text(strings::Lang lang, const std::optional<fs::path>& folder, const core::io::Error& err) {
  namespace say = strings::table::say;
  using core::io::Kind;
  // A used-up quota is told to the person as a full disk.
  const bool full = err.is(Kind::storage_full) || err.is(Kind::quota);
  const bool refused = err.is(Kind::permission_denied);
  if (folder) {
    const std::string shown = folder->string();
    if (full) return say::write_local_full(lang, shown);
    if (refused) return say::write_local_permission(lang, shown);
    return say::write_local_other(lang, shown);
  }
  if (full) return std::string(text_by_id(lang, strings::sentence::library_save_disk_full));
  if (refused) return std::string(text_by_id(lang, strings::sentence::library_save_no_permission));
  // Told apart only without a folder; with one, a missing path gets the general sentence above.
  if (err.is(Kind::not_found)) return std::string(text_by_id(lang, strings::sentence::library_not_found));
  return std::string(text_by_id(lang, strings::sentence::library_save_failed));
}

Failure cannot_write(std::optional<Text> which, Text sentence) {
  return coded("cannot_write", std::move(which), std::move(sentence), false, Exit::failed);
}

Failure glossary_unreadable(strings::Lang lang, const core::io::Error& err) {
  return cannot_write("glossary.md", text_by_id(lang, strings::sentence::glossary_unreadable)).with_io(err);
}

// Passes the path itself as the folder, so the sentence always names it, wherever it lies.
// `write_failed` is the variant that first decides whether a folder may be named.
Failure cannot_write(strings::Lang lang, const fs::path& path, const core::io::Error& err) {
  Failure f = cannot_write(path.string(), cannot_write_text(lang, path, err)).with_io(err);
  f.print_which = true;
  return f;
}

Failure write_failed(strings::Lang lang, const fs::path& path, const core::io::Error& err) {
  // Only folders of the program's own data are named to the person; a
  // library's folders are theirs and the path says enough.
  std::optional<fs::path> folder;
  // Outside the program's data `folder` stays empty, which makes `cannot_write_text` choose a
  // library sentence.
  if (starts_with_components(path, core::platform::app_data_dir())) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    const bool has_parent = path.has_parent_path() && !path.parent_path().empty();
    // The path is a folder already, so it is named as it is.
    if (!ec && fs::is_directory(status)) {
      folder = path;
    } else if (!ec && fs::exists(status)) {
      // Something other than a folder is there, so the folder around it is named.
      folder = has_parent ? path.parent_path() : path;
    } else {
      // Nothing can be seen at the path, so its form decides: "x/meta.json" has an extension, is
      // taken for a file and gives "x", while "x/notes" is taken for a folder and named whole. A
      // name such as ".lock" has no extension by the rules of `std::filesystem` and is named whole
      // too.
      folder = has_parent && path.has_extension() ? path.parent_path() : path;
    }
  }
  // `which` keeps the full path whatever folder the sentence names, so JSON output still tells
  // which write failed.
  return cannot_write(path.string(), cannot_write_text(lang, folder, err)).with_io(err);
}

}  // namespace quorvel::cli

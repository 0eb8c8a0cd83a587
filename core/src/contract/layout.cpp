/*
 * Works out where a meeting's or library's own data lies and which bare file names count as the
 * program's own. Folder lookups ask the disk on each call and keep nothing, so an answer can
 * change once a data folder or marker file appears. The name tests never touch the disk. Minutes
 * paths are built on the meeting lookup, so they follow whichever layout it finds.
 */
#include "contract/layout.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace core::contract::layout {

namespace fs = std::filesystem;

namespace {

// A failed lookup counts as no rather than throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The data folder of either layout; `sign` is the file that marks a flat folder.
fs::path data_of(const fs::path& folder, std::string_view sign) {
  // The hidden folder wins even when the sign file also lies beside it. With neither present the
  // hidden path is returned, though nothing exists there yet.
  fs::path hidden = folder / data_folder;
  if (directory(hidden)) return hidden;
  if (regular_file(folder / sign)) return folder;
  return hidden;
}

// A temporary sibling of an own file counts as own.
std::string_view before_tmp(std::string_view name) {
  // "state.json.tmp-7" is cut to "state.json".
  auto at = name.find(".tmp-");
  return at == std::string_view::npos ? name : name.substr(0, at);
}

// The count must match the entries: a larger one leaves empty names, which ".tmp-7" would match
// once cut.
constexpr std::array<std::string_view, 7> library_names{enroll_dir,         config_file,
                                                       "library.lock",     "config.json.lock",
                                                       "voiceprints.json", "voiceprints.pending.json",
                                                       "glossary.md.lock"};

constexpr std::array<std::string_view, 14> package_names{
    log_dir,         audio_dir,         meta_file,          "state.json",
    "view.jsonl",    "context.json",    "session.lock",     "speakers.json",
    "state.json.lock", "summaries.jsonl", "view.jsonl.lock", "transcript.jsonl",
    "speakers.json.lock", "transcript.teams.jsonl"};

}  // namespace

bool is_session(const fs::path& folder) {
  return regular_file(folder / data_folder / meta_file) || regular_file(folder / meta_file);
}

fs::path session_data(const fs::path& meeting_folder) { return data_of(meeting_folder, meta_file); }

fs::path library_data(const fs::path& library_folder) { return data_of(library_folder, config_file); }

std::string note_name(std::string_view lang, std::string_view main_lang) {
  if (lang == main_lang) return "meeting.md";
  std::string name = "meeting.";
  name += lang;
  name += ".md";
  return name;
}

bool is_library_data(std::string_view file_name) {
  // A record of a change of people that was set aside is kept beside it.
  if (file_name.starts_with("voiceprints.pending.json.set-aside-")) return true;
  std::string_view name = before_tmp(file_name);
  return std::ranges::find(library_names, name) != library_names.end();
}

bool is_package_data(std::string_view file_name) {
  std::string_view name = before_tmp(file_name);
  if (std::ranges::find(package_names, name) != package_names.end()) return true;
  constexpr std::string_view head = "minutes.";
  constexpr std::string_view tail = ".json";
  // The strict length test keeps the two dots apart: "minutes.json" (12) would pass both other
  // tests, but 13 must be exceeded, as "minutes.en.json" (15) does.
  return name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

}  // namespace core::contract::layout

namespace core::contract::minutes {

// Unlike note_name, the language is in the name even for the main one.
std::filesystem::path path(const std::filesystem::path& meeting_folder, std::string_view lang) {
  std::string name = "minutes.";
  name += lang;
  name += ".json";
  return layout::session_data(meeting_folder) / name;
}

}  // namespace core::contract::minutes

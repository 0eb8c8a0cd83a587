#pragma once
// The leftover recordings audio clean-up finds: folders in the app-data audio
// folder of meetings that no longer exist (orphans), and pieces of recordings
// set aside as ".partial" because they could not be repaired (partials). Each
// list comes sorted by path, component by component, so runs agree.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "json/strict.hpp"
#include "strings/lang.hpp"

namespace quorvel::gc {

struct Leftover {
  std::filesystem::path path;
  std::optional<std::string> session;  // partials only
  std::uint64_t bytes = 0;
  bool partial = false;

  // {"kind", "path", "bytes"} and, for a partial, "session".
  core::json::Json to_json() const;
};

// A meeting folder's name by its shape: date, time, a slug and a 4-character
// suffix of lowercase letters and digits, 20 bytes at least.
bool looks_like_meeting_folder(std::string_view name);

// A folder of the app-data audio folder whose meeting exists in neither the
// library nor the library of the per-user settings, holding only segments
// (and ".DS_Store") last written at least 10 minutes before `now`.
std::optional<Leftover> orphan_at(const std::filesystem::path& folder, const std::filesystem::path& library,
                                  const std::optional<core::contract::session::AppConfig>& app,
                                  std::chrono::system_clock::time_point now);
std::vector<Leftover> orphans(const std::filesystem::path& audio_folder, const std::filesystem::path& library,
                              const std::optional<core::contract::session::AppConfig>& app,
                              std::chrono::system_clock::time_point now);

// The "<segment>.partial" files of one of the meeting's audio folders.
std::vector<Leftover> partials(const std::filesystem::path& folder, const core::contract::session::Session& meeting);

// The folders that may hold the meeting's recordings on this computer, sorted,
// each once. A manifest's folder counts only as the audio layout places it,
// inside the meeting's own folders: nothing outside them is ever offered.
std::vector<std::filesystem::path> audio_folders(const core::contract::session::Session& meeting,
                                                 const std::filesystem::path& app_audio);

// Sorts by path, component by component, keeping equal paths in order.
void sort_by_path(std::vector<Leftover>& list);
// Sorted, and adjacent paths with equal components reduced to one.
std::vector<std::filesystem::path> distinct(std::vector<std::filesystem::path> folders);

// The phrase naming what was found, e.g. "the recording of 1 deleted meeting
// and 2 pieces of a recording that could not be repaired"; empty for none.
std::string describe(strings::Lang lang, const std::vector<Leftover>& list);

// The `items` array of the answer, in list order.
core::json::Json items(const std::vector<Leftover>& list);

}  // namespace quorvel::gc

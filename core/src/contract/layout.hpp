#pragma once
// Where a library's and a meeting's own files lie, in both layouts: the hidden
// ".quorvel" data folder of this build, or the flat folder of earlier builds.
#include <filesystem>
#include <string>
#include <string_view>

namespace core::contract::layout {

inline constexpr std::string_view data_folder = ".quorvel";
// The files whose presence marks a flat (earlier) meeting or library folder.
inline constexpr std::string_view meta_file = "meta.json";
inline constexpr std::string_view config_file = "config.json";
// Folders among the data folders' own names.
inline constexpr std::string_view log_dir = "log";
inline constexpr std::string_view audio_dir = "audio";
inline constexpr std::string_view enroll_dir = "enroll";

// A meeting folder: its data folder holds meta.json as a regular file (or the folder itself does, flat).
bool is_session(const std::filesystem::path& folder);
// The data folder: `.quorvel` when it is a folder, else the folder itself when flat, else where `.quorvel` will be.
std::filesystem::path session_data(const std::filesystem::path& meeting_folder);
std::filesystem::path library_data(const std::filesystem::path& library_folder);
std::string note_name(std::string_view lang, std::string_view main_lang);
// Own-name tests; a temporary sibling (".tmp-" and on) of an own file counts as own.
bool is_library_data(std::string_view file_name);
bool is_package_data(std::string_view file_name);

}  // namespace core::contract::layout

namespace core::contract {

// The same layout rules offered on any path value.
struct SessionPaths {
  std::filesystem::path folder;
  std::filesystem::path package_data() const { return layout::session_data(folder); }
};
struct LibraryPaths {
  std::filesystem::path folder;
  std::filesystem::path library_data() const { return layout::library_data(folder); }
};

}  // namespace core::contract

namespace core::contract::minutes {
std::filesystem::path path(const std::filesystem::path& meeting_folder, std::string_view lang);
}

#pragma once
// Whether a file the user gives holds audio at all, asked before decoding so
// that an empty file, a document or a silent video is refused clearly; and a
// few privacy-safe facts about a file that cannot be read, for the logs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "log/cause.hpp"
#include "log/value.hpp"

namespace core::audio {

// The first absolute directory of PATH, in order, holding a regular file of
// that name (links followed). Relative entries are skipped: they would depend
// on the folder the program happens to run in.
std::optional<std::filesystem::path> tool_on_path(std::string_view program);

}  // namespace core::audio

namespace core::audio::probe {

struct HasAudio {};
struct NoAudio {};
struct Empty {};
struct CannotTell {};
struct Failed {
  log::Cause cause;
};
using Probe = std::variant<HasAudio, NoAudio, Empty, CannotTell, Failed>;

// The outside programs asked, when present; the defaults are ffprobe on PATH
// and the system's afinfo (absent on this platform).
struct Tools {
  std::optional<std::filesystem::path> ffprobe;
  std::optional<std::filesystem::path> afinfo;
  static Tools of_this_machine();
};

Probe probe(const std::filesystem::path& path);
Probe probe_with(const std::filesystem::path& path, const Tools& tools);

// "empty", "wav", "mp4", "mp3", "ogg", "flac", "caf", "aiff", "matroska", "asf", "amr" or "unknown".
std::string_view container(const std::filesystem::path& path);

// "ext", "container", "head" (only for an unknown container), "bytes" (when the size can be read).
log::Fields described(const std::filesystem::path& path);

}  // namespace core::audio::probe

#pragma once
// Recovering the segment files a recorder that died left open: their WAV
// headers were never completed and the audio manifest never listed them.
// Every such file in the meeting's audio folder is found by its name, mended,
// placed on its track's timeline and added to the manifest; one that cannot
// be recovered is renamed out of the way and kept.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"

namespace core::audio::recover {

// This computer, as a new manifest names it.
struct Here {
  std::string device;
  std::optional<std::string> device_id;
};

struct Recovered {
  std::vector<std::string> added;      // file names added to the manifest
  std::vector<std::string> set_aside;  // file names renamed to "<name>.partial"
};

// Runs with the session lock held. Nothing here fails: a file that cannot be
// recovered is set aside and the rest go on.
Recovered recover_unsealed(const contract::session::Session& session, const Here& here,
                           const log::RunLog* run_log, const clock::Clock& clock);

// Renames an unreadable manifest.json to "manifest.json.unreadable" (or
// ".unreadable-N" when that is taken), so a new manifest never replaces it.
bool set_manifest_aside(const contract::session::Session& session, const log::RunLog* run_log,
                        const clock::Clock& clock);

// "mic-<digits>.wav" or "system-<digits>.wav".
bool is_segment_name(std::string_view name);
// A regular file (a link followed) with a segment's name that is not among
// `keep`: a segment the manifest does not account for. `name` is the entry's
// file name read leniently as text.
bool unlisted_segment(std::span<const std::string> keep, const std::filesystem::path& path, std::string_view name);

// The at_samples of the first "segment_opened" line of a run log that names
// the file, or nothing.
std::optional<std::uint64_t> opened_at(std::string_view run_log, std::string_view name);

// Renames the file to "<name>.partial" and logs "partial_segment_kept"; a
// failed rename is silent. Whether it was renamed.
bool keep_partial_segment(const std::filesystem::path& path, std::string_view name, const log::RunLog* run_log,
                          const clock::Clock& clock);

}  // namespace core::audio::recover

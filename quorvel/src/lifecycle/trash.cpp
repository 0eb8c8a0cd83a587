/*
 * Finds the folder on this computer that holds a meeting's sound, and moves a discarded meeting,
 * then that folder, to the Trash.
 */
#include "lifecycle/trash.hpp"

#include "contract/gate.hpp"
#include "library/device.hpp"
#include "pipeline/retention.hpp"
#include "platform.hpp"
#include "trash/trash.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
using core::contract::session::Session;
using trash::move_to_trash;

std::optional<fs::path> audio_folder_of(const Session& meeting) {
  auto manifest = meeting.read_manifest();
  if (!manifest) return std::nullopt;
  // Without a manifest the folder is looked for by the meeting's id. A link in its place is not
  // followed and does not count.
  if (!*manifest) {
    const fs::path folder = core::platform::audio_dir() / meeting.id();
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) return folder;
    return std::nullopt;
  }
  const auto device = cli::this_device();
  return core::pipeline::retention::local_folder(meeting, {device.name, device.other_names, device.id});
}

std::expected<void, MoveFailed> move_away(const fs::path& meeting, const std::optional<fs::path>& audio) {
  // The gate is asked before the first move, so a refusal leaves both folders where they were.
  if (auto allowed = core::contract::gate::check(meeting); !allowed) return std::unexpected(MoveFailed{meeting, allowed.error()});
  if (auto moved = move_to_trash(meeting); !moved) return std::unexpected(MoveFailed{meeting, moved.error()});
  if (audio) {
    std::error_code ec;
    // An audio folder that is not there is no failure.
    if (fs::exists(*audio, ec))
      if (auto moved = move_to_trash(*audio); !moved) return std::unexpected(MoveFailed{*audio, moved.error()});
  }
  return {};
}

}  // namespace quorvel::lifecycle

/*
 * Keeps a copy of a meeting's speakers from before a pass and restores it afterwards. A missing
 * file is remembered as an empty optional, so restoring can mean either writing the old content or
 * removing a file that is new.
 */
#include "run/speakers_before.hpp"

#include <filesystem>
#include <system_error>

#include "contract/gate.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;
using core::contract::session::Session;

std::expected<SpeakersBefore, core::io::Error> SpeakersBefore::of(const Session& meeting) {
  std::error_code ec;
  // An error from the existence check falls through to the read, so a file that can't be examined
  // is not mistaken for one that isn't there.
  if (!fs::exists(meeting.speakers_path(), ec) && !ec) return SpeakersBefore{};
  auto read = meeting.read_speakers();
  if (!read) return std::unexpected(std::move(read.error()));
  return SpeakersBefore{std::move(*read)};
}

std::expected<void, core::io::Error> SpeakersBefore::put_back(const Session& meeting) const {
  std::error_code ec;
  const bool there = fs::exists(meeting.speakers_path(), ec) || ec;
  if (!there && !speakers) return {};
  auto lock = meeting.lock_speakers();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (speakers) {
    // Read and compared under the same lock as the write. If the current file can't be read, the
    // old content is written over it.
    if (auto now = lock->read(); there && now && *now == *speakers) return {};
    return lock->write(*speakers);
  }
  auto removed = core::contract::gate::remove_file(meeting.speakers_path());
  if (!removed && !removed.error().is(core::io::Kind::not_found)) return removed;
  return {};
}

}  // namespace quorvel::run

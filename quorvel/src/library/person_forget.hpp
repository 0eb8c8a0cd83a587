#pragma once
// The steps of a person forgotten, once the change is recorded in the library
// (voiceprints.pending.json): their enrolment folder, then their entry in the
// store. Each step can be done again, so a run cut short is finished from its
// record by whoever changes people next.
#include <expected>
#include <filesystem>
#include <optional>

#include "contract/session/voice_change.hpp"
#include "contract/session/voiceprints.hpp"
#include "io/error.hpp"

namespace quorvel::people {

// Removes a person's enrolment folder; one already gone counts as removed.
[[nodiscard]] std::expected<void, core::io::Error> remove_person_folder(const std::filesystem::path& folder);

struct ForgetFailed {
  std::filesystem::path where;
  core::io::Error error;
};

// Both steps, the caller holding the store's lock; the record is left for the caller to mark done.
std::optional<ForgetFailed> forget_steps(const core::contract::session::VoiceprintsFile& file,
                                         const core::contract::session::PendingForget& change);

}  // namespace quorvel::people

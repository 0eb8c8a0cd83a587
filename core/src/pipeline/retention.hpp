#pragma once
// Audio retention: which meetings of a library may lose their recordings by
// the library's setting, clearing one meeting's segment files while its
// manifest keeps the record of what was recorded, and the meeting's own
// separate audio folder. Only what is provably the meeting's own audio is
// ever removed: plain segment names in its audio folder, regular files seen
// without following links.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/segments.hpp"
#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "io/error.hpp"

namespace core::pipeline::retention {

using contract::session::Retention;
using ThisDevice = audio::segments::ThisMachine;

enum class Verdict : std::uint8_t {
  young = 0,
  unfinished = 1,
  owes_transcript = 2,
  owes_enrolment = 3,
  no_local_audio = 4,
  undated = 5,
  due = 255,
};

struct Candidate {
  std::filesystem::path path;
  std::string started_at;
  std::uint64_t bytes = 0;
  Verdict verdict = Verdict::young;
  bool operator==(const Candidate&) const = default;
};

// The age from which a setting clears audio, in seconds; nothing for "forever".
std::optional<std::int64_t> limit_s(Retention setting);

// Whether a manifest's device names this computer.
bool recorded(const ThisDevice& me, const std::optional<std::string>& device,
              const std::optional<std::string>& device_id);

bool has_local_audio(const std::filesystem::path& meeting, const contract::session::AudioManifest& manifest,
                     const ThisDevice& me);

std::vector<Candidate> survey(const std::filesystem::path& library, Retention setting, clock::Time now,
                              const ThisDevice& me);

// The meetings cleared and the bytes freed.
std::pair<std::uint64_t, std::uint64_t> sweep(const std::filesystem::path& library, Retention setting,
                                              const clock::Clock& clock, const ThisDevice& me,
                                              const contract::render::View& view, std::string_view lang);

// Why a meeting's audio was not cleared. `removing_in` is the folder whose
// files could not be removed, when that is what failed (the meeting's own
// folder may be fine while its recordings sit in the app-data audio folder).
struct NotCleared {
  io::Error error;
  std::optional<std::filesystem::path> removing_in;
};

// Clears one meeting's audio under its session lock, once it still may be
// cleared there; the bytes freed.
[[nodiscard]]
std::expected<std::uint64_t, NotCleared> clear(const contract::session::Session& meeting, const clock::Clock& clock,
                                              const ThisDevice& me, std::string_view lang);

// The meeting's own separate audio folder on this computer, or nothing.
std::optional<std::filesystem::path> local_folder(const contract::session::Session& meeting, const ThisDevice& me);

}  // namespace core::pipeline::retention

#pragma once
// voiceprints.pending.json in the library's data folder: a change of people
// that takes several files (a person renamed, merged or forgotten, a speaker
// named), written under the store's lock before its first step and removed
// after its last. Every step can be done again, so whoever changes people next
// carries a change cut short by a kill to its end. The record is outside
// input like every file of a library: each name it joins into a path is one
// plain folder name, and it is bound to the store's generation, so that one
// brought back from before a later change is set aside, never carried out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/session/record.hpp"
#include "contract/session/voiceprints.hpp"
#include "io/error.hpp"

namespace core::contract::session {

// A person renamed, or merged into another (merge): what the steps need.
struct PendingRename {
  std::string old;
  std::string target;
  bool merge = false;
  bool one_folder = false;              // the two names reach one folder: respelled, not copied
  Person person;                        // target's voiceprint afterwards
  std::optional<Person> previous;       // target's before, for taking a failed run back
  std::vector<std::string> copies;      // clip files of old's folder that target's folder gets
  std::vector<std::string> meetings;    // the meeting folders that named old

  bool operator==(const PendingRename&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<PendingRename> from_json(const Json& v);
};

// A speaker of a meeting named: the name, the one it replaces and how.
struct PendingLabel {
  std::string meeting;
  std::string label;
  std::string name;
  std::optional<std::string> previous;  // the speaker's name before, whose voice of this meeting moves
  std::optional<std::string> line;      // named by this line
  std::string at;
  bool enrol = false;

  bool operator==(const PendingLabel&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<PendingLabel> from_json(const Json& v);
};

// A person forgotten: their folder goes, then their entry in the store.
struct PendingForget {
  std::string name;

  bool operator==(const PendingForget&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<PendingForget> from_json(const Json& v);
};

struct PendingChange {
  using Change = std::variant<PendingRename, PendingLabel, PendingForget>;
  Change change;
  // The generation the store's writes of this change carry: the store stood
  // one below it when the change was recorded.
  std::uint64_t generation = 0;

  // Whether the change may go on against this store: one at the generation
  // before the change or at its own.
  bool bound_to(const std::optional<Voiceprints>& store) const;

  bool operator==(const PendingChange&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<PendingChange> from_json(const Json& v);

  static std::filesystem::path path(const std::filesystem::path& library);
  // Nothing when no change is pending. The caller holds the store's lock.
  [[nodiscard]]
  static std::expected<std::optional<PendingChange>, io::Error> read(const std::filesystem::path& library);
  [[nodiscard]] static std::expected<void, io::Error> write(const std::filesystem::path& library, const PendingChange& c);
  // The change done: the file goes (one already gone is fine).
  [[nodiscard]] static std::expected<void, io::Error> clear(const std::filesystem::path& library);

  // Records the change against the store as `file` reads it now; every write
  // through `file` carries the change's generation from then on.
  [[nodiscard]] static std::expected<PendingChange, io::Error> begin(VoiceprintsFile& file, Change c);
  // The change done: the store carries its generation (even a change that left
  // it alone), the record goes, and `file` writes as before.
  [[nodiscard]] static std::expected<void, io::Error> done(VoiceprintsFile& file);
  // A record that is not carried out is renamed beside itself and kept, a
  // file or whatever else stands there; the name it now has.
  [[nodiscard]]
  static std::expected<std::filesystem::path, io::Error> set_aside(const std::filesystem::path& library);
};

}  // namespace core::contract::session

#pragma once
// voiceprints.pending.json in the library's data folder: a change of people
// that takes several files (a person renamed or merged, a speaker named),
// written under the store's lock before its first step and removed after its
// last. Every step can be done again, so whoever holds the lock next carries a
// change cut short by a kill to its end.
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

struct PendingChange {
  std::variant<PendingRename, PendingLabel> change;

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
};

}  // namespace core::contract::session

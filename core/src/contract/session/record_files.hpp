#pragma once
// The one list of a meeting's record files: what each is called when its
// damage is told, and how it is read whole. Commands that must refuse before
// they change anything read every record through it, in the order a package
// reads them, so that the first damaged file they name is the package's.
#include <optional>
#include <span>
#include <string_view>

#include "io/error.hpp"

namespace core::contract::session {

class Session;

struct RecordFile {
  // Its path inside the meeting's data folder, as failures name it.
  std::string_view name;
  // Read by a package of the meeting; the others only by the commands that change them.
  bool in_package;
  // Reads it whole: the error when it does not read, a missing file that a
  // meeting may lack being none.
  std::optional<io::Error> (*read)(const Session& meeting);
};

// Every record file, in the order a package reads them, the others after.
std::span<const RecordFile> record_files();

struct UnreadFile {
  std::string_view name;
  io::Error error;
};
// The first record of the meeting that does not read whole: only those of a
// package, or every record file.
std::optional<UnreadFile> first_unreadable(const Session& meeting, bool package_only);

}  // namespace core::contract::session

#pragma once
// What a library move and its caller share: which entries of a library folder
// belong to the library, its meetings and the size of a move, the walk over
// every file of those entries, the read-back test of a copy, the journal a move
// keeps in its target folder, and the verdict on a target before a move.
// Nothing here changes the library; only the journal writer writes, into the target.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "io/error.hpp"

namespace core::contract::relocate {

inline constexpr std::string_view journal_name = ".quorvel-moving.json";

struct Folder {
  bool operator==(const Folder&) const = default;
};
struct File {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  bool operator==(const File&) const = default;
};
struct Link {
  std::filesystem::path target;  // as stored, not resolved
  bool operator==(const Link&) const = default;
};
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};

struct Walked {
  std::filesystem::path rel;
  std::variant<Folder, File, Link> kind;
};
using EntryState = std::variant<File, Link, Unreadable>;

struct Free {};
struct Unfinished {};
struct NotADirectory {};
struct InsideLibrary {};
struct HoldsLibrary {};
struct Holds {
  std::string name;
};
using Judgement = std::variant<Free, Unfinished, NotADirectory, InsideLibrary, HoldsLibrary, Holds>;

// The move journal as the move keeps it; only from, pid and made are written.
struct Journal {
  std::filesystem::path target;
  std::filesystem::path from;
  std::uint32_t pid = 0;
  std::vector<std::string> made;
  std::optional<std::filesystem::path> created_top;  // the topmost folder made for the target
  // Written (as a fourth member, true) once the target became the library in
  // use, while the old folder is still being cleared.
  bool switched = false;
};

// The journal file as read back: who wrote it and the names it made.
struct JournalRead {
  std::string from;
  std::optional<std::uint32_t> pid;
  std::vector<std::string> made;
  bool switched = false;
};

std::vector<std::string> own_names(const std::filesystem::path& library);
std::vector<std::filesystem::path> sessions(const std::filesystem::path& library);
struct Survey {
  std::uint64_t meetings = 0;
  std::uint64_t bytes = 0;
};
Survey survey(const std::filesystem::path& library);

using Visitor = std::function<void(const Walked&)>;
void walk_own(const std::filesystem::path& library, const Visitor& visit);
// Depth first, each folder before its contents, siblings in path order; links are never entered.
void walk(const std::filesystem::path& library, const std::filesystem::path& path, const Visitor& visit);

EntryState state_of(const std::filesystem::path& p);
// Both opened without following a final link.
[[nodiscard]]
std::expected<bool, io::Error> same_contents(const std::filesystem::path& a, const std::filesystem::path& b);

std::optional<std::vector<std::string>> journal_made(const std::filesystem::path& target);
std::optional<JournalRead> read_journal(const std::filesystem::path& target);
[[nodiscard]] std::expected<void, io::Error> write_journal(const Journal& journal);

Judgement judge_target(const std::filesystem::path& library, const std::filesystem::path& target);

// Whether `inner`, resolved as far as it exists, lies in `outer` or is it.
bool lies_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace core::contract::relocate

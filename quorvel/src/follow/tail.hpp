#pragma once
// Reading a meeting's view.jsonl while it grows: each poll hands back the
// operations that are new since the last one, reading only the added bytes
// when it can, never a line still being written; after the file was replaced
// by a snapshot, only what the replacement changed. Takes no lock, writes nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "contract/view/log.hpp"
#include "io/fd.hpp"
#include "json/strict.hpp"

namespace quorvel::follow {

using Json = core::json::Json;
using core::contract::view::Applied;
using core::contract::view::AppliedLine;

// A note of a summary, as it is shown.
struct Note {
  std::string term;
  std::string text;
  std::optional<std::string> source;

  bool operator==(const Note&) const = default;
};

// One operation of the view log as following shows it: the values the screen
// prints, read straight from the line, and the line, made a tree only when asked.
struct Op {
  // The "op" word; empty when there is none or the line is not an object.
  std::string op;
  // Each empty, or 0, where the line has no such string or number.
  std::string id;
  double t0 = 0;
  double t1 = 0;
  std::string speaker;
  std::optional<std::string> name;
  std::string text;
  // A summary's notes; none when "background" is missing, empty or not a list of them.
  std::optional<std::vector<Note>> background;
  AppliedLine line;

  Op() = default;
  // An operation given as a tree; not explicit, a tree reads as an operation.
  Op(Json tree);
  // An applied line read again.
  static Op of(const AppliedLine& line);

  const Json& json() const { return line.json(); }
  const Json& operator[](std::string_view key) const { return json().at(key); }
  // The string at `key`, or `fallback`.
  std::string value(std::string_view key, const std::string& fallback) const;
  // The compact text of the operation, as nlohmann writes its tree.
  std::string json_text() const;
};

class ViewTail {
 public:
  explicit ViewTail(std::filesystem::path path) : path_(std::move(path)) {}

  // The new operations, already applied to `applied()`. Never fails: a
  // problem gives nothing and leaves the tail as it was.
  std::vector<Op> changes();

  const Applied& applied() const { return applied_; }
  std::uint64_t offset() const { return offset_; }

 private:
  std::vector<Op> read_whole(core::io::Fd fd, std::pair<dev_t, ino_t> identity);

  std::filesystem::path path_;
  std::optional<std::pair<dev_t, ino_t>> identity_;
  // The file last read stays open: its inode cannot be reused by the snapshot that replaces it.
  core::io::Fd held_;
  std::uint64_t offset_ = 0;
  Applied applied_;
};

// Applies the complete lines of a block of view.jsonl to `into` and gives
// their operations in order, blank and broken lines skipped.
std::vector<Op> operations_of(std::shared_ptr<const std::string> block, Applied& into);

}  // namespace quorvel::follow

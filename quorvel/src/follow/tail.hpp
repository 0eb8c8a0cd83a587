#pragma once
// Reading a meeting's view.jsonl while it grows: each poll hands back the
// operations that are new since the last one, reading only the added bytes
// when it can, never a line still being written; after the file was replaced
// by a snapshot, only what the replacement changed. Takes no lock, writes nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "contract/view/log.hpp"
#include "io/fd.hpp"
#include "json/strict.hpp"

namespace quorvel::follow {

using Json = core::json::Json;
using core::contract::view::Applied;

class ViewTail {
 public:
  explicit ViewTail(std::filesystem::path path) : path_(std::move(path)) {}

  // The new operations, already applied to `applied()`. Never fails: a
  // problem gives nothing and leaves the tail as it was.
  std::vector<Json> changes();

  const Applied& applied() const { return applied_; }
  std::uint64_t offset() const { return offset_; }

 private:
  std::vector<Json> read_whole(core::io::Fd fd, std::pair<dev_t, ino_t> identity);

  std::filesystem::path path_;
  std::optional<std::pair<dev_t, ino_t>> identity_;
  // The file last read stays open: its inode cannot be reused by the snapshot that replaces it.
  core::io::Fd held_;
  std::uint64_t offset_ = 0;
  Applied applied_;
};

// The operations of the complete lines of a text, blank and broken lines skipped.
std::vector<Json> operations_of(std::string_view text);

}  // namespace quorvel::follow

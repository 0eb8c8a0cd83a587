#pragma once
// An opened media file: its path and the read-only descriptor it was opened
// with; positional readers over duplicates of it; and the one file a process
// may hand over so that every later open of that path reads the same file.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::audio::opened {

// A reader at its own position over a duplicate handle: positional reads, so
// readers over duplicates of one file never move each other.
class At {
 public:
  enum class From { start, end, current };

  At(io::Fd file, std::uint64_t offset, std::uint64_t len) : file_(std::move(file)), offset_(offset), len_(len) {}

  // Bytes read at the offset, which then moves on by that count; 0 at the end.
  [[nodiscard]] std::expected<std::size_t, io::Error> read(std::span<std::byte> buf);
  // Fills the buffer unless the file ends first; the count read.
  [[nodiscard]] std::expected<std::size_t, io::Error> read_full(std::span<std::byte> buf);
  // The new offset. A position before 0 is refused and the offset stays.
  [[nodiscard]] std::expected<std::uint64_t, io::Error> seek(From from, std::int64_t delta);

  std::uint64_t offset() const { return offset_; }
  std::uint64_t len() const { return len_; }
  int fd() const { return file_.get(); }

 private:
  io::Fd file_;
  std::uint64_t offset_ = 0;
  std::uint64_t len_ = 0;
};

struct Opened {
  std::filesystem::path path;
  io::Fd fd;

  // A second descriptor on the same open file.
  [[nodiscard]] std::expected<io::Fd, io::Error> duplicate() const;
  [[nodiscard]] std::expected<struct ::stat, io::Error> metadata() const;
  // A reader at `offset` over a duplicate; its length is the file's length now.
  [[nodiscard]] std::expected<At, io::Error> at(std::uint64_t offset = 0) const;
  // The whole file's SHA-256 in lower-case hex, read through its own reader:
  // the handle's position does not matter and does not move.
  [[nodiscard]] std::expected<std::string, io::Error> sha256() const;
};

// The handed-over file when its path equals `p` component by component (a
// duplicate of it), else `p` opened read-only.
[[nodiscard]] std::expected<Opened, io::Error> open(const std::filesystem::path& p);

// Stores (path, file) as the process's handed-over file the first time; every
// later call gets its file back unchanged.
[[nodiscard]] std::expected<const Opened*, io::Fd> hand_over(io::Fd file, const std::filesystem::path& p);

// Whether two paths name the same components: "." inside a path, repeated and
// trailing separators do not count; a leading "./" does.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace core::audio::opened

namespace core::audio {
using opened::At;
using opened::Opened;
}

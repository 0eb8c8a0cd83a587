#pragma once
// The three ways a library file changes: replaced whole through a temporary
// sibling, grown by one JSON Lines record, or edited under a sibling flock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::contract::atomic {

using Result = std::expected<void, io::Error>;

[[nodiscard]] Result write_atomic(const std::filesystem::path& p, std::string_view bytes);
// The text gets a final newline when it lacks one.
[[nodiscard]] Result write_atomic_str(const std::filesystem::path& p, std::string_view text);
std::filesystem::path tmp_path(const std::filesystem::path& p);
void sweep_stale_temps(const std::filesystem::path& p);
// One record and its newline, as whole lines are appended (below).
[[nodiscard]] Result append_line(const std::filesystem::path& p, std::string_view record);
// Appends text made of whole lines to the file, created when missing (its folder
// is not): a write that fails halfway takes its part back off, so the file grows
// by whole lines only.
[[nodiscard]] Result append_lines(const std::filesystem::path& p, std::string_view lines);
// Whole lines onto a file open for appending, past the gate already: a write
// that comes up short takes back what it wrote.
[[nodiscard]] Result append_whole_to(int fd, std::string_view lines);
// The record lines of a JSON Lines file no larger than `max_bytes` (else
// Kind::too_large, before any of it is read); a missing file has none.
[[nodiscard]] std::expected<std::vector<std::string>, io::Error> read_lines(const std::filesystem::path& p,
                                                                            std::size_t max_bytes);
// The same lines as places in the file's text, which the result holds
// (places, not views: moving the result may move a short text's bytes).
struct LineViews {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> places;  // start, length

  std::size_t size() const { return places.size(); }
  std::string_view line(std::size_t i) const { return std::string_view(text).substr(places[i].first, places[i].second); }
};
[[nodiscard]] std::expected<LineViews, io::Error> read_line_views(const std::filesystem::path& p,
                                                                 std::size_t max_bytes);
// The same lines handed to `take` in turn, read a piece at a time into one
// buffer that is used again, so that a long file is never held whole: each
// view lasts until `take` returns and is followed by at least `padding`
// readable bytes. Their bytes are not checked as UTF-8 first; a reader that
// takes only valid text checks them itself. False as soon as `take` refuses a
// line; `size` is told the file's length before the first line. The file is
// held to `max_bytes` and each line to caps::line, so the buffer never grows
// past a line's cap: a larger file or line fails as Kind::too_large.
[[nodiscard]] std::expected<bool, io::Error> each_line(const std::filesystem::path& p, std::size_t max_bytes,
                                                       std::size_t padding,
                                                       const std::function<void(std::uint64_t)>& size,
                                                       const std::function<bool(std::string_view)>& take);
// The failure of a line longer than caps::line (Kind::too_large).
io::Error line_too_long();
// The lines of text read from such a file, split as read_line_views splits them.
[[nodiscard]] std::expected<LineViews, io::Error> line_views_of(std::string text);

// A held exclusive flock on a sibling lock file, released when it ends.
class FileLock {
 public:
  [[nodiscard]] static std::expected<FileLock, io::Error> take(const std::filesystem::path& lock_file);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock();

 private:
  explicit FileLock(io::Fd fd) : fd_(std::move(fd)) {}
  io::Fd fd_;
};

}  // namespace core::contract::atomic

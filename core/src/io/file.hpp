#pragma once
// Opening, whole-file reads and whole-buffer writes on plain descriptors.
//
// Every file the program reads or appends to is one of its own, and a regular
// file. Anything else standing at such a path (a FIFO, a device, a socket, a
// link to one) would block the open or the read for ever, or feed it without
// end, so it is opened without waiting and refused as unreadable.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::io {

// Opens `p` with `flags` (O_CLOEXEC is added) without blocking on it, and keeps
// it only when it is a regular file: a folder fails as EISDIR, anything else
// as not a regular file. The descriptor is blocking again when returned.
[[nodiscard]] std::expected<Fd, Error> open_regular(const std::filesystem::path& p, int flags, mode_t mode = 0666);

// Every read of a whole file names the most it may hold: there is no read
// without one, so that a file grown past all sense (a sparse file, a runaway
// writer) is refused at its size instead of filling the memory.
//
// Every byte from the open file's offset to its end; a file (or what is left
// of it) larger than `max_bytes` fails as Kind::too_large, before any of it is
// read when its size says so, and a file that grows past it while it is read
// fails the same way once the limit is passed. The text's storage reaches at
// least `zeroed_after` zero bytes past its end, which a JSON reader that reads
// a little past the text may use in place of a padded copy.
inline constexpr std::size_t zeroed_after = 64;
[[nodiscard]] std::expected<std::string, Error> read_rest(int fd, std::size_t max_bytes);

// Every byte of the file, which is no larger than `max_bytes`. A plain read: it
// never waits for a cloud placeholder, so callers that must wait ask first.
[[nodiscard]] std::expected<std::string, Error> read_all(const std::filesystem::path& p, std::size_t max_bytes);

// The failure of a file larger than `max_bytes` (Kind::too_large), of the size
// its status gave or grown past the limit while read, for readers that read a
// file in pieces and hold it to a limit themselves.
Error too_large(std::uint64_t size, std::size_t max_bytes);
Error grown_too_large(std::size_t max_bytes);

// Writes all of `bytes`, going on after interruptions and short writes; a write
// that makes no progress fails.
[[nodiscard]] std::expected<void, Error> write_all(int fd, std::string_view bytes);

// The same loop for a crash or signal handler: it allocates nothing. Gives 0
// when every byte was written, else the errno (EIO for a write that made no progress).
[[nodiscard]] int write_all_raw(int fd, std::string_view bytes) noexcept;

}  // namespace core::io

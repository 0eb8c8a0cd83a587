/*
 * Creates WAV segment files in a private folder and mends the headers of segments already on disk.
 * open checks the name, then the gate, and only then touches the file system, making the folder
 * before the file. repair works in place on one descriptor: it checks the header, drops a stray
 * odd byte, derives both length fields from the file's size and syncs.
 */
#include "audio/encode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "contract/gate.hpp"

namespace core::audio::encode {

namespace {

// Least significant byte first, as RIFF stores numbers: 0x01020304 becomes 04 03 02 01.
void put32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte((v >> (8 * i)) & 0xff);
}

std::expected<void, io::Error> pwrite_u32(int fd, std::uint32_t v, off_t at) {
  std::array<std::byte, 4> b{};
  put32(b.data(), v);
  if (::pwrite(fd, b.data(), b.size(), at) != 4) return std::unexpected(io::Error::last_os());
  return {};
}

}  // namespace

// A slash or a dot name could lead out of the folder, and a NUL would cut the path short in system
// calls.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, io::Error> make_private_dirs(const std::filesystem::path& p, ::mode_t mode) {
  std::filesystem::path so_far;
  for (const auto& part : p) {
    so_far /= part;
    // Parents that exist already are fine. EEXIST also comes for a plain file, which the stat
    // below catches for the last part.
    if (::mkdir(so_far.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(io::Error::last_os());
  }
  struct ::stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(io::Error::last_os());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io::Error::os(ENOTDIR));
  // Tightens only the last folder, and only if we own it: with mode 0700, an existing 0755 has the
  // extra bits 055 and is changed. Existing parents keep their modes.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) != 0) {
    if (::chmod(p.c_str(), mode) != 0) return std::unexpected(io::Error::last_os());
  }
  return {};
}

std::expected<std::pair<std::filesystem::path, Wav>, io::Error> open(const std::filesystem::path& folder,
                                                                     std::string_view name) {
  if (!is_plain_component(name))
    return std::unexpected(io::Error::make(io::Kind::invalid_input, "a segment file name must be one plain name"));
  std::filesystem::path path = folder / std::string(name);
  if (auto g = contract::gate::check(path); !g) return std::unexpected(g.error());
  if (auto made = make_private_dirs(folder); !made) return std::unexpected(made.error());
  auto w = WavWriter::create(path, file_mode, true);
  if (!w) return std::unexpected(w.error());
  return std::pair{std::move(path), Wav(std::move(*w))};
}

std::expected<std::uint64_t, io::Error> repair(const std::filesystem::path& path) {
  if (auto g = contract::gate::check(path); !g) return std::unexpected(g.error());
  int raw;
  do {
    // O_NOFOLLOW makes a symbolic link at the final name fail instead of having its target
    // rewritten.
    raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io::Error::last_os());
  io::Fd fd(raw);
  std::array<char, wav_header_len> head{};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(head.size())) {
    ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io::Error::last_os());
    // The file ended inside the header; the length test below refuses it.
    if (n == 0) break;
    got += n;
  }
  if (got < static_cast<ssize_t>(head.size()) || std::memcmp(head.data(), "RIFF", 4) != 0 ||
      std::memcmp(head.data() + 8, "WAVE", 4) != 0 || std::memcmp(head.data() + 36, "data", 4) != 0)
    return std::unexpected(io::Error::make(io::Kind::invalid_data, "not a segment this build wrote"));
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io::Error::last_os());
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (len <= wav_header_len) return std::unexpected(io::Error::make(io::Kind::invalid_data, "no audio in it"));
  // Samples are two bytes, so an odd length means the last one is half written.
  if (len % 2 == 1 && ::ftruncate(fd.get(), static_cast<off_t>(len - 1)) != 0)
    return std::unexpected(io::Error::last_os());
  // The header says at most 4 GiB; a longer file keeps the largest even count that fits.
  const std::uint64_t data = std::min<std::uint64_t>((len - wav_header_len) & ~std::uint64_t{1}, 0xFFFFFFFEull - 36);
  // No whole sample: the header stays as it was created, both lengths 0.
  if (auto w = pwrite_u32(fd.get(), data == 0 ? 0 : static_cast<std::uint32_t>(data + 36), 4); !w)
    return std::unexpected(w.error());
  // For 1000 bytes of samples, offset 4 gets 1036 and offset 40 gets 1000, and 500 samples are
  // returned.
  if (auto w = pwrite_u32(fd.get(), static_cast<std::uint32_t>(data), 40); !w) return std::unexpected(w.error());
  if (::fsync(fd.get()) != 0) return std::unexpected(io::Error::last_os());
  return data / 2;
}

}  // namespace core::audio::encode

/*
 * Opens media files and reads them through duplicated descriptors, with one process-wide slot for
 * a file handed over in advance. hand_over fills the slot once, and open looks there before it
 * goes to the disk, so code that knows only the path still reads the handed-over file. Reads use
 * pread with an offset kept in At, because duplicated descriptors share one kernel file position.
 */
#include "audio/opened.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>


#include "io/file.hpp"
#include "platform/lasting.hpp"
#include "platform/sha256.hpp"
#include "text/hex.hpp"

namespace core::audio::opened {

namespace {

// The handed-over file: set once, read by any thread afterwards.
struct HandedOver {
  std::once_flag once;
  // Null until hand_over has run; open tests it without touching the once_flag.
  std::atomic<const Opened*> file{nullptr};
};
HandedOver& handed() {
  static HandedOver h;
  return h;
}

// The views point into `text`, which must outlive them. "/a//b/./" gives "/", "a", "b", and "./a"
// gives ".", "a". A ".." is kept as a component and not resolved, and no symbolic link is
// followed.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view s(text);
  if (s.starts_with('/')) out.emplace_back("/");
  bool first = true;
  while (!s.empty()) {
    auto cut = s.find('/');
    std::string_view part = s.substr(0, cut);
    s = cut == std::string_view::npos ? std::string_view{} : s.substr(cut + 1);
    if (part.empty()) continue;
    // A "." counts only as the very first component of a relative path.
    if (part == "." && !(first && out.empty())) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

std::expected<std::size_t, io::Error> At::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::pread(file_.get(), buf.data(), buf.size(), static_cast<off_t>(offset_));
    // A signal arrived before any byte was read, so the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io::Error::last_os());
    offset_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

std::expected<std::size_t, io::Error> At::read_full(std::span<std::byte> buf) {
  std::size_t got = 0;
  // One pread may return less than was asked for, so only a count of 0 is taken as the end. After
  // an error, the offset stays past the pieces already read.
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

std::expected<std::uint64_t, io::Error> At::seek(From from, std::int64_t delta) {
  // 128 bits hold an unsigned 64-bit position plus a signed delta without overflow. With a length
  // of 100, -30 from the end gives 70, and -101 gives -1, which is refused. A target past the end
  // is accepted.
  __int128 base = from == From::start ? 0 : from == From::end ? static_cast<__int128>(len_) : static_cast<__int128>(offset_);
  __int128 target = base + delta;
  if (target < 0) return std::unexpected(io::Error::make(io::Kind::invalid_input, "a seek to before the start of the file"));
  offset_ = static_cast<std::uint64_t>(target);
  return offset_;
}

std::expected<io::Fd, io::Error> Opened::duplicate() const {
  // The close-on-exec flag is set in the same call, so no program started by another thread can
  // inherit the descriptor in between.
  int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(io::Error::last_os());
  return io::Fd(d);
}

std::expected<struct ::stat, io::Error> Opened::metadata() const {
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io::Error::last_os());
  return st;
}

std::expected<At, io::Error> Opened::at(std::uint64_t offset) const {
  auto st = metadata();
  if (!st) return std::unexpected(st.error());
  auto d = duplicate();
  if (!d) return std::unexpected(d.error());
  return At(std::move(*d), offset, static_cast<std::uint64_t>(st->st_size));
}

std::expected<std::string, io::Error> Opened::sha256() const {
  auto in = at(0);
  if (!in) return std::unexpected(in.error());
  auto hasher = platform::sha256::Hasher::start();
  if (!hasher) return std::unexpected(io::Error::make(io::Kind::other, "SHA-256 is not available: " + hasher.error()));
  std::vector<std::byte> buf(1 << 20);
  // Reads in 1 MiB pieces until a read returns 0, not up to the length noted by at().
  for (;;) {
    auto n = in->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (!hasher->update(std::span(buf.data(), *n))) return std::unexpected(io::Error::make(io::Kind::other, "SHA-256 failed"));
  }
  auto digest = hasher->finish();
  if (!digest) return std::unexpected(io::Error::make(io::Kind::other, digest.error()));
  return text::hex(*digest);
}

std::expected<Opened, io::Error> open(const std::filesystem::path& p) {
  // The acquire pairs with the release in hand_over: whoever sees the pointer also sees the
  // finished Opened behind it.
  if (const Opened* h = handed().file.load(std::memory_order_acquire); h && same_components(h->path, p)) {
    auto d = h->duplicate();
    // No fallback to opening the path, which may name a different file by now.
    if (!d) return std::unexpected(d.error());
    return Opened{h->path, std::move(*d)};
  }
  auto fd = io::open_regular(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return Opened{p, std::move(*fd)};
}

std::expected<const Opened*, io::Fd> hand_over(io::Fd file, const std::filesystem::path& p) {
  HandedOver& h = handed();
  bool stored = false;
  // `file` is moved only inside this call. A later caller's lambda does not run, so its descriptor
  // is still whole and goes back as the error value.
  std::call_once(h.once, [&] {
    // Lives as long as the process: readers hold plain pointers to it.
    static platform::Lasting<const Opened> kept(Opened{p, std::move(file)});
    h.file.store(&*kept, std::memory_order_release);
    stored = true;
  });
  if (!stored) return std::unexpected(std::move(file));
  return h.file.load(std::memory_order_acquire);
}

}  // namespace core::audio::opened

/*
 * Works out the encoder's leading frame count from one of two sources. The tag reader parses one
 * word of text; the edit-list reader walks MP4 boxes from moov through each trak and stops at the
 * first that yields a count. Walk supplies the bounded search and the positional reads for it. A
 * missing box, a short read or an unusable value gives nothing for that track, and the next one is
 * tried.
 */
#include "audio/priming.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace core::audio::priming {

// Skips white space before each word and keeps the second: " 00000000 00000840 000001CA" gives
// 0x840, which is 2112. A tag with fewer than two words leaves the word empty and gives nothing.
std::optional<std::uint64_t> from_itunsmpb(std::string_view tag) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t at = 0;
  std::string_view word;
  for (int n = 0; n < 2; ++n) {
    while (at < tag.size() && is_space(tag[at])) ++at;
    std::size_t end = at;
    while (end < tag.size() && !is_space(tag[end])) ++end;
    word = tag.substr(at, end - at);
    at = end;
  }
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : word) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // A value already using its top four bits would lose them in the shift. Leading zeros cost
    // nothing, so the word may be longer than sixteen digits.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

namespace {

// A bounded walk over MP4 boxes with positional reads.
class Walk {
 public:
  explicit Walk(int fd, std::uint64_t len) : fd_(fd), len_(len) {}

  struct Box {
    std::uint64_t payload = 0;  // offset of the payload
    std::uint64_t end = 0;      // offset past the box
  };

  // The first box of `type` among the children in [from, to).
  std::optional<Box> find(std::uint64_t from, std::uint64_t to, std::string_view type) {
    std::uint64_t at = from;
    // One search looks at no more than 256 siblings, and one Walk at no more than 4096 headers in
    // all, so a file made of tiny boxes cannot hold the search for long.
    for (int seen = 0; seen < 256 && at + 8 <= to; ++seen) {
      if (++headers_ > 4096) return std::nullopt;
      std::array<unsigned char, 16> h{};
      if (!read(at, h.data(), 8)) return std::nullopt;
      std::uint64_t size = be(h.data(), 4);
      std::uint64_t header = 8;
      // A size of 1 says that the real size follows as 64 bits; a size of 0 says that the box runs
      // to the end, taken here as the end of the searched range.
      if (size == 1) {
        if (!read(at + 8, h.data() + 8, 8)) return std::nullopt;
        size = be(h.data() + 8, 8);
        header = 16;
      } else if (size == 0) {
        size = to - at;
      }
      // A size below its own header would stall the walk, and one past the range would let a child
      // reach outside its parent. Comparing with to - at avoids the overflow that at + size could
      // bring.
      if (size < header || size > to - at) return std::nullopt;
      if (std::memcmp(h.data() + 4, type.data(), 4) == 0) return Box{at + header, at + size};
      at += size;
    }
    return std::nullopt;
  }

  bool read(std::uint64_t at, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so it is repeated until all have come; end of file
    // or an error fails the whole read.
    while (got < n) {
      ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  std::optional<std::uint64_t> read_be(std::uint64_t at, std::size_t n) {
    std::array<unsigned char, 8> b{};
    if (!read(at, b.data(), n)) return std::nullopt;
    return be(b.data(), n);
  }

  std::uint64_t len() const { return len_; }

 private:
  static std::uint64_t be(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }
  int fd_;
  std::uint64_t len_;
  int headers_ = 0;
};

std::optional<std::uint64_t> from_trak(Walk& w, const Walk::Box& trak, std::uint32_t rate) {
  auto mdia = w.find(trak.payload, trak.end, "mdia");
  if (!mdia) return std::nullopt;
  auto hdlr = w.find(mdia->payload, mdia->end, "hdlr");
  if (!hdlr) return std::nullopt;
  std::array<unsigned char, 4> handler{};
  // The handler type lies after four bytes of version and flags and four more of a predefined
  // field.
  if (!w.read(hdlr->payload + 8, handler.data(), 4) || std::memcmp(handler.data(), "soun", 4) != 0) return std::nullopt;
  auto mdhd = w.find(mdia->payload, mdia->end, "mdhd");
  if (!mdhd) return std::nullopt;
  auto version = w.read_be(mdhd->payload, 1);
  if (!version) return std::nullopt;
  // Version 1 stores the two times before the timescale in 64 bits each, so it lies at 4 + 8 + 8 =
  // 20; version 0 stores them in 32 bits, which gives 4 + 4 + 4 = 12.
  auto timescale = w.read_be(mdhd->payload + (*version == 1 ? 20 : 12), 4);
  if (!timescale) return std::nullopt;
  auto edts = w.find(trak.payload, trak.end, "edts");
  if (!edts) return std::nullopt;
  auto elst = w.find(edts->payload, edts->end, "elst");
  if (!elst) return std::nullopt;
  auto ev = w.read_be(elst->payload, 1);
  auto count = w.read_be(elst->payload + 4, 4);
  if (!ev || !count || *count < 1) return std::nullopt;
  std::int64_t media_time;
  // Entries begin after four bytes of version and flags and four of count. Only the first is read,
  // and its media time follows a duration of 8 bytes in version 1 and 4 otherwise.
  if (*ev == 1) {
    auto t = w.read_be(elst->payload + 8 + 8, 8);
    if (!t) return std::nullopt;
    media_time = static_cast<std::int64_t>(*t);
  } else {
    auto t = w.read_be(elst->payload + 8 + 4, 4);
    if (!t) return std::nullopt;
    // The cast through 32 signed bits keeps the sign: 0xFFFFFFFF becomes -1, the mark of an empty
    // edit, and is refused below.
    media_time = static_cast<std::int32_t>(static_cast<std::uint32_t>(*t));
  }
  if (media_time < 1 || *timescale == 0) return std::nullopt;
  // The product may pass 64 bits, so it is taken in 128. A media time of 1024 at timescale 44100
  // and rate 16000 gives 16384000 / 44100, rounded down to 371.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(media_time) * rate / *timescale);
}

}  // namespace

std::optional<std::uint64_t> from_edit_list_of(const At& reader, std::uint32_t rate) {
  // A duplicate shares its file offset with the original, so the reader keeps its place only
  // because Walk uses pread, which leaves the offset alone.
  int dup = ::fcntl(reader.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  io::Fd own(dup);
  Walk w(own.get(), reader.len());
  auto moov = w.find(0, w.len(), "moov");
  if (!moov) return std::nullopt;
  std::uint64_t at = moov->payload;
  while (at < moov->end) {
    auto trak = w.find(at, moov->end, "trak");
    if (!trak) return std::nullopt;
    if (auto frames = from_trak(w, *trak, rate)) return frames;
    at = trak->end;
  }
  return std::nullopt;
}

}  // namespace core::audio::priming

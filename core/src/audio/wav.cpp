/*
 * Reads and writes WAV files, turning 16-bit samples into floats and back. read_wav_header walks
 * the chunks of a file and stops at the first sample; open_ours builds on it and admits 16 kHz
 * mono 16-bit integer audio, and the readers by piece, by range and of whole files all start from
 * there. WavWriter goes the other way: create writes a header with zero lengths, write buffers
 * samples, and finish, or else the destructor, flushes them and then fills in the lengths. Until
 * that last step the header declares no samples.
 */
#include "audio/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "io/file.hpp"
#include "log/machine.hpp"

namespace core::audio {

namespace {

constexpr std::size_t write_buffer = 8'192;

// Built byte by byte, so neither the machine's byte order nor the alignment of `p` matters.
std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t le32(const std::byte* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
void put16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v & 0xff);
  p[1] = std::byte(v >> 8);
}
void put32(std::byte* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v & 0xffff));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
// Compares exactly four bytes, so `tag` must have at least four.
bool tag_is(const std::byte* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }

// Reads exactly `buf.size()` bytes or fails with "format" (the file ended).
std::expected<void, WavFailure> read_exact(At& in, std::span<std::byte> buf, std::string_view what) {
  auto n = in.read_full(buf);
  if (!n) return std::unexpected(WavFailure::io(n.error()));
  if (*n < buf.size()) return std::unexpected(WavFailure::of("format", fmt::format("the file ends inside its {}", what)));
  return {};
}

}  // namespace

// Full scale is 32,767 both ways: 1.0 gives 32,767, -1.0 gives -32,767 and 0.5 gives 16,384, as
// lround rounds 16,383.5 away from zero. Louder input is clipped.
std::int16_t to_i16(float sample) {
  float clamped = std::clamp(sample, -1.0f, 1.0f);
  // clamp hands NaN through unchanged, and lround has no defined result for it, so it becomes
  // silence.
  if (std::isnan(clamped)) clamped = 0.0f;
  return static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
}

std::array<std::byte, wav_header_len> wav_header(std::uint32_t data_len) {
  std::array<std::byte, wav_header_len> h{};
  auto* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF length counts everything after its own field: 36 further header bytes and the data.
  // One second of audio has a data length of 32,000 and 32,036 here.
  put32(p + 4, data_len + 36);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put32(p + 16, 16);
  put16(p + 20, 1);
  put16(p + 22, 1);
  put32(p + 24, rate_16k);
  put32(p + 28, rate_16k * 2);
  put16(p + 32, 2);
  put16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put32(p + 40, data_len);
  return h;
}

WavFailure WavFailure::io(const io::Error& err) { return {log::Cause::io(err), err.message()}; }
WavFailure WavFailure::of(std::string_view code, std::string text) { return {log::Cause::make(code), std::move(text)}; }

// The format chunk must precede the data chunk; other chunks are skipped. On success `in` stands
// at the first data byte, where read_wav_in_pieces starts reading without a seek.
std::expected<WavHeader, WavFailure> read_wav_header(At& in) {
  std::array<std::byte, 12> riff{};
  if (auto r = read_exact(in, riff, "RIFF header"); !r) return std::unexpected(r.error());
  if (!tag_is(riff.data(), "RIFF")) return std::unexpected(WavFailure::of("format", "no RIFF tag found"));
  if (!tag_is(riff.data() + 8, "WAVE")) return std::unexpected(WavFailure::of("format", "no WAVE tag found"));

  WavHeader h;
  bool have_fmt = false;
  // A header has a handful of chunks; a file of thousands is not one we wrote or want.
  for (int chunks = 0; chunks < 1'000; ++chunks) {
    std::array<std::byte, 8> head{};
    if (auto r = read_exact(in, head, "chunk list"); !r) {
      // Running out of file here means there was no data chunk; a real read error is passed on as
      // it is.
      if (r.error().cause.ends_in("format")) return std::unexpected(WavFailure::of("format", "no data chunk found"));
      return std::unexpected(r.error());
    }
    const std::uint32_t size = le32(head.data() + 4);
    if (tag_is(head.data(), "fmt ")) {
      // 16 bytes is the shortest format chunk there is, and the upper bound keeps a false length
      // from asking for a huge buffer.
      if (size < 16 || size > 1024) return std::unexpected(WavFailure::of("format", "a format chunk of an impossible length"));
      // Chunks are padded to an even length: a size of 17 takes 18 bytes.
      std::vector<std::byte> body(size + (size & 1));
      if (auto r = read_exact(in, body, "format chunk"); !r) return std::unexpected(r.error());
      std::uint16_t tag = le16(body.data());
      h.channels = le16(body.data() + 2);
      h.sample_rate = le32(body.data() + 4);
      h.bits = le16(body.data() + 14);
      if (tag == 0xFFFE) {
        // The sub-format GUID is the 16 bytes from offset 24, so the chunk needs 40.
        if (size < 40) return std::unexpected(WavFailure::of("format", "an extensible format chunk that is too short"));
        tag = le16(body.data() + 24);  // the first two bytes of the sub-format GUID
      }
      if (tag == 1) {
        h.format = WavHeader::Format::integer;
      } else if (tag == 3) {
        h.format = WavHeader::Format::floating;
      } else {
        return std::unexpected(WavFailure::of("unsupported", fmt::format("WAV format {} is not supported", tag)));
      }
      // Zero channels or zero bits would make `frame` below 0, and the remainder a division by
      // zero.
      if (h.channels == 0) return std::unexpected(WavFailure::of("format", "a format chunk with no channels"));
      if (h.bits == 0) return std::unexpected(WavFailure::of("format", "a format chunk with 0 bits per sample"));
      have_fmt = true;
    } else if (tag_is(head.data(), "data")) {
      if (!have_fmt) return std::unexpected(WavFailure::of("format", "the data chunk comes before the format chunk"));
      h.data_offset = in.offset();
      h.declared_len = size;
      h.data_len = size;
      const std::uint64_t held = in.len() > h.data_offset ? in.len() - h.data_offset : 0;
      // When the header promises more than the file has, only the whole frames that are there
      // count. With 10,001 bytes of 16-bit mono the frame is 2 and `data_len` becomes 10,000;
      // `declared_len` keeps the header's figure.
      if (size > held) {
        const std::uint64_t frame = static_cast<std::uint64_t>(h.channels) * ((h.bits + 7u) / 8u);
        h.data_len = held - held % frame;
        log::machine::info("audio", "wav_data_cut", {{"declared", log::Value::bytes(size)}, {"held", log::Value::bytes(held)}});
      }
      return h;
    } else {
      // Widened to 64 bits first, so the largest odd size plus its padding byte does not wrap to
      // 0.
      std::uint64_t skip = static_cast<std::uint64_t>(size) + (size & 1);
      if (auto s = in.seek(At::From::current, static_cast<std::int64_t>(skip)); !s)
        return std::unexpected(WavFailure::io(s.error()));
    }
  }
  return std::unexpected(WavFailure::of("format", "no data chunk found"));
}

std::expected<WavWriter, io::Error> WavWriter::create(const std::filesystem::path& p, ::mode_t mode, bool exact) {
  auto fd = io::open_regular(p, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::unexpected(fd.error());
  io::Fd owned = std::move(*fd);
  // The mode given to open is reduced by the umask and does not apply to a file that already
  // exists; fchmod sets it as asked.
  if (exact && ::fchmod(owned.get(), mode) != 0) return std::unexpected(io::Error::last_os());
  // Both lengths stay 0 until the writer finishes: a file with zeros there was never sealed.
  auto header = wav_header(0);
  // wav_header(0) puts 36 in the RIFF length, so that field has to be cleared separately.
  std::fill_n(header.begin() + 4, 4, std::byte{0});
  if (auto w = io::write_all(owned.get(), std::string_view(reinterpret_cast<const char*>(header.data()), header.size())); !w)
    return std::unexpected(w.error());
  WavWriter writer(std::move(owned));
  writer.buf_.reserve(write_buffer);
  return writer;
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::move(o.fd_)), buf_(std::move(o.buf_)), data_len_(o.data_len_), done_(o.done_) {
  // The source no longer owns a file and must not seal one when it is destroyed.
  o.done_ = true;
}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    // The file held until now is sealed before its descriptor is replaced; a failure there is
    // dropped.
    if (!done_ && fd_) (void)seal();
    fd_ = std::move(o.fd_);
    buf_ = std::move(o.buf_);
    data_len_ = o.data_len_;
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

// A writer that was not finished still gets its samples and lengths written, but the result is
// lost. Call finish to learn of a failure.
WavWriter::~WavWriter() {
  if (!done_ && fd_) (void)seal();
}

std::expected<void, io::Error> WavWriter::flush() {
  if (buf_.empty()) return {};
  auto w = io::write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size()));
  // Emptied whether or not the write worked, so the same bytes are not written twice.
  buf_.clear();
  return w;
}

std::expected<void, io::Error> WavWriter::write(std::span<const float> samples) {
  for (float s : samples) {
    // Flushing before the sample that would not fit keeps the buffer within its reserved size.
    if (buf_.size() + 2 > write_buffer) {
      if (auto f = flush(); !f) return f;
    }
    auto v = static_cast<std::uint16_t>(to_i16(s));
    buf_.push_back(std::byte(v & 0xff));
    buf_.push_back(std::byte(v >> 8));
    data_len_ += 2;
  }
  return {};
}

std::expected<void, io::Error> WavWriter::seal() {
  // Set first, so that a failed seal is not tried again by the destructor.
  done_ = true;
  // A failed flush does not stop the lengths from being written; its error is returned at the end.
  auto f = flush();
  // The header holds 32-bit lengths; longer data keeps the largest even count it can say.
  const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_len_, 0xFFFFFFFEull - 36));
  std::array<std::byte, 4> field{};
  put32(field.data(), len + 36);
  if (::pwrite(fd_.get(), field.data(), 4, 4) != 4) return std::unexpected(io::Error::last_os());
  put32(field.data(), len);
  if (::pwrite(fd_.get(), field.data(), 4, 40) != 4) return std::unexpected(io::Error::last_os());
  return f;
}

std::expected<void, io::Error> WavWriter::finish() {
  auto s = seal();
  fd_.reset();
  return s;
}

namespace {

struct OpenedOurs {
  At in;
  WavHeader header;
};

// A 16 kHz mono 16-bit file opened after its header; any other shape is WrongShape.
std::expected<OpenedOurs, AudioError> open_ours(const std::filesystem::path& p) {
  auto read_failure = [&](const WavFailure& f) { return AudioError(AudioError::Read{p, f.cause, f.text}); };
  auto opened = opened::open(p);
  if (!opened) return std::unexpected(read_failure(WavFailure::io(opened.error())));
  auto in = opened->at(0);
  if (!in) return std::unexpected(read_failure(WavFailure::io(in.error())));
  opened->fd.reset();
  auto h = read_wav_header(*in);
  if (!h) return std::unexpected(read_failure(h.error()));
  if (h->channels != 1 || h->sample_rate != rate_16k || h->bits != 16)
    return std::unexpected(AudioError(AudioError::WrongShape{p, h->sample_rate, h->channels, h->bits}));
  // Checked after the shape, so 16-bit mono at 16 kHz with a floating format is reported as a read
  // failure, not as WrongShape.
  if (h->format != WavHeader::Format::integer)
    return std::unexpected(read_failure(WavFailure::of("sample_format", "the samples are not integers")));
  return OpenedOurs{std::move(*in), *h};
}

}  // namespace

// `sized` is called once, before the first piece, with the number of whole samples. `each` gets at
// most `piece` samples in a buffer that is reused, so the span is valid only during the call. A
// failure can come after pieces were already handed over.
std::expected<std::uint64_t, AudioError> read_wav_in_pieces(const std::filesystem::path& p, std::size_t piece,
                                                            const std::function<void(std::span<const float>)>& each,
                                                            const std::function<void(std::uint64_t)>& sized) {
  auto read_failure = [&](const WavFailure& f) { return AudioError(AudioError::Read{p, f.cause, f.text}); };
  auto opened = open_ours(p);
  if (!opened) return std::unexpected(std::move(opened.error()));
  At* in = &opened->in;
  const WavHeader* h = &opened->header;

  if (sized) sized(h->data_len / 2);
  // Pieces of whole samples; only the last may hold an odd byte.
  const std::uint64_t step = std::max<std::uint64_t>(piece, 1) * 2;
  std::vector<std::byte> bytes;
  std::vector<float> samples;
  std::uint64_t got = 0;
  while (got < h->data_len) {
    bytes.resize(static_cast<std::size_t>(std::min(step, h->data_len - got)));
    auto n = in->read_full(bytes);
    if (!n) return std::unexpected(read_failure(WavFailure::io(n.error())));
    got += *n;
    if (*n < bytes.size()) {
      if (got % 2 == 1) return std::unexpected(read_failure(WavFailure::of("unfinished", "the last sample is incomplete")));
      return std::unexpected(read_failure(WavFailure::io(
          io::Error::make(io::Kind::unexpected_eof, "the file got shorter while it was read"))));
    }
    samples.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = from_i16(static_cast<std::int16_t>(le16(bytes.data() + 2 * i)));
    // An odd total means the last piece ends in half a sample: that piece is withheld, and the
    // check after the loop fails.
    if (got % 2 == 0) each(samples);
  }
  if (h->data_len % 2 == 1) return std::unexpected(read_failure(WavFailure::of("unfinished", "the last sample is incomplete")));
  return h->data_len / 2;
}

std::expected<std::vector<float>, AudioError> read_wav_range(const std::filesystem::path& p, std::uint64_t first,
                                                             std::uint64_t count) {
  auto read_failure = [&](const WavFailure& f) { return AudioError(AudioError::Read{p, f.cause, f.text}); };
  auto opened = open_ours(p);
  if (!opened) return std::unexpected(std::move(opened.error()));
  At* in = &opened->in;
  const WavHeader* h = &opened->header;
  const std::uint64_t held = h->data_len / 2;
  std::vector<float> samples;
  if (first >= held) return samples;
  // With 10,000 samples held, first 9,000 and count 5,000 give 1,000. Comparing with held - first
  // avoids the overflow that first + count could have.
  const std::uint64_t n = std::min(count, held - first);
  if (auto at = in->seek(At::From::start, static_cast<std::int64_t>(h->data_offset + 2 * first)); !at)
    return std::unexpected(read_failure(WavFailure::io(at.error())));
  std::vector<std::byte> bytes(static_cast<std::size_t>(2 * n));
  auto got = in->read_full(bytes);
  if (!got) return std::unexpected(read_failure(WavFailure::io(got.error())));
  // Unlike in read_wav_in_pieces, a file that shrank gives fewer samples, not a failure.
  samples.resize(*got / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = from_i16(static_cast<std::int16_t>(le16(bytes.data() + 2 * i)));
  return samples;
}

std::expected<Pcm, AudioError> read_wav(const std::filesystem::path& p) {
  Pcm pcm;
  pcm.path = p;
  constexpr std::size_t piece = std::size_t{1} << 20;
  // The first callback appends each piece; the second runs before it and reserves the full length,
  // so `samples` does not regrow.
  auto read = read_wav_in_pieces(
      p, piece, [&](std::span<const float> samples) { pcm.samples.insert(pcm.samples.end(), samples.begin(), samples.end()); },
      [&](std::uint64_t len) { pcm.samples.reserve(static_cast<std::size_t>(len)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return pcm;
}

std::expected<void, io::Error> write_wav(const std::filesystem::path& p, std::span<const float> samples) {
  auto w = WavWriter::create(p);
  if (!w) return std::unexpected(w.error());
  // On a failed write the writer's destructor still seals the file, while the caller gets the
  // write error.
  if (auto r = w->write(samples); !r) return r;
  return w->finish();
}

}  // namespace core::audio

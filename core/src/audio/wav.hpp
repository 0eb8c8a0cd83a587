#pragma once
// The one WAV form this system writes (16 kHz, mono, signed 16-bit PCM, a
// 44-byte header), its reader, and a header reader for WAV files of any shape.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.hpp"
#include "audio/opened.hpp"
#include "io/error.hpp"
#include "io/fd.hpp"
#include "log/cause.hpp"

namespace core::audio {

inline constexpr std::uint32_t rate_16k = 16'000;
inline constexpr std::size_t wav_header_len = 44;

// Float to stored integer: clamped, scaled by 32767, halves away from zero.
std::int16_t to_i16(float sample);
// Stored integer to float: divided by 32768.
inline float from_i16(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }

// The 44-byte header of our form, sealed for a data chunk of `data_len` bytes.
std::array<std::byte, wav_header_len> wav_header(std::uint32_t data_len);

// What a WAV file's header says.
struct WavHeader {
  enum class Format { integer, floating, other };
  Format format = Format::other;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_offset = 0;   // byte offset of the first sample
  std::uint64_t declared_len = 0;  // bytes the data chunk's header declares
  // Bytes of data there are: the declared length, cut to whole sample frames
  // of what the file holds after the header when it declares more.
  std::uint64_t data_len = 0;

  // Samples over all channels that the data holds.
  std::uint64_t samples() const { return bits == 0 ? 0 : data_len / ((bits + 7) / 8); }
  // Whether this is our 16 kHz mono 16-bit integer form.
  bool is_ours() const { return format == Format::integer && channels == 1 && sample_rate == rate_16k && bits == 16; }
};

// A failure of the WAV reader or writer: its cause ("format", "unfinished",
// "unsupported", "sample_format", or the I/O error's) and its text.
struct WavFailure {
  log::Cause cause;
  std::string text;
  static WavFailure io(const io::Error& err);
  static WavFailure of(std::string_view code, std::string text);
};

// Reads the RIFF header and chunk list up to the data chunk. A data length
// past the end of the file (a streaming writer's 0xFFFFFFFF, a file cut
// short) is logged and cut to what the file holds.
[[nodiscard]] std::expected<WavHeader, WavFailure> read_wav_header(At& in);

// A WAV file of our form being written through an 8 KiB buffer. Dropped
// without finish, it still fills in the lengths and flushes, ignoring errors.
class WavWriter {
 public:
  // Creates (truncating) the file with `mode` before the process mask and writes
  // the header; `exact` also narrows an existing file to `mode`.
  [[nodiscard]]
  static std::expected<WavWriter, io::Error> create(const std::filesystem::path& p, ::mode_t mode = 0666,
                                                    bool exact = false);
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  ~WavWriter();

  [[nodiscard]] std::expected<void, io::Error> write(std::span<const float> samples);
  // Writes both lengths into the header, then flushes. No sync to disk.
  [[nodiscard]] std::expected<void, io::Error> finish();
  // Hands the buffered samples to the system, so that a process killed
  // afterwards still leaves them in the file.
  [[nodiscard]] std::expected<void, io::Error> flush();
  std::uint64_t samples_written() const { return data_len_ / 2; }

 private:
  explicit WavWriter(io::Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] std::expected<void, io::Error> seal();
  io::Fd fd_;
  std::vector<std::byte> buf_;
  std::uint64_t data_len_ = 0;
  bool done_ = false;
};

// Reads a 16 kHz mono 16-bit WAV file; any other shape is WrongShape.
[[nodiscard]] std::expected<Pcm, AudioError> read_wav(const std::filesystem::path& p);
// read_wav without holding the samples: they are handed to `each` in pieces of
// at most `piece` samples as they are read, and the failures are read_wav's,
// so a file that fails half-way has had its first pieces handed over already.
// `sized` learns the number of samples from the header before any is read.
// The number of samples the file holds.
[[nodiscard]]
std::expected<std::uint64_t, AudioError> read_wav_in_pieces(const std::filesystem::path& p, std::size_t piece,
                                                            const std::function<void(std::span<const float>)>& each,
                                                            const std::function<void(std::uint64_t)>& sized = {});
// Samples [first, first + count) of a 16 kHz mono 16-bit WAV file, fewer when
// the file ends first; only those are read, whatever the file's length.
[[nodiscard]]
std::expected<std::vector<float>, AudioError> read_wav_range(const std::filesystem::path& p, std::uint64_t first,
                                                             std::uint64_t count);
// Writes the samples as a 16 kHz mono 16-bit WAV file.
[[nodiscard]] std::expected<void, io::Error> write_wav(const std::filesystem::path& p, std::span<const float> samples);

}  // namespace core::audio

#pragma once
// One recorded track as a continuous 16 kHz mono signal, although it lies in
// many segment files with gaps between them: every file is opened once and
// kept open, ranges are read on demand with positional reads, and gaps read
// as silence. A file found shorter while it is read ends its part there.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/segments.hpp"
#include "io/fd.hpp"

namespace core::audio::track {

// A readable 16 kHz mono source.
class Samples {
 public:
  virtual ~Samples() = default;
  virtual std::uint64_t len() const = 0;
  // Appends the samples of positions from … to − 1 (cut at len).
  virtual void read_into(std::uint64_t from, std::uint64_t to, std::vector<float>& out) const = 0;
  bool is_empty() const { return len() == 0; }
  std::vector<float> read_range(std::uint64_t from, std::uint64_t to) const {
    std::vector<float> out;
    read_into(from, to, out);
    return out;
  }
};

// One segment file of the track, opened.
struct Part {
  std::uint64_t data_offset = 0;  // byte offset of the first sample
  std::uint64_t start = 0;        // track position of the first sample
  std::uint64_t len = 0;          // samples the file held when opened (never more than its header declares)
  io::Fd file;
};

class TrackAudio final : public Samples {
 public:
  // Segments that are not in our WAV form are decoded into `scratch` first.
  // The failure is a text for people.
  [[nodiscard]]
  static std::expected<TrackAudio, std::string> open(std::span<const segments::Placed> placed,
                                                     const std::filesystem::path& scratch);

  // The furthest end of any part, as far as its file still holds samples.
  std::uint64_t len() const override;
  // Never fails: gaps and unreadable bytes stay silent; a later part wins
  // where parts overlap. A file that ends early shortens its part, and what
  // no part holds any more is not appended.
  void read_into(std::uint64_t from, std::uint64_t to, std::vector<float>& out) const override;
  const std::vector<Part>& parts() const { return parts_; }

 private:
  // Lowers part i's length to `held` samples, if it is longer.
  void shorten(std::size_t i, std::uint64_t held) const;

  std::vector<Part> parts_;
  // Samples each part still holds: reads that find a file cut short lower it.
  std::unique_ptr<std::atomic<std::uint64_t>[]> held_;
};

}  // namespace core::audio::track

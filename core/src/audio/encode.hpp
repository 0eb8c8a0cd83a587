#pragma once
// Segment files being written: 16 kHz mono 16-bit WAV, created for the user
// alone, and the repair of one a recorder left unsealed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "audio/wav.hpp"
#include "io/error.hpp"

namespace core::audio::encode {

// A segment file being written.
class SegmentWriter {
 public:
  virtual ~SegmentWriter() = default;
  [[nodiscard]] virtual std::expected<void, io::Error> write(std::span<const float> samples) = 0;
  // Puts what was written so far into the file (no sync to disk).
  [[nodiscard]] virtual std::expected<void, io::Error> flush() = 0;
  // Completes the file; the writer is not used afterwards.
  [[nodiscard]] virtual std::expected<void, io::Error> finish() = 0;
};

class Wav final : public SegmentWriter {
 public:
  explicit Wav(WavWriter w) : w_(std::move(w)) {}
  [[nodiscard]]
  std::expected<void, io::Error> write(std::span<const float> samples) override { return w_.write(samples); }
  [[nodiscard]] std::expected<void, io::Error> flush() override { return w_.flush(); }
  [[nodiscard]] std::expected<void, io::Error> finish() override { return w_.finish(); }
  std::uint64_t samples_written() const { return w_.samples_written(); }

 private:
  WavWriter w_;
};

// Whether a name from a manifest stays inside its folder: one component, not
// empty, "." or "..", without "/" or a NUL.
bool is_plain_component(std::string_view name);

// Segment files and their folders are the user's alone.
inline constexpr ::mode_t file_mode = 0600;
inline constexpr ::mode_t folder_mode = 0700;

// Creates `folder` (0700) and the file `name` in it (0600, truncated), with
// the header written. `name` must be one plain component.
[[nodiscard]]
std::expected<std::pair<std::filesystem::path, Wav>, io::Error> open(const std::filesystem::path& folder,
                                                                     std::string_view name);

// Fills in the lengths of a segment a recorder left unsealed, dropping an
// incomplete last byte, and syncs it: the number of samples it holds.
[[nodiscard]] std::expected<std::uint64_t, io::Error> repair(const std::filesystem::path& path);

// Creates the missing folders of `p` with `mode`, and narrows `p` itself to it
// when it is ours and wider.
[[nodiscard]]
std::expected<void, io::Error> make_private_dirs(const std::filesystem::path& p, ::mode_t mode = folder_mode);

}  // namespace core::audio::encode

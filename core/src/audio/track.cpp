/*
 * Presents a track's segment files as one signal read by track position. TrackAudio::open uses a
 * WAV that already has the right shape as it is, decodes the others into `scratch`, and keeps a
 * descriptor for each. read_into lays silence over the requested range and copies in each part
 * that crosses it. Readers share the lengths in `held_`: a read that finds a file cut short lowers
 * its length, which can move the end that len() reports.
 */
#include "audio/track.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "audio/decode.hpp"
#include "audio/load.hpp"
#include "audio/opened.hpp"
#include "audio/wav.hpp"

namespace core::audio::track {

namespace {

// The part of a file in our form, or nothing.
std::optional<Part> usable(const std::filesystem::path& path, std::uint64_t start, std::string* failure) {
  auto f = opened::open(path);
  if (!f) {
    if (failure) *failure = f.error().message();
    return std::nullopt;
  }
  auto at = f->at(0);
  if (!at) {
    if (failure) *failure = at.error().message();
    return std::nullopt;
  }
  auto h = read_wav_header(*at);
  if (!h || !h->is_ours()) {
    if (failure) *failure = path.string();
    return std::nullopt;
  }
  return Part{h->data_offset, start, h->data_len / 2, std::move(f->fd)};
}

}  // namespace

std::expected<TrackAudio, std::string> TrackAudio::open(std::span<const segments::Placed> placed,
                                                        const std::filesystem::path& scratch) {
  TrackAudio t;
  for (const auto& seg : placed) {
    std::optional<Part> part;
    if (has_wav_extension(seg.path)) part = usable(seg.path, seg.start, nullptr);
    // A WAV that cannot be used as it stands goes through the decoder; a failure there, or in the
    // decoded file, ends the whole call.
    if (!part) {
      auto decoded = decode::to_wav_16k_mono(seg.path, scratch);
      if (!decoded) return std::unexpected(decoded.error().message());
      std::string failure;
      part = usable(*decoded, seg.start, &failure);
      if (!part) return std::unexpected(failure);
    }
    t.parts_.push_back(std::move(*part));
  }
  // Atomics cannot be moved, so they live in a heap array, which keeps TrackAudio itself movable.
  t.held_ = std::make_unique<std::atomic<std::uint64_t>[]>(t.parts_.size());
  for (std::size_t i = 0; i < t.parts_.size(); ++i) t.held_[i].store(t.parts_[i].len, std::memory_order_relaxed);
  return t;
}

std::uint64_t TrackAudio::len() const {
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < parts_.size(); ++i)
    end = std::max(end, parts_[i].start + held_[i].load(std::memory_order_relaxed));
  return end;
}

void TrackAudio::shorten(std::size_t i, std::uint64_t held) const {
  std::uint64_t was = held_[i].load(std::memory_order_relaxed);
  // A failed exchange reloads `was`, so the loop stops once another reader has stored the same or
  // a smaller length.
  while (held < was && !held_[i].compare_exchange_weak(was, held, std::memory_order_relaxed)) {
  }
}

void TrackAudio::read_into(std::uint64_t from, std::uint64_t to, std::vector<float>& out) const {
  const std::uint64_t end = std::min(to, len());
  if (from >= end) return;
  const std::size_t base = out.size();
  out.resize(base + (end - from), 0.0f);
  std::vector<unsigned char> bytes;
  for (std::size_t k = 0; k < parts_.size(); ++k) {
    const Part& p = parts_[k];
    // For positions 8,000 to 20,000 and a part starting at 16,000, lo is 16,000 and the samples
    // land 8,000 places into the new range.
    const std::uint64_t lo = std::max(from, p.start);
    const std::uint64_t hi = std::min(p.start + held_[k].load(std::memory_order_relaxed), end);
    if (lo >= hi) continue;
    bytes.resize((hi - lo) * 2);
    const auto at = static_cast<off_t>(p.data_offset + (lo - p.start) * 2);
    std::size_t got = 0;
    bool ended = false;
    while (got < bytes.size()) {
      ssize_t n = ::pread(p.file.get(), bytes.data() + got, bytes.size() - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // Only a read of 0 bytes means the file ended. On an error the rest stays silent and the
      // part keeps its length.
      ended = n == 0;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The file ends before the samples it held when opened: it was cut short.
    if (ended) shorten(k, lo - p.start + got / 2);
    float* dst = out.data() + base + (lo - from);
    for (std::size_t i = 0; 2 * i + 1 < got; ++i)
      dst[i] = from_i16(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  // Silence past the end of what the files still hold is no audio.
  const std::uint64_t held = std::min(end, len());
  // If 16,000 to 48,000 was asked for and the last file now ends at 40,000, 24,000 samples remain.
  // The test keeps the subtraction from wrapping when the track now ends before `from`.
  if (held < end) out.resize(base + (held > from ? held - from : 0));
}

}  // namespace core::audio::track

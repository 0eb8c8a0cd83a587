#pragma once
// Everything the system analyses is 16 kHz mono: interleaved audio is averaged
// to one channel, and a polyphase windowed-sinc filter takes a stream from any
// integer rate to 16,000 samples per second, pushed in pieces of any size,
// with no delay between input and output times.
#include <cstdint>
#include <span>
#include <vector>

namespace core::audio::resample {

class Resampler {
 public:
  // 16,000 and 0 give a pass-through.
  explicit Resampler(std::uint32_t rate);

  // Appends every output sample the input so far allows.
  void push(std::span<const float> input, std::vector<float>& out);
  // Appends what remains at the end of the stream; called once, after the last push.
  void flush(std::vector<float>& out);

  bool pass_through() const { return phases_.empty(); }
  std::uint64_t up() const { return up_; }
  std::uint64_t down() const { return down_; }
  const std::vector<std::vector<float>>& phases() const { return phases_; }

 private:
  void produce(std::vector<float>& out);

  std::vector<std::vector<float>> phases_;
  std::vector<float> history_;
  std::uint64_t base_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t up_ = 1;
  std::uint64_t down_ = 1;
  std::uint64_t start_ = 0;
};

// One sample per complete frame of `channels` interleaved samples (their
// mean); 0 or 1 channels copy the input.
void downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out);

}  // namespace core::audio::resample

#pragma once
// What a recording asks of capture and what capture hands back: the tracks,
// the request, the permission standings, blocks of 16 kHz audio and the
// result of one poll.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace core::capture {

// A capture track; every list of tracks puts mic before system.
enum class Which : std::uint8_t { mic = 0, system = 1 };
std::string_view word(Which track);

struct Request {
  std::chrono::nanoseconds open_within{};  // all the waiting that opening may take
  bool mic = false;
  bool system = false;
  // The wanted tracks, mic first.
  std::vector<Which> tracks() const;
};

enum class Standing : std::uint8_t { granted = 0, denied = 1, not_asked = 2, cannot_check = 3 };
std::string_view word(Standing standing);
// One of the four words, white space trimmed from both ends; anything else is none.
std::optional<Standing> parse_standing(std::string_view text);

// 16 kHz mono samples of one track: 1600 of them from live capture.
struct Block {
  std::vector<float> samples;
  Which track = Which::mic;
};

// A break in capture that the recorder answers with `rebuild`.
enum class Interruption : std::uint8_t { input_device_changed = 0, slept = 1 };
std::string_view word(Interruption why);

using Instant = std::chrono::steady_clock::time_point;

struct Polled {
  std::vector<Block> blocks;  // in the order they were cut
  std::vector<Interruption> interruptions;
  // Per track that delivered during the poll, when the last sample of its
  // newest block arrived; one entry per track, the latest at the end.
  std::vector<std::pair<Which, Instant>> heard;
  Instant at{};        // when the poll's last pass began
  bool ended = false;  // the source has nothing more to give

  // Records a track's newest arrival, replacing (and moving to the end) an earlier entry.
  void hear(Which track, Instant when);
};

// Live capture delivers blocks of exactly this many samples (100 ms).
inline constexpr std::size_t block_samples = 1600;
inline constexpr std::uint32_t rate = 16'000;

}  // namespace core::capture

#pragma once
// Ordering download regions by measured speed: every region is asked at once
// for the start of the biggest unit it serves, and the region that delivers
// fastest goes first. Within a region the manifest's order stays.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "models/download.hpp"

namespace core::models::measure {

// What one region is asked for.
struct Probe {
  std::string region;
  std::string url;
  std::uint64_t size = 0;  // the pinned size of the unit behind `url`
};

inline constexpr std::chrono::seconds TIME_LIMIT{3};
inline constexpr std::uint64_t READ_LIMIT = 2'097'152;

// One probe per region, in the order regions first appear, each on the
// region's biggest unit (the earlier unit on equal sizes).
std::vector<Probe> probes(std::span<const download::Unit> units);

// The region names, fastest first; equal speeds keep their first appearance.
// With fewer than two regions nothing is asked of the network.
std::vector<std::string> measure(std::span<const download::Unit> units, download::Fetcher& fetcher,
                                 const download::Stop& stop, std::chrono::nanoseconds time_limit,
                                 std::uint64_t read_limit);

// measure with 3 s and 2 MiB.
std::vector<std::string> fastest_first(std::span<const download::Unit> units, download::Fetcher& fetcher,
                                       const download::Stop& stop);

// Bytes per second: bytes × 1000 / whole milliseconds (at least 1).
unsigned __int128 speed(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace core::models::measure

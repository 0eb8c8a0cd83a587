#pragma once
// Speech fixtures for capture tests and how closely a track matches them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "capture/sound_server.hpp"

namespace test_support {

struct Speech {
  std::filesystem::path played;  // espeak-ng's own file, as paplay plays it
  std::vector<float> at_16k;     // the same at 16 kHz, to compare with a track
};

// Speaks the words into `name`.wav in the folder; empty samples when a tool failed.
inline Speech speak(const std::filesystem::path& folder, const std::string& name, const std::string& words) {
  Speech s{folder / (name + ".wav"), {}};
  const auto reference = folder / (name + "-16k.wav");
  if (run({"espeak-ng", "-w", s.played.string(), words}) != 0) return s;
  if (run({"sox", s.played.string(), "-r", "16000", "-c", "1", "-b", "16", reference.string()}) != 0) return s;
  if (auto pcm = core::audio::read_wav(reference)) s.at_16k = std::move(pcm->samples);
  return s;
}

struct Match {
  double correlation = 0;
  std::ptrdiff_t lag = 0;  // where the reference starts in the track, in samples
};

// The normalised correlation of the reference with the track at a lag.
inline double correlation_at(const std::vector<float>& track, const std::vector<float>& ref, std::ptrdiff_t lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const std::ptrdiff_t j = lag + static_cast<std::ptrdiff_t>(i);
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(track.size())) continue;
    xy += double(track[j]) * ref[i];
    xx += double(track[j]) * track[j];
    yy += double(ref[i]) * ref[i];
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// The best lag within [from, to]: a coarse search every 8 samples, then a fine one around the best.
inline Match best_match(const std::vector<float>& track, const std::vector<float>& ref, std::ptrdiff_t from,
                        std::ptrdiff_t to) {
  Match best;
  best.correlation = -2;
  for (std::ptrdiff_t lag = from; lag <= to; lag += 8)
    if (double c = correlation_at(track, ref, lag); c > best.correlation) best = {c, lag};
  const std::ptrdiff_t around = best.lag;
  for (std::ptrdiff_t lag = around - 8; lag <= around + 8; ++lag)
    if (double c = correlation_at(track, ref, lag); c > best.correlation) best = {c, lag};
  return best;
}

}  // namespace test_support

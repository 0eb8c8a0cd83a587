/*
 * Cuts the sample stream of one track into utterances. accept() evens out the volume through
 * Level, feeds whole windows to the voice detector and takes its finished segments through
 * collect(), while speech that runs on too long is cut before it ends; finish() pads and flushes
 * what is left. Positions are sample counts from the start of the track, and the raw and the
 * gained history share one offset, so they must grow and shrink together. cut_upto_ marks the end
 * of what was already given out, so that a forced cut and the detector's later segment do not
 * deliver the same samples twice.
 */
#include "pipeline/segmenter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contract/render/times.hpp"
#include "json/hundredths.hpp"

namespace core::pipeline::segmenter {
namespace {

constexpr std::uint64_t LEVEL_BLOCK = 320;   // 20 ms
constexpr std::uint32_t FLOOR_RUN = 75;      // 1.5 s of level blocks
// Keeps near-silence from passing as speech: however low the floor, a block must exceed 0.000178 *
// 3.1623, about 0.00056.
constexpr float LOWEST_REFERENCE = 0.000178f;
constexpr float SPEECH_ABOVE = 3.1623f;      // 10 dB
constexpr float TARGET_RMS = 0.0631f;
constexpr std::uint64_t HISTORY_TAIL = 1600;
// Serves twice in trim(): as the spare stretch kept behind the needed samples and as the least
// amount dropped at once.
constexpr std::uint64_t HISTORY_MARGIN = 80000;

double seconds(std::uint64_t samples) { return json::hundredths(static_cast<double>(samples) / RATE); }

}  // namespace

// Returns the gains for the first and last sample of `x`. The end gain is remembered as the next
// call's start, so the volume does not jump between blocks unless the peak limit lowers it. The 20
// ms sums carry over between calls; the peak belongs to this call alone.
std::pair<float, float> Level::push(std::span<const float> x) {
  float peak = 0.0f;
  for (const float s : x) {
    block_sum_ += static_cast<double>(s) * static_cast<double>(s);
    peak = std::max(peak, std::fabs(s));
    if (++block_count_ < LEVEL_BLOCK) continue;
    const auto rms = static_cast<float>(std::sqrt(block_sum_ / static_cast<double>(LEVEL_BLOCK)));
    current_min_ = std::min(current_min_, rms);
    if (++run_ == FLOOR_RUN) {
      floor_ = current_min_;
      current_min_ = std::numeric_limits<float>::max();
      run_ = 0;
    }
    // The lower of the running minimum and the last full run's minimum: a drop in background noise
    // counts at once, a rise only when a run completes.
    const float reference = std::max(std::min(current_min_, floor_), LOWEST_REFERENCE);
    if (rms > reference * SPEECH_ABOVE) {
      if (speech_blocks_ == 0) {
        speech_blocks_ = 1;
        speech_level_ = rms;
      } else {
        if (speech_blocks_ < std::numeric_limits<std::uint32_t>::max()) ++speech_blocks_;
        // A plain mean at first, then from 1000 speech blocks (20 s) on a slow follower with
        // weight 0.001. A loud block counts as at most four times the level: at level 0.01, a
        // second block of 0.2 counts as 0.04 and gives 0.025.
        const float w = std::max(1.0f / static_cast<float>(speech_blocks_), 0.001f);
        speech_level_ += w * (std::min(rms, 4.0f * speech_level_) - speech_level_);
      }
    }
    block_sum_ = 0.0;
    block_count_ = 0;
  }
  // Gain only raises: no speech yet or a level of 0.2 gives 1, a level of 0.00631 gives 10.
  const float target = speech_blocks_ == 0 ? 1.0f : std::clamp(TARGET_RMS / speech_level_, 1.0f, 100.0f);
  // Holds the loudest sample to 0.99 after gain, so a peak of 0.5 allows 1.98. Input already above
  // that passes unchanged.
  const float limit = peak > 0.0f ? std::max(0.99f / peak, 1.0f) : 100.0f;
  const std::pair gains{std::min(gain_, limit), std::min(target, limit)};
  gain_ = gains.second;
  return gains;
}

Segmenter::Segmenter(Track track, speech::vad::Vad vad, std::size_t window, std::uint64_t lead)
    : vad_(std::move(vad)), window_(window), lead_(lead), track_(track) {
  staging_.reserve(4 * window_);
}

std::expected<Segmenter, speech::SpeechError> Segmenter::create(Track track, const std::filesystem::path& vad_model,
                                                                const speech::VadSettings& settings) {
  auto vad = speech::vad::Vad::create(vad_model, settings);
  if (!vad) return std::unexpected(std::move(vad.error()));
  // At least 1, because accept() divides by it.
  const auto window = static_cast<std::size_t>(std::max<std::int32_t>(settings.window, 1));
  // How far behind the fed samples a newly detected speech is assumed to begin. At 16 kHz, 0.25 s
  // and a window of 512 give 4000 + 1024 = 5024.
  const auto lead = static_cast<std::uint64_t>(std::llround(static_cast<double>(settings.min_speech_s) * RATE)) +
                    2 * window;
  return Segmenter(track, std::move(*vad), window, lead);
}

Utterance Segmenter::make(std::uint64_t at, std::span<const float> samples) const {
  Utterance u;
  u.audio.assign(samples.begin(), samples.end());
  u.raw.assign(samples.size(), 0.0f);
  // The part of the span still held; 0 elsewhere.
  const std::uint64_t held_end = history_offset_ + raw_history_.size();
  // With history held from 80000 on, a span starting at 79000 keeps zeros in its first 1000 raw
  // samples.
  const std::uint64_t from = std::max(at, history_offset_);
  const std::uint64_t to = std::min(at + samples.size(), held_end);
  if (from < to) {
    std::copy(raw_history_.begin() + static_cast<std::ptrdiff_t>(from - history_offset_),
              raw_history_.begin() + static_cast<std::ptrdiff_t>(to - history_offset_),
              u.raw.begin() + static_cast<std::ptrdiff_t>(from - at));
  }
  u.t0 = seconds(at);
  u.t1 = seconds(at + samples.size());
  u.start = at;
  u.track = track_;
  return u;
}

void Segmenter::collect(std::vector<Utterance>& out) {
  for (auto& segment : vad_.drain()) {
    const auto s = static_cast<std::uint64_t>(std::max<std::int32_t>(segment.start, 0));
    const std::uint64_t end = s + segment.samples.size();
    speech_start_.reset();
    last_end_ = end;
    // With cut_upto_ at 50000, a segment [40000, 60000) yields only [50000, 60000).
    const std::uint64_t from = std::max(s, cut_upto_);
    if (from < end) {
      const std::span<const float> part(segment.samples.data() + (from - s), end - from);
      for (auto& piece : split_long(make(from, part))) out.push_back(std::move(piece));
    }
    cut_upto_ = std::max(cut_upto_, end);
  }
}

std::vector<Utterance> Segmenter::accept(std::span<const float> x) {
  std::vector<Utterance> out;
  const std::uint64_t block_start = total_in_;
  total_in_ += x.size();
  raw_history_.insert(raw_history_.end(), x.begin(), x.end());

  const auto [g0, g1] = level_.push(x);
  if (g0 == 1.0f && g1 == 1.0f) {
    last_block_.assign(x.begin(), x.end());
  } else {
    last_block_.resize(x.size());
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The ramp reaches g1 on the last sample; a single sample takes g1 directly, as n - 1 would
      // be 0.
      const float g = n == 1 ? g1 : g0 + (g1 - g0) * static_cast<float>(i) / static_cast<float>(n - 1);
      last_block_[i] = x[i] * g;
    }
  }
  gained_history_.insert(gained_history_.end(), last_block_.begin(), last_block_.end());
  staging_.insert(staging_.end(), last_block_.begin(), last_block_.end());

  const std::size_t windows = staging_.size() / window_;
  for (std::size_t w = 0; w < windows; ++w) {
    vad_.accept(std::span<const float>(staging_.data() + w * window_, window_));
    fed_ += window_;
    collect(out);
    if (!vad_.detected()) continue;
    // The start is an estimate, held to no earlier than the end of the last segment.
    if (!speech_start_) speech_start_ = std::max(last_end_, fed_ > lead_ ? fed_ - lead_ : 0);
    const std::uint64_t base = std::max(cut_upto_, *speech_start_);
    // `base` is the first sample not yet given out. It must still be in the history, or the
    // subtraction below would wrap around.
    if (fed_ - base >= FORCED_CUT && base >= history_offset_) {
      const std::span<const float> piece(gained_history_.data() + (base - history_offset_), FORCED_CUT);
      out.push_back(make(base, piece));
      cut_upto_ = base + FORCED_CUT;
      speech_since_ = seconds(cut_upto_);
    }
  }
  staging_.erase(staging_.begin(), staging_.begin() + static_cast<std::ptrdiff_t>(windows * window_));

  if (vad_.detected()) {
    // A time set earlier, or by a forced cut above, stays.
    if (!speech_since_) speech_since_ = seconds(block_start);
  } else {
    speech_since_.reset();
  }
  trim();
  return out;
}

// Keeps everything from the start of speech not yet given out, or the last 1600 samples if that
// reaches further back, plus the margin. Erasing at the front moves the rest, so it waits for
// 80000 samples: without speech, the first drop comes at 161600.
void Segmenter::trim() {
  std::uint64_t keep = total_in_ > HISTORY_TAIL ? total_in_ - HISTORY_TAIL : 0;
  if (speech_start_) keep = std::min(keep, std::max(cut_upto_, *speech_start_));
  keep = keep > HISTORY_MARGIN ? keep - HISTORY_MARGIN : 0;
  const std::uint64_t drop = keep > history_offset_ ? keep - history_offset_ : 0;
  if (drop < HISTORY_MARGIN) return;
  const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(drop, raw_history_.size()));
  raw_history_.erase(raw_history_.begin(), raw_history_.begin() + n);
  gained_history_.erase(gained_history_.begin(), gained_history_.begin() + n);
  history_offset_ += static_cast<std::uint64_t>(n);
}

std::vector<Utterance> Segmenter::finish() {
  std::vector<Utterance> out;
  if (!staging_.empty()) {
    // accept() leaves less than a window in staging_, so this cannot underflow. Both histories get
    // the same zeros, to cover the positions the detector is fed.
    const std::size_t pad = window_ - staging_.size();
    staging_.resize(window_, 0.0f);
    raw_history_.resize(raw_history_.size() + pad, 0.0f);
    gained_history_.resize(gained_history_.size() + pad, 0.0f);
    vad_.accept(staging_);
    fed_ += window_;
    staging_.clear();
  }
  vad_.flush();
  speech_since_.reset();
  collect(out);
  speech_start_.reset();
  return out;
}

std::vector<Utterance> split_long(Utterance u) {
  const std::size_t n = u.audio.size();
  if (n <= LONGEST) return {std::move(u)};
  // Rounding up twice gives near-equal parts instead of a tiny last one: if LONGEST were 100, 250
  // samples would make 3 parts of 84, 84 and 82.
  const std::size_t k = (n + LONGEST - 1) / LONGEST;
  const std::size_t length = (n + k - 1) / k;
  std::vector<Utterance> pieces;
  for (std::size_t m = 0; m < n; m += length) {
    const std::size_t e = std::min(m + length, n);
    Utterance p;
    p.audio.assign(u.audio.begin() + static_cast<std::ptrdiff_t>(m), u.audio.begin() + static_cast<std::ptrdiff_t>(e));
    p.raw.assign(u.raw.begin() + static_cast<std::ptrdiff_t>(std::min(m, u.raw.size())),
                 u.raw.begin() + static_cast<std::ptrdiff_t>(std::min(e, u.raw.size())));
    p.start = u.start + m;
    p.t0 = json::hundredths(u.t0 + static_cast<double>(m) / RATE);
    // The last part takes the end time as it was, so rounding cannot shift it.
    p.t1 = e == n ? u.t1 : json::hundredths(u.t0 + static_cast<double>(e) / RATE);
    p.track = u.track;
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// On equal starts the microphone goes first, then the earlier end; full ties keep their order.
void merge_by_t0(std::vector<Utterance>& utterances) {
  std::stable_sort(utterances.begin(), utterances.end(), [](const Utterance& a, const Utterance& b) {
    if (a.t0 < b.t0) return true;
    if (b.t0 < a.t0) return false;
    if (a.track != b.track) return a.track == Track::mic;
    return a.t1 < b.t1;
  });
}

}  // namespace core::pipeline::segmenter

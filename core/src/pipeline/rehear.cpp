/*
 * Works on the diarizer's frames, a flat array with one speech probability per slot for every 10
 * ms, and on the microphone audio that goes with them. The free functions threshold the
 * probabilities into runs of speech and derive from these the speaker turns, the long pauses, the
 * pieces to recognise and the exact extent of a line. Cleaned is a forward-only reader: it feeds
 * both tracks to the echo canceller in step, levels what comes out and keeps a window of it for
 * the caller. Without a canceller it levels the microphone as it is.
 */
#include "pipeline/rehear.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

#include "contract/session/record.hpp"
#include "json/hundredths.hpp"

namespace core::pipeline::rehear {

namespace {

constexpr double RATE = 16000.0;
constexpr std::uint64_t SAMPLES_PER_FRAME = 160;
// Pauses a speaker's turn bridges, in frames (1.0 s).
constexpr std::size_t BRIDGED_FRAMES = 100;
// Room for floating-point error in the 25 s test.
constexpr double PIECE_LIMIT_S = MOST_PIECE_S + 0.000000001;
// Added on both sides of a piece, so one may run up to 0.4 s over the 25 s limit.
constexpr double WIDEN_S = 0.2;
// The microphone is pushed, and the output levelled, in blocks of 0.1 s.
constexpr std::uint64_t STEP = 1600;
// How far the system track is read ahead of the microphone.
constexpr std::uint64_t FAR_AHEAD = 8320;

// A half-open range of frames.
struct Run {
  std::size_t first = 0;
  std::size_t end = 0;
};

// Whole rows only; an incomplete one at the end is ignored.
std::size_t frame_count(std::span<const float> frames) { return frames.size() / SLOTS; }

// Each maximal stretch of frames whose probability for the slot is above 0.5.
std::vector<Run> active_runs(std::span<const float> frames, std::size_t slot) {
  std::vector<Run> runs;
  const std::size_t n = frame_count(frames);
  bool open = false;
  std::size_t first = 0;
  for (std::size_t f = 0; f < n; ++f) {
    const bool active = frames[f * SLOTS + slot] > 0.5f;
    if (active && !open) first = f;
    if (!active && open) runs.push_back({first, f});
    open = active;
  }
  // Speech that lasts to the final frame has no silent frame to close it, so it is closed here.
  if (open) runs.push_back({first, n});
  return runs;
}

std::uint64_t to_sample(double s) { return static_cast<std::uint64_t>(std::round(std::max(s, 0.0) * RATE)); }

struct Span {
  double start = 0.0;
  double end = 0.0;
};

// Spans cut into pieces of at most 25 s, at the longest pause that allows it.
std::vector<Span> cut_long(const std::vector<Span>& spans) {
  std::vector<Span> out;
  // Needs at least one span; pieces() returns early when there is none.
  const double last_end = spans.back().end;
  std::size_t i = 0;
  while (i < spans.size()) {
    const double h = spans[i].start;
    // Whatever is left goes out as one piece once it fits, pauses included.
    if (last_end - h <= PIECE_LIMIT_S) {
      out.push_back({h, last_end});
      break;
    }
    std::optional<std::size_t> best;
    double best_pause = 0.0;
    for (std::size_t k = i; k + 1 < spans.size() && spans[k].end - h <= PIECE_LIMIT_S; ++k) {
      const double pause = spans[k + 1].start - spans[k].end;
      // Of equal pauses the later wins, which makes the longer piece. For speech at 0-10, 12-20
      // and 21-30 s the pauses in reach are 2 s and 1 s, so the cut falls after 10 and the rest,
      // 18 s long, is the second piece.
      if (!best || pause >= best_pause) {
        best = k;
        best_pause = pause;
      }
    }
    if (best) {
      out.push_back({h, spans[*best].end});
      i = *best + 1;
      continue;
    }
    // No pause within reach: equal parts.
    const double e = spans[i].end;
    // Reached only when a single span is over the limit by itself: 60 s gives three parts of 20 s.
    // The small subtraction keeps rounding error from turning an exact 50 s into three parts.
    const auto n = static_cast<std::size_t>(std::max(std::ceil((e - h) / MOST_PIECE_S - 0.000000001), 1.0));
    for (std::size_t j = 0; j < n; ++j) {
      out.push_back({h + static_cast<double>(j) * (e - h) / static_cast<double>(n),
                     h + static_cast<double>(j + 1) * (e - h) / static_cast<double>(n)});
    }
    ++i;
  }
  return out;
}

// The runs of every slot merged where they overlap or touch, in time order.
std::vector<Run> merged_runs(std::span<const float> frames) {
  std::vector<Run> runs;
  for (std::size_t slot = 0; slot < SLOTS; ++slot) {
    auto of_slot = active_runs(frames, slot);
    runs.insert(runs.end(), of_slot.begin(), of_slot.end());
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return std::tie(a.first, a.end) < std::tie(b.first, b.end); });
  std::vector<Run> merged;
  for (const auto& run : runs) {
    // Relies on the sort by start. The later end is kept because a run may lie inside the previous
    // one: [0, 50), [10, 20) and [50, 60) become [0, 60).
    if (!merged.empty() && run.first <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, run.end);
    } else {
      merged.push_back(run);
    }
  }
  return merged;
}

}  // namespace

std::vector<contract::session::DiarizationSegment> turns(std::span<const float> frames, Track track) {
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> all;
  for (std::size_t slot = 0; slot < SLOTS; ++slot) {
    std::vector<Run> joined;
    for (const auto& run : active_runs(frames, slot)) {
      // The runs of a slot ascend without overlapping, so the subtraction cannot wrap. Only the
      // slot's own gaps count: another voice speaking meanwhile does not end the turn, and turns
      // of different slots may overlap.
      if (!joined.empty() && run.first - joined.back().end <= BRIDGED_FRAMES) {
        joined.back().end = run.end;
      } else {
        joined.push_back(run);
      }
    }
    for (const auto& t : joined) all.emplace_back(t.first, t.end, slot);
  }
  std::sort(all.begin(), all.end());
  std::vector<contract::session::DiarizationSegment> out;
  out.reserve(all.size());
  const std::string name(contract::session::word(track));
  for (const auto& [first, end, slot] : all) {
    out.push_back({json::hundredths(static_cast<double>(first) * FRAME_S), json::hundredths(static_cast<double>(end) * FRAME_S),
                   name + "-" + std::to_string(slot)});
  }
  return out;
}

// A pause counts only if no slot speaks for more than 100 frames. Runs [0, 300) and [450, 600)
// give the samples [48000, 72000). Silence before the first run or after the last is not reported.
std::vector<Piece> quiet(std::span<const float> frames) {
  const auto merged = merged_runs(frames);
  std::vector<Piece> out;
  for (std::size_t i = 1; i < merged.size(); ++i)
    if (merged[i].first - merged[i - 1].end > BRIDGED_FRAMES)
      out.push_back({merged[i - 1].end * SAMPLES_PER_FRAME, merged[i].first * SAMPLES_PER_FRAME});
  return out;
}

std::vector<Piece> pieces(std::span<const float> frames, std::uint64_t total) {
  const auto merged = merged_runs(frames);
  if (merged.empty()) return {};
  // Pieces end only where the 25 s limit needs it: the recogniser hears as
  // much around each word as it can.
  std::vector<Span> spans;
  spans.reserve(merged.size());
  for (const auto& m : merged)
    spans.push_back({static_cast<double>(m.first) * FRAME_S, static_cast<double>(m.end) * FRAME_S});
  const std::vector<Span> cut = cut_long(spans);
  const double duration = static_cast<double>(total) / RATE;
  std::vector<Piece> out;
  for (std::size_t j = 0; j < cut.size(); ++j) {
    // Neighbours share the pause between them at its middle, so widening never makes them overlap:
    // with speech ending at 10.0 s and resuming at 10.2 s, both edges move to 10.1 s.
    const double before = j == 0 ? 0.0 : (cut[j - 1].end + cut[j].start) / 2.0;
    const double after = j + 1 == cut.size() ? duration : (cut[j].end + cut[j + 1].start) / 2.0;
    const double start = std::max({cut[j].start - WIDEN_S, before, 0.0});
    const double end = std::min({cut[j].end + WIDEN_S, after, duration});
    const std::uint64_t first = to_sample(start);
    const std::uint64_t last = std::min(to_sample(end), total);
    // Drops a piece that lies wholly beyond `total`, where the frames reach further than the
    // audio.
    if (last > first) out.push_back({first, last});
  }
  return out;
}

Piece speech_in(std::span<const float> frames, std::size_t slot, Piece span) {
  const std::uint64_t n = frame_count(frames);
  const std::uint64_t f0 = span.first / SAMPLES_PER_FRAME;
  // Rounded up, so a frame the span only partly covers is looked at too; the result is clamped
  // back to the span.
  const std::uint64_t f1 = std::min(n, (span.end + SAMPLES_PER_FRAME - 1) / SAMPLES_PER_FRAME);
  if (span.end <= span.first || f0 >= f1) return span;
  auto speaks = [&](std::uint64_t f, bool any) {
    const auto row = frames.subspan(static_cast<std::size_t>(f) * SLOTS, SLOTS);
    if (!any) return slot < SLOTS && row[slot] > 0.5f;
    return std::any_of(row.begin(), row.end(), [](float p) { return p > 0.5f; });
  };
  // Looks for the slot's own speech first and, failing that, for anyone's; with neither, the span
  // comes back unchanged. For [100, 1000) with speech in frames 2 to 4 the answer is [320, 800).
  for (const bool any : {false, true}) {
    std::uint64_t first = f0;
    while (first < f1 && !speaks(first, any)) ++first;
    if (first == f1) continue;
    // Needs no lower bound, as `first` is known to speak.
    std::uint64_t last = f1 - 1;
    while (!speaks(last, any)) --last;
    return {std::max(span.first, first * SAMPLES_PER_FRAME), std::min(span.end, (last + 1) * SAMPLES_PER_FRAME)};
  }
  return span;
}

// Keeps pointers to both tracks, which must outlive the reader. The output changes are told to the
// canceller before any audio is pushed.
Cleaned::Cleaned(const audio::track::Samples& mic, const audio::track::Samples& system,
                 std::span<const std::pair<std::uint64_t, Output>> outputs,
                 std::unique_ptr<audio::aec::Canceller> canceller)
    : canceller_(std::move(canceller)), mic_(&mic), system_(&system), mic_len_(mic.len()), system_len_(system.len()) {
  scratch_.reserve(9600);
  block_.reserve(STEP);
  if (canceller_) {
    canceller_->look_ahead();
    for (const auto& [position, kind] : outputs) canceller_->note_output(position, kind);
  }
}

// One step of the canceller, which must exist. The system track goes in first and 8320 samples
// further than the microphone: the first step pushes it to 9920 and the microphone to 1600, if the
// tracks are that long.
void Cleaned::advance() {
  if (mic_pushed_ < mic_len_) {
    const std::uint64_t l = std::min(mic_len_, mic_pushed_ + STEP);
    const std::uint64_t target = std::min(system_len_, l + FAR_AHEAD);
    if (system_pushed_ < target) {
      scratch_.clear();
      system_->read_into(system_pushed_, target, scratch_);
      // A short read is filled with silence, so that the positions of the two tracks stay aligned.
      scratch_.resize(target - system_pushed_, 0.0f);
      canceller_->push_far(scratch_);
      system_pushed_ = target;
    }
    scratch_.clear();
    mic_->read_into(mic_pushed_, l, scratch_);
    scratch_.resize(l - mic_pushed_, 0.0f);
    canceller_->push_mic(scratch_);
    mic_pushed_ = l;
    canceller_->run(system_pushed_ >= system_len_);
  } else {
    canceller_->finish();
    // Tells cancel_echo that no more output will come, which ends its wait for a full block.
    done_ = true;
  }
  const auto out = canceller_->take_output();
  ready_.insert(ready_.end(), out.begin(), out.end());
}

// Reads must go forward: samples before the window are gone, so an earlier `from` is moved up and
// the answer may be shorter than asked. The span is valid until the next call.
std::span<const float> Cleaned::cancel_echo(std::uint64_t from, std::uint64_t to) {
  to = std::min(to, mic_len_);
  const std::uint64_t s = std::min(std::max(from, window_start_), to);
  // What lies before this read is let go.
  const std::uint64_t keep_from = std::min(produced_, s);
  if (keep_from > window_start_) {
    const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep_from - window_start_, window_.size()));
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    window_start_ += drop;
  }
  // Audio between two requests is also run through the canceller and the level, since both carry
  // state along the track; it is just not kept.
  while (produced_ < to) {
    const std::uint64_t e = std::min(mic_len_, produced_ + STEP);
    const auto need = static_cast<std::size_t>(e - produced_);
    block_.clear();
    if (!canceller_) {
      mic_->read_into(produced_, e, block_);
    } else {
      while (ready_.size() < need && !done_) advance();
      const std::size_t n = std::min(need, ready_.size());
      block_.insert(block_.end(), ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
      ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    block_.resize(need, 0.0f);  // a short read stays in step as silence

    const auto [g0, g1] = level_.push(block_);
    if (g0 != 1.0f || g1 != 1.0f) {
      const std::size_t n = block_.size();
      for (std::size_t i = 0; i < n; ++i) {
        // The gain moves in a straight line from the block's first sample to its last, avoiding a
        // jump; a single sample takes the end gain, as the division would be by zero.
        const float g = n == 1 ? g1 : g0 + (g1 - g0) * static_cast<float>(i) / static_cast<float>(n - 1);
        block_[i] *= g;
      }
    }
    // For a read from 2000 the block [0, 1600) is discarded, and of [1600, 3200) the samples from
    // offset 400 are kept, so the window starts at 2000.
    if (s < e) {
      const std::uint64_t offset = s > produced_ ? s - produced_ : 0;
      if (window_.empty()) window_start_ = produced_ + offset;
      window_.insert(window_.end(), block_.begin() + static_cast<std::ptrdiff_t>(offset), block_.end());
    } else {
      window_.clear();
      window_start_ = e;
    }
    // Whole blocks are produced, so this may pass `to`; the surplus stays in the window for the
    // next read.
    produced_ = e;
  }
  if (s < window_start_ || s >= to) return {};
  return std::span<const float>(window_).subspan(static_cast<std::size_t>(s - window_start_),
                                                 static_cast<std::size_t>(to - s));
}

// Each pair is a first sample and whether the audio from there on is passed on as recorded; the
// list begins at 0 in every case.
std::vector<std::pair<std::uint64_t, bool>> Cleaned::modes() const {
  if (!canceller_) return {{0, true}};
  auto out = canceller_->modes();
  // Before the first emission the canceller is off.
  if (out.empty() || out.front().first > 0) out.insert(out.begin(), {0, true});
  return out;
}

}  // namespace core::pipeline::rehear

/*
 * Takes microphone and far-end samples and gives back a microphone signal of the same length,
 * switching between the canceller's result and the raw input. The push methods queue samples and
 * meter their loudness, and run takes one frame at a time through step once the far end reaches
 * far enough. step asks the engine to clean the frame, updates the on/off state and hands both
 * versions to emit, which writes one of them or, with a look-ahead, keeps both until commit. Every
 * 200 frames estimate_lead compares the two meters and may switch cleaning on or move the far-end
 * read position. Positions are absolute sample counts from the start, and finish must come last.
 */
#include "audio/aec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_WEBRTC_AUDIO_PROCESSING_SONAME
#error "the build names the echo canceller library's SONAME"
#endif

namespace core::audio::aec {

namespace {

namespace so = platform::shared_library;

// The library's one entry point we call; everything else is reached through
// the object it makes. Its C++ name as the library exports it.
using Create = webrtc::AudioProcessing* (*)(const webrtc::Config&);
// A symbol lookup checks no types, so this string and the signature in Create have to change
// together.
constexpr const char* create_symbol = "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE";

struct Entry {
  Create create = nullptr;
};

void fill(const so::Binder& bind, Entry& entry) { bind(entry.create, create_symbol); }

// Opened when the first canceller is made and kept open for the process;
// null when the library or its entry point cannot be had.
Create creator() {
  // The static runs once for the process, so a failed lookup is remembered too: later calls return
  // null without trying again.
  static const Create found = []() -> Create {
    auto library = so::open_table<Entry>({{QUORVEL_WEBRTC_AUDIO_PROCESSING_SONAME, fill}});
    if (!library) return nullptr;
    static platform::Lasting<so::Bound<Entry>> kept(std::move(*library));
    return kept->table.create;
  }();
  return found;
}

constexpr std::uint64_t FAR_HISTORY = 25'600;     // 1.6 s kept before the read position
constexpr std::uint64_t HOLD_LIMIT = 96'000;      // 6 s held at most before the first decision
constexpr std::uint64_t ERLE_LOOK_BACK = 80'000;  // an echo reduction applies 5 s back
// Longer than both reaches back, 5 s for erle and 2000 frames (20 s) for aligned, so a switch-on
// can still change what it asks for.
constexpr std::uint64_t LOOK_AHEAD_SPAN = 416'000;  // 26 s pending in a whole-recording run
constexpr std::uint64_t QUIET_LIMIT = 3'000;      // 30 s of far-end activity without effect
// Room for the 2000 frames estimate_lead compares, plus its 100 lags to each side and the shift
// between the tracks.
constexpr std::size_t MAX_LEVELS = 2'600;
// Cleaning starts at 3 dB but counts as without effect only below 1 dB; between the two the state
// stays as it is, so it does not flap.
constexpr double ERLE_ON = 3.0;
constexpr double ERLE_KEEP = 1.0;
constexpr float ACTIVE_DB = -55.0f;
constexpr float FLOOR_DB = -70.0f;
// Going from the starting lead of 1280 to this one moves the far-end read position back 25280
// samples, just within FAR_HISTORY. Change these together.
constexpr std::int64_t LEAD_MIN = -24'000;
constexpr std::int64_t LEAD_MAX = 8'000;
constexpr std::int64_t ALIGNED_AT = 800;  // where a realigned echo path puts the far end

// Second-order Butterworth high-pass at 200 Hz for 16 kHz (Q = 1/sqrt 2).
constexpr double B0 = 0.9459768560027901, B1 = -1.8919537120055803, B2 = 0.9459768560027901;
constexpr double A1 = -1.8890330793945247, A2 = 0.8948743446166357;

// The small addend keeps the logarithm finite for silence, which gives -120 and is raised to the
// floor of -70. A mean square of 0.0001 gives -40.
float db(double mean_square) { return std::max(static_cast<float>(10.0 * std::log10(mean_square + 1e-12)), FLOOR_DB); }

// Filter state below this is zero to every level (-600 dB, far under the
// floor); left alone, digital silence decays it into subnormal numbers, which
// cost the processor many times a normal sample's work.
constexpr double STATE_FLOOR = 1e-30;

class WebrtcEngine final : public Engine {
 public:
  explicit WebrtcEngine(webrtc::AudioProcessing* apm) : apm_(apm) {}

  // The library writes a result for the far end as well, so the read-only frame is copied to
  // scratch_ first. A frame may hold at most FRAME samples.
  bool render(std::span<const float> frame) override {
    std::copy(frame.begin(), frame.end(), scratch_.begin());
    const float* src = scratch_.data();
    float* dest = scratch_.data();
    return apm_->ProcessReverseStream(&src, config_, config_, &dest) == webrtc::AudioProcessing::kNoError;
  }

  bool capture(std::span<float> frame, int delay_ms) override {
    // The legacy canceller wants the render-to-capture delay with every frame;
    // its delay-agnostic search refines it. Measured here: told less than the
    // far-end lead, it loses a converged echo path for seconds after a quiet far end.
    if (apm_->set_stream_delay_ms(delay_ms) != webrtc::AudioProcessing::kNoError) return false;
    const float* src = frame.data();
    float* dest = frame.data();
    return apm_->ProcessStream(&src, config_, config_, &dest) == webrtc::AudioProcessing::kNoError;
  }

  // Nothing is returned until the library has measured a value; step then keeps the last erle_
  // instead of taking -100 for a real reading.
  std::optional<int> erle() override {
    webrtc::EchoCancellation::Metrics metrics{};
    if (apm_->echo_cancellation()->GetMetrics(&metrics) != webrtc::AudioProcessing::kNoError) return std::nullopt;
    const int value = metrics.echo_return_loss_enhancement.instant;
    if (value <= ERLE_ABSENT) return std::nullopt;
    return value;
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_{16'000, 1};
  std::array<float, FRAME> scratch_{};
};

}  // namespace

std::string_view word(Why why) {
  switch (why) {
    case Why::erle:
      return "erle";
    case Why::aligned:
      return "aligned";
    case Why::headphones:
      return "headphones";
    case Why::no_effect:
      return "no_effect";
  }
  return "no_effect";
}

std::unique_ptr<Engine> webrtc_engine() {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  const Create create = creator();
  if (!create) return nullptr;
  std::unique_ptr<webrtc::AudioProcessing> apm(create(config));
  if (!apm) return nullptr;
  const webrtc::StreamConfig mono(16'000, 1);
  if (apm->Initialize(webrtc::ProcessingConfig{{mono, mono, mono, mono}}) != webrtc::AudioProcessing::kNoError)
    return nullptr;
  auto* ec = apm->echo_cancellation();
  // The chain stops at the first refusal, and the caller then gets null rather than a
  // half-configured canceller. Metrics must be on because erle reads them.
  const bool ok = apm->high_pass_filter()->Enable(false) == 0 && apm->noise_suppression()->Enable(false) == 0 &&
                  apm->gain_control()->Enable(false) == 0 && apm->level_estimator()->Enable(false) == 0 &&
                  apm->voice_detection()->Enable(false) == 0 && apm->echo_control_mobile()->Enable(false) == 0 &&
                  ec->enable_drift_compensation(false) == 0 &&
                  ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) == 0 &&
                  ec->enable_metrics(true) == 0 && ec->Enable(true) == 0;
  if (!ok) return nullptr;
  return std::make_unique<WebrtcEngine>(apm.release());
}

// Runs each sample through the same filter twice, x to y to w, and averages the energy of w over a
// frame. Filter state and a partly filled frame carry over between calls, so pieces of any size
// give the same levels.
void LevelMeter::push(std::span<const float> samples) {
  for (float sample : samples) {
    const double x = sample;
    const double y = B0 * x + B1 * x1_ + B2 * x2_ - A1 * y1_ - A2 * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    const double w = B0 * y + B1 * z1_ + B2 * z2_ - A1 * w1_ - A2 * w2_;
    z2_ = z1_;
    z1_ = y;
    w2_ = w1_;
    w1_ = w;
    energy_ += w * w;
    // z1_ and z2_ always equal y1_ and y2_, so the test below covers all eight values by looking
    // at six.
    if (++count_ == FRAME) {
      // One frame shrinks it at most ten-thousandfold: checked once a frame, it never reaches the subnormals.
      if (std::max({std::abs(x1_), std::abs(x2_), std::abs(y1_), std::abs(y2_), std::abs(w1_), std::abs(w2_)}) <
          STATE_FLOOR)
        x1_ = x2_ = y1_ = y2_ = z1_ = z2_ = w1_ = w2_ = 0;
      levels_.push_back(db(energy_ / static_cast<double>(FRAME)));
      energy_ = 0;
      count_ = 0;
      if (levels_.size() > MAX_LEVELS) {
        levels_.pop_front();
        ++dropped_;
      }
    }
  }
}

bool LevelMeter::stored(std::int64_t k) const {
  return k >= static_cast<std::int64_t>(dropped_) && k < static_cast<std::int64_t>(frames());
}

// Frame numbers stay absolute after old levels are dropped: with 400 dropped, frame 450 is
// levels_[50]. k may be negative, hence the signed comparison in stored.
float LevelMeter::level(std::int64_t k) const {
  return stored(k) ? levels_[static_cast<std::size_t>(k - static_cast<std::int64_t>(dropped_))] : FLOOR_DB;
}

std::unique_ptr<Canceller> Canceller::make() {
  auto engine = webrtc_engine();
  if (!engine) return nullptr;
  return std::make_unique<Canceller>(std::move(engine));
}

// The 112 zeros delay the raw signal as much as the library delays the clean one. emit later drops
// the first 112 samples of both, so output sample n belongs to microphone sample n.
Canceller::Canceller(std::unique_ptr<Engine> engine) : engine_(std::move(engine)), raw_delay_(DELAY_FILL, 0.0f) {}

void Canceller::push_mic(std::span<const float> samples) {
  mic_meter_.push(samples);
  mic_queue_.insert(mic_queue_.end(), samples.begin(), samples.end());
  mic_in_ += samples.size();
}

void Canceller::push_far(std::span<const float> samples) {
  far_meter_.push(samples);
  const std::int64_t keep = std::max<std::int64_t>(0, lead_ + static_cast<std::int64_t>(mic_pos_) -
                                                          static_cast<std::int64_t>(FAR_HISTORY));
  const auto ukeep = static_cast<std::uint64_t>(keep);
  drop_far_before(ukeep);
  mic_in_at_far_ = mic_in_;
  const std::uint64_t n = samples.size();
  // Far-end audio that arrives too late to be read is counted but not queued. With keep at 5000,
  // far_end_ at 4000 and 1600 new samples, the first 1000 are skipped and far_base_ becomes 5000.
  const std::uint64_t skip = ukeep > far_end_ ? std::min(n, ukeep - far_end_) : 0;
  far_queue_.insert(far_queue_.end(), samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
  far_end_ += n;
  far_base_ = far_end_ - far_queue_.size();
}

// Removing entries at or after the position keeps the list sorted, which output_at relies on when
// it stops early. Notes at 0, 1600 and 3200 followed by a new one at 1600 leave 0 and 1600.
void Canceller::note_output(std::uint64_t position, Output kind) {
  std::erase_if(outputs_, [&](const auto& entry) { return entry.first >= position; });
  outputs_.emplace_back(position, kind);
}

// Has to come before the first run: the look-ahead counts from position 0 and matches out_pos_
// only while nothing has been emitted. A second call would discard pending samples.
void Canceller::look_ahead() { look_ahead_.emplace(); }

std::optional<Canceller::Output> Canceller::output_at(std::uint64_t position) const {
  std::optional<Output> kind;
  for (const auto& [at, k] : outputs_) {
    if (at > position) break;
    kind = k;
  }
  return kind;
}

void Canceller::run(bool flush) {
  while (mic_queue_.size() >= FRAME) {
    // Worked out anew for each frame because step can change lead_. At the start the lead is 1280,
    // so the first frame waits until 1440 far-end samples have come.
    const std::int64_t p = static_cast<std::int64_t>(mic_pos_) + lead_;
    if (!flush && p + static_cast<std::int64_t>(FRAME) > static_cast<std::int64_t>(far_end_)) break;
    step(flush);
  }
  trim_far();
}

void Canceller::trim_far() {
  const std::int64_t keep =
      std::max<std::int64_t>(0, lead_ + static_cast<std::int64_t>(mic_pos_) - static_cast<std::int64_t>(FAR_HISTORY));
  drop_far_before(static_cast<std::uint64_t>(keep));
}

void Canceller::drop_far_before(std::uint64_t keep) {
  if (far_base_ >= keep || far_queue_.empty()) return;
  const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(keep - far_base_, far_queue_.size()));
  far_queue_.erase(far_queue_.begin(), far_queue_.begin() + n);
  far_base_ += static_cast<std::uint64_t>(n);
}

// Far-end samples outside the queue, whether already dropped or not yet there, are read as
// silence. The on/off decision comes before emit, so it already applies to this frame.
void Canceller::step(bool /*flush*/) {
  const std::int64_t p = static_cast<std::int64_t>(mic_pos_) + lead_;
  std::array<float, FRAME> far{};
  double far_energy = 0;
  for (std::size_t k = 0; k < FRAME; ++k) {
    const std::int64_t at = p + static_cast<std::int64_t>(k);
    if (at >= static_cast<std::int64_t>(far_base_) && at < static_cast<std::int64_t>(far_end_))
      far[k] = far_queue_[static_cast<std::size_t>(at - static_cast<std::int64_t>(far_base_))];
    far_energy += static_cast<double>(far[k]) * far[k];
  }
  std::array<float, FRAME> a{};
  std::array<float, FRAME> b{};
  std::copy_n(mic_queue_.begin(), FRAME, a.begin());
  mic_queue_.erase(mic_queue_.begin(), mic_queue_.begin() + FRAME);
  b = a;
  const float far_level = db(far_energy / static_cast<double>(FRAME));
  if (far_level > ACTIVE_DB) ++active_far_;

  // A lead of 1280 samples gives 80 ms; a negative lead, where the far end is read from behind the
  // microphone, is reported as 0.
  const int delay_ms = static_cast<int>(std::max<std::int64_t>(0, lead_) * 1000 / 16'000);
  const bool cleaned = engine_->render(far) && engine_->capture(a, delay_ms);

  // The raw microphone, delayed as much as the library delays the clean one.
  raw_delay_.insert(raw_delay_.end(), b.begin(), b.end());
  std::copy_n(raw_delay_.begin(), FRAME, b.begin());
  raw_delay_.erase(raw_delay_.begin(), raw_delay_.begin() + FRAME);

  if (frames_ % 10 == 0)
    if (auto e = engine_->erle()) erle_ = *e;

  const auto kind = output_at(mic_pos_);
  const bool headphones = kind == Output::headphones;
  if (headphones) {
    if (on_) why_ = Why::headphones;
    on_ = false;
    quiet_frames_ = 0;
  } else {
    if (erle_ >= ERLE_ON) switch_on(Why::erle, mic_pos_ > ERLE_LOOK_BACK ? mic_pos_ - ERLE_LOOK_BACK : 0);
    if (on_) {
      // Only frames with an active far end and a reduction below 1 dB count towards the limit. A
      // silent far end neither adds to the count nor resets it.
      if (erle_ >= ERLE_KEEP) {
        quiet_frames_ = 0;
      } else if (far_level > ACTIVE_DB && ++quiet_frames_ >= QUIET_LIMIT) {
        why_ = Why::no_effect;
        on_ = false;
        quiet_frames_ = 0;
      }
    }
  }
  // After a refusal a may hold the undelayed input, so the delayed raw frame takes its place and
  // the timing stays unbroken.
  if (!cleaned) a = b;

  bool emit_now = true;
  // Until the first far-end activity, frames go out at once. After it both versions are held, and
  // once cleaning switches on, headphones are noted or 6 s have gathered, the whole held start
  // goes out in one mode, ahead of the current frame.
  if (!settled_) {
    if (on_ || held_clean_.size() >= HOLD_LIMIT || headphones) {
      settled_ = true;
    } else if (active_far_ > 0) {
      held_clean_.insert(held_clean_.end(), a.begin(), a.end());
      held_raw_.insert(held_raw_.end(), b.begin(), b.end());
      emit_now = false;
    }
  }
  if (emit_now) {
    if (!held_clean_.empty()) {
      emit(held_clean_, held_raw_, !on_);
      held_clean_.clear();
      held_raw_.clear();
    }
    emit(a, b, !on_);
  }

  mic_pos_ += FRAME;
  ++frames_;
  // Runs every 2 s, after mic_pos_ has advanced, so a new lead takes effect with the next frame.
  if (frames_ % 200 == 0) estimate_lead();
  if (look_ahead_) commit(mic_pos_ > LOOK_AHEAD_SPAN ? mic_pos_ - LOOK_AHEAD_SPAN : 0);
}

// Must be called before out_pos_ advances, since it records where the new mode begins. Output
// counts as raw before the first entry, so a raw start adds a mode but no Switch, while a clean
// start adds both.
void Canceller::record_mode(bool raw_mode) {
  if (modes_.empty() || modes_.back().second != raw_mode) {
    const bool previous = modes_.empty() ? true : modes_.back().second;
    modes_.emplace_back(out_pos_, raw_mode);
    if (raw_mode != previous) switches_.push_back(Switch{out_pos_, why_, !raw_mode});
  }
}

// clean and raw must be equally long, as both are cut by the same amount. The first frame of 160
// loses 112 samples and leaves 48.
void Canceller::emit(std::span<const float> clean, std::span<const float> raw, bool raw_mode) {
  const std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(clean.size(), to_drop_));
  to_drop_ -= d;
  clean = clean.subspan(d);
  raw = raw.subspan(d);
  if (!look_ahead_) {
    record_mode(raw_mode);
    const auto& piece = raw_mode ? raw : clean;
    output_.insert(output_.end(), piece.begin(), piece.end());
    out_pos_ += piece.size();
    return;
  }
  auto& la = *look_ahead_;
  la.clean.insert(la.clean.end(), clean.begin(), clean.end());
  la.raw.insert(la.raw.end(), raw.begin(), raw.end());
  la.mode.insert(la.mode.end(), clean.size(), raw_mode);
  if (!raw_mode) la.remarkable_end = la.first + la.mode.size();
}

// Without a look-ahead only the state changes. With one, pending samples turn clean from the
// latest of three limits: at microphone position 300000 erle asks for 220000 on, but if clean
// output last ended at 250000, marking starts there. Stretches with headphones stay raw.
void Canceller::switch_on(Why why, std::uint64_t from) {
  if (on_) return;
  if (look_ahead_) {
    auto& la = *look_ahead_;
    const std::uint64_t end = la.first + la.mode.size();
    for (std::uint64_t pos = std::max({from, la.remarkable_end, la.first}); pos < end; ++pos)
      if (output_at(pos) != Output::headphones) la.mode[pos - la.first] = false;
    la.remarkable_end = end;
  }
  why_ = why;
  on_ = true;
}

// Makes pending samples final up to an absolute position; after this a switch-on can no longer
// change them. finish passes the largest value to empty the queues.
void Canceller::commit(std::uint64_t upto) {
  auto& la = *look_ahead_;
  while (la.first < upto && !la.mode.empty()) {
    const bool raw_mode = la.mode.front();
    la.mode.pop_front();
    const float clean = la.clean.empty() ? 0.0f : la.clean.front();
    const float raw = la.raw.empty() ? 0.0f : la.raw.front();
    if (!la.clean.empty()) la.clean.pop_front();
    if (!la.raw.empty()) la.raw.pop_front();
    record_mode(raw_mode);
    output_.push_back(raw_mode ? raw : clean);
    ++out_pos_;
    ++la.first;
  }
}

// Finds the lag, in frames, at which loudness rises in the microphone follow those in the far end;
// microphone frame k is compared with far-end frame k - lag. The search covers 100 frames (1 s) to
// either side of s, the lag that fits the current lead: for 1280, (800 - 1280) / 160 = -3.
void Canceller::estimate_lead() {
  const std::int64_t s = (ALIGNED_AT - lead_) / static_cast<std::int64_t>(FRAME);
  const auto mic_frames = static_cast<std::int64_t>(mic_meter_.frames());
  const auto far_frames = static_cast<std::int64_t>(far_meter_.frames());
  // These bounds keep each frame read below within both meters at every lag tried, including the
  // frame before it that onset needs.
  const std::int64_t hi = std::min(far_frames + s - 100, mic_frames);
  const std::int64_t lo = std::max({hi - 2000, static_cast<std::int64_t>(mic_meter_.dropped()) + 1,
                                    s + static_cast<std::int64_t>(far_meter_.dropped()) + 101, std::int64_t{1}});
  if (hi - lo < 500) {
    aligned_ = false;
    return;
  }
  std::int64_t active = 0;
  for (std::int64_t k = lo; k < hi; ++k)
    if (far_meter_.stored(k - s) && far_meter_.level(k - s) > ACTIVE_DB) ++active;
  // At least a tenth of the window must have far-end activity, or there is too little to line up.
  if (active * 10 < hi - lo) {
    aligned_ = false;
    return;
  }
  const auto n = static_cast<std::size_t>(hi - lo);
  std::vector<float> m(n);
  std::vector<float> r(n + 200);
  // The rise over the previous frame rather than the level itself, so a constant difference in
  // loudness between the tracks does not matter.
  auto onset = [](const LevelMeter& meter, std::int64_t k) { return meter.level(k) - meter.level(k - 1); };
  for (std::size_t i = 0; i < n; ++i) m[i] = onset(mic_meter_, lo + static_cast<std::int64_t>(i));
  for (std::size_t j = 0; j < r.size(); ++j) r[j] = onset(far_meter_, lo - s - 100 + static_cast<std::int64_t>(j));
  float em = 0;
  for (float v : m) em += v * v;
  // A flat microphone level has no onsets, and dividing by its energy below would be a division by
  // zero.
  if (em <= 0) {
    aligned_ = false;
    return;
  }
  std::array<float, 201> corr{};
  for (std::int64_t lag = s - 100; lag <= s + 100; ++lag) {
    const auto off = static_cast<std::size_t>(s + 100 - lag);
    float c = 0;
    float er = 0;
    for (std::size_t i = 0; i < n; ++i) {
      c += m[i] * r[i + off];
      er += r[i + off] * r[i + off];
    }
    corr[static_cast<std::size_t>(lag - (s - 100))] = er > 0 ? c / std::sqrt(em * er) : 0.0f;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < corr.size(); ++i)
    if (corr[i] >= corr[best]) best = i;
  // The runner-up is sought at least 4 frames from the best lag, because the neighbours of a true
  // peak are high as well. The peak must beat it by 0.05 and reach 0.25 itself.
  float second = -std::numeric_limits<float>::max();
  for (std::size_t i = 0; i < corr.size(); ++i)
    if ((i > best ? i - best : best - i) >= 4) second = std::max(second, corr[i]);
  if (!(corr[best] - second >= 0.05f && corr[best] >= 0.25f)) {
    aligned_ = false;
    return;
  }
  const std::int64_t best_lag = static_cast<std::int64_t>(best) + s - 100;
  if (output_at(mic_pos_) != Output::headphones) {
    switch_on(Why::aligned, static_cast<std::uint64_t>(std::max<std::int64_t>(0, hi - 2000)) * FRAME);
    quiet_frames_ = 0;
  }
  // Within this range the library follows the echo by itself and the lead stays. With lead 1280,
  // lag 10 gives 1280 + 1600 - 320 = 2560, which is inside; lag -20 gives -2240, which is not.
  const std::int64_t residual = lead_ + best_lag * static_cast<std::int64_t>(FRAME) - RESIDUAL_FLOOR;
  if (residual >= 0 && residual <= RESIDUAL_REACH) {
    aligned_ = false;
    return;
  }
  // The lead moves only when two estimates in a row agree within 2 frames; each early return above
  // clears aligned_ and starts the count again. A confirmed lag of -20 gives 800 + 3200 = 4000.
  if (aligned_ && std::abs(last_lag_ - best_lag) <= 2) {
    lead_ = std::clamp(ALIGNED_AT - best_lag * static_cast<std::int64_t>(FRAME), LEAD_MIN, LEAD_MAX);
    aligned_ = false;
  } else {
    aligned_ = true;
  }
  last_lag_ = best_lag;
}

void Canceller::finish() {
  settled_ = true;
  if (!held_clean_.empty()) {
    emit(held_clean_, held_raw_, !on_);
    held_clean_.clear();
    held_raw_.clear();
  }
  const std::uint64_t total = mic_in_;
  // Fills the last frame with silence: 100 samples left over get 60 zeros, none left over get
  // none. The zeros go straight into the queue, so neither mic_in_ nor the level meter counts
  // them.
  mic_queue_.insert(mic_queue_.end(), (FRAME - mic_queue_.size() % FRAME) % FRAME, 0.0f);
  run(true);
  auto pending = [&] { return look_ahead_ ? look_ahead_->mode.size() : 0; };
  // Output trails the input by the 112 dropped samples, so silent frames push the rest out. For
  // 16000 samples, 100 frames give 15888, one more gives 16048, and the extra 48 are cut off
  // below.
  while (out_pos_ + pending() < total) {
    mic_queue_.insert(mic_queue_.end(), FRAME, 0.0f);
    run(true);
  }
  if (look_ahead_) commit(std::numeric_limits<std::uint64_t>::max());
  if (out_pos_ > total) {
    const std::uint64_t extra = out_pos_ - total;
    if (output_.size() >= extra) output_.resize(output_.size() - extra);
    out_pos_ = total;
  }
}

}  // namespace core::audio::aec

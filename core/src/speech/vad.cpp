#include "speech/vad.hpp"

#include <limits>
#include <utility>

#include "speech/sherpa.hpp"
#include "speech/trial.hpp"

namespace core::speech::vad {

std::expected<Vad, SpeechError> Vad::create(const std::filesystem::path& model, const VadSettings& settings) {
  auto path = engine_path(model);
  if (!path) return std::unexpected(path.error());
  if (auto lib = sherpa::load(VOICE_DETECTOR); !lib) return std::unexpected(lib.error());
  sherpa::VadConfig config{};
  config.silero_vad.model = path->c_str();
  config.silero_vad.threshold = settings.threshold;
  config.silero_vad.min_silence_duration = settings.min_silence_s;
  config.silero_vad.min_speech_duration = settings.min_speech_s;
  config.silero_vad.window_size = settings.window;
  config.silero_vad.max_speech_duration = settings.max_speech_s;
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;

  Vad out;
  const bool fine = survives([&] {
    auto engine = sherpa::api().SherpaOnnxCreateVoiceActivityDetector(&config, settings.buffer_s);
    if (engine == nullptr) return;
    const std::vector<float> quiet(static_cast<std::size_t>(settings.window > 0 ? settings.window : 512) * 4, 0.0f);
    sherpa::api().SherpaOnnxVoiceActivityDetectorAcceptWaveform(engine, quiet.data(), static_cast<std::int32_t>(quiet.size()));
    sherpa::api().SherpaOnnxDestroyVoiceActivityDetector(engine);
  });
  if (fine) {
    flush_own_output();
    out.engine_ = sherpa::api().SherpaOnnxCreateVoiceActivityDetector(&config, settings.buffer_s);
  }
  if (out.engine_ == nullptr) return std::unexpected(SpeechError(SpeechError::CannotLoad{VOICE_DETECTOR}));
  return out;
}

Vad::Vad(Vad&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}

Vad& Vad::operator=(Vad&& other) noexcept {
  if (this != &other) {
    if (engine_) sherpa::api().SherpaOnnxDestroyVoiceActivityDetector(engine_);
    engine_ = std::exchange(other.engine_, nullptr);
  }
  return *this;
}

Vad::~Vad() {
  if (engine_) sherpa::api().SherpaOnnxDestroyVoiceActivityDetector(engine_);
}

void Vad::accept(std::span<const float> samples) {
  constexpr std::size_t most = std::numeric_limits<std::int32_t>::max();
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), most);
    sherpa::api().SherpaOnnxVoiceActivityDetectorAcceptWaveform(engine_, samples.data(), static_cast<std::int32_t>(n));
    samples = samples.subspan(n);
  }
}

bool Vad::detected() const { return sherpa::api().SherpaOnnxVoiceActivityDetectorDetected(engine_) != 0; }

void Vad::flush() { sherpa::api().SherpaOnnxVoiceActivityDetectorFlush(engine_); }

std::vector<VadSegment> Vad::drain() {
  std::vector<VadSegment> out;
  // The engine's "empty" call answers 1 when no finished segment waits.
  while (sherpa::api().SherpaOnnxVoiceActivityDetectorEmpty(engine_) == 0) {
    const sherpa::SpeechSegment* front = sherpa::api().SherpaOnnxVoiceActivityDetectorFront(engine_);
    if (front == nullptr) break;
    VadSegment segment;
    segment.start = front->start;
    if (front->samples && front->n > 0) segment.samples.assign(front->samples, front->samples + front->n);
    out.push_back(std::move(segment));
    sherpa::api().SherpaOnnxDestroySpeechSegment(front);
    sherpa::api().SherpaOnnxVoiceActivityDetectorPop(engine_);
  }
  return out;
}

}  // namespace core::speech::vad

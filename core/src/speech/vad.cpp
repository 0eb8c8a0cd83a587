/*
 * Owns a sherpa voice activity detector and passes audio in and speech segments out. Before
 * creating the engine here, create writes the settings as texts, builds the config from them and
 * asks survives; a helper process builds its config from the same texts through attempt. Callers
 * then feed samples with accept and collect segments with drain. At the end of the audio, flush
 * comes before the last drain, or speech still open would be missed.
 */
#include "speech/vad.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/out_of_memory.hpp"
#include "speech/sherpa.hpp"
#include "speech/trial.hpp"

namespace core::speech::vad {

namespace {

// A trial's texts: the model, then the settings in the order of VadSettings.
enum Arg { MODEL, THRESHOLD, MIN_SILENCE, MIN_SPEECH, MAX_SPEECH, WINDOW, BUFFER, ARGS };

// The whole text must be the number: "0.5" passes, while "0.5x" and the empty text fail.
template <class T>
bool number(const std::string& text, T& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The order must follow `Arg`, since vad_config reads the texts by index. "{}" writes the shortest
// form that reads back as the same float, so 0.4f travels as "0.4" without loss.
std::vector<std::string> describe(const std::filesystem::path& model, const VadSettings& s) {
  return {model.string(),
          fmt::format("{}", s.threshold),
          fmt::format("{}", s.min_silence_s),
          fmt::format("{}", s.min_speech_s),
          fmt::format("{}", s.max_speech_s),
          std::to_string(s.window),
          fmt::format("{}", s.buffer_s)};
}

struct Settled {
  sherpa::VadConfig config{};
  float buffer_s = 0.0f;
};

std::optional<Settled> vad_config(std::span<const std::string> a) {
  if (a.size() != ARGS) return std::nullopt;
  VadSettings s;
  if (!number(a[THRESHOLD], s.threshold) || !number(a[MIN_SILENCE], s.min_silence_s) ||
      !number(a[MIN_SPEECH], s.min_speech_s) || !number(a[MAX_SPEECH], s.max_speech_s) || !number(a[WINDOW], s.window) ||
      !number(a[BUFFER], s.buffer_s))
    return std::nullopt;
  Settled out;
  sherpa::VadConfig& config = out.config;
  // Points into `a`, so the texts must outlive every use of the config; in create, `described`
  // does.
  config.silero_vad.model = a[MODEL].c_str();
  config.silero_vad.threshold = s.threshold;
  config.silero_vad.min_silence_duration = s.min_silence_s;
  config.silero_vad.min_speech_duration = s.min_speech_s;
  config.silero_vad.window_size = s.window;
  config.silero_vad.max_speech_duration = s.max_speech_s;
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  out.buffer_s = s.buffer_s;
  return out;
}

// Creates the detector and feeds it a little quiet; false without a handle.
bool feed_once(const Settled& settled) {
  auto engine = sherpa::api().SherpaOnnxCreateVoiceActivityDetector(&settled.config, settled.buffer_s);
  if (engine == nullptr) return false;
  const std::int32_t window = settled.config.silero_vad.window_size;
  // Four windows of silence: a window of 512 gives 2048 samples. A window of zero or less falls
  // back to 512, because a negative one would turn into a huge size in the cast.
  const std::vector<float> quiet(static_cast<std::size_t>(window > 0 ? window : 512) * 4, 0.0f);
  sherpa::api().SherpaOnnxVoiceActivityDetectorAcceptWaveform(engine, quiet.data(), static_cast<std::int32_t>(quiet.size()));
  sherpa::api().SherpaOnnxDestroyVoiceActivityDetector(engine);
  return true;
}

}  // namespace

std::expected<Vad, SpeechError> Vad::create(const std::filesystem::path& model, const VadSettings& settings) {
  auto path = engine_path(model);
  if (!path) return std::unexpected(path.error());
  if (auto lib = sherpa::load(VOICE_DETECTOR); !lib) return std::unexpected(lib.error());
  const std::vector<std::string> described = describe(*path, settings);
  const auto settled = vad_config(described);
  if (!settled) return std::unexpected(SpeechError(SpeechError::CannotLoad{VOICE_DETECTOR}));

  Vad out;
  const Trial trial{std::string(VOICE_DETECTOR), described, {*path}};
  // The result of feed_once is dropped, so a forked child that got no handle still exits with 0.
  // Creating the engine here then gives null as well, and the check of `engine_` below reports it.
  const bool fine = survives(trial, [&settled] { (void)feed_once(*settled); });
  if (fine) {
    flush_own_output();
    try {
      out.engine_ = sherpa::api().SherpaOnnxCreateVoiceActivityDetector(&settled->config, settled->buffer_s);
    } catch (...) {
      platform::memory::rethrow_current();
    }
  }
  if (out.engine_ == nullptr) return std::unexpected(SpeechError(SpeechError::CannotLoad{VOICE_DETECTOR}));
  return out;
}

int Vad::attempt(std::span<const std::string> args) {
  const auto settled = vad_config(args);
  if (!settled) return 2;
  // Loaded before feed_once, which calls into the library; 4 tells this failure apart from the 3
  // of a missing handle.
  if (!sherpa::load(VOICE_DETECTOR)) return 4;
  return feed_once(*settled) ? 0 : 3;
}

// Leaves the source with a null handle, so its destructor does not destroy the engine a second
// time.
Vad::Vad(Vad&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}

Vad& Vad::operator=(Vad&& other) noexcept {
  if (this != &other) {
    // The engine held so far is destroyed before its handle is overwritten, or it would leak.
    if (engine_) sherpa::api().SherpaOnnxDestroyVoiceActivityDetector(engine_);
    engine_ = std::exchange(other.engine_, nullptr);
  }
  return *this;
}

Vad::~Vad() {
  if (engine_) sherpa::api().SherpaOnnxDestroyVoiceActivityDetector(engine_);
}

void Vad::accept(std::span<const float> samples) {
  // The engine takes its count as a 32-bit integer, so a longer span goes in consecutive pieces of
  // at most 2147483647 samples. An empty span makes no call.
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
    // Without a segment there is nothing to pop, and going on could repeat the same round forever.
    if (front == nullptr) break;
    VadSegment segment;
    segment.start = front->start;
    // The samples are copied out here because the segment that holds them is destroyed below.
    if (front->samples && front->n > 0) segment.samples.assign(front->samples, front->samples + front->n);
    out.push_back(std::move(segment));
    sherpa::api().SherpaOnnxDestroySpeechSegment(front);
    // Destroying the segment frees only what Front returned; Pop takes the entry off the queue,
    // and without it the loop would keep meeting the same segment.
    sherpa::api().SherpaOnnxVoiceActivityDetectorPop(engine_);
  }
  return out;
}

}  // namespace core::speech::vad

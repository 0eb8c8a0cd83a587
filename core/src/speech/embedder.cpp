/*
 * Wraps the sherpa-onnx speaker embedding extractor in an owning handle that turns samples into
 * unit-length vectors. Embedder::create checks the model path, loads the library and passes a
 * trial to survives; the lasting engine is made only when that reports success. Embedder::attempt
 * does the same creation and one embedding from its text arguments and answers with a number. The
 * trial and embed both go through embed_with, so they use the engine in the same way.
 */
#include "speech/embedder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/out_of_memory.hpp"
#include "speech/sherpa.hpp"
#include "speech/trial.hpp"

namespace core::speech::embedder {

void normalise(std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  // Written as a negation so that a NaN sum also leaves the vector alone; dividing by a zero norm
  // would fill it with NaN.
  if (!(sum > 0.0)) return;
  const double norm = std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
}

namespace {

std::optional<std::vector<float>> embed_with(const sherpa::SpeakerEmbeddingExtractor* engine, std::size_t dim,
                                             std::span<const float> samples) {
  auto stream = sherpa::api().SherpaOnnxSpeakerEmbeddingExtractorCreateStream(engine);
  if (stream == nullptr) return std::nullopt;
  constexpr std::size_t most = std::numeric_limits<std::int32_t>::max();
  // The engine takes its sample count as a signed 32-bit number, so longer input is handed over in
  // several calls on the same stream.
  for (auto rest = samples; !rest.empty();) {
    const std::size_t n = std::min(rest.size(), most);
    sherpa::api().SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, rest.data(), static_cast<std::int32_t>(n));
    rest = rest.subspan(n);
  }
  // The end of input is marked before readiness is asked, since no more samples will follow.
  sherpa::api().SherpaOnnxOnlineStreamInputFinished(stream);
  std::optional<std::vector<float>> out;
  // Computing on a stream that is not ready gives garbage: ask first.
  if (sherpa::api().SherpaOnnxSpeakerEmbeddingExtractorIsReady(engine, stream) != 0) {
    if (const float* v = sherpa::api().SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(engine, stream)) {
      // The floats belong to the engine, so they are copied out before the embedding is destroyed.
      out.emplace(v, v + dim);
      sherpa::api().SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
      normalise(*out);
    }
  }
  sherpa::api().SherpaOnnxDestroyOnlineStream(stream);
  return out;
}

}  // namespace

namespace {

// A trial's texts: the model and the thread count.
enum Arg { MODEL, THREADS, ARGS };

// The model field points into the string held by a, so those strings must outlive each use of the
// returned configuration.
std::optional<sherpa::EmbedderConfig> embedder_config(std::span<const std::string> a) {
  if (a.size() != ARGS) return std::nullopt;
  const auto threads = threads_of(a[THREADS]);
  if (!threads) return std::nullopt;
  sherpa::EmbedderConfig config{};
  config.model = a[MODEL].c_str();
  config.num_threads = *threads;
  config.debug = 0;
  config.provider = "cpu";
  return config;
}

// Creates the extractor and embeds a second of quiet; false without a handle.
bool embed_once(const sherpa::EmbedderConfig& config) {
  auto engine = sherpa::api().SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
  if (engine == nullptr) return false;
  const int dim = sherpa::api().SherpaOnnxSpeakerEmbeddingExtractorDim(engine);
  const std::vector<float> quiet(16000, 0.0f);
  (void)embed_with(engine, dim > 0 ? static_cast<std::size_t>(dim) : 0, quiet);
  sherpa::api().SherpaOnnxDestroySpeakerEmbeddingExtractor(engine);
  return true;
}

}  // namespace

std::expected<Embedder, SpeechError> Embedder::create(const std::filesystem::path& model, std::uint32_t threads) {
  auto path = engine_path(model);
  if (!path) return std::unexpected(path.error());
  if (auto lib = sherpa::load(EMBEDDER); !lib) return std::unexpected(lib.error());
  // These strings back both the configuration and the trial, so this vector has to stay alive and
  // unchanged until the engine has been created.
  const std::vector<std::string> described{*path, std::to_string(threads)};
  const auto config = embedder_config(described);
  if (!config) return std::unexpected(SpeechError(SpeechError::CannotLoad{EMBEDDER}));

  Embedder out;
  const Trial trial{std::string(EMBEDDER), described, {*path}};
  const bool fine = survives(trial, [&config] { (void)embed_once(*config); });
  if (fine) {
    flush_own_output();
    try {
      out.engine_ = sherpa::api().SherpaOnnxCreateSpeakerEmbeddingExtractor(&*config);
    } catch (...) {
      platform::memory::rethrow_current();
    }
  }
  // One check covers two cases: the trial failed and no engine was asked for, or the engine
  // library returned no handle.
  if (out.engine_ == nullptr) return std::unexpected(SpeechError(SpeechError::CannotLoad{EMBEDDER}));
  const int dim = sherpa::api().SherpaOnnxSpeakerEmbeddingExtractorDim(out.engine_);
  out.dim_ = dim > 0 ? static_cast<std::size_t>(dim) : 0;
  return out;
}

// Returns 2 for unusable arguments, 4 when the library does not load, 3 when no engine handle
// comes back and 0 otherwise. An engine that was created but gave no vector still counts as 0.
int Embedder::attempt(std::span<const std::string> args) {
  const auto config = embedder_config(args);
  if (!config) return 2;
  if (!sherpa::load(EMBEDDER)) return 4;
  return embed_once(*config) ? 0 : 3;
}

// The source is left with a null engine, so its destructor frees nothing. It keeps its dim_ but
// must not be used to embed.
Embedder::Embedder(Embedder&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)), dim_(other.dim_) {}

Embedder& Embedder::operator=(Embedder&& other) noexcept {
  if (this != &other) {
    // The engine held so far is destroyed before the new one is taken, or its handle would be
    // lost. The self-assignment test above keeps this from destroying the engine being moved.
    if (engine_) sherpa::api().SherpaOnnxDestroySpeakerEmbeddingExtractor(engine_);
    engine_ = std::exchange(other.engine_, nullptr);
    dim_ = other.dim_;
  }
  return *this;
}

Embedder::~Embedder() {
  if (engine_) sherpa::api().SherpaOnnxDestroySpeakerEmbeddingExtractor(engine_);
}

std::optional<std::vector<float>> Embedder::embed(std::span<const float> samples) const {
  return embed_with(engine_, dim_, samples);
}

}  // namespace core::speech::embedder

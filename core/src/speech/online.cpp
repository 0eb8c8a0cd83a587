/*
 * Drives sherpa-onnx's streaming recogniser through move-only owners of its handles and turns its
 * JSON results into timed tokens. create resolves the model paths, loads the library, puts the
 * setup through a trial decode and only then builds the engine it returns. A caller then takes a
 * stream, feeds it with accept, runs decode and reads the current hypothesis with partial; reset
 * acts on the same stream in place. create and attempt share one description of the setup, a list
 * of texts that online_config turns into engine settings.
 */
#include "speech/online.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "contract/session/queries.hpp"
#include "platform/out_of_memory.hpp"
#include "speech/sherpa.hpp"
#include "speech/transducer.hpp"
#include "speech/trial.hpp"
#include "text/utf8.hpp"

namespace core::speech::online {

// Parsing is asked not to throw, so malformed JSON arrives as a discarded document and ends as
// nothing. One token that is not a string, or one time that is not a number, rejects the whole
// partial, so a caller never sees a shortened list.
std::optional<Partial> parse_partial(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto text = doc.find("text");
  auto tokens = doc.find("tokens");
  auto times = doc.find("timestamps");
  auto start = doc.find("start_time");
  if (text == doc.end() || tokens == doc.end() || times == doc.end() || start == doc.end()) return std::nullopt;
  if (!text->is_string() || !tokens->is_array() || !times->is_array() || !start->is_number()) return std::nullopt;
  if (tokens->size() != times->size()) return std::nullopt;
  Partial out;
  out.text = std::string(contract::session::trim_white_space(text->get_ref<const std::string&>()));
  const double base = start->get<double>();
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const auto& token = (*tokens)[i];
    const auto& time = (*times)[i];
    if (!token.is_string() || !time.is_number()) return std::nullopt;
    // The engine's timestamps count from start_time: with a start_time of 2.5, a timestamp of 0.32
    // is stored as 2.82.
    out.tokens.push_back({token.get<std::string>(), time.get<double>() + base});
  }
  return out;
}

// The source is left null, so its destructor frees nothing and the handle has one owner.
Stream::Stream(Stream&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this test a self-assignment would destroy the handle and then keep it.
  if (this != &other) {
    if (handle_) sherpa::api().SherpaOnnxDestroyOnlineStream(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Stream::~Stream() {
  if (handle_) sherpa::api().SherpaOnnxDestroyOnlineStream(handle_);
}

namespace {

// A trial's texts: the model paths and the thread count, nothing more.
std::optional<sherpa::OnlineRecognizerConfig> online_config(std::span<const std::string> a) {
  // The count is checked before the texts are read by position. A wrong count gives nothing, which
  // create reports as CannotLoad and attempt as code 2.
  if (a.size() != transducer::SHARED) return std::nullopt;
  auto config = transducer::config<sherpa::OnlineRecognizerConfig>(a);
  if (config) config->decoding_method = "greedy_search";
  return config;
}

// A wrong state shape passes creation and fails at the first decode, so the
// trial decodes a second of quiet. False without a handle.
bool decode_once(const sherpa::OnlineRecognizerConfig& config) {
  auto engine = sherpa::api().SherpaOnnxCreateOnlineRecognizer(&config);
  if (engine == nullptr) return false;
  if (auto stream = sherpa::api().SherpaOnnxCreateOnlineStream(engine)) {
    const std::vector<float> quiet(16000, 0.0f);
    const sherpa::Api& so = sherpa::api();
    so.SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, quiet.data(), static_cast<std::int32_t>(quiet.size()));
    // Tells the engine that no more audio follows, so the end of the second is decoded too instead
    // of waiting for more input.
    so.SherpaOnnxOnlineStreamInputFinished(stream);
    while (so.SherpaOnnxIsOnlineStreamReady(engine, stream) == 1) so.SherpaOnnxDecodeOnlineStream(engine, stream);
    // The result's content does not matter here; fetching it puts that call through the trial as
    // well.
    if (auto result = sherpa::api().SherpaOnnxGetOnlineStreamResult(engine, stream)) {
      sherpa::api().SherpaOnnxDestroyOnlineRecognizerResult(result);
    }
    sherpa::api().SherpaOnnxDestroyOnlineStream(stream);
  }
  sherpa::api().SherpaOnnxDestroyOnlineRecognizer(engine);
  // A null stream or result still counts as done; only a null engine gives false.
  return true;
}

}  // namespace

std::expected<OnlineRecognizer, SpeechError> OnlineRecognizer::create(const PreviewFiles& files,
                                                                      std::uint32_t threads) {
  // The paths are resolved one by one before the library is loaded, so the first that fails is
  // returned with its own error.
  auto encoder = engine_path(files.encoder);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = engine_path(files.decoder);
  if (!decoder) return std::unexpected(decoder.error());
  auto joiner = engine_path(files.joiner);
  if (!joiner) return std::unexpected(joiner.error());
  auto tokens = engine_path(files.tokens);
  if (!tokens) return std::unexpected(tokens.error());
  if (auto lib = sherpa::load(CAPTION_PREVIEW); !lib) return std::unexpected(lib.error());

  // These strings must outlive `config`, whose pointers point into them.
  const std::vector<std::string> described{*encoder, *decoder, *joiner, *tokens,
                                           std::to_string(threads)};
  const auto config = online_config(described);
  if (!config) return std::unexpected(SpeechError(SpeechError::CannotLoad{CAPTION_PREVIEW}));
  const Trial trial{std::string(CAPTION_PREVIEW), described, {*encoder, *decoder, *joiner, *tokens}};
  // decode_once's answer is dropped in the lambda. An engine that simply cannot be created is
  // caught by the null check after the real creation below.
  const bool fine = survives(trial, [&config] { (void)decode_once(*config); });
  // The engine stays null when the trial fails or creation gives no handle, so one check covers
  // both.
  OnlineRecognizer out;
  if (fine) {
    flush_own_output();
    try {
      out.engine_ = sherpa::api().SherpaOnnxCreateOnlineRecognizer(&*config);
    } catch (...) {
      platform::memory::rethrow_current();
    }
  }
  if (out.engine_ == nullptr) return std::unexpected(SpeechError(SpeechError::CannotLoad{CAPTION_PREVIEW}));
  return out;
}

// The codes are 2 for texts that make no settings, 4 for a library that does not load, 3 for no
// engine and 0 for a finished trial.
int OnlineRecognizer::attempt(std::span<const std::string> args) {
  const auto config = online_config(args);
  if (!config) return 2;
  if (!sherpa::load(CAPTION_PREVIEW)) return 4;
  return decode_once(*config) ? 0 : 3;
}

OnlineRecognizer::OnlineRecognizer(OnlineRecognizer&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)) {}

OnlineRecognizer& OnlineRecognizer::operator=(OnlineRecognizer&& other) noexcept {
  if (this != &other) {
    // The engine already held is freed first, otherwise its only pointer would be overwritten.
    if (engine_) sherpa::api().SherpaOnnxDestroyOnlineRecognizer(engine_);
    engine_ = std::exchange(other.engine_, nullptr);
  }
  return *this;
}

OnlineRecognizer::~OnlineRecognizer() {
  if (engine_) sherpa::api().SherpaOnnxDestroyOnlineRecognizer(engine_);
}

// Needs an engine: one from create has it, a moved-from recogniser does not.
std::expected<Stream, SpeechError> OnlineRecognizer::stream() const {
  auto handle = sherpa::api().SherpaOnnxCreateOnlineStream(engine_);
  if (handle == nullptr) {
    return std::unexpected(SpeechError(SpeechError::Failed{log::Cause::make("no_stream"), "no stream", CAPTION_PREVIEW}));
  }
  return Stream(handle);
}

std::optional<Partial> OnlineRecognizer::partial(const Stream& stream) const {
  auto result = sherpa::api().SherpaOnnxGetOnlineStreamResult(engine_, stream.handle());
  if (result == nullptr) return std::nullopt;
  // The JSON belongs to `result`, so it is copied before the result is destroyed. Broken UTF-8 is
  // replaced first because the parser would reject it. A null JSON becomes an empty string, which
  // does not parse and so gives nothing.
  const std::string json = result->json ? text::utf8::replaced(result->json) : std::string();
  sherpa::api().SherpaOnnxDestroyOnlineRecognizerResult(result);
  return parse_partial(json);
}

void OnlineRecognizer::accept(const Stream& stream, std::span<const float> samples) const {
  // The C call takes its count as a 32-bit int, so a longer span goes in pieces: 3000000000
  // samples are passed as 2147483647 and then 852516353. An empty span makes no call.
  constexpr std::size_t most = std::numeric_limits<std::int32_t>::max();
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), most);
    sherpa::api().SherpaOnnxOnlineStreamAcceptWaveform(stream.handle(), 16000, samples.data(), static_cast<std::int32_t>(n));
    samples = samples.subspan(n);
  }
}

void OnlineRecognizer::decode(const Stream& stream) const {
  // Audio short of a whole chunk stays in the stream and is decoded once later calls to accept
  // have completed it.
  while (sherpa::api().SherpaOnnxIsOnlineStreamReady(engine_, stream.handle()) == 1) {
    sherpa::api().SherpaOnnxDecodeOnlineStream(engine_, stream.handle());
  }
}

// The handle stays the same, so the Stream can be fed again afterwards.
void OnlineRecognizer::reset(const Stream& stream) const { sherpa::api().SherpaOnnxOnlineStreamReset(engine_, stream.handle()); }

}  // namespace core::speech::online

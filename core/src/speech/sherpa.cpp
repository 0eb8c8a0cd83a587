#include "speech/sherpa.hpp"

#include <string>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_SHERPA_ONNX_C_API_SONAME
#error "the build names the speech library's SONAME"
#endif

namespace core::speech::sherpa {

namespace {

namespace so = platform::shared_library;

struct Loaded {
  so::Library library;
  Api api;
};

std::expected<Loaded, so::LoadError> open_library() {
  auto library = so::Library::open(QUORVEL_SHERPA_ONNX_C_API_SONAME);
  if (!library) return std::unexpected(library.error());
  Loaded out{std::move(*library), {}};
  std::expected<void, so::LoadError> bound;
  const so::Library& lib = out.library;
  Api& table = out.api;
#define BIND(name) lib.bind(table.name, #name, bound)
    BIND(SherpaOnnxGetVersionStr);
    BIND(SherpaOnnxCreateOnlineRecognizer);
    BIND(SherpaOnnxDestroyOnlineRecognizer);
    BIND(SherpaOnnxCreateOnlineStream);
    BIND(SherpaOnnxDestroyOnlineStream);
    BIND(SherpaOnnxOnlineStreamAcceptWaveform);
    BIND(SherpaOnnxOnlineStreamInputFinished);
    BIND(SherpaOnnxIsOnlineStreamReady);
    BIND(SherpaOnnxDecodeOnlineStream);
    BIND(SherpaOnnxOnlineStreamReset);
    BIND(SherpaOnnxGetOnlineStreamResult);
    BIND(SherpaOnnxDestroyOnlineRecognizerResult);
    BIND(SherpaOnnxCreateOfflineRecognizer);
    BIND(SherpaOnnxDestroyOfflineRecognizer);
    BIND(SherpaOnnxCreateOfflineStream);
    BIND(SherpaOnnxDestroyOfflineStream);
    BIND(SherpaOnnxAcceptWaveformOffline);
    BIND(SherpaOnnxDecodeOfflineStream);
    BIND(SherpaOnnxGetOfflineStreamResult);
    BIND(SherpaOnnxDestroyOfflineRecognizerResult);
    BIND(SherpaOnnxCreateVoiceActivityDetector);
    BIND(SherpaOnnxDestroyVoiceActivityDetector);
    BIND(SherpaOnnxVoiceActivityDetectorAcceptWaveform);
    BIND(SherpaOnnxVoiceActivityDetectorEmpty);
    BIND(SherpaOnnxVoiceActivityDetectorDetected);
    BIND(SherpaOnnxVoiceActivityDetectorPop);
    BIND(SherpaOnnxVoiceActivityDetectorFront);
    BIND(SherpaOnnxDestroySpeechSegment);
    BIND(SherpaOnnxVoiceActivityDetectorFlush);
    BIND(SherpaOnnxCreateSpeakerEmbeddingExtractor);
    BIND(SherpaOnnxDestroySpeakerEmbeddingExtractor);
    BIND(SherpaOnnxSpeakerEmbeddingExtractorDim);
    BIND(SherpaOnnxSpeakerEmbeddingExtractorCreateStream);
    BIND(SherpaOnnxSpeakerEmbeddingExtractorIsReady);
    BIND(SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding);
    BIND(SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding);
#undef BIND
  if (!bound) return std::unexpected(bound.error());
  return out;
}

// Kept to the end of the process: engines may still run on detached threads
// while static objects are destroyed.
const std::expected<Loaded, so::LoadError>& loaded() {
  static platform::Lasting<std::expected<Loaded, so::LoadError>> once(open_library());
  return *once;
}

}  // namespace

std::expected<const Api*, SpeechError> load(std::string_view engine) {
  const auto& l = loaded();
  if (!l) {
    return std::unexpected(
        SpeechError(SpeechError::Failed{log::Cause::make("library_missing"), l.error().message(), engine}));
  }
  return &l->api;
}

const Api& api() { return loaded().value().api; }

}  // namespace core::speech::sherpa

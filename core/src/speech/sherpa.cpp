/*
 * Opens the speech library by its SONAME on first use and hands out one table of its functions. A
 * request goes through load(), which reaches loaded(); that opens the library and lets fill() look
 * up the functions, and the outcome, good or bad, is then shared by the whole process. Engines
 * call load() first, since it reports a failure as a value, and api() afterwards.
 */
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

// Each BIND line uses one name twice, as the table member to set and as the symbol to look up, so
// both must match the library's export. A function added to Api needs its own line here.
void fill(const so::Binder& bind, Api& table) {
#define BIND(name) bind(table.name, #name)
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
}

// Kept to the end of the process: engines may still run on detached threads
// while static objects are destroyed.
const std::expected<so::Bound<Api>, so::LoadError>& loaded() {
  // A function-local static is initialised once even when threads race to it. A failed opening is
  // kept too, so later calls get the same error without a new attempt.
  static platform::Lasting<std::expected<so::Bound<Api>, so::LoadError>> once(
      so::open_table<Api>({{QUORVEL_SHERPA_ONNX_C_API_SONAME, fill}}));
  return *once;
}

}  // namespace

std::expected<const Api*, SpeechError> load(std::string_view engine) {
  const auto& l = loaded();
  if (!l) {
    return std::unexpected(
        SpeechError(SpeechError::Failed{log::Cause::make("library_missing"), l.error().message(), engine}));
  }
  return &l->table;
}

// value() throws std::bad_expected_access when the library could not be opened.
const Api& api() { return loaded().value().table; }

}  // namespace core::speech::sherpa

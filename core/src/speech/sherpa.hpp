/*
 * Mirrors the C records and functions of a speech library so that its code can be found at run
 * time instead of link time. An engine fills a config record, has a create call turn it into an
 * opaque handle, opens a stream on recognisers and extractors, feeds samples, and reads back a
 * result that it must return to the matching destroy call. The voice activity detector takes
 * samples directly and queues segments. Calls go through the Api table: load() comes first, then
 * api().
 */
#pragma once
// The part of sherpa-onnx's C interface (version 1.13.8, x86-64) that the
// speech engines call, opened on first use (it brings ONNX Runtime, tens of
// milliseconds of loading that most commands never need). The library ships no header, so the records are laid
// out here field for field in the library's order, up to each record's end:
// the library reads a whole record, and a zero or null field takes its default.
// The sizes are checked below; a different library version must fail to build
// rather than read garbage.
//
// Two traps of the library shape the callers: an option it does not support
// makes it exit the process (status 255) inside a create call, so every option
// is checked before anything is created; and it logs to standard error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "speech/error.hpp"

namespace core::speech::sherpa {

using cstr = const char*;

// Opens both recogniser configs, so its 8 bytes set where the model record starts in each.
struct Features {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

// Closes both recogniser configs; its three pointers are the last 24 of their 272 and 608 bytes.
struct HomophoneReplacer {
  cstr dict_dir;
  cstr lexicon;
  cstr rule_fsts;
};

// ---- streaming recogniser ----

struct OnlineTransducer {
  cstr encoder;
  cstr decoder;
  cstr joiner;
};

// Has room for several model families, of which a caller fills the one it uses and leaves the rest
// null. The record takes 136 bytes, counting 4 bytes of padding after each of its three integers,
// since a pointer follows or the next field needs pointer alignment.
struct OnlineModel {
  OnlineTransducer transducer;
  struct { cstr encoder; cstr decoder; } paraformer;
  struct { cstr model; } zipformer2_ctc;
  cstr tokens;
  std::int32_t num_threads;
  cstr provider;
  std::int32_t debug;  // after provider here, before it in the offline record
  cstr model_type;
  cstr modeling_unit;
  cstr bpe_vocab;
  // The token table's content in memory, as an alternative to the path in tokens; the length goes
  // in tokens_buf_size.
  cstr tokens_buf;
  std::int32_t tokens_buf_size;
  struct { cstr model; } nemo_ctc;
  struct { cstr model; } t_one_ctc;
};

struct OnlineRecognizerConfig {
  Features feat_config;
  OnlineModel model_config;
  cstr decoding_method;
  // The beam width of modified_beam_search; greedy_search does not use it.
  std::int32_t max_active_paths;
  // The three rules below matter only when this is nonzero; their values are in seconds.
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  // Hotwords take effect only with modified_beam_search as the decoding method.
  cstr hotwords_file;
  float hotwords_score;
  struct { cstr graph; std::int32_t max_active; } ctc_fst_decoder_config;
  cstr rule_fsts;
  cstr rule_fars;
  float blank_penalty;
  // An in-memory alternative to hotwords_file. The offline config has no such pair, so the two
  // configs cannot share one layout from here on.
  cstr hotwords_buf;
  std::int32_t hotwords_buf_size;
  HomophoneReplacer hr;
};

// Owned by the library, strings and arrays included: copy what is needed before
// SherpaOnnxDestroyOnlineRecognizerResult. tokens_arr and timestamps are indexed up to count.
struct OnlineResult {
  cstr text;
  cstr tokens;
  const cstr* tokens_arr;
  // Can be null even when count is not zero, so test it before indexing.
  float* timestamps;
  std::int32_t count;
  cstr json;
};

struct OnlineRecognizer;
struct OnlineStream;

// ---- offline recogniser ----

struct OfflineTransducer {
  cstr encoder;
  cstr decoder;
  cstr joiner;
};

// The blocks of unused model families must stay, in this order, because each one shifts the fields
// behind it. Adding, dropping or resizing one also moves lm_config and everything after it in
// OfflineRecognizerConfig.
struct OfflineModel {
  OfflineTransducer transducer;
  struct { cstr model; } paraformer;
  struct { cstr model; } nemo_ctc;
  // Four pointers and three integers make 44 bytes, padded to 48 so that tdnn starts on a pointer
  // boundary.
  struct {
    cstr encoder, decoder, language, task;
    std::int32_t tail_paddings, enable_token_timestamps, enable_segment_timestamps;
  } whisper;
  struct { cstr model; } tdnn;
  cstr tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  cstr provider;
  cstr model_type;
  cstr modeling_unit;
  cstr bpe_vocab;
  cstr telespeech_ctc;
  struct { cstr model, language; std::int32_t use_itn; } sense_voice;
  struct { cstr preprocessor, encoder, uncached_decoder, cached_decoder, merged_decoder; } moonshine;
  struct { cstr encoder, decoder; } fire_red_asr;
  struct { cstr model; } dolphin;
  struct { cstr model; } zipformer_ctc;
  struct { cstr encoder, decoder, src_lang, tgt_lang; std::int32_t use_pnc; } canary;
  struct { cstr model; } wenet_ctc;
  struct { cstr model; } omnilingual;
  struct { cstr model; } medasr;
  // Six pointers (48 bytes) and four 4-byte numbers (16) put language at offset 64 without
  // padding; itn at 72 is padded, hotwords sits at 80, and the block takes 88 bytes.
  struct {
    cstr encoder_adaptor, llm, embedding, tokenizer, system_prompt, user_prompt;
    std::int32_t max_new_tokens;
    float temperature, top_p;
    std::int32_t seed;
    cstr language;
    std::int32_t itn;
    cstr hotwords;
  } funasr_nano;
  struct { cstr model; } fire_red_asr_ctc;
  // Here five 4-byte numbers follow four pointers: 32 + 20 = 52, padded to 56 before hotwords, 64
  // bytes in all.
  struct {
    cstr conv_frontend, encoder, decoder, tokenizer;
    std::int32_t max_total_len, max_new_tokens;
    float temperature, top_p;
    std::int32_t seed;
    cstr hotwords;
  } qwen3_asr;
  // The last block: 24 bytes of pointers and 8 of integers take the record from 472 to its checked
  // 504 bytes.
  struct { cstr encoder, decoder, language; std::int32_t use_punct, use_itn; } cohere_transcribe;
};

// Features (8) and the model (504) put lm_config at offset 512. The single integers and floats
// before a pointer each carry 4 bytes of padding, which the total of 608 includes.
struct OfflineRecognizerConfig {
  Features feat_config;
  OfflineModel model_config;
  struct { cstr model; float scale; } lm_config;
  cstr decoding_method;
  std::int32_t max_active_paths;
  cstr hotwords_file;
  float hotwords_score;
  cstr rule_fsts;
  cstr rule_fars;
  float blank_penalty;
  HomophoneReplacer hr;
};

// The leading fields of the library's result record; the library allocates
// it, so reading a prefix is safe.
struct OfflineResult {
  // The order differs from OnlineResult, where tokens and tokens_arr come before timestamps, so
  // the two records cannot stand in for each other.
  cstr text;
  float* timestamps;
  std::int32_t count;
  cstr tokens;
  const cstr* tokens_arr;
  cstr json;
  cstr lang;
  cstr emotion;
  cstr event;
  // This array and ys_log_probs run parallel to the tokens, one entry each up to count, and are
  // null when the model gives no such values.
  float* durations;
  float* ys_log_probs;
};

// Left incomplete on purpose of use: the handles are only passed around as pointers, and distinct
// types let the compiler reject a stream given as a recogniser. The recogniser's header can
// therefore forward-declare this one without including these records.
struct OfflineRecognizer;
struct OfflineStream;

// ---- voice activity detector ----

struct SileroVad {
  cstr model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  // Counted in samples, while the durations around it are in seconds: 512 samples at 16 kHz are 32
  // ms.
  std::int32_t window_size;
  float max_speech_duration;
};

struct VadConfig {
  SileroVad silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  cstr provider;
  std::int32_t debug;
  // Repeats the field order of SileroVad, so both detector blocks take 32 bytes.
  struct {
    cstr model;
    float threshold, min_silence_duration, min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
  } ten_vad;
};

// start counts samples from the beginning of the detector's input, and n is the length of samples.
// As a 32-bit count, start reaches about 37 hours at 16 kHz (2^31 / 16000 = 134217 s).
struct SpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};

struct VoiceActivityDetector;

// ---- speaker embedding extractor ----

struct EmbedderConfig {
  // The two integers share one 8-byte slot, so 8 + 4 + 4 + 8 = 24 without padding; debug comes
  // before provider, as in the offline model.
  cstr model;
  std::int32_t num_threads;
  std::int32_t debug;
  cstr provider;
};

struct SpeakerEmbeddingExtractor;

// A size check catches a missing, extra or resized field, but not two swapped fields of the same
// type, such as tokens and provider; their order has to be kept by hand. OfflineModel is checked
// on its own so that a mismatch can be told apart from one in the surrounding config.
static_assert(sizeof(OnlineRecognizerConfig) == 272);
static_assert(sizeof(OfflineModel) == 504);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(sizeof(VadConfig) == 88);
static_assert(sizeof(EmbedderConfig) == 24);
// On this layout the online record has provider at 64 and debug at 72, the offline one debug at
// 108 and provider at 112.
static_assert(offsetof(OnlineModel, debug) > offsetof(OnlineModel, provider));
static_assert(offsetof(OfflineModel, debug) < offsetof(OfflineModel, provider));

extern "C" {
// C linkage leaves the namespace out of the symbol names, so the plain function name is what the
// run-time lookup needs.
cstr SherpaOnnxGetVersionStr();

// Gives null when the recogniser cannot be made from the config, so check the handle before use.
const OnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const OnlineRecognizerConfig* config);
void SherpaOnnxDestroyOnlineRecognizer(const OnlineRecognizer* recognizer);
// The recogniser holds the model and a stream holds the state of one input, so several streams can
// share a recogniser.
const OnlineStream* SherpaOnnxCreateOnlineStream(const OnlineRecognizer* recognizer);
void SherpaOnnxDestroyOnlineStream(const OnlineStream* stream);
void SherpaOnnxOnlineStreamAcceptWaveform(const OnlineStream* stream, std::int32_t sample_rate,
                                          const float* samples, std::int32_t n);
// Marks the end of the input, so that the remaining frames can be decoded; feed nothing to the
// stream afterwards.
void SherpaOnnxOnlineStreamInputFinished(const OnlineStream* stream);
// Decode in a loop while this returns 1; a decode call on a stream that is not ready lacks the
// frames it needs.
std::int32_t SherpaOnnxIsOnlineStreamReady(const OnlineRecognizer* recognizer, const OnlineStream* stream);
void SherpaOnnxDecodeOnlineStream(const OnlineRecognizer* recognizer, const OnlineStream* stream);
void SherpaOnnxOnlineStreamReset(const OnlineRecognizer* recognizer, const OnlineStream* stream);
const OnlineResult* SherpaOnnxGetOnlineStreamResult(const OnlineRecognizer* recognizer,
                                                    const OnlineStream* stream);
void SherpaOnnxDestroyOnlineRecognizerResult(const OnlineResult* result);

const OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const OfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const OfflineRecognizer* recognizer);
const OfflineStream* SherpaOnnxCreateOfflineStream(const OfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const OfflineStream* stream);
// Takes the whole utterance in one call per stream; then decode, and only then ask for the result.
void SherpaOnnxAcceptWaveformOffline(const OfflineStream* stream, std::int32_t sample_rate,
                                     const float* samples, std::int32_t n);
void SherpaOnnxDecodeOfflineStream(const OfflineRecognizer* recognizer, const OfflineStream* stream);
const OfflineResult* SherpaOnnxGetOfflineStreamResult(const OfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const OfflineResult* result);

const VoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const VadConfig* config,
                                                                    float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const VoiceActivityDetector* vad);
// Has no sample rate parameter: the samples must already be at the rate given in VadConfig.
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const VoiceActivityDetector* vad,
                                                   const float* samples, std::int32_t n);
// 1 when no finished segment waits, 0 when one does.
std::int32_t SherpaOnnxVoiceActivityDetectorEmpty(const VoiceActivityDetector* vad);
// Tells whether speech is going on now, unlike the Empty call, which is about finished segments.
std::int32_t SherpaOnnxVoiceActivityDetectorDetected(const VoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorPop(const VoiceActivityDetector* vad);
// Returns the oldest segment without removing it. Destroying the segment frees what was returned,
// and Pop takes it off the queue; without Pop the next call gives the same segment again.
const SpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const VoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SpeechSegment* segment);
// Call at the end of the input to turn speech still in progress into a segment, then drain the
// queue once more.
void SherpaOnnxVoiceActivityDetectorFlush(const VoiceActivityDetector* vad);

const SpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(const EmbedderConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SpeakerEmbeddingExtractor* extractor);
std::int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SpeakerEmbeddingExtractor* extractor);
// The stream is an OnlineStream, so it is fed, finished and destroyed with the online stream
// functions above.
const OnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(const SpeakerEmbeddingExtractor* extractor);
std::int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SpeakerEmbeddingExtractor* extractor,
                                                        const OnlineStream* stream);
// The array's length is not returned: it is the value of SherpaOnnxSpeakerEmbeddingExtractorDim.
// Give it back through DestroyEmbedding, not free().
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SpeakerEmbeddingExtractor* extractor,
                                                                 const OnlineStream* stream);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* embedding);
}

// The functions declared above, from the library opened at run time. The
// declarations are never linked: a direct call fails to link.
struct Api {
  // decltype takes each pointer's type from its declaration, so the two cannot drift apart. The
  // sherpa:: qualifier is needed because the member of the same name would otherwise hide the
  // function.
  decltype(&sherpa::SherpaOnnxGetVersionStr) SherpaOnnxGetVersionStr = nullptr;
  decltype(&sherpa::SherpaOnnxCreateOnlineRecognizer) SherpaOnnxCreateOnlineRecognizer = nullptr;
  decltype(&sherpa::SherpaOnnxDestroyOnlineRecognizer) SherpaOnnxDestroyOnlineRecognizer = nullptr;
  decltype(&sherpa::SherpaOnnxCreateOnlineStream) SherpaOnnxCreateOnlineStream = nullptr;
  decltype(&sherpa::SherpaOnnxDestroyOnlineStream) SherpaOnnxDestroyOnlineStream = nullptr;
  decltype(&sherpa::SherpaOnnxOnlineStreamAcceptWaveform) SherpaOnnxOnlineStreamAcceptWaveform = nullptr;
  decltype(&sherpa::SherpaOnnxOnlineStreamInputFinished) SherpaOnnxOnlineStreamInputFinished = nullptr;
  decltype(&sherpa::SherpaOnnxIsOnlineStreamReady) SherpaOnnxIsOnlineStreamReady = nullptr;
  decltype(&sherpa::SherpaOnnxDecodeOnlineStream) SherpaOnnxDecodeOnlineStream = nullptr;
  decltype(&sherpa::SherpaOnnxOnlineStreamReset) SherpaOnnxOnlineStreamReset = nullptr;
  decltype(&sherpa::SherpaOnnxGetOnlineStreamResult) SherpaOnnxGetOnlineStreamResult = nullptr;
  decltype(&sherpa::SherpaOnnxDestroyOnlineRecognizerResult) SherpaOnnxDestroyOnlineRecognizerResult = nullptr;
  decltype(&sherpa::SherpaOnnxCreateOfflineRecognizer) SherpaOnnxCreateOfflineRecognizer = nullptr;
  decltype(&sherpa::SherpaOnnxDestroyOfflineRecognizer) SherpaOnnxDestroyOfflineRecognizer = nullptr;
  decltype(&sherpa::SherpaOnnxCreateOfflineStream) SherpaOnnxCreateOfflineStream = nullptr;
  decltype(&sherpa::SherpaOnnxDestroyOfflineStream) SherpaOnnxDestroyOfflineStream = nullptr;
  decltype(&sherpa::SherpaOnnxAcceptWaveformOffline) SherpaOnnxAcceptWaveformOffline = nullptr;
  decltype(&sherpa::SherpaOnnxDecodeOfflineStream) SherpaOnnxDecodeOfflineStream = nullptr;
  decltype(&sherpa::SherpaOnnxGetOfflineStreamResult) SherpaOnnxGetOfflineStreamResult = nullptr;
  decltype(&sherpa::SherpaOnnxDestroyOfflineRecognizerResult) SherpaOnnxDestroyOfflineRecognizerResult = nullptr;
  decltype(&sherpa::SherpaOnnxCreateVoiceActivityDetector) SherpaOnnxCreateVoiceActivityDetector = nullptr;
  decltype(&sherpa::SherpaOnnxDestroyVoiceActivityDetector) SherpaOnnxDestroyVoiceActivityDetector = nullptr;
  decltype(&sherpa::SherpaOnnxVoiceActivityDetectorAcceptWaveform) SherpaOnnxVoiceActivityDetectorAcceptWaveform = nullptr;
  decltype(&sherpa::SherpaOnnxVoiceActivityDetectorEmpty) SherpaOnnxVoiceActivityDetectorEmpty = nullptr;
  decltype(&sherpa::SherpaOnnxVoiceActivityDetectorDetected) SherpaOnnxVoiceActivityDetectorDetected = nullptr;
  decltype(&sherpa::SherpaOnnxVoiceActivityDetectorPop) SherpaOnnxVoiceActivityDetectorPop = nullptr;
  decltype(&sherpa::SherpaOnnxVoiceActivityDetectorFront) SherpaOnnxVoiceActivityDetectorFront = nullptr;
  decltype(&sherpa::SherpaOnnxDestroySpeechSegment) SherpaOnnxDestroySpeechSegment = nullptr;
  decltype(&sherpa::SherpaOnnxVoiceActivityDetectorFlush) SherpaOnnxVoiceActivityDetectorFlush = nullptr;
  decltype(&sherpa::SherpaOnnxCreateSpeakerEmbeddingExtractor) SherpaOnnxCreateSpeakerEmbeddingExtractor = nullptr;
  decltype(&sherpa::SherpaOnnxDestroySpeakerEmbeddingExtractor) SherpaOnnxDestroySpeakerEmbeddingExtractor = nullptr;
  decltype(&sherpa::SherpaOnnxSpeakerEmbeddingExtractorDim) SherpaOnnxSpeakerEmbeddingExtractorDim = nullptr;
  decltype(&sherpa::SherpaOnnxSpeakerEmbeddingExtractorCreateStream) SherpaOnnxSpeakerEmbeddingExtractorCreateStream = nullptr;
  decltype(&sherpa::SherpaOnnxSpeakerEmbeddingExtractorIsReady) SherpaOnnxSpeakerEmbeddingExtractorIsReady = nullptr;
  decltype(&sherpa::SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding) SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding = nullptr;
  decltype(&sherpa::SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding) SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding = nullptr;
};

// Opens the library and fills the table once, for every thread; a library
// that cannot be had is the failure of `engine`, with the loader's reason.
[[nodiscard]] std::expected<const Api*, SpeechError> load(std::string_view engine);
// The table, for an engine already made through load().
const Api& api();

}  // namespace core::speech::sherpa

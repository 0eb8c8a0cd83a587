/*
 * Recognises one span of samples at a time with sherpa-onnx's offline engine and maps the
 * characters of a text back to sample positions. create resolves the model paths, writes hotword
 * files when it can, puts the setup through a trial and then builds the engine; attempt rebuilds
 * the same settings from the trial's texts. recognize opens a fresh stream for each call and
 * cleans, scores and times the result. char_positions lines tokens up with the text, and
 * char_samples turns those times into sample numbers.
 */
#include "speech/recognizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "contract/session/queries.hpp"
#include "json/hundredths.hpp"
#include "models/vocab.hpp"
#include "platform/out_of_memory.hpp"
#include "speech/sherpa.hpp"
#include "speech/temp_files.hpp"
#include "speech/transducer.hpp"
#include "speech/trial.hpp"
#include "speech/han.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::speech {

namespace {

using contract::session::trim_white_space;

// The mark SentencePiece puts before a piece that starts a word. It is no part of the readable
// text, so it is skipped wherever pieces are compared with characters.
constexpr char32_t WORD_START = U'\u2581';



// Changes A to Z alone, whatever the locale; the bytes of longer UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the engine's result JSON tells beyond the record's fixed fields: the
// language and one log-probability per token. The JSON is read again with
// broken UTF-8 replaced when it does not parse as it is.
struct FromJson {
  std::string lang;
  // Empty when the field is missing or unusable, which confidence answers with 1.0.
  std::vector<double> log_probs;
};

FromJson from_json(const char* json) {
  FromJson out;
  if (json == nullptr) return out;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) doc = nlohmann::json::parse(text::utf8::replaced(json), nullptr, false);
  // Also catches a document that failed both parses, since a discarded value is not an object.
  if (!doc.is_object()) return out;
  if (auto lang = doc.find("lang"); lang != doc.end() && lang->is_string()) out.lang = lang->get<std::string>();
  if (auto probs = doc.find("ys_log_probs"); probs != doc.end() && probs->is_array()) {
    for (const auto& p : *probs) {
      // One entry that is not a number drops them all: a shortened list could no longer be matched
      // to the tokens. The language is kept.
      if (!p.is_number()) return {out.lang, {}};
      out.log_probs.push_back(p.get<double>());
    }
  }
  return out;
}

// Samples the engine is given once, in the trial run, to reach the code that
// fails on a model whose parts disagree (a tokens file shorter than the
// vocabulary aborts only when a token is looked up).
std::vector<float> trial_audio() {
  // Half a second at 16000 samples a second.
  std::vector<float> out(8000);
  std::uint32_t x = 12345;
  for (float& s : out) {
    // The fixed start and the defined wrap-around of unsigned arithmetic give the same noise on
    // each run, so a trial can be repeated exactly.
    x = x * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. The division maps them to 0 up to
    // just under 1, and the rest to faint noise from -0.01 to just under 0.01: a quotient of 0.75
    // becomes 0.005.
    s = (static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.02f;
  }
  return out;
}

// The texts a trial of the recogniser carries: the model paths, the thread
// count and, with hotwords, the modeling unit, vocabulary and hotwords files.
using enum transducer::Arg;
// Continues the numbering after the shared texts. ARGS is the total count, so a new text belongs
// before it.
enum Hotwords { UNIT = transducer::SHARED, VOCAB, HOTWORDS, ARGS };

// The engine's settings from those texts; the pointers point into `a`.
std::optional<sherpa::OfflineRecognizerConfig> offline_config(std::span<const std::string> a) {
  // All texts must be present even without hotwords; the three for hotwords are then empty
  // strings.
  if (a.size() != ARGS) return std::nullopt;
  auto config = transducer::config<sherpa::OfflineRecognizerConfig>(a);
  if (!config) return std::nullopt;
  // Named, so that the engine does not load the encoder once more to learn its kind.
  config->model_config.model_type = "transducer";
  // sherpa-onnx supports hotwords for transducers only with this search, not with the greedy one.
  config->decoding_method = "modified_beam_search";
  config->max_active_paths = 4;
  // This text alone decides for all three, so create fills them in together or not at all.
  if (!a[HOTWORDS].empty()) {
    config->model_config.modeling_unit = a[UNIT].c_str();
    config->model_config.bpe_vocab = a[VOCAB].c_str();
    config->hotwords_file = a[HOTWORDS].c_str();
    config->hotwords_score = 1.5f;
  }
  return config;
}

// Creates the engine and decodes the trial audio once; false without a handle.
bool decode_once(const sherpa::OfflineRecognizerConfig& config) {
  auto engine = sherpa::api().SherpaOnnxCreateOfflineRecognizer(&config);
  if (engine == nullptr) return false;
  const auto audio = trial_audio();
  if (auto stream = sherpa::api().SherpaOnnxCreateOfflineStream(engine)) {
    sherpa::api().SherpaOnnxAcceptWaveformOffline(stream, 16000, audio.data(), static_cast<std::int32_t>(audio.size()));
    sherpa::api().SherpaOnnxDecodeOfflineStream(engine, stream);
    if (auto result = sherpa::api().SherpaOnnxGetOfflineStreamResult(stream)) {
      sherpa::api().SherpaOnnxDestroyOfflineRecognizerResult(result);
    }
    // The stream goes before the engine that made it.
    sherpa::api().SherpaOnnxDestroyOfflineStream(stream);
  }
  sherpa::api().SherpaOnnxDestroyOfflineRecognizer(engine);
  return true;
}

}  // namespace

namespace recognizer {

// One piece that is a single Han character, with or without the word mark, is enough to choose the
// mixed unit. "▁中" counts once its mark is removed; "▁the" and a piece of two Han characters do
// not. An empty vocabulary gives "bpe".
std::string_view modeling_unit(const models::vocab::Pieces& pieces) {
  for (const auto& p : pieces) {
    std::u32string cps = text::utf8::code_points(p.text);
    if (!cps.empty() && cps.front() == WORD_START) cps.erase(cps.begin());
    if (cps.size() == 1 && is_han(cps.front())) return "cjkchar+bpe";
  }
  return "bpe";
}

// The geometric mean of the token probabilities. Log-probabilities of -0.1 and -0.3 average to
// -0.2, and exp(-0.2) is about 0.819 before it goes to hundredths. With no tokens, or a list that
// does not match their number, there is nothing to judge and the answer is 1.0.
double confidence(std::span<const double> log_probs, std::size_t token_count) {
  if (token_count == 0 || log_probs.size() != token_count) return 1.0;
  double sum = 0.0;
  for (double p : log_probs) sum += p;
  const double p = std::min(std::exp(sum / static_cast<double>(token_count)), 1.0);
  // A NaN passes through std::min and is caught here. Infinity has already been capped to 1, and a
  // mean of minus infinity is a finite 0.
  if (!std::isfinite(p)) return 1.0;
  return json::hundredths(p);
}

}  // namespace recognizer

std::expected<Recognizer, SpeechError> Recognizer::create(const recognizer::Files& files, std::uint32_t threads,
                                                          const std::vector<std::string>& terms) {
  auto tokens = engine_path(files.tokens);
  if (!tokens) return std::unexpected(tokens.error());
  auto encoder = engine_path(files.encoder);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = engine_path(files.decoder);
  if (!decoder) return std::unexpected(decoder.error());
  auto joiner = engine_path(files.joiner);
  if (!joiner) return std::unexpected(joiner.error());
  if (auto lib = sherpa::load(RECOGNIZER); !lib) return std::unexpected(lib.error());

  Recognizer out;
  // Raised to at least one before it is written into the texts, so the trial and the real engine
  // get the same count.
  out.threads_ = std::max<std::uint32_t>(threads, 1);
  // Starts as empty strings, so the hotword texts read as "no hotwords" unless they are filled
  // below.
  std::vector<std::string> described(ARGS);
  described[ENCODER] = *encoder;
  described[DECODER] = *decoder;
  described[JOINER] = *joiner;
  described[TOKENS] = *tokens;
  described[THREADS] = std::to_string(out.threads_);
  // The arguments stay empty until the hotword texts are settled.
  Trial trial{std::string(RECOGNIZER), {}, {*encoder, *decoder, *joiner, *tokens}};

  // Hotwords: the engine reads both files by name while it is created.
  std::optional<PrivateFiles> folder;
  // Hotwords are optional: a vocabulary that does not pass its check, or a file that cannot be
  // written, leaves a recogniser without them and does not fail create.
  if (!terms.empty() && files.bpe) {
    if (auto pieces = models::vocab::checked(files.bpe->path, files.bpe->sha256, files.tokens)) {
      const hotwords::Speller speller(*pieces);
      auto converted = hotwords::convert(terms, &speller);
      // Recorded even when no term could be converted or the files are not written later.
      out.dropped_ = std::move(converted.dropped);
      if (!converted.lines.empty()) {
        std::string text;
        for (const auto& line : converted.lines) text += line + "\n";
        folder = PrivateFiles::make();
        std::optional<std::filesystem::path> vocab, list;
        if (folder) vocab = folder->write("vocab", models::vocab::list(*pieces));
        if (vocab) list = folder->write("hotwords", text);
        if (vocab && list) {
          described[UNIT] = std::string(recognizer::modeling_unit(*pieces));
          described[VOCAB] = vocab->string();
          described[HOTWORDS] = list->string();
          // The vocabulary comes from the BPE model: its verdict stands for that file too.
          trial.models.push_back(files.bpe->path);
          // Set only once both files exist, so the count tells of hotwords that are really given
          // to the engine.
          out.hotwords_ = converted.lines.size();
        } else {
          folder.reset();
        }
      }
    }
  }

  // Built after the last change to `described`: the settings point into its strings, and a later
  // change could leave those pointers dangling.
  const auto config = offline_config(described);
  if (!config) return std::unexpected(SpeechError(SpeechError::CannotLoad{RECOGNIZER}));
  trial.args = described;
  const bool fine = survives(trial, [&config] { (void)decode_once(*config); });
  if (fine) {
    flush_own_output();
    // The engine's exceptions come through its C interface; memory running out goes on as bad_alloc.
    try {
      out.engine_ = sherpa::api().SherpaOnnxCreateOfflineRecognizer(&*config);
    } catch (...) {
      platform::memory::rethrow_current();
    }
  }
  folder.reset();  // read during creation; not needed afterwards
  if (out.engine_ == nullptr) return std::unexpected(SpeechError(SpeechError::CannotLoad{RECOGNIZER}));
  return out;
}

// Returns 2 when the texts make no settings, 4 when the library does not load, 3 when there is no
// engine and 0 when the trial decode finished.
int Recognizer::attempt(std::span<const std::string> args) {
  const auto config = offline_config(args);
  if (!config) return 2;
  if (!sherpa::load(RECOGNIZER)) return 4;
  return decode_once(*config) ? 0 : 3;
}

std::expected<Recognizer, SpeechError> Recognizer::create(const models::roles::ModelSet& models, std::uint32_t threads,
                                                          const std::vector<std::string>& terms) {
  return create(recognizer::Files{models.encoder, models.decoder, models.joiner, models.tokens, models.bpe}, threads,
                terms);
}

Recognizer::Recognizer(Recognizer&& other) noexcept
    : dropped_(std::move(other.dropped_)),
      engine_(std::exchange(other.engine_, nullptr)),
      hotwords_(other.hotwords_),
      threads_(other.threads_) {}

Recognizer& Recognizer::operator=(Recognizer&& other) noexcept {
  if (this != &other) {
    if (engine_) sherpa::api().SherpaOnnxDestroyOfflineRecognizer(engine_);
    dropped_ = std::move(other.dropped_);
    engine_ = std::exchange(other.engine_, nullptr);
    hotwords_ = other.hotwords_;
    threads_ = other.threads_;
  }
  return *this;
}

Recognizer::~Recognizer() {
  if (engine_) sherpa::api().SherpaOnnxDestroyOfflineRecognizer(engine_);
}

Recognition Recognizer::recognize(std::span<const float> samples) const {
  Recognition out;
  // A missing engine and a length outside the limits both give an empty Recognition, as a stream
  // that cannot be made does below. None of them is reported as an error.
  if (engine_ == nullptr || samples.size() < recognizer::MIN_SAMPLES || samples.size() > recognizer::MAX_SAMPLES) {
    return out;
  }
  auto stream = sherpa::api().SherpaOnnxCreateOfflineStream(engine_);
  if (stream == nullptr) return out;
  // The stream is a bare handle, so an exception has to pass through here for it to be destroyed.
  try {
    sherpa::api().SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
    sherpa::api().SherpaOnnxDecodeOfflineStream(engine_, stream);
  } catch (...) {
    sherpa::api().SherpaOnnxDestroyOfflineStream(stream);
    platform::memory::rethrow_current();
  }
  if (auto result = sherpa::api().SherpaOnnxGetOfflineStreamResult(stream)) {
    if (result->text) out.text = std::string(trim_white_space(text::utf8::replaced(result->text)));
    const FromJson extra = from_json(result->json);
    out.lang = ascii_lower(trim_white_space(extra.lang));
    // A negative count is taken as zero before the conversion, which would otherwise make it
    // enormous.
    const std::size_t count = result->count > 0 ? static_cast<std::size_t>(result->count) : 0;
    out.conf = recognizer::confidence(extra.log_probs, count);
    if (count > 0 && result->tokens_arr && result->timestamps) {
      for (std::size_t i = 0; i < count; ++i) {
        const char* piece = result->tokens_arr[i];
        // A null piece becomes an empty token, so tokens and times stay in step. The word marks
        // stay in the text; char_positions removes them.
        out.tokens.push_back({text::utf8::replaced(piece ? piece : ""), static_cast<double>(result->timestamps[i])});
      }
    }
    sherpa::api().SherpaOnnxDestroyOfflineRecognizerResult(result);
  }
  sherpa::api().SherpaOnnxDestroyOfflineStream(stream);
  return out;
}

// Gives each code point of the text a time by walking the tokens along it from left to right. For
// "hi yo" with "▁hi" at 0.2 and "▁yo" at 0.6, the result is 0.2, 0.2, 0.2, 0.6, 0.6: the space
// belongs to no token and takes the time before it. Gives nothing when a token cannot be placed.
std::optional<std::vector<double>> char_positions(std::string_view text, const std::vector<Token>& tokens) {
  const std::u32string chars = text::utf8::code_points(text);
  const std::size_t length = chars.size();
  if (tokens.empty() || length == 0) return std::nullopt;
  std::vector<std::optional<double>> slots(length);
  std::size_t g = 0;
  for (const Token& token : tokens) {
    std::u32string t;
    for (char32_t c : text::utf8::code_points(token.text)) {
      if (c != WORD_START && !text::is_white_space(c)) t += c;
    }
    // A token of marks and spaces alone has no character to time and does not move the position.
    if (t.empty()) continue;
    std::size_t s = g;
    if (g < length) {
      s = std::string_view::npos;
      // Looks for the token's first character at the next four positions, which steps over spaces
      // and other characters that no token covers. In "hi yo" the search for "yo" starts at 2 and
      // stops at 3.
      for (std::size_t i = g; i < std::min(g + 4, length); ++i) {
        if (chars[i] == t.front()) {
          s = i;
          break;
        }
      }
      // With none of the four matching, the position after them is still tried in full. With g at
      // 2, a text of 10 characters is tried at 6. One of 5 characters gets 5, its own length,
      // which the next test refuses.
      if (s == std::string_view::npos) s = length - g >= 5 ? g + 4 : length;
    }
    // The whole token must match without a gap. One mismatch, or a token left over after the text
    // has ended, gives up the mapping instead of guessing times.
    if (s + t.size() > length || chars.compare(s, t.size(), t) != 0) return std::nullopt;
    for (std::size_t i = s; i < s + t.size(); ++i) slots[i] = token.t;
    g = s + t.size();
  }
  auto first = std::find_if(slots.begin(), slots.end(), [](const auto& v) { return v.has_value(); });
  if (first == slots.end()) return std::nullopt;
  std::vector<double> out;
  out.reserve(length);
  // Characters before the first placed token take that token's time.
  double e = **first;
  for (const auto& slot : slots) {
    // Times never go backwards: a token at 0.4 after one at 0.5 is given 0.5.
    if (slot) e = std::max(e, *slot);
    out.push_back(e);
  }
  return out;
}

// Places each character on the caller's axis, where `base` is the sample at which the tokens' time
// zero lies. With a base of 32000, a time of 0.2 seconds is 3200 samples on, at 35200.
std::optional<std::vector<std::uint64_t>> char_samples(std::string_view text, const std::vector<Token>& tokens,
                                                       std::uint64_t base) {
  auto positions = char_positions(text, tokens);
  if (!positions) return std::nullopt;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> out;
  out.reserve(positions->size());
  for (double p : *positions) {
    // A time that is not a number, or lies before the start, falls on `base` itself.
    if (std::isnan(p) || p < 0) p = 0;
    const double offset = std::round(p * 16000.0);  // half away from zero
    // As a double this limit rounds up to 2 to the power of 64. Converting a value that large to
    // the integer type is undefined, so the test has to come before the cast.
    std::uint64_t n = offset >= 18446744073709551615.0 ? most : static_cast<std::uint64_t>(offset);
    // Compared by subtraction because base + n could itself wrap around; a sum too large stays at
    // the maximum.
    out.push_back(n > most - base ? most : base + n);
  }
  return out;
}

}  // namespace core::speech

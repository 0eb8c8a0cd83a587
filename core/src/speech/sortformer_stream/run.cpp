// Feeding, flushing and one model run of the diarizer's stream.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "speech/sortformer_stream.hpp"
#include "speech/sortformer_stream/features.hpp"

namespace core::speech::sortformer_stream {

namespace {

constexpr std::size_t SAMPLES_PER_FRAME = 1280;  // one encoder frame, 80 ms
constexpr std::size_t FEATURES_PER_FRAME = 8;

// A product that saturates instead of wrapping.
std::size_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // A wrapped product would be a small length that looks valid; the largest value is one that no
  // buffer reaches.
  if (__builtin_mul_overflow(a, b, &out) || out > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(out);
}

std::size_t window_frames(const StreamingConfig& c) {
  const std::uint64_t len = c.chunk_len + c.right_context;
  // A sum smaller than one of its terms has wrapped and counts as the largest value. By default
  // the window is (340 + 40) · 8 = 3040 feature frames.
  return times(len < c.chunk_len ? UINT64_MAX : len, FEATURES_PER_FRAME);
}

// `a` with zero frames added up to `frames` frames.
Array3 padded_to(const Array3& a, std::size_t frames) {
  Array3 out = a;
  // Time is the outer axis of the single batch, so new frames go at the end of the values. A
  // longer array is returned uncut.
  if (out.d1 < frames) {
    out.values.resize(frames * out.d2, 0.0f);
    out.d1 = frames;
  }
  return out;
}

std::expected<ort::Owned<OrtValue>, Error> tensor(const Array3& a) {
  // The empty cache and FIFO of a new stream keep their width and give the shape [1, 0, 512].
  const std::array<std::int64_t, 3> shape{static_cast<std::int64_t>(a.d0), static_cast<std::int64_t>(a.d1),
                                          static_cast<std::int64_t>(a.d2)};
  auto t = ort::float_tensor(a.values, shape);
  if (!t) return std::unexpected(Error::ort(t.error()));
  return std::move(*t);
}

std::expected<ort::Owned<OrtValue>, Error> count_tensor(std::int64_t n) {
  const std::array<std::int64_t, 1> value{n};
  const std::array<std::int64_t, 1> shape{1};
  auto t = ort::int64_tensor(value, shape);
  if (!t) return std::unexpected(Error::ort(t.error()));
  return std::move(*t);
}

// The model's outputs must cover what update_state reads.
std::expected<void, Error> covers(const Array3& a, std::string_view name, std::size_t rows, std::size_t width) {
  // Extra rows are allowed, but the width must match exactly: update_state steps through the
  // values by row width and checks no bounds.
  if (a.d0 >= 1 && a.d1 >= rows && a.d2 == width) return {};
  return std::unexpected(Error::model(fmt::format("{} has shape [{}, {}, {}]; the step needs at least {} rows of {}",
                                                  name, a.d0, a.d1, a.d2, rows, width)));
}

}  // namespace

std::expected<Array3, Error> extract_output(const OrtValue* value, std::string_view name) {
  auto view = ort::read_floats(value);
  if (!view) return std::unexpected(Error::model(fmt::format("Failed to extract {}: {}", name, view.error().message)));
  if (view->dims.size() != 3) {
    return std::unexpected(Error::model(fmt::format("Expected 3D tensor for {}, got shape: [{}]", name,
                                                    fmt::join(view->dims, ", "))));
  }
  Array3 out{static_cast<std::size_t>(view->dims[0]), static_cast<std::size_t>(view->dims[1]),
             static_cast<std::size_t>(view->dims[2]), {}};
  // Array3 finds its values by these lengths, so they must account for exactly the values there
  // are.
  if (out.d0 * out.d1 * out.d2 != view->values.size()) {
    return std::unexpected(Error::model(fmt::format("Failed to reshape {}: {} values do not fill [{}]", name,
                                                    view->values.size(), fmt::join(view->dims, ", "))));
  }
  out.values.assign(view->values.begin(), view->values.end());
  return out;
}

std::expected<std::vector<Array2>, Error> SortformerStream::feed(std::span<const float> samples) {
  audio_buffer_.insert(audio_buffer_.end(), samples.begin(), samples.end());
  const std::size_t chunk_audio = times(config_.chunk_len + config_.right_context, SAMPLES_PER_FRAME);
  // By default a run needs 380 · 1280 = 486,400 samples and uses up 340 · 1280 = 435,200 of them.
  const std::size_t advance = times(config_.chunk_len, SAMPLES_PER_FRAME);
  std::vector<Array2> out;
  while (audio_buffer_.size() >= chunk_audio) {
    auto features = mel_features(std::span<const float>(audio_buffer_).first(chunk_audio));
    if (!features) return std::unexpected(features.error());
    // One frame more than the chunk's: the last is dropped.
    --features->d1;
    // 486,400 samples give 3041 frames and the model gets 3040, a whole number of encoder frames.
    // Time is the outer axis, so cutting the end of the values removes the last frame.
    features->values.resize(features->d1 * features->d2);
    const std::size_t n = features->d1;
    auto rows = step(*features, n);
    if (!rows) return std::unexpected(rows.error());
    out.push_back(std::move(*rows));
    // The right context stays, as it becomes the start of the next chunk. The erasing waits for
    // the step to succeed, so an error leaves this chunk's audio in the buffer.
    audio_buffer_.erase(audio_buffer_.begin(), audio_buffer_.begin() + static_cast<std::ptrdiff_t>(advance));
  }
  return out;
}

std::expected<Array2, Error> SortformerStream::flush() {
  Array2 joined{0, SPEAKERS, {}};
  if (audio_buffer_.empty()) return joined;
  const std::vector<float> audio = std::move(audio_buffer_);
  // From here on the audio has left the buffer, even if a later step fails. Cache and FIFO are not
  // emptied by a flush; that takes reset.
  audio_buffer_.clear();
  auto features = mel_features(audio);
  if (!features) return std::unexpected(features.error());
  const std::size_t total = features->d1;
  // mel_features gives floor(n / 160) + 1 frames, one more than owed when n is a multiple of 160:
  // 1600 samples give 11 and owe 10. It never gives fewer, so total - start below cannot wrap.
  const std::size_t owed = (audio.size() + HOP - 1) / HOP;
  const std::size_t window = window_frames(config_);
  const std::size_t advance = times(config_.chunk_len, FEATURES_PER_FRAME);
  // By default 480,000 buffered samples owe 3000 rows. The first pass sees all 3001 frames but
  // returns only 340 · 8 = 2720 rows; the second starts at 2720 with 281 frames and returns 36 · 8
  // = 288.
  for (std::size_t start = 0; start < owed; start += advance) {
    const std::size_t end = std::min(total, start + std::min(window, total - start));
    const std::size_t frames = end - start;
    // Rounded up to whole encoder frames, 281 becoming 288, or the full window for a model of
    // fixed shapes. step gets the real count separately.
    const std::size_t length = fixed_shapes_ ? window : (frames + FEATURES_PER_FRAME - 1) / FEATURES_PER_FRAME * FEATURES_PER_FRAME;
    auto rows = step(padded_to(features->rows(start, end), length), frames);
    if (!rows) return std::unexpected(rows.error());
    joined.values.insert(joined.values.end(), rows->values.begin(), rows->values.end());
    joined.rows += rows->rows;
    // Stops before start + advance would wrap to a small value and the loop would take the same
    // audio again.
    if (advance > SIZE_MAX - start) break;
  }
  // The last encoder frame may be partly padding, so its 8 rows can run past the audio: 3008 rows
  // are cut to 3000.
  if (joined.rows > owed) {
    joined.rows = owed;
    joined.values.resize(owed * SPEAKERS);
  }
  return joined;
}

std::expected<Array2, Error> SortformerStream::step(const Array3& features, std::size_t n) {
  return output_form_ == OutputForm::preds ? step_preds(features, n) : step_logits(features, n);
}

std::expected<Array2, Error> SortformerStream::step_preds(const Array3& features, std::size_t n) {
  // The lengths before this run, which update_state needs to find where the chunk begins in the
  // outputs.
  const std::size_t S = memory_.spkcache.d1;
  const std::size_t F = memory_.fifo.d1;
  // A model of fixed shapes takes its inputs at their declared lengths; the
  // lengths inputs say how much of each is real.
  auto at_least = [this](const Array3& a, std::int64_t fixed) {
    return fixed_shapes_ && fixed > static_cast<std::int64_t>(a.d1) ? padded_to(a, static_cast<std::size_t>(fixed)) : a;
  };
  auto chunk = tensor(at_least(features, fixed_chunk_));
  auto chunk_lengths = count_tensor(static_cast<std::int64_t>(n));
  auto spkcache = tensor(at_least(memory_.spkcache, fixed_spkcache_));
  auto spkcache_lengths = count_tensor(static_cast<std::int64_t>(S));
  auto fifo = tensor(at_least(memory_.fifo, fixed_fifo_));
  auto fifo_lengths = count_tensor(static_cast<std::int64_t>(F));
  for (auto* t : {&chunk, &chunk_lengths, &spkcache, &spkcache_lengths, &fifo, &fifo_lengths}) {
    if (!*t) return std::unexpected(t->error());
  }
  const std::array<const char*, 6> input_names{"chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo",
                                               "fifo_lengths"};
  const std::array<const OrtValue*, 6> inputs{chunk->get(), chunk_lengths->get(), spkcache->get(),
                                              spkcache_lengths->get(), fifo->get(), fifo_lengths->get()};
  // The order here fixes the indices by which the outputs are read below.
  const std::array<const char*, 3> output_names{"preds_diar", "preds_hires", "chunk_pre_encode_embs"};
  auto outputs = session_.run(input_names, inputs, output_names);
  if (!outputs) return std::unexpected(Error::ort(outputs.error()));
  auto preds80 = extract_output((*outputs)[0].get(), output_names[0]);
  if (!preds80) return std::unexpected(preds80.error());
  auto preds10 = extract_output((*outputs)[1].get(), output_names[1]);
  if (!preds10) return std::unexpected(preds10.error());
  auto embs = extract_output((*outputs)[2].get(), output_names[2]);
  if (!embs) return std::unexpected(embs.error());

  const std::size_t c = counted_frames(n, config_.chunk_len);
  // The checks come before update_state, so a refused output leaves cache and FIFO as they were.
  // Rows are counted by the real lengths S and F, not the declared ones: the chunk's rows are read
  // directly after the first S + F.
  for (auto ok : {covers(*preds80, output_names[0], S + F + c, SPEAKERS),
                  covers(*preds10, output_names[1], 8 * (S + F + c), SPEAKERS),
                  covers(*embs, output_names[2], c, EMBED_DIM)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  return update_state(memory_, config_, silence_embedding_, *preds80, *preds10, *embs, S, F, n);
}

std::expected<Array2, Error> SortformerStream::step_logits(const Array3& features, std::size_t n) {
  const std::size_t S = memory_.spkcache.d1;
  const std::size_t F = memory_.fifo.d1;
  // This form takes both memories as one input, cache first, the same order in which update_state
  // reads the output rows.
  Array3 cached = memory_.spkcache;
  cached.append(memory_.fifo);
  const std::size_t span = S + F + (features.d1 + 7) / 8;
  const std::size_t valid = S + F + (n + 7) / 8;
  std::vector<std::int64_t> mask(span, 0);
  // Ones for real encoder frames. Padding within the last frame does not change the count: 281
  // features padded to 288 give 36 either way.
  std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(std::min(valid, span)), 1);
  const std::array<std::int64_t, 2> mask_shape{1, static_cast<std::int64_t>(span)};

  auto input_features = tensor(features);
  auto cached_embeds = tensor(cached);
  auto mask_tensor = ort::int64_tensor(mask, mask_shape);
  if (!input_features) return std::unexpected(input_features.error());
  if (!cached_embeds) return std::unexpected(cached_embeds.error());
  if (!mask_tensor) return std::unexpected(Error::ort(mask_tensor.error()));
  const std::array<const char*, 3> input_names{"input_features", "cached_embeds", "attention_mask"};
  const std::array<const OrtValue*, 3> inputs{input_features->get(), cached_embeds->get(), mask_tensor->get()};
  std::vector<const char*> output_names{"logits", "chunk_embeds"};
  // Asked for until a step has delivered it, then left out; being last, it does not shift the
  // other two indices.
  if (!silence_from_model_) output_names.push_back("silence_embeds");
  auto outputs = session_.run(input_names, inputs, output_names);
  if (!outputs) return std::unexpected(Error::ort(outputs.error()));

  std::optional<std::vector<float>> silence;
  if (!silence_from_model_) {
    auto values = ort::read_floats((*outputs)[2].get());
    if (!values) return std::unexpected(Error::ort(values.error()));
    if (values->values.size() != EMBED_DIM) {
      return std::unexpected(Error::model(
          fmt::format("silence_embeds holds {} values; a silence embedding has {}", values->values.size(), EMBED_DIM)));
    }
    // Held apart until the outputs are checked, so a failed step changes nothing and the next one
    // asks again.
    silence.emplace(values->values.begin(), values->values.end());
  }
  auto logits = extract_output((*outputs)[0].get(), "logits");
  if (!logits) return std::unexpected(logits.error());
  auto embs = extract_output((*outputs)[1].get(), "chunk_embeds");
  if (!embs) return std::unexpected(embs.error());

  const std::size_t c = counted_frames(n, config_.chunk_len);
  for (auto ok : {covers(*logits, "logits", 8 * (S + F + c), SPEAKERS), covers(*embs, "chunk_embeds", c, EMBED_DIM)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  // Stored before update_state, which may compress the cache in this same step and fill places
  // with it. It replaces the zeros or the metadata's embedding.
  if (silence) {
    silence_embedding_ = std::move(*silence);
    silence_from_model_ = true;
  }

  Array3 preds10 = std::move(*logits);
  for (float& x : preds10.values) x = 1.0f / (1.0f + std::exp(-x));
  // The 80 ms probabilities are means of eight 10 ms rows, taken after the sigmoid. Four rows at 1
  // and four at 0 give 0.5, which compress still treats as not active. covers has made sure of at
  // least S + F + c whole frames.
  const std::size_t frames = preds10.d1 / 8;
  Array3 preds80{1, frames, SPEAKERS, std::vector<float>(frames * SPEAKERS)};
  for (std::size_t r = 0; r < frames; ++r) {
    for (std::size_t s = 0; s < SPEAKERS; ++s) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < 8; ++j) sum += preds10.row(8 * r + j)[s];
      preds80.row(r)[s] = sum * 0.125f;
    }
  }
  return update_state(memory_, config_, silence_embedding_, preds80, preds10, *embs, S, F, n);
}

}  // namespace core::speech::sortformer_stream

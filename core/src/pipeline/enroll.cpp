/*
 * Picks the transcript lines whose sound is fit to stand for a speaker and turns the embeddings of
 * such clips into one voiceprint vector. Line selection and averaging share no state.
 * `mean_by_source` runs `mean_voice` twice: once within each source, then over the resulting
 * means. The two model functions give the file name and hash that tell which model a voiceprint
 * store was made with.
 */
#include "pipeline/enroll.hpp"

#include <cmath>

#include "contract/render/spans.hpp"

namespace core::pipeline::enroll {

StoreModel store_model_of(const models::roles::ModelSet& models) {
  return {models.speaker.filename().string(), models.speaker_sha256};
}

std::optional<StoreModel> pinned_store_model(const models::manifest::Models& models) {
  const auto* entry = models.get(models::roles::SPEAKER_ID);
  if (!entry) return std::nullopt;
  for (const auto& f : entry->files)
    if (f.path.ends_with(".onnx")) return StoreModel{std::filesystem::path(f.path).filename().string(), f.sha256};
  return std::nullopt;
}

std::vector<Candidate> candidates(std::span<const contract::session::TranscriptLine> lines, std::string_view speaker,
                                  double min_s) {
  // Gathered from all speakers before any line is judged, since another person's system line can
  // cover this speaker's microphone line.
  std::vector<contract::render::Span> system;
  for (const auto& l : lines)
    if (l.track == contract::session::Track::system) system.emplace_back(l.t0, l.t1);
  std::vector<Candidate> out;
  for (const auto& l : lines) {
    if (l.speaker != speaker || !l.has_words()) continue;
    const double length = std::max(l.t1 - l.t0, 0.0);
    // Written as negations so that a length that is not a number is turned away too.
    if (!(length >= min_s && length <= MOST_LINE_S) || !(l.conf >= LEAST_CONF)) continue;
    if (l.track != contract::session::Track::system && contract::render::mostly_within(system, l.t0, l.t1)) continue;
    out.push_back({l.id, l.t0, l.t1, l.track});
  }
  return out;
}

std::optional<std::vector<float>> mean_voice(std::span<const std::vector<float>> vectors, std::size_t dim) {
  std::vector<double> sum(dim, 0.0);
  std::size_t n = 0;
  for (const auto& v : vectors) {
    if (v.size() != dim) continue;
    for (std::size_t i = 0; i < dim; ++i) sum[i] += v[i];
    ++n;
  }
  if (n == 0) return std::nullopt;
  std::vector<float> mean(dim);
  for (std::size_t i = 0; i < dim; ++i) mean[i] = static_cast<float>(sum[i] / static_cast<double>(n));
  double squares = 0.0;
  for (float x : mean) squares += static_cast<double>(x) * static_cast<double>(x);
  // An all-zero mean has no direction and is returned as it is, which avoids dividing by zero.
  if (squares > 0.0) {
    const double norm = std::sqrt(squares);
    for (float& x : mean) x = static_cast<float>(static_cast<double>(x) / norm);
  }
  return mean;
}

// With ten microphone clips and one system clip, each source still weighs one half. Clips of
// unknown source form a fourth group of their own.
std::optional<std::vector<float>> mean_by_source(std::span<const SourcedVoice> clips, std::size_t dim) {
  using contract::session::Source;
  std::vector<std::vector<float>> means;
  for (const std::optional<Source> source : {std::optional(Source::mic), std::optional(Source::system),
                                             std::optional(Source::file), std::optional<Source>()}) {
    std::vector<std::vector<float>> of_source;
    for (const auto& [s, v] : clips)
      if (s == source) of_source.push_back(v);
    if (auto m = mean_voice(of_source, dim)) means.push_back(std::move(*m));
  }
  return mean_voice(means, dim);
}

}  // namespace core::pipeline::enroll

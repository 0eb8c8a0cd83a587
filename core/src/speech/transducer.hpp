#pragma once
// The settings the two transducer recognisers share, the whole-recording one
// and the caption one: 16 kHz audio in 80 feature bins, the model's four
// files, the thread count, the processor. Each adds its own decoding.
#include <optional>
#include <span>
#include <string>

#include "speech/trial.hpp"

namespace core::speech::transducer {

// The texts a transducer's trial begins with, in this order.
enum Arg { ENCODER, DECODER, JOINER, TOKENS, THREADS, SHARED };

// `Config`, sherpa's online or offline recogniser settings, with the shared
// part filled from a trial's texts; the pointers point into `a`. None when a
// text is missing or the thread count is not one.
template <class Config>
std::optional<Config> config(std::span<const std::string> a) {
  if (a.size() < SHARED) return std::nullopt;
  const auto threads = threads_of(a[THREADS]);
  if (!threads) return std::nullopt;
  Config config{};
  config.feat_config = {16000, 80};
  config.model_config.transducer = {a[ENCODER].c_str(), a[DECODER].c_str(), a[JOINER].c_str()};
  config.model_config.tokens = a[TOKENS].c_str();
  config.model_config.num_threads = *threads;
  config.model_config.provider = "cpu";
  return config;
}

}  // namespace core::speech::transducer

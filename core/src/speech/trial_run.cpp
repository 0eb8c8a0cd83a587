#include "speech/trial_run.hpp"

#include "speech/embedder.hpp"
#include "speech/error.hpp"
#include "speech/online.hpp"
#include "speech/recognizer.hpp"
#include "speech/trial.hpp"
#include "speech/vad.hpp"

namespace core::speech {

int run_trial(std::string_view text) {
  const auto trial = decode(text);
  if (!trial) return 2;
  if (trial->engine == RECOGNIZER) return Recognizer::attempt(trial->args);
  if (trial->engine == CAPTION_PREVIEW) return online::OnlineRecognizer::attempt(trial->args);
  if (trial->engine == VOICE_DETECTOR) return vad::Vad::attempt(trial->args);
  if (trial->engine == EMBEDDER) return embedder::Embedder::attempt(trial->args);
  return 2;
}

}  // namespace core::speech

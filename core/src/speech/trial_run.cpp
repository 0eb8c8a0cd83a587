/*
 * Turns a trial's text into an exit status: the text is decoded, the engine's name picks the
 * class, and that class's attempt gives the status. Text that cannot be decoded and an unknown
 * engine both give 2. Exhausted memory gets its own status, and other exceptions pass on to the
 * caller.
 */
#include "speech/trial_run.hpp"

#include "platform/out_of_memory.hpp"
#include "speech/embedder.hpp"
#include "speech/error.hpp"
#include "speech/online.hpp"
#include "speech/recognizer.hpp"
#include "speech/trial.hpp"
#include "speech/vad.hpp"

namespace core::speech {

namespace {

int attempt(const Trial& trial) {
  if (trial.engine == RECOGNIZER) return Recognizer::attempt(trial.args);
  if (trial.engine == CAPTION_PREVIEW) return online::OnlineRecognizer::attempt(trial.args);
  if (trial.engine == VOICE_DETECTOR) return vad::Vad::attempt(trial.args);
  if (trial.engine == EMBEDDER) return embedder::Embedder::attempt(trial.args);
  return 2;
}

}  // namespace

int run_trial(std::string_view text) {
  const auto trial = decode(text);
  if (!trial) return 2;
  try {
    return attempt(*trial);
  } catch (...) {
    // Memory that ran out says nothing of the model: the trial tells it apart.
    if (platform::memory::ran_out(std::current_exception())) return trial_out_of_memory;
    throw;
  }
}

}  // namespace core::speech

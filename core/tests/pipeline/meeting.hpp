#pragma once
// A meeting folder in a temporary library, recording, for the pipeline's tests,
// and the resolved model set of the generated test models.
#include <optional>
#include <string>

#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/filler.hpp"
#include "models/roles.hpp"
#include "pipeline/worker.hpp"
#include "speech/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/weekly_sync.hpp"

namespace pipeline_test {

namespace session = core::contract::session;

inline session::Session recording_meeting(const test_support::TempDir& tmp) {
  core::contract::view::install_filler();
  session::State state;
  state.state = session::RunState::recording;
  auto made = session::Session::create(tmp / "library", test_support::weekly_sync_folder,
                                       test_support::weekly_sync_meta(), state);
  if (!made) throw std::runtime_error(made.error().message());
  test_support::show_placeholders(*made);
  return std::move(*made);
}

inline core::models::roles::ModelSet test_models() {
  core::models::roles::ModelSet m;
  const auto dir = speech_test::models() / "offline";
  m.encoder = dir / "encoder.onnx";
  m.decoder = dir / "decoder.onnx";
  m.joiner = dir / "joiner.onnx";
  m.tokens = dir / "tokens.txt";
  m.vad = speech_test::silero();
  m.speaker = speech_test::embedder_model();
  m.speaker_sha256 = std::string(64, '0');
  return m;
}

// Engines that say the same words for every utterance and give one voice per track level.
class Scripted : public core::pipeline::worker::Engines {
 public:
  explicit Scripted(std::string text = "hello there", bool fail = false) : text_(std::move(text)), fail_(fail) {}
  core::speech::Recognition recognize(std::span<const float>) override {
    if (fail_) throw std::runtime_error("the recogniser broke");
    core::speech::Recognition r;
    r.text = text_;
    r.lang = "en";
    r.conf = 0.9;
    return r;
  }
  std::optional<std::vector<float>> embed(std::span<const float>) override { return std::vector<float>{1.0f, 0.0f}; }

 private:
  std::string text_;
  bool fail_;
};

}  // namespace pipeline_test

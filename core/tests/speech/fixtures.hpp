#pragma once
// What the speech tests share: the generated random-weight models, the real
// silero detector, and spoken audio made with espeak-ng and sox.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "speech/online.hpp"
#include "speech/recognizer.hpp"
#include "support/temp_dir.hpp"

namespace speech_test {

// The build folder's generated models, beside the test programs' folder: found
// from the running program, so that the test's object is the same in every
// build folder.
inline std::filesystem::path models() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "test-models";
}
inline std::filesystem::path silero() { return QUORVEL_SILERO_VAD; }
inline std::filesystem::path embedder_model() { return models() / "embedder.onnx"; }

inline core::speech::recognizer::Files offline_files(const std::filesystem::path& dir = models() / "offline") {
  return {dir / "encoder.onnx", dir / "decoder.onnx", dir / "joiner.onnx", dir / "tokens.txt", std::nullopt};
}

inline core::speech::online::PreviewFiles streaming_files() {
  const auto dir = models() / "streaming";
  return {dir / "encoder.onnx", dir / "decoder.onnx", dir / "joiner.onnx", dir / "tokens.txt"};
}

// A copy of the offline model's folder, to damage one file of.
inline std::filesystem::path copy_of_offline(const test_support::TempDir& tmp) {
  const auto dir = tmp / "offline";
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(models() / "offline")) {
    std::filesystem::copy_file(entry.path(), dir / entry.path().filename());
  }
  return dir;
}

// espeak-ng speaking `words` in `voice`, as 16 kHz mono floats; kept per
// process, since each run of espeak-ng takes a while.
inline const std::vector<float>& spoken(const std::string& words, const std::string& voice = "en") {
  static std::map<std::string, std::vector<float>> made;
  const std::string key = voice + "\n" + words;
  if (auto it = made.find(key); it != made.end()) return it->second;
  test_support::TempDir tmp("speech");
  const auto wav = tmp / "speech.wav";
  const auto raw = tmp / "speech.f32";
  const std::string command = "espeak-ng -v '" + voice + "' -w '" + wav.string() + "' '" + words + "' && sox '" +
                              wav.string() + "' -r 16000 -c 1 -t f32 '" + raw.string() + "'";
  std::vector<float> samples;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(raw, std::ios::binary);
    float v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
  }
  return made[key] = std::move(samples);
}

// Where the samples sound: from the first above 0.001 in magnitude to one
// past the last (espeak-ng leaves silence after its speech).
inline std::pair<std::size_t, std::size_t> sounding(const std::vector<float>& samples) {
  auto loud = [](float v) { return v > 0.001f || v < -0.001f; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  if (first == samples.end()) return {0, 0};
  return {static_cast<std::size_t>(first - samples.begin()), static_cast<std::size_t>(samples.rend() - last)};
}

inline const std::vector<float>& a_sentence() {
  return spoken("Hello everyone, welcome to the weekly meeting about the budget.");
}

}  // namespace speech_test

#pragma once
// Speech for tests: espeak-ng's voice as 16 kHz mono samples in -1..1.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

// `text` (plain words, no quotes) in `voice`; empty when espeak-ng or sox is missing.
inline std::vector<float> spoken(const std::string& text, const std::string& voice = "en-us") {
  const std::string command = "espeak-ng -v " + voice + " -s 150 --stdout '" + text +
                              "' 2>/dev/null | sox -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer - 2>/dev/null";
  std::vector<float> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::int16_t sample = 0;
  while (std::fread(&sample, sizeof sample, 1, pipe) == 1) out.push_back(static_cast<float>(sample) / 32768.0f);
  ::pclose(pipe);
  return out;
}

}  // namespace test_support

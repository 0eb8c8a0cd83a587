// `models plan` of the program as shipped, on its built-in manifest, with
// nothing downloaded: every speech model counts, the diarizer's graph and
// weights included, and nothing is asked of the network.
#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "json/strict.hpp"

namespace {

using core::json::Json;

TEST(BuiltinPlan, CountsEverySpeechModelWithTheDiarizersWeights) {
  program_test::Scratch s;
  const auto r = s.run({"--json", "models", "plan"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json j = Json::parse(r.out);
  // The two recogniser archives, the voice detector, the voiceprint model and
  // the diarizer's 364,375 + 120,479,872 bytes.
  const std::uint64_t diarizer = 364'375 + 120'479'872;
  EXPECT_EQ(j["download_bytes"], 312'398'028u + 511'274'346u + 643'854u + 28'281'164u + diarizer);
  EXPECT_EQ(j["installed_bytes"], 75'261'701u + 199'301'041u + 643'854u + 28'281'164u + diarizer);
  EXPECT_EQ(j["missing"], Json::parse(R"(["vad","recognizer","diarizer","embedder","preview"])"));
  const auto plain = s.run({"models", "plan"});
  EXPECT_NE(plain.out.find("973.4 MB to download, about 424.3 MB once installed."), std::string::npos) << plain.out << plain.err;
}

}  // namespace

/*
 * Checks the naming rule by itself, with hand-made vectors in place of audio and models. Each case
 * gives one speaker number, the name it already has and the people on file, and states the single
 * decision expected, or none.
 */
#include "pipeline/identify.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace identify = core::pipeline::identify;
using core::pipeline::attribution::People;

// A unit vector whose dot product with (1, 0, 0) is `score`, in the x-y plane, or in x-z.
std::vector<float> at(float score, bool z = false) {
  // Picks the second part so that the length is 1: a score of 0.6 gives 0.8, as 0.36 + 0.64 = 1.
  const float other = std::sqrt(1.0f - score * score);
  return z ? std::vector<float>{score, 0, other} : std::vector<float>{score, other, 0};
}

TEST(Decide, ClearMatchesNameAndUnclearOnesWithdrawVoiceNames) {
  const std::vector<float> voice{1, 0, 0};
  struct Case {
    const char* what;
    People people;
    identify::Named named;
    std::optional<identify::Decision> want;
  };
  // The plane decides who is grouped together. Ann at 0.70 and Bo at 0.69 in the same plane have a
  // dot product near 1, so they count as one group. With Bo at 0.61 in the other plane it is only
  // 0.70 * 0.61 = 0.427.
  const std::vector<Case> cases{
      {"margin 0.09 over another group", {{"Ann", at(0.70f)}, {"Bo", at(0.61f, true)}}, identify::Unnamed{},
       identify::Recognised{"S1", "Ann", 0.70f, 0.61f}},
      {"margin 0.05: a voice name is withdrawn", {{"Ann", at(0.70f)}, {"Bo", at(0.65f, true)}},
       identify::Name{"Ann"}, identify::Withdrawn{"S1", "Ann"}},
      {"the runner-up of the winner's own group does not count", {{"Ann", at(0.70f)}, {"Bo", at(0.69f)}},
       identify::Unnamed{}, identify::Recognised{"S1", "Ann", 0.70f, std::nullopt}},
      {"one person at 0.66", {{"Ann", at(0.66f)}}, identify::Unnamed{},
       identify::Recognised{"S1", "Ann", 0.66f, std::nullopt}},
      {"one person at 0.64", {{"Ann", at(0.64f)}}, identify::Unnamed{}, std::nullopt},
      {"a person's name is never touched", {{"Ann", at(0.9f)}}, identify::Person{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<identify::Number> numbers{{"S1", voice, c.named}};
    const auto got = identify::decide(numbers, 0.65f, c.people);
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    // Scores pass through a square root and a dot product, so they are compared with a tolerance.
    // For the runner-up only its presence is checked.
    if (const auto* r = std::get_if<identify::Recognised>(&got[0])) {
      const auto& w = std::get<identify::Recognised>(*c.want);
      EXPECT_EQ(r->name, w.name) << c.what;
      EXPECT_NEAR(r->score, w.score, 1e-5) << c.what;
      EXPECT_EQ(r->runner_up.has_value(), w.runner_up.has_value()) << c.what;
    } else {
      EXPECT_EQ(got[0], *c.want) << c.what;
    }
  }
}

}  // namespace

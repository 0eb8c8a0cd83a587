#include "pipeline/attribution.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace core::pipeline::attribution;

// A unit vector in the plane at `degrees` from the first axis; cos gives scores.
std::vector<float> at(double degrees, std::size_t dim = 2) {
  std::vector<float> v(dim, 0.0f);
  v[0] = static_cast<float>(std::cos(degrees * M_PI / 180));
  v[1] = static_cast<float>(std::sin(degrees * M_PI / 180));
  return v;
}
// The angle whose cosine is the score.
double scoring(double s) { return std::acos(s) * 180 / M_PI; }

TEST(GroupByVoice, ChainsJoinAndOtherDimensionsNever) {
  const People people{{"a", at(0)}, {"b", at(scoring(0.7))}, {"c", at(2 * scoring(0.7))}, {"d", at(0, 3)}, {"e", {}}};
  EXPECT_EQ(group_by_voice(people, 0.65f), (std::vector<std::size_t>{0, 0, 0, 3, 4}));
}

TEST(Closest, RunnerUpComesFromAnotherGroupOnly) {
  const People people{{"ann", at(0)}, {"ann", at(10)}, {"bob", at(90)}};
  const std::vector<std::size_t> groups{0, 0, 2};
  const auto c = closest(people, groups, at(2));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "ann");
  EXPECT_EQ(c->group, 0u);
  EXPECT_NEAR(c->runner_up, std::cos(88 * M_PI / 180), 1e-5);
  const std::vector<std::size_t> one_group{0, 0};
  const auto alone = closest(People{people[0], people[1]}, one_group, at(2));
  EXPECT_TRUE(std::isinf(alone->runner_up));
  EXPECT_FALSE(closest(people, groups, at(0, 3)).has_value());
}

TEST(Attributor, ClustersGrowWithTheThresholdOfTheLength) {
  Attributor a({}, {});
  EXPECT_EQ(a.assign(at(0), Track::mic, 3.0).speaker, "S1");
  // Score 0.5: joins at 1.5 s (0.445), a new speaker at 2.5 s and at exactly 2.0 s (0.55).
  EXPECT_EQ(a.assign(at(scoring(0.5)), Track::mic, 1.5).speaker, "S1");
  Attributor b({}, {});
  b.assign(at(0), Track::mic, 3.0);
  EXPECT_EQ(b.assign(at(scoring(0.5)), Track::mic, 2.5).speaker, "S2");
  EXPECT_EQ(b.assign(at(180 - scoring(0.5) + 180), Track::mic, 2.0).speaker, "S3");
  EXPECT_EQ(b.assign(std::nullopt, Track::mic, 3.0).speaker, "?");
  EXPECT_EQ(b.count(), 3u);
}

TEST(Attributor, CentroidWeightStopsAtFifty) {
  Attributor a({}, {});
  for (int i = 0; i < 200; ++i) a.assign(at(0), Track::system, 3.0);
  // A segment at 60 degrees moves the centroid by 1/51 of the way.
  a.assign(at(60), Track::system, 1.5);
  // The centroid is now at atan(sin60/51 / (50/51 + cos60/51)) degrees.
  const double moved = std::atan2(std::sin(M_PI / 3) / 51, 50.0 / 51 + 0.5 / 51) * 180 / M_PI;
  // A probe exactly at the threshold angle from the moved centroid still joins.
  EXPECT_EQ(a.assign(at(moved + scoring(0.56)), Track::system, 3.0).speaker, "S1");
  EXPECT_EQ(a.assign(at(moved - scoring(0.54)), Track::system, 3.0).speaker, "S2");
}

TEST(Attributor, EnrolledPeopleAreNamedOnceAndShareNumbersWithinAGroup) {
  // Ann and Anna sound alike (one group); Bob is far.
  Attributor a({{"Ann", at(0)}, {"Anna", at(20)}, {"Bob", at(120)}}, {});
  const auto first = a.assign(at(18), Track::mic, 3.0);
  EXPECT_EQ(first.speaker, "S1");
  EXPECT_EQ(first.person, std::optional<std::string>("Anna"));
  const auto again = a.assign(at(1), Track::system, 3.0);
  EXPECT_EQ(again.speaker, "S1");
  EXPECT_FALSE(again.person.has_value());
  EXPECT_EQ(a.assign(at(120), Track::mic, 3.0).person, std::optional<std::string>("Bob"));
}

TEST(Attributor, PersonWithDistantVectorsMustWinByTheMargin) {
  // Two vectors of one person 60 degrees apart are two groups; a query between them fails the margin.
  Attributor a({{"Ann", at(0)}, {"Ann", at(60)}}, {});
  const auto between = a.assign(at(30), Track::mic, 3.0);
  EXPECT_FALSE(between.person.has_value());
  EXPECT_EQ(between.speaker, "S1");  // a cluster instead
}

TEST(Attributor, ShortSegments) {
  Attributor a({{"Ann", at(0)}}, {});
  // One speaker only on a track: kept even without an embedding.
  a.assign(at(90), Track::mic, 3.0);  // S1, a cluster
  EXPECT_EQ(a.assign_short(std::nullopt, Track::mic).speaker, "S1");
  EXPECT_EQ(a.assign_short(std::nullopt, Track::system).speaker, "?");
  // Two speakers, the last one enrolled: compared with Ann's vectors, not clusters.
  EXPECT_EQ(a.assign(at(0), Track::mic, 3.0).speaker, "S2");
  EXPECT_EQ(a.assign_short(at(scoring(0.35)), Track::mic).speaker, "S2");
  EXPECT_EQ(a.assign_short(at(90), Track::mic).speaker, "?");
  // A "?" leaves the last speaker as it was.
  EXPECT_EQ(a.assign_short(at(scoring(0.35)), Track::mic).speaker, "S2");
  // Back to the cluster's speaker: kept at 0.3 with its centroid.
  a.assign(at(90), Track::mic, 3.0);
  EXPECT_EQ(a.assign_short(at(90 - scoring(0.31)), Track::mic).speaker, "S1");
  EXPECT_EQ(a.assign_short(at(90 + scoring(0.25)), Track::mic).speaker, "?");
  EXPECT_EQ(a.assign_short(std::nullopt, Track::mic).speaker, "?");
}

}  // namespace

/*
 * Checks how transcript lines get their speaker labels corrected from diarization clusters, and
 * how names given to old labels move to the new ones. Each test of the correction builds live
 * lines, cluster turns and one owner per final line, then reads back the cluster-to-label mapping
 * and the lines whose label changed. A cluster can take a live label it overlaps, get a new
 * number, join a similar voice or stay unnumbered. The pairing by largest total and the carrying
 * over of names are tested on their own.
 */
#include "pipeline/mapping.hpp"

#include <gtest/gtest.h>

namespace {

namespace mapping = core::pipeline::mapping;
namespace session = core::contract::session;
using session::Track;
using session::TranscriptLine;

// Text and confidence are the same for all lines unless a text is passed, so lines in these tests
// differ only by id, track, speaker and times.
TranscriptLine line(std::string id, Track track, std::string speaker, double t0, double t1,
                    std::string text = "some words") {
  TranscriptLine l;
  l.id = std::move(id);
  l.track = track;
  l.speaker = std::move(speaker);
  l.t0 = t0;
  l.t1 = t1;
  l.text = std::move(text);
  l.conf = 0.9;
  return l;
}

// Answers every cluster with a default Voice, which holds no numbers to compare, so labels must
// come from overlap in time and from numbering alone.
mapping::ClusterVoices no_voices(std::optional<std::uint32_t> expected = std::nullopt) {
  return {expected, [](std::string_view) { return mapping::ClusterVoices::Voice{}; }};
}

TEST(BestPairs, TakesTheLargestTotalNotTheGreedyChoice) {
  // Greedy would pair row 0 with column 0 (9) and leave row 1 with 1: 10 in all; 8 + 8 is better.
  EXPECT_EQ(mapping::best_pairs({{9, 8}, {8, 1}}), (std::vector<std::optional<std::size_t>>{1, 0}));
  // Rows without a positive score stay unpaired, even with a column free.
  EXPECT_EQ(mapping::best_pairs({{5, 0}, {0, 0}, {0, 0}}), (std::vector<std::optional<std::size_t>>{0, {}, {}}));
  // Rows without columns still give one empty entry each, so the result can be indexed by row.
  EXPECT_EQ(mapping::best_pairs({{}, {}}), (std::vector<std::optional<std::size_t>>{{}, {}}));
}

TEST(Correct, WithoutClustersTheLinesKeepTheirLabels) {
  const std::vector live{line("u1", Track::mic, "S1", 0, 3)};
  auto voices = no_voices();
  const auto c = mapping::correct(live, live, {}, {}, {}, voices);
  EXPECT_TRUE(c.labels_kept);
  EXPECT_EQ(c.lines, live);
  EXPECT_TRUE(c.mapping.empty());
  EXPECT_TRUE(c.changed.empty());
}

TEST(Correct, PairsClustersWithLabelsAndNumbersNewVoicesAfterTheLargest) {
  // Live: S2 on the mic, S10 on the system track; the mic held a second voice the live pipeline missed.
  const std::vector live{line("u1", Track::mic, "S2", 0, 4), line("u2", Track::system, "S10", 4, 8),
                         line("u3", Track::mic, "S2", 8, 12)};
  // S2 spans 0-4 and 8-12 in the live lines, so mic-0 and mic-1 each share four seconds with it,
  // and only one of them can keep it.
  const std::vector<session::DiarizationSegment> turns{{0, 4, "mic-0"}, {4, 8, "system-0"}, {8, 12, "mic-1"}};
  const std::vector final_lines{line("u4", Track::mic, "S2", 0, 4), line("u5", Track::system, "S10", 4, 8),
                                line("u6", Track::mic, "S2", 8, 12)};
  // Entry i names the cluster that owns final line i, so this list must keep the order of the
  // lines.
  const std::vector<std::optional<std::string>> owners{"mic-0", "system-0", "mic-1"};
  auto voices = no_voices();
  const auto c = mapping::correct(live, final_lines, owners, turns, {}, voices);
  // mic-0 and mic-1 overlap S2 equally: the first column choice keeps mic-0; mic-1 is a new voice.
  EXPECT_EQ(c.mapping, (std::map<std::string, std::string>{{"mic-0", "S2"}, {"mic-1", "S11"}, {"system-0", "S10"}}));
  // Keyed by the ids of the final lines. The new number follows S10 by value; ordered as text, S2
  // would come last and give S3.
  EXPECT_EQ(c.changed, (std::map<std::string, std::string>{{"u6", "S11"}}));
  EXPECT_FALSE(c.labels_kept);
}

TEST(Correct, AVoiceBeyondTheExpectedCountJoinsTheClosestVoiceOfItsTrack) {
  const std::vector live{line("u1", Track::mic, "S1", 0, 4), line("u2", Track::mic, "S2", 4, 8),
                         line("u3", Track::mic, "?", 8, 12)};
  const std::vector<session::DiarizationSegment> turns{{0, 4, "mic-0"}, {4, 8, "mic-1"}, {8, 12, "mic-2"}};
  const std::vector<std::optional<std::string>> owners{"mic-0", "mic-1", "mic-2"};
  // Two voices are expected and S1 and S2 already fill that count. mic-2 overlaps only the "?"
  // line, so its voice decides: the cosine of (0.1, 0.9) is about 0.99 with mic-1 and 0.11 with
  // mic-0.
  mapping::ClusterVoices voices(2, [](std::string_view c) -> mapping::ClusterVoices::Voice {
    if (c == "mic-0") return std::vector<float>{1, 0};
    if (c == "mic-1") return std::vector<float>{0, 1};
    return std::vector<float>{0.1f, 0.9f};
  });
  const auto c = mapping::correct(live, live, owners, turns, {}, voices);
  EXPECT_EQ(c.held_for_count, 1u);
  EXPECT_EQ(c.mapping.at("mic-2"), "S2");
  EXPECT_EQ(c.changed, (std::map<std::string, std::string>{{"u3", "S2"}}));
}

TEST(Correct, OnlyUnknownSpeakersGetNumbersInClusterOrder) {
  const std::vector live{line("u1", Track::system, "?", 5, 9), line("u2", Track::system, "?", 0, 3),
                         line("u3", Track::system, "?", 10, 11)};
  // system-3 is listed first yet gets S2, so the numbers don't follow the order of this list. The
  // skipped system-2 uses up no number.
  const std::vector<session::DiarizationSegment> turns{{5, 9, "system-3"}, {0, 3, "system-1"}, {10, 11, "system-2"}};
  const std::vector<std::optional<std::string>> owners{"system-3", "system-1", "system-2"};
  auto voices = no_voices();
  const auto c = mapping::correct(live, live, owners, turns, {}, voices);
  EXPECT_EQ(c.mapping, (std::map<std::string, std::string>{{"system-1", "S1"}, {"system-3", "S2"}}));
  EXPECT_EQ(c.too_short, 1u);  // one second of speech is too little for a number of its own
  EXPECT_EQ(c.lines[2].speaker, "?");
}

TEST(NamedFrom, NamesFollowTheirLinesAndTheLaterNamingWins) {
  session::Speakers old;
  old.speakers["S2"].name = "Ann";
  old.speakers["S3"].name = "Bo";
  old.speakers["S3"].source = session::NameSource::person;
  old.named_by["Ann"] = {{"u1", "2024-05-01T10:00:00Z", std::nullopt}};
  old.named_by["Bo"] = {{"u2", "2024-05-01T11:00:00Z", std::nullopt}};
  // Neither u1 nor u2 exists among the corrected lines, so a name can't be found again by id; u9
  // matches them by track and by covering 0-8.
  const std::vector history{line("u1", Track::mic, "S2", 0, 4), line("u2", Track::mic, "S3", 4, 8)};
  mapping::Corrected c;
  // Both naming lines now lie under S4.
  c.lines = {line("u9", Track::mic, "S4", 0, 8)};
  const auto [dropped, table] = c.named_from(history, history, old);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("S4").name, std::optional<std::string>("Bo"));
  EXPECT_EQ(table.at("S4").source, std::optional(session::NameSource::person));
  EXPECT_EQ(table.at("S4").seconds, 8.0);
  // Ann was named at 10:00 and Bo at 11:00, so Bo takes S4 and Ann is reported with the name that
  // replaced hers and the speaker concerned.
  EXPECT_EQ(dropped, (std::vector<mapping::Dropped>{{"Ann", "Bo", "S4"}}));
}

}  // namespace

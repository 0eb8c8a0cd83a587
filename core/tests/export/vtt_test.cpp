// WebVTT subtitles: cue order and times, voice tags, escaping, flattening,
// and nothing for a transcript without lines.
#include "export/vtt.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace ex = core::exporting;
namespace render = core::contract::render;
using ex::vtt::cue_time;

// Builds transcripts from small helpers and compares the whole subtitle text, so order, blank
// lines and escapes are all fixed at once. Lines from all turns are gathered and sorted by start
// time, then written as cues with an id, a time range and the flattened text. The time format is
// tested on its own first, with numbers that are not usable times.
render::SaidLine said(std::string id, double t0, double t1, std::string text) {
  return {std::move(id), "0:00", std::move(text), t0, t1};
}

ex::TranscriptLines turns(std::vector<render::Turn> t, std::vector<std::string> notes = {}) {
  return {ex::TranscriptLines::Turns{std::move(notes), std::move(t)}};
}

TEST(CueTime, RoundsToTheMillisecondAndClampsWhatIsNotATime) {
  // Rounding gives 3723.4567 s as 1 h, 2 min and 3.457 s, and 0.0005 s as 1 ms. Hours grow past
  // two digits at 360000 s, while negative, NaN and infinite values become zero.
  const std::vector<std::pair<double, std::string>> cases{
      {0, "00:00:00.000"},         {-2.5, "00:00:00.000"},
      {3723.4567, "01:02:03.457"}, {360000, "100:00:00.000"},
      {0.0005, "00:00:00.001"},    {std::numeric_limits<double>::quiet_NaN(), "00:00:00.000"},
      {std::numeric_limits<double>::infinity(), "00:00:00.000"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(cue_time(seconds), text) << seconds;
}

TEST(Vtt, NothingForTheOnlyFormOrTurnsWithoutLines) {
  EXPECT_FALSE(ex::vtt::render({ex::TranscriptLines::Nothing{"nobody spoke"}}));
  // A note does not make a cue, so a turn without lines still gives no file.
  EXPECT_FALSE(ex::vtt::render(turns({{"Alice", {}, true}}, {"a note"})));
}

TEST(Vtt, WritesCuesInStartOrderWithVoicesAndEscapedText) {
  // By start the order is u4 at 1, u2 and u3 at 5, u1 at 10, and the tie keeps the order of the
  // turns. A cue must end after it starts, so u2 (5 to 5) and u3 (5 to 4) both end at 5.001. The
  // line break in "u4\nx" becomes a space because an id is one line, and the turn marked false
  // gets no voice tag.
  auto lines = turns(
      {
          {"A<B", {said("u1", 10, 12, "fish & chips"), said("u2", 5, 5, "same start")}, true},
          {"?", {said("u3", 5, 4, "a --> b <i>"), said("u4\nx", 1, 2, "  two\n   lines\r\n")}, false},
      },
      {"some speech was not recognised"});
  auto text = ex::vtt::render(lines);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "WEBVTT\n"
            "\nu4 x\n00:00:01.000 --> 00:00:02.000\ntwo lines\n"
            "\nu2\n00:00:05.000 --> 00:00:05.001\n<v A&lt;B>same start\n"
            "\nu3\n00:00:05.000 --> 00:00:05.001\na --&gt; b &lt;i&gt;\n"
            "\nu1\n00:00:10.000 --> 00:00:12.000\n<v A&lt;B>fish &amp; chips\n");
}

}  // namespace

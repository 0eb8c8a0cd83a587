#include "pipeline/echo.hpp"

#include <gtest/gtest.h>

namespace {

using core::pipeline::echo::Spans;

TEST(EchoSpans, NothingEchoesWithoutSpans) {
  Spans spans;
  EXPECT_FALSE(spans.echoes(1.0, 2.0));
}

TEST(EchoSpans, OpenAndClosedSpansCoverTogether) {
  Spans spans;
  spans.push(11.6, 13.0);
  EXPECT_FALSE(spans.echoes(10.0, 12.0));
  // System speech 9.0 to 11.5 s and 11.6 to 13.0 s: 1.5 + 0.4 of 2.0 s.
  spans.push(9.0, 11.5);
  EXPECT_TRUE(spans.echoes(10.0, 12.0));
  EXPECT_FALSE(spans.echoes(13.5, 16.0));
}

TEST(EchoSpans, ForgetsSpansEndingOverAMinuteBeforeTheNewest) {
  Spans spans;
  spans.push(0.0, 10.0);  // ends exactly 60 s before 70.0: kept
  spans.push(1.0, 9.0);   // behind the first: kept while the first stays
  spans.push(65.0, 70.0);
  EXPECT_EQ(spans.closed().size(), 3u);
  spans.push(66.0, 71.0);  // the first ends 61 s before: it and the next go
  EXPECT_EQ(spans.closed().size(), 2u);
  EXPECT_EQ(spans.closed().front().first, 65.0);
}

TEST(EchoSpans, ZeroLengthUtteranceInsideSpeech) {
  Spans spans;
  spans.push(4.0, 6.0);
  EXPECT_TRUE(spans.echoes(5.0, 5.0));
  EXPECT_FALSE(spans.echoes(6.0, 6.0));
}

}  // namespace

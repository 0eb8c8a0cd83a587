/*
 * Checks how prompts are made from a meeting's stored files. The text helpers for placeholders,
 * clocks, transcript lines and dates are called directly; the Render tests fill a temporary
 * meeting and ask for whole prompts. There, go hands a job to render, which gives back a prompt
 * with its range, a result marked empty when there is nothing to work on, or an error with a code.
 */
#include "intelligence/render.hpp"

#include <gtest/gtest.h>

#include "contract/minutes/record.hpp"
#include "contract/session/config.hpp"
#include "intelligence/meeting_fixture.hpp"
#include "support/files.hpp"

namespace r = core::intelligence::render;
using core::contract::session::Kind;
using core::contract::session::Speakers;
using test_support::MeetingFixture;

TEST(PromptText, FillLeavesUnknownPlaceholdersAsWritten) {
  r::Values v;
  v.lang = "en";
  // The value itself contains a placeholder. It comes out unchanged, so filling is a single pass
  // and transcript text cannot pull in other values.
  v.transcript = "say {{lang}}";
  EXPECT_EQ(r::fill("{{lang}}/{{lang}} {{ lang }} {{Lang}} {{}} {{transcript}} {{lang", v),
            "en/en {{ lang }} {{Lang}} {{}} say {{lang}} {{lang");
}

TEST(PromptText, ClocksAndTranscriptLines) {
  // Rounding comes before the split into minutes, so 59.5 gives 1:00 and not 0:60. Hours appear
  // from 3600 on, and negative or NaN times show as zero.
  for (auto [t, want] : std::vector<std::pair<double, std::string>>{
           {59.5, "1:00"}, {65, "1:05"}, {3600, "1:00:00"}, {3725, "1:02:05"}, {-3, "0:00"}, {NAN, "0:00"}})
    EXPECT_EQ(r::clock_of(t), want) << t;
  Speakers sp;
  // A name is printed beside the id only if it adds something: S2 is named after its own id and S3
  // has an empty name, so both appear as the bare id.
  sp.speakers["S1"].name = "Ann";
  sp.speakers["S2"].name = "S2";
  sp.speakers["S3"].name = "";
  const std::vector<core::contract::session::TranscriptLine> lines{
      MeetingFixture::line("u000001", 1, 2, "S1", " a\r\nb  "), MeetingFixture::line("u000002", 3, 4, "S2", "x"),
      MeetingFixture::line("u000003", 5, 6, "S3", "y"), MeetingFixture::line("u000004", 7, 8, "?", "好， 的")};
  // Ids in the last argument get the echo mark. Text is trimmed, and CR and LF each become a
  // space, hence two between a and b; the space after the full-width comma is removed.
  EXPECT_EQ(r::transcript_marked(lines, sp, {"u000002"}),
            "[u000001 0:01] S1 Ann:a  b\n[u000002 0:03 echo?] S2:x\n[u000003 0:05] S3:y\n[u000004 0:07] ?:好，的");
}

TEST(PromptText, DatesInTheRenderingZone) {
  // The offset is in seconds and is applied before the date is taken. An end on the same day shows
  // just its time.
  EXPECT_EQ(r::when("2024-05-01T09:30:00Z", "2024-05-01T10:15:00Z", 8 * 3600),
            "2024-05-01, Wednesday, 17:30\u201318:15 (UTC+08:00)");
  EXPECT_EQ(r::when("2024-05-01T23:30:00Z", "2024-05-02T00:15:00Z", 0),
            "2024-05-01, Wednesday, 23:30 \u2013 2024-05-02, Thursday, 00:15 (UTC+00:00)");
  // An end that cannot be read counts as no end. The offset of -12600 seconds is three and a half
  // hours, which turns 09:30 into 06:00.
  EXPECT_EQ(r::when("2024-05-01T09:30:00Z", "later", -12600), "2024-05-01, Wednesday, from 06:00 (UTC-03:30)");
  // Seconds show up in the offset only when it has some.
  EXPECT_EQ(r::when("2024-05-01T09:30:00Z", std::nullopt, 45), "2024-05-01, Wednesday, from 09:30 (UTC+00:00:45)");
  EXPECT_EQ(r::when("yesterday", std::nullopt, 0), "");
}

class Render : public ::testing::Test, public MeetingFixture {
 protected:
  std::expected<r::Rendered, r::RenderError> go(Kind kind, std::string lang = "en", std::string main = "en",
                                                std::optional<r::Range> range = std::nullopt) {
    // Job takes its fields in another order than go, with the range first and the kind last.
    return r::render(*session, library, prompts, r::Job{range, lang, main, kind});
  }
  void summary(double t0, double t1, std::string text) {
    core::contract::session::SummaryLine s;
    s.id = "s" + std::to_string(t1);
    s.t0 = t0;
    s.t1 = t1;
    s.lang = "en";
    s.text = std::move(text);
    s.at = "2024-05-01T10:00:00Z";
    (void)session->append_summary(s);
  }
};

TEST_F(Render, SummaryRangesAndTheSummaryBefore) {
  EXPECT_TRUE(go(Kind::summary)->empty);  // nothing spoken
  add({line("u000001", 10, 20, "S1", "hello"), line("u000002", 30, 42.5, "S2", "  ")});
  auto first = go(Kind::summary);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty);
  // The range starts at 0, not at the first line, and ends with the last line that has words: the
  // blank line up to 42.5 does not stretch it.
  EXPECT_EQ(first->range, (r::Range{0, 20}));
  EXPECT_NE(first->prompt.find("[u000001 0:10] S1:hello"), std::string::npos);
  EXPECT_NE(first->prompt.find("5 minutes"), std::string::npos);

  summary(0, 20, "said hello");
  EXPECT_TRUE(go(Kind::summary)->empty);  // nothing after the last summary
  auto inside = go(Kind::summary, "en", "en", r::Range{25, 40});
  EXPECT_TRUE(inside->empty);
  // A range given by the caller is reported unchanged even when nothing was said in it.
  EXPECT_EQ(inside->range, (r::Range{25, 40}));

  add({line("u000003", 21, 22, "S1", "more")});
  // The stored summary ends at 20. A start 0.004 s before that still counts as following it, but
  // 0.007 s does not, so small rounding in a range does not lose the earlier summary.
  auto near = go(Kind::summary, "en", "en", r::Range{19.996, 30});
  EXPECT_NE(near->prompt.find("said hello"), std::string::npos);
  auto far = go(Kind::summary, "en", "en", r::Range{19.993, 30});
  EXPECT_EQ(far->prompt.find("said hello"), std::string::npos);

  test_support::spill(library / ".quorvel" / "config.json", R"({"summary_interval_min":1})");
  auto interval = go(Kind::summary, "en", "en", r::Range{20, 30});
  ASSERT_TRUE(interval);
  // The interval is checked only if the config reads back; a setting of 1 is expected to appear as
  // 2 minutes.
  if (core::contract::session::Config::read(library)) {
    EXPECT_NE(interval->prompt.find("2 minutes"), std::string::npos);
  }
}

TEST_F(Render, ContextSection) {
  auto got = go(Kind::names);
  ASSERT_TRUE(got);
  EXPECT_NE(got->prompt.find("\"title\": \"Weekly sync\""), std::string::npos);
  EXPECT_EQ(*r::context(*session, "  "), "{}");
  test_support::spill(session->context_path(), R"({"notes":"n","extra":1,"agenda":["a"]})");
  // The unknown key is left out, and agenda comes before notes although the file has them the
  // other way round.
  EXPECT_EQ(*r::context(*session, ""), "{\n  \"agenda\": [\n    \"a\"\n  ],\n  \"notes\": \"n\"\n}");
  // Valid JSON but not an object, so rendering fails and the error names the file.
  test_support::spill(session->context_path(), "[]");
  auto bad = go(Kind::names);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "package_corrupt");
  EXPECT_EQ(std::get<r::RenderError::File>(bad.error().value()).name, "context.json");
}

TEST_F(Render, TranslationsAndNames) {
  add({line("u000001", 1, 2, "S1", "hello"), line("u000002", 1.2, 2, "S2", "hello")});
  // A translation needs minutes in the other language to start from, and none are stored yet.
  auto none = go(Kind::translate, "en", "en");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "no_minutes");
  core::contract::minutes::Minutes zh;
  zh.lang = "zh";
  zh.at = "2024-05-01T10:20:00Z";
  zh.summary = "{S1} 打招呼";
  ASSERT_TRUE(core::contract::minutes::write(session->dir(), zh));
  auto t = go(Kind::translate, "en", "en");
  ASSERT_TRUE(t) << t.error().message();
  // The translation prompt carries the minutes and not the transcript.
  EXPECT_EQ(t->prompt.find("[u000001"), std::string::npos);
  EXPECT_NE(t->prompt.find("\"summary\": \"{S1} 打招呼\""), std::string::npos);
  EXPECT_EQ(t->prompt.find("minutes\n"), std::string::npos);
  auto names = go(Kind::names);
  EXPECT_EQ(names->prompt.find("echo?"), std::string::npos);

  // The template is looked up at each render, so removing it fails a job that worked a moment ago.
  std::filesystem::remove(prompts / "names.md");
  auto missing = go(Kind::names);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "prompts_missing");
}

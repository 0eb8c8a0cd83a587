// Export documents: which body a meeting gives in which language, the when
// line, the summaries document and the line ids references link to.
#include "export/export.hpp"

#include <gtest/gtest.h>

#include "contract/minutes/record.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/text.hpp"
#include "contract/session/transcript.hpp"
#include "support/library.hpp"
#include "support/lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace session = core::contract::session;
namespace render = core::contract::render;
namespace minutes = core::contract::minutes;
namespace ex = core::exporting;

// Every test starts from a finished one-hour meeting with two transcript lines and neither minutes
// nor summaries. A test adds those itself through english_minutes() and summary(), since their
// presence decides which body is chosen.
class Documents : public ::testing::Test {
 protected:
  test_support::TempDir dir{"export-docs"};
  std::optional<session::Session> meeting;

  void SetUp() override {
    test_support::make_library(dir.path());
    session::Meta meta;
    meta.title = "Weekly sync";
    meta.started_at = "2024-05-01T09:30:00Z";
    meta.ended_at = "2024-05-01T10:30:00Z";
    meta.status = "done";
    session::State state;
    state.state = session::RunState::done;
    state.duration_s = 3600;
    auto made = session::Session::create(dir.path(), "20240501-0930-weekly-sync-ab12", meta, state);
    ASSERT_TRUE(made) << made.error().message();
    meeting = *made;
    render::View v;
    v.words = &render::Untranslated::shared();
    // A fixed offset of two hours makes the result independent of the machine's zone: a start at
    // 09:30 UTC is shown as 11:30.
    v.zone = render::Zone::fixed(std::chrono::hours{2});
    meeting->set_view(v);
    ASSERT_TRUE(meeting->append_transcript(test_support::final_line("u1", 0, 4, "S1", "Hello")));
    ASSERT_TRUE(meeting->append_transcript(test_support::final_line("u2", 5, 9, "S2", "Hi")));
  }

  void english_minutes(std::vector<std::string> refs = {"u2"}) {
    minutes::Minutes m;
    m.lang = "en";
    m.at = "2024-05-01T10:35:00Z";
    m.summary = "Agreed.";
    minutes::NextStep step;
    step.todo = "Send it";
    step.refs = std::move(refs);
    m.next_steps = {step};
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(minutes::write(meeting->dir(), m));
  }

  void summary() {
    session::SummaryLine s;
    s.id = "s1";
    s.t0 = 0;
    // From 0 to 300 seconds, which the summaries document shows as a range from 0:00 to 5:00.
    s.t1 = 300;
    s.lang = "en";
    s.text = "Started";
    s.at = "2024-05-01T09:35:00Z";
    ASSERT_TRUE(meeting->append_summary(s));
  }

  ex::Documents docs(std::string_view user, std::string_view lang) {
    // There are two layers to unwrap: the outer fails when the meeting cannot be read, the inner
    // is empty when there is nothing to give in that language. Tests that expect either case call
    // ex::documents() directly.
    auto got = ex::documents(*meeting, user, lang);
    EXPECT_TRUE(got);
    EXPECT_TRUE(*got);
    return **got;
  }
};

TEST(Format, ParsesOnlyTheExactWords) {
  EXPECT_EQ(ex::parse_format("md"), ex::Format::md);
  EXPECT_EQ(ex::parse_format("vtt"), ex::Format::vtt);
  // Case, a leading dot, a longer name and a trailing space each make the word unknown, and so
  // does an empty one.
  for (std::string_view bad : {"PDF", ".pdf", "markdown", "", "md "}) EXPECT_FALSE(ex::parse_format(bad)) << bad;
}

TEST_F(Documents, BodyFollowsTheMinutesOfTheLanguageAndTheUserLanguage) {
  english_minutes();
  // The first argument is the user's language, the second the one asked for. Minutes in the
  // language asked for win, even when the user reads another.
  EXPECT_TRUE(std::holds_alternative<ex::MinutesView>(docs("zh", "en").main.body));
  auto zh = docs("zh", "zh").main;
  // There are no Chinese minutes, but Chinese is the user's language, so a document still comes,
  // with title, time and transcript around an empty body.
  EXPECT_TRUE(std::holds_alternative<ex::NothingBody>(zh.body));
  EXPECT_EQ(zh.title, render::display_name(*meeting->read_meta(), meeting->view().zone));
  EXPECT_TRUE(zh.when);
  EXPECT_TRUE(zh.transcript);
  auto none = ex::documents(*meeting, "en", "zh");
  ASSERT_TRUE(none);
  // Chinese is neither the language of the minutes nor the user's here. That is an empty answer
  // and not an error.
  EXPECT_FALSE(*none);

  summary();
  // The same request as before now finds a summary and shows it, although the summary itself is in
  // English.
  EXPECT_TRUE(std::holds_alternative<ex::DuringBody>(docs("zh", "zh").main.body));
}

TEST_F(Documents, SummariesComeAsASecondDocumentBesideMinutes) {
  english_minutes();
  summary();
  auto both = docs("en", "en");
  EXPECT_TRUE(std::holds_alternative<ex::MinutesView>(both.main.body));
  ASSERT_TRUE(both.summaries);
  EXPECT_EQ(both.summaries->title, both.main.title + " \xC2\xB7 " + std::string(render::Untranslated::shared().summaries_link()));
  EXPECT_FALSE(both.summaries->when);
  EXPECT_FALSE(both.summaries->transcript);
  const auto& body = std::get<ex::SummariesBody>(both.summaries->body);
  ASSERT_EQ(body.summaries.size(), 1u);
  // The literal is split because a hex escape takes in every hex digit after it and would swallow
  // the 5.
  EXPECT_EQ(body.summaries[0].range, "0:00\xE2\x80\x93" "5:00");
}

TEST_F(Documents, WhenIsTheLocalStartWithTheLengthOrTheStoredTextAlone) {
  auto when = docs("en", "en").main.when.value_or("");
  // Only the start is compared, up to the dot before the length, so the wording of the length is
  // left open.
  EXPECT_TRUE(when.starts_with("2024-05-01 11:30 \xC2\xB7 ")) << when;

  auto meta = meeting->read_meta();
  // This text cannot be read as a time, so it is shown as stored. The end and the duration are
  // both removed, which leaves nothing to work out a length from, and the line has no dot after
  // it.
  meta->started_at = "yesterday";
  meta->ended_at.reset();
  ASSERT_TRUE(meeting->write_meta(*meta));
  ASSERT_TRUE(meeting->update_state([](session::State& s) { s.duration_s.reset(); }));
  EXPECT_EQ(docs("en", "en").main.when, "yesterday");
}

TEST_F(Documents, LineIdsAreTheTranscriptShownAndNoneForTheOnlyForm) {
  english_minutes();
  auto doc = docs("en", "en").main;
  // The minutes refer only to u2, yet both ids are given: they come from the transcript and not
  // from the references.
  EXPECT_EQ(doc.line_ids(), (std::unordered_set<std::string>{"u1", "u2"}));
  // A transcript that only says nobody spoke has no lines to link to, just like a document without
  // a transcript below.
  doc.transcript->lines.value = ex::TranscriptLines::Nothing{"nobody"};
  EXPECT_TRUE(doc.line_ids().empty());
  doc.transcript.reset();
  EXPECT_TRUE(doc.line_ids().empty());
}

TEST_F(Documents, AnUnreadableMeetingIsAnError) {
  test_support::spill(meeting->transcript_path(), "not json\n");
  // A line that is not JSON makes the whole call fail, rather than giving a document with part of
  // the transcript.
  EXPECT_FALSE(ex::documents(*meeting, "en", "en"));
  EXPECT_FALSE(ex::transcript(*meeting));
}

}  // namespace

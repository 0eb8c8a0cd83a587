/*
 * Follows an agent's answer through submit: it is checked, written to the meeting, its job is
 * cleared from the queue and the outcome is logged. The main part decides between success and an
 * error code, while trouble with side parts such as the glossary, notes or background items shows
 * up as warnings or dropped entries beside a successful result. The fixture's go builds a
 * submission for a meeting with three spoken lines, and the tests then read the stored files, the
 * queue and the run log. Several tests submit twice, since repeating a job must not duplicate its
 * summary.
 */
#include "intelligence/submit/submit.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "contract/lock.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/queries.hpp"
#include "intelligence/context.hpp"
#include "intelligence/glossary.hpp"
#include "intelligence/submit/guesses.hpp"
#include "intelligence/meeting_fixture.hpp"
#include "support/children.hpp"
#include "support/files.hpp"
#include "support/rename_trap.hpp"

namespace s = core::intelligence::submit;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::Speakers;
using Json = core::json::Json;
using namespace std::chrono_literals;

namespace {

// Splices raw JSON. Corrections must be a complete array, and more must begin with a comma because
// it follows the minutes object inside the outer braces.
std::string minutes_answer(const std::string& corrections = "[]", const std::string& more = "") {
  return R"({"corrections":)" + corrections +
         R"(,"minutes":{"summary":"{S1} ships","recap":[{"text":"ship","refs":["u000001"]}],"next_steps":[]})" + more +
         "}";
}

}  // namespace

class Submit : public ::testing::Test, public test_support::MeetingFixture {
 protected:
  void SetUp() override {
    add({line("u000001", 1, 2, "S1", "we ship friday"), line("u000002", 3, 4, "S2", "agreed"),
         line("u000003", 5, 6, "S1", "kube is fine")});
  }
  std::expected<s::Submitted, s::SubmitError> go(Kind kind, std::string lang, std::string answer,
                                                 std::string main = "en") {
    s::Submission sub;
    sub.kind = kind;
    sub.lang = std::move(lang);
    sub.main_lang = std::move(main);
    sub.answer = std::move(answer);
    // The leading space is needed because the label is put straight after a glossary note, giving
    // "k8s (Weekly sync)".
    sub.source_label = " (Weekly sync)";
    return s::submit(*session, sub, core::clock::system(), 100ms);
  }
};

TEST_F(Submit, MinutesInAnotherLanguageAreWrittenAsATranslation) {
  core::contract::minutes::Minutes zh;
  zh.lang = "zh";
  zh.at = "2024-05-01T10:20:00Z";
  zh.summary = "{S1} 发货";
  zh.recap = {{"发货", {"u000001"}}};
  ASSERT_TRUE(core::contract::minutes::write(session->dir(), zh));
  // Queued as minutes, but with zh as the main language and already written, submit treats the job
  // as a translation. It must still find and clear this entry under its old kind.
  queue({Pending::new_(Kind::minutes, "en", std::nullopt)});
  // This answer is the bare minutes object, without the outer object that minutes_answer builds.
  auto got = go(Kind::minutes, "en", R"({"summary":"{S1} ships","recap":[{"text":"ship","refs":["u000001"]}],"next_steps":[]})",
                "zh");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, Kind::translate);
  EXPECT_TRUE(got->cleared);
  EXPECT_TRUE(queued().empty());
  auto en = core::contract::minutes::read(session->dir(), "en");
  ASSERT_TRUE(en && *en);
  EXPECT_EQ((*en)->summary, "{S1} ships");
  EXPECT_NE(run_log().find("submit task=translate lang=en"), std::string::npos) << run_log();
}

TEST_F(Submit, NothingIsWrittenWithoutMinutesToWriteFrom) {
  // The main language is zh and has no minutes, so English ones have nothing to be translated
  // from. The refusal is logged under the kind that was asked for.
  auto got = go(Kind::minutes, "en", minutes_answer(), "zh");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "no_minutes");
  EXPECT_FALSE(std::filesystem::exists(core::contract::minutes::path(session->dir(), "en")));
  EXPECT_NE(run_log().find("task=minutes lang=en mode=skill error=no_minutes"), std::string::npos) << run_log();

  // The minutes object lacks its required parts, so the whole answer is refused and not stored
  // half filled.
  auto refused = go(Kind::minutes, "en", R"({"minutes":{}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "bad_result");
  EXPECT_NE(run_log().find("error=bad_result why=shape"), std::string::npos);
}

TEST_F(Submit, SummaryLinesAreNumberedAndNeverWrittenTwice) {
  queue({Pending::new_(Kind::summary, "en", "0:6")});
  s::Submission sub;
  sub.kind = Kind::summary;
  sub.lang = "en";
  sub.main_lang = "en";
  sub.answer = R"({"summary":"shipping talk"})";
  auto first = s::submit(*session, sub, core::clock::system());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->cleared);
  auto lines = session->read_summaries();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].id, "s000001");
  // The submission has no range of its own; the end of 6 comes from the queued "0:6".
  EXPECT_EQ((*lines)[0].t1, 6);
  EXPECT_TRUE(session->read_state()->last_summary_at);

  // The same job again, as after a crash between the line and the queue clear.
  queue({Pending::new_(Kind::summary, "en", "0:6")});
  ASSERT_TRUE(s::submit(*session, sub, core::clock::system()));
  // Same stretch and same text, so the line that is there already stands for this job and only the
  // queue changes.
  EXPECT_EQ(session->read_summaries()->size(), 1u);
  EXPECT_TRUE(queued().empty());
  // Another summary of the same stretch is a new line.
  queue({Pending::new_(Kind::summary, "en", "0:6")});
  sub.answer = R"({"summary":"shipping talk, again"})";
  auto second = s::submit(*session, sub, core::clock::system());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->written, 1u);
  auto both = *session->read_summaries();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].id, "s000002");
  EXPECT_EQ(both[1].text, "shipping talk, again");
  EXPECT_EQ(both[1].t0, 0);
  EXPECT_EQ(both[1].t1, 6);
  EXPECT_TRUE(queued().empty());

  // With no range and none to work out: both ends at the last summary's end.
  for (int i = 0; i < 10; ++i) {
    // Each copy keeps the id s000001, so these ten lines add to the count without using up new
    // ids.
    core::contract::session::SummaryLine l = (*lines)[0];
    l.t0 = l.t1 = 100 + i;
    ASSERT_TRUE(session->append_summary(l));
  }
  auto later = s::submit(*session, sub, core::clock::system());
  ASSERT_TRUE(later);
  auto all = *session->read_summaries();
  ASSERT_EQ(all.size(), 13u);
  // 2 submitted lines and 10 copies make 12, so the next is number 13: the id follows the number
  // of lines and not the last id.
  EXPECT_EQ(all.back().id, "s000013");
  // The last copy has i = 9, so it ends at 109, past all the speech, and the new line sits there
  // with zero length.
  EXPECT_EQ(all.back().t0, 109);
  EXPECT_EQ(all.back().t1, 109);
}

// A real process killed after it appended the summary line and before the
// cleared queue reached state.json: the retry clears the job and adds no line.
TEST_F(Submit, KilledBeforeTheQueueIsClearedTheRetryWritesTheSummaryOnce) {
  queue({Pending::new_(Kind::summary, "en", "0:6")});
  const std::string answer = R"({"summary":"shipping talk"})";
  // The child runs a real submit and is killed when it is about to rename the new state over
  // state.json, which leaves the old queue in place.
  const auto run = test_support::run_killed_at_rename([&] { return go(Kind::summary, "en", answer) ? 0 : 1; },
                                                      session->state_path(), 60s);
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  // Proves that the child got as far as that rename, so the checks below cannot pass because it
  // stopped somewhere else.
  ASSERT_TRUE(run.killed_at_target) << "wait status " << run.status;
  // This is the state in between: the line is stored and the job is still owed.
  ASSERT_EQ(session->read_summaries()->size(), 1u);
  ASSERT_EQ(queued().size(), 1u);

  auto retry = go(Kind::summary, "en", answer);
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_TRUE(retry->cleared);
  EXPECT_EQ(session->read_summaries()->size(), 1u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Submit, CorrectionsAndEchoesAppendRevisedLines) {
  // Same words at nearly the same time, but on the other track, which makes the pair a candidate
  // for an echo.
  core::contract::session::TranscriptLine echo = line("u000004", 3.1, 4, "S1", "agreed");
  echo.track = core::contract::session::Track::mic;
  auto two = line("u000002", 3, 4, "S2", "agreed");
  two.track = core::contract::session::Track::system;
  add({two, echo});
  // The test holds for either outcome. If no echo is suspected, the second correction goes to
  // u000003 and no echoes are sent.
  auto suspects = core::contract::session::echo_suspects(*session->transcript_view());
  queue({Pending::new_(Kind::minutes, "en", std::nullopt)});
  const std::string echoes = suspects.empty() ? "" : R"(,"echoes":[")" + suspects[0] + R"("])";
  auto got = go(Kind::minutes, "en",
                minutes_answer(R"([{"id":"u000001","text":"we ship Friday"},{"id":")" +
                                   (suspects.empty() ? std::string("u000003") : suspects[0]) +
                                   R"(","text":"Agreed."}])",
                               echoes));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->corrected, 2u);
  auto all = *session->read_transcript();
  // The fixture's 3 lines, the 2 added here and 2 revisions make 7. Revisions go to the end and
  // the earlier lines stay where they were, so the new ones are at 5 and 6.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[5].src, core::contract::session::Src::corrected);
  EXPECT_EQ(all[6].text, "Agreed.");
  // The new text and the echo flag for one id end up in a single revised line, not in two.
  EXPECT_EQ(all[6].echo, !suspects.empty());
  EXPECT_EQ((*core::contract::minutes::read(session->dir(), "en"))->based_on,
            core::contract::minutes::BasedOn::corrected);

  // Later minutes without corrections still rest on the corrected transcript.
  ASSERT_TRUE(go(Kind::minutes, "en", minutes_answer()));
  EXPECT_EQ((*core::contract::minutes::read(session->dir(), "en"))->based_on,
            core::contract::minutes::BasedOn::corrected);
}

TEST_F(Submit, GlossaryTermsCarryTheMeetingAndNeverBreakTheTable) {
  auto got = go(Kind::minutes, "en",
                minutes_answer("[]", R"(,"glossary":[{"spelling":"Kubernetes","aliases":["kube"],"note":"k8s"}])"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->terms, 1u);
  s::Submission sub;
  sub.kind = Kind::minutes;
  sub.lang = "en";
  sub.main_lang = "en";
  // Pipes and a line break would split a table row, so they must not reach the glossary as they
  // are.
  sub.source_label = " | row\n| injected | x |";
  sub.answer = minutes_answer("[]", R"(,"glossary":[{"spelling":"Grafana","aliases":["graph on a"]}])");
  ASSERT_TRUE(s::submit(*session, sub, core::clock::system()));
  auto terms = core::intelligence::glossary::terms(*core::intelligence::glossary::read(library));
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].note, "k8s (Weekly sync)");
  EXPECT_EQ(terms[1].spelling, "Grafana");
  // This term has no note, so the label stands alone: trimmed, each pipe turned into a slash and
  // the line break into a space.
  EXPECT_EQ(terms[1].note, "/ row / injected / x /");
  // Long cell text is kept at its full length.
  EXPECT_EQ(s::cell_text(std::string(400, 'a')).size(), 400u);
}

// Every term of an answer is added, however many, each note whole.
TEST_F(Submit, EveryGlossaryTermOfAnAnswerIsAddedWithItsWholeNote) {
  Json terms = Json::array();
  for (int i = 0; i < 60; ++i)
    terms.push_back(Json{{"spelling", "Term" + std::to_string(i)}, {"aliases", Json::array({"turn " + std::to_string(i)})}});
  // Just the first term gets a note, far longer than usual, to show that neither the number of
  // terms nor the length of a note is cut.
  terms[0]["note"] = std::string(400, 'n');
  auto got = go(Kind::minutes, "en", minutes_answer("[]", R"(,"glossary":)" + terms.dump()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->dropped.empty());
  EXPECT_EQ(got->terms, 60u);
  auto read = core::intelligence::glossary::terms(*core::intelligence::glossary::read(library));
  ASSERT_EQ(read.size(), 60u);
  EXPECT_EQ(read[0].note, std::string(400, 'n') + " (Weekly sync)");
}

// Notes are appended even when the same text is there; notes that would pass
// the cap are left out, and that is in the result and the run log.
TEST_F(Submit, ContextNotesAreAppendedOrReportedLeftOut) {
  const std::string answer = R"({"summary":"ok","context":{"notes":"Ann leads"}})";
  ASSERT_TRUE(go(Kind::summary, "en", answer));
  auto again = go(Kind::summary, "en", answer);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->dropped.empty());
  // Repeated notes are joined with a blank line between them and not merged.
  EXPECT_EQ((**core::intelligence::context::read(session->dir()))["notes"], "Ann leads\n\nAnn leads");

  Json big = Json::object();
  big["summary"] = "ok";
  // These notes alone are as long as the cap, so together with the 20 characters already stored
  // they go past it.
  big["context"] = Json{{"notes", std::string(core::intelligence::context::notes_cap, 'x')},
                        {"attendees", Json::array({"Ann"})}};
  auto over = go(Kind::summary, "en", big.dump());
  ASSERT_TRUE(over) << over.error().message();
  ASSERT_EQ(over->dropped.size(), 1u);
  EXPECT_EQ(over->dropped[0].pointer, "/context/notes");
  EXPECT_EQ(over->dropped[0].part, s::DroppedPart::context);
  EXPECT_EQ(over->dropped[0].why, s::DroppedWhy::notes_bound);
  const Json now = **core::intelligence::context::read(session->dir());
  EXPECT_EQ(now["notes"], "Ann leads\n\nAnn leads");
  // Only the notes are left out; the attendees from the same context object are still saved.
  EXPECT_EQ(now["attendees"], Json::array({"Ann"}));
  // The log names the reason: the notes were in their form, only too many.
  EXPECT_NE(run_log().find("dropped part=context why=notes_bound"), std::string::npos) << run_log();
}

TEST_F(Submit, AnUnwritableGlossaryIsAWarningOnly) {
  // A directory that has the file's name blocks the write whatever rights the user has, so this
  // also works as root.
  std::filesystem::create_directories(library / "glossary.md");
  auto got = go(Kind::minutes, "en", minutes_answer("[]", R"(,"glossary":[{"spelling":"Kube","aliases":["cube"]}])"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->terms, 0u);
  ASSERT_EQ(got->warnings.size(), 1u);
  EXPECT_EQ(got->warnings[0].file, "glossary.md");
  EXPECT_EQ(got->warnings[0].code, "cannot_write");
  // The minutes are stored all the same, so a glossary problem does not cost the main result.
  EXPECT_TRUE(std::filesystem::exists(core::contract::minutes::path(session->dir(), "en")));
  EXPECT_NE(run_log().find("glossary_error=cannot_write"), std::string::npos) << run_log();
}

TEST_F(Submit, DroppedItemsAreLogged) {
  auto got = go(Kind::summary, "en",
                R"({"summary":"ok","background":[{"term":"a","text":"b","source":"ftp://x"},
                    {"term":"c","text":"d"},{"term":"e","text":"f","source":"meeting:a b"}]})");
  ASSERT_TRUE(got) << got.error().message();
  // The item without a source is fine. The others fail, one for its ftp source and one for the
  // space in its meeting id.
  ASSERT_EQ(got->dropped.size(), 2u);
  const std::string log = run_log();
  EXPECT_NE(log.find("dropped part=background why=/background/0/source"), std::string::npos) << log;
  // The pointer keeps the item's place in the answer, so this is 2 even though an earlier item was
  // dropped.
  EXPECT_NE(log.find("dropped part=background why=/background/2/source"), std::string::npos) << log;
  EXPECT_EQ(session->read_summaries()->at(0).background.size(), 1u);
}

TEST_F(Submit, LockedMeetingsAndLostClaimsWriteNothing) {
  // The lock has to name a process that is alive during the submit. The child is killed and reaped
  // before the first assertion, so a failure cannot leave it behind.
  const pid_t holder = test_support::in_child([] {
    for (;;) ::pause();
    return 0;
  });
  core::contract::lock::LockFile lock{static_cast<std::uint32_t>(holder), core::contract::lock::host_name(),
                                      core::clock::system().now_iso()};
  test_support::spill(session->lock_path(), lock.to_json());
  const std::string state_before = test_support::slurp(session->state_path());
  auto got = go(Kind::summary, "en", R"({"summary":"ok"})");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "locked");
  EXPECT_EQ(test_support::slurp(session->state_path()), state_before);
  // The refusal goes to the run log although the state stays untouched.
  EXPECT_NE(run_log().find("submit task=summary lang=en mode=skill error=locked"), std::string::npos);
  // The lock was written by hand, so the test has to remove it before the next submit.
  std::filesystem::remove(session->lock_path());

  queue({Pending::new_(Kind::summary, "en", std::nullopt)});
  s::Submission sub;
  sub.kind = Kind::summary;
  sub.lang = "en";
  sub.main_lang = "en";
  sub.answer = R"({"summary":"ok"})";
  // The submission says that it holds a claim, but the queued entry has no running mark, as after
  // another process took the job back. The answer is refused before anything is written.
  sub.claimed = s::ClaimedJob{Kind::summary, "en", std::nullopt};
  auto lost = s::submit(*session, sub, core::clock::system());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), "not_claimed");
  // Covers both halves of the test: neither the locked nor the unclaimed submit left a line.
  EXPECT_TRUE(session->read_summaries()->empty());
}

TEST_F(Submit, GuessesReplaceTheUnnamedSpeakersGuesses) {
  Speakers sp;
  sp.speakers["S1"].name = "Ann";
  sp.speakers["S1"].guess = core::contract::session::Guess{"Old", {"u000001"}};
  sp.speakers["S2"].guess = core::contract::session::Guess{"Old", {"u000002"}};
  // A name of spaces counts as no name, so S3 is open to having its guess replaced or removed.
  sp.speakers["S3"].name = "  ";
  sp.speakers["S3"].guess = core::contract::session::Guess{"Old", {"u000003"}};
  speakers(sp);
  // S1 is named and keeps its old guess, S9 is not a known speaker and is not added, and for S2
  // the later of two guesses wins.
  auto count = s::write_guesses(*session, {{"S1", "Zed", {"u000001"}},
                                           {"S2", "Bo", {"u000002"}},
                                           {"S2", "Cy", {"u000002"}},
                                           {"S9", "Di", {"u000002"}}});
  ASSERT_TRUE(count);
  // Both S2 entries are counted, though only one survives: the result is the number of guesses
  // accepted, not of speakers changed.
  EXPECT_EQ(*count, 2u);
  auto now = *session->read_speakers();
  EXPECT_EQ(now.speakers["S1"].guess->name, "Old");
  EXPECT_EQ(now.speakers["S2"].guess->name, "Cy");
  // Each call replaces the whole set of guesses for unnamed speakers, so S3, which got no new one,
  // loses the old.
  EXPECT_FALSE(now.speakers["S3"].guess);
  EXPECT_FALSE(now.speakers.contains("S9"));

  const auto stamp = std::filesystem::last_write_time(session->speakers_path());
  EXPECT_EQ(*s::write_guesses(*session, {{"S2", "Cy", {"u000002"}}}), 1u);
  // The guess is accepted and counted but changes nothing, so the file is not written again.
  EXPECT_EQ(std::filesystem::last_write_time(session->speakers_path()), stamp);
  EXPECT_EQ(*s::write_guesses(*session, {}), 0u);
  // An empty list is not a no-op: it clears the guess that S2 had.
  EXPECT_FALSE(session->read_speakers()->speakers["S2"].guess);
}

/*
 * Runs intelligence tasks against a fixture meeting, with scripted answers in place of a model.
 * t::run asks a FileSource, which hands over one answer file per ask and records each prompt and
 * repair, so a test sees both what the run returned and what it asked for. The effects are then
 * looked up in the session itself: the written minutes or summary, the queue, the run log and the
 * kept answers. The last test needs no meeting and checks how source failures are worded.
 */
#include "intelligence/task.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "contract/lock.hpp"
#include "intelligence/meeting_fixture.hpp"
#include "intelligence/queue.hpp"
#include "support/children.hpp"
#include "support/files.hpp"

namespace t = core::intelligence::task;
namespace q = core::intelligence::queue;
using core::contract::session::Kind;
using core::contract::session::Pending;
using namespace std::chrono_literals;

namespace {

// Answers from files, one file per ask, in order; remembers what it was asked.
class FileSource : public t::Source {
 public:
  explicit FileSource(std::vector<std::filesystem::path> answers) : answers_(std::move(answers)) {}
  std::expected<std::string, t::SourceFailure> ask(std::string_view prompt,
                                                   const std::optional<t::Repair>& repair) override {
    // Recorded before the check for an answer, so an ask that fails still counts in prompts.
    prompts.emplace_back(prompt);
    repairs.push_back(repair);
    // Past the last file the source fails like an endpoint instead of reading out of range, so a
    // FileSource built from an empty list fails on its first ask.
    if (asked_ >= answers_.size())
      return std::unexpected(t::SourceFailure(t::SourceFailure::Endpoint{"failed", "HTTP 500: out of answers"}));
    return test_support::slurp(answers_[asked_++]);
  }
  std::vector<std::string> prompts;
  std::vector<std::optional<t::Repair>> repairs;

 private:
  std::vector<std::filesystem::path> answers_;
  std::size_t asked_ = 0;
};

}  // namespace

class TaskRun : public ::testing::Test, public test_support::MeetingFixture {
 protected:
  // These are the two sentence ids the tests can refer to; an answer that corrects u000009
  // therefore names an unknown sentence.
  void SetUp() override { add({line("u000001", 1, 2, "S1", "we ship friday"), line("u000002", 3, 4, "S2", "ok")}); }
  std::filesystem::path answer(const std::string& text) {
    // The counter gives 0.json, 1.json and so on, so two answers in one test do not overwrite each
    // other. A braced list evaluates left to right, so the numbers follow the order of the asks.
    const auto p = dir / "answers" / (std::to_string(files_++) + ".json");
    test_support::spill(p, text);
    return p;
  }
  // Returned by value so that a test can set claimed or range on its own copy before the run.
  t::Task task(Kind kind, std::string lang = "en") const {
    return t::Task{std::nullopt, std::move(lang), "en", kind, *session, library, prompts,
                   core::contract::minutes::Generator{core::contract::session::GeneratedBy::byok, std::nullopt,
                                                      std::string("m1")},
                   " (Weekly sync)", nullptr, 100ms, std::nullopt};
  }
  int files_ = 0;
};

TEST_F(TaskRun, AClaimedMinutesJobRunsEndToEndWithOneRepair) {
  queue({Pending::new_(Kind::minutes, "en", std::nullopt)});
  auto claim = q::claim(*session, Kind::minutes, "en", std::nullopt, true, std::string("Test"), "en",
                        core::clock::system());
  ASSERT_TRUE(claim);
  // The first answer breaks two rules at once: an id the meeting does not have, and a speaker
  // named without braces. Both must come back in one refusal, because the second answer has to
  // mend everything.
  FileSource source({answer(R"({"corrections":[{"id":"u000009","text":"x"}],
      "minutes":{"summary":"S1 ships","recap":[],"next_steps":[]}})"),
                     answer(R"({"corrections":[],"minutes":{"summary":"{S1} ships","recap":[],"next_steps":[]}})")});
  auto job = task(Kind::minutes);
  job.claimed = core::intelligence::submit::ClaimedJob{Kind::minutes, "en", std::nullopt};
  auto done = t::run(job, source);
  ASSERT_TRUE(done) << done.error().code();
  EXPECT_EQ(done->answers, 2u);
  ASSERT_EQ(source.prompts.size(), 2u);
  // The repair round sends the same prompt again; what was wrong travels in the repair argument,
  // which is empty on the first ask.
  EXPECT_EQ(source.prompts[0], source.prompts[1]);
  EXPECT_NE(source.prompts[0].find("minutes in en"), std::string::npos);
  EXPECT_NE(source.prompts[0].find("[u000001 0:01] S1:we ship friday"), std::string::npos);
  EXPECT_FALSE(source.repairs[0]);
  ASSERT_TRUE(source.repairs[1]);
  // The refusal holds its first problem itself and the others in more, so two problems give a size
  // of 1.
  EXPECT_EQ(source.repairs[1]->refusal.more.size(), 1u);
  const std::string repair = t::repair_request(source.repairs[1]->refusal);
  EXPECT_EQ(repair,
            "That answer was rejected. Each problem is at a JSON pointer:\n"
            "- `/corrections/0/id`: u000009\n"
            "- `/minutes/summary`: S1 without braces: a speaker is written {S1}\n"
            "Fix every problem listed and return the whole corrected answer in the same format as before, changing "
            "nothing else.");
  auto minutes = core::contract::minutes::read(session->dir(), "en");
  ASSERT_TRUE(minutes && *minutes);
  EXPECT_EQ((*minutes)->generated_by.model, "m1");
  EXPECT_TRUE(queued().empty());
  // The refused round leaves its own log line, with the reason of the first problem, beside the
  // line of the round that was written.
  EXPECT_NE(run_log().find("submit task=minutes lang=en mode=byok error=bad_result why=unknown_sentence"),
            std::string::npos);
  EXPECT_NE(run_log().find("submit task=minutes lang=en mode=byok written=1"), std::string::npos) << run_log();
}

TEST_F(TaskRun, FailuresAndTheirCodes) {
  // The second refusal is final, so the detail comes from the second answer. A third ask would
  // have run out of files and ended in the code "failed", so bad_result also shows that the run
  // stops after one repair.
  FileSource twice({answer("not json"), answer(R"({"summary":""})")});
  auto failed = t::run(task(Kind::summary), twice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "bad_result");
  EXPECT_EQ(failed.error().detail(), "/summary: empty");

  FileSource dry({});
  failed = t::run(task(Kind::names), dry);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "failed");
  EXPECT_EQ(failed.error().detail(), "out of answers");

  // With the template gone the run must fail before it asks, which the empty prompts show. The
  // language fr is logged as "other".
  std::filesystem::remove(prompts / "names.md");
  FileSource unused({});
  failed = t::run(task(Kind::names, "fr"), unused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "prompts_missing");
  EXPECT_TRUE(unused.prompts.empty());
  EXPECT_NE(run_log().find("render task=names lang=other error=prompts_missing"), std::string::npos) << run_log();

  auto nothing = task(Kind::summary);
  // Both sentences lie before 100, so the range selects nothing: the run succeeds with zero
  // answers, no submission and no ask.
  nothing.range = core::intelligence::render::Range{100, 200};
  auto empty = t::run(nothing, unused);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->answers, 0u);
  EXPECT_FALSE(empty->submitted);
  EXPECT_TRUE(unused.prompts.empty());
}

TEST_F(TaskRun, AnAnswerPaidForIsKeptWhileTheMeetingIsLocked) {
  // The child does nothing but wait, so the lock written below names a process that is alive, and
  // not this one, during the first run.
  const pid_t holder = test_support::in_child([] {
    for (;;) ::pause();
    return 0;
  });
  core::contract::lock::LockFile lock{static_cast<std::uint32_t>(holder), core::contract::lock::host_name(),
                                      core::clock::system().now_iso()};
  test_support::spill(session->lock_path(), lock.to_json());
  FileSource source({answer(R"({"summary":"{S1} ships friday"})")});
  auto locked = t::run(task(Kind::summary), source);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), "locked");
  EXPECT_EQ(source.prompts.size(), 1u);  // no repair round after a lock failure
  // The test wrote this file itself, and killing the holder does not remove it.
  std::filesystem::remove(session->lock_path());

  // This source has no answers, so the run can succeed only with the one kept from the locked
  // attempt.
  FileSource never({});
  auto later = t::run(task(Kind::summary), never);
  ASSERT_TRUE(later) << later.error().code();
  EXPECT_TRUE(never.prompts.empty());
  EXPECT_EQ(session->read_summaries()->at(0).text, "{S1} ships friday");
  EXPECT_FALSE(t::kept_answer_path(*session, Kind::summary, "fr", std::nullopt));
  // The kept answer is gone once it is submitted. is_empty throws on a missing path, so the folder
  // itself must remain.
  EXPECT_TRUE(std::filesystem::is_empty(session->data() / "answers"));
}

TEST(SourceFailures, WhatTheySay) {
  using F = t::SourceFailure;
  // said() drops a leading "HTTP <number>: ". With 4x9 the status is not a number and the text
  // stays whole; when only blanks follow the prefix there is nothing to say.
  EXPECT_EQ(F(F::Endpoint{"failed", "HTTP 429: slow down"}).said(), "slow down");
  EXPECT_EQ(F(F::Endpoint{"failed", "HTTP 4x9: slow down"}).said(), "HTTP 4x9: slow down");
  EXPECT_EQ(F(F::Endpoint{"failed", "HTTP 500:   "}).said(), std::nullopt);
  EXPECT_EQ(F(F::Agent{"agent_failed", std::nullopt}).said(), std::nullopt);
  EXPECT_EQ(F(F::Endpoint{"bad_key", ""}).cause().chain(), "service.bad_key");
  EXPECT_EQ(F(F::Local{"local_model_busy", "busy"}).cause().chain(), "local_model_busy");
}

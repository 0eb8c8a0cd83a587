// The job commands _summary, _after and _owed and the starter of _owed, with
// the job runners replaced by fakes and real meeting folders in a temporary
// library.
#include "owed/jobs.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../library/library_fixture.hpp"
#include "../support/end_line.hpp"
#include "contract/layout.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/speakers.hpp"
#include "intelligence/task.hpp"
#include "owed/seams.hpp"
#include "report/signals.hpp"
#include "summarize/job.hpp"
#include "support/jobs.hpp"
#include "support/log_text.hpp"
#include "trail/trail.hpp"

namespace {

namespace fs = std::filesystem;
namespace owed = quorvel::owed;
namespace trail = quorvel::trail;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::Session;
using core::contract::session::State;
using library_test::Env;
using library_test::slurp;
using library_test::spill;
using quorvel::cli::Failure;
using quorvel::strings::Lang;

const core::clock::Clock& clock() { return core::clock::system(); }

// `_owed` ended as dispatch ends it: its failure under the job context.
int owed_exit(const quorvel::cli::LibraryOption& library, const core::clock::Clock& clock, const owed::Seams& seams) {
  // Two steps on purpose: `run_owed` only hands its failure back, and `exit_of` turns it into a
  // number under the job context, which prints nothing. Tests that go through here can therefore
  // check both the exit code and the silence.
  return quorvel::cli::exit_of(owed::job_context(quorvel::strings::system_language()),
                               owed::run_owed(library, clock, seams));
}

using program_test::end_fields;
using test_support::job;
using test_support::run_log_text;

// Claimed by this process.
Pending running(Pending p) {
  // The claim carries the pid of the test process, which is alive for as long as the test runs, so
  // the code under test sees a job whose runner is still at work and leaves it alone. A made-up
  // pid could belong to no process and make the job look abandoned.
  return test_support::claimed(std::move(p), static_cast<std::uint32_t>(::getpid()), "2024-01-01T00:00:00Z");
}

// A finished meeting with the given jobs queued. The order of the vector is the order of the
// queue, and the tests rely on it when they read the state back and index into it.
State queued(std::vector<Pending> jobs) {
  State s = Env::done_state();
  s.pending_intelligence = std::move(jobs);
  return s;
}

// The arguments of one call to the faked minutes runner. The entries stand in call order, so they
// show which jobs ran and in what sequence. The folder is held as a string of its own because the
// runner is handed only a view.
struct Ran {
  Kind kind;
  std::string lang;
  fs::path library;
  std::string folder;
  Lang library_lang;
};

// Each test gets a fresh library root, a fresh set of seams and an empty `ran_`. The seams begin
// as the real ones and a test replaces only what it needs, so a test that never calls
// `fake_minutes` goes through the real minutes runner.
class Jobs : public ::testing::Test {
 protected:

  // The minutes runner replaced: each job is noted and answered by `answer`.
  void fake_minutes(std::function<owed::JobResult(const Pending&)> answer = nullptr) {
    // `answer` is copied into the closure, but whatever it captured by reference must still
    // outlive the command call. Without an `answer` every job succeeds with exit 0 and no failure.
    // The fake leaves the queue untouched, so a job it has "run" is still pending afterwards.
    seams_.minutes_in_background = [this, answer](const owed::Seams&, const fs::path& library, std::string_view folder,
                                                  const Pending& p, Lang lang, const core::clock::Clock&,
                                                  const Session&) {
      // Noted before the answer is worked out, so jobs that fail are in `ran_` too.
      ran_.push_back({p.kind, p.lang, library, std::string(folder), lang});
      return answer ? answer(p) : owed::JobResult{0, std::nullopt};
    };
  }

  // Title and times are the same for every meeting; only the folder name and the state tell them
  // apart.
  Session meeting(const fs::path& library, const std::string& name, State state) {
    return env_.meeting(library, name, "Weekly", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", std::move(state));
  }

  Env env_;
  owed::Seams seams_ = owed::default_seams();
  std::vector<Ran> ran_;
};

// Five jobs are queued and two may run. Names stands fourth in the queue yet runs first, ahead of
// the minutes. Since the fake removes nothing, all five are still queued at the end: the two that
// ran and the three that were passed over.
TEST_F(Jobs, AfterWorksDueJobsInOrderAndSkipsWhatItMustNot) {
  const fs::path lib = env_.library("lib", "en");
  const Session s = meeting(lib, "m1", queued({job(Kind::summary, "en"), job(Kind::translate, "en"),
                                               job(Kind::minutes, "en"), job(Kind::names, "en"),
                                               running(job(Kind::minutes, "zh"))}));
  fake_minutes();
  EXPECT_EQ(owed::cmd_after(s.dir().string(), clock(), seams_), 0);

  // names before minutes; the summary, the translation without minutes and the running job are left alone.
  ASSERT_EQ(ran_.size(), 2u);
  EXPECT_EQ(ran_[0].kind, Kind::names);
  EXPECT_EQ(ran_[1].kind, Kind::minutes);
  EXPECT_EQ(ran_[1].lang, "en");
  EXPECT_EQ(ran_[1].library, lib);
  EXPECT_EQ(ran_[1].folder, s.dir().string());
  EXPECT_EQ(ran_[1].library_lang, Lang::en);
  // No minutes file in the library's language: the summary stays queued.
  EXPECT_EQ(s.read_state()->pending_intelligence.size(), 5u);
  // With no failed job the end line has no `failed` field at all, so the check is for its absence
  // and not for a zero.
  EXPECT_EQ(end_fields(0).count("failed"), 0u);
}

// The job asks for English while the only minutes are in Chinese, the library's language. That is
// enough to make the translation due, whereas in the test before this one, with no minutes at all,
// the same kind of job was passed over.
TEST_F(Jobs, AfterRunsATranslationOnceMinutesExistInEitherLanguage) {
  const fs::path lib = env_.library("lib", "zh");
  const Session s = meeting(lib, "m1", queued({job(Kind::translate, "en")}));
  // An empty object will do: the faked runner reads nothing, and the file only has to exist for
  // the job to become due.
  spill(core::contract::minutes::path(s.dir(), "zh"), "{}");
  fake_minutes();
  EXPECT_EQ(owed::cmd_after(s.dir().string(), clock(), seams_), 0);
  ASSERT_EQ(ran_.size(), 1u);
  EXPECT_EQ(ran_[0].kind, Kind::translate);
  EXPECT_EQ(ran_[0].library_lang, Lang::zh);
}

// The two summaries differ in range, one without any and one for `0:60`. English minutes cover
// both, so both leave the queue without a runner being called, and the shortened queue is written
// back to the meeting's state.
TEST_F(Jobs, AfterWithOnlySummariesRunsNothingAndDropsThoseMinutesCover) {
  const fs::path lib = env_.library("lib", "en");
  const Session s = meeting(lib, "m1", queued({job(Kind::summary, "en"), job(Kind::summary, "en", "0:60")}));
  spill(core::contract::minutes::path(s.dir(), "en"), "{}");
  fake_minutes();
  EXPECT_EQ(owed::cmd_after(s.dir().string(), clock(), seams_), 0);
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(s.read_state()->pending_intelligence.empty());
  // The session lock taken for the drop is gone again.
  EXPECT_FALSE(fs::exists(s.lock_path()));
}

// With a config that does not parse, the command ends 1 and calls no runner. The jobs it would
// have been responsible for are marked instead: the minutes and the translation get the error and
// one try each, while the summary and the claimed names job stay exactly as they were.
TEST_F(Jobs, AfterInALibraryWhoseConfigDoesNotReadMarksTheJobsNotRun) {
  const fs::path lib = env_.library_with("lib", "{ broken");
  const Session s = meeting(lib, "m1", queued({job(Kind::summary, "en"), job(Kind::minutes, "en"),
                                               job(Kind::translate, "zh"), running(job(Kind::names, "en"))}));
  fake_minutes();
  EXPECT_EQ(owed::cmd_after(s.dir().string(), clock(), seams_), 1);
  EXPECT_TRUE(ran_.empty());

  const auto q = s.read_state()->pending_intelligence;
  ASSERT_EQ(q.size(), 4u);
  EXPECT_FALSE(q[0].last_error);  // summaries are left alone
  EXPECT_EQ(q[0].tries, 0u);
  // Positions 1 and 2 are the minutes and the translation. Marking a job must neither remove nor
  // reorder it, or these indexes would point at other jobs.
  for (int i : {1, 2}) {
    EXPECT_EQ(q[i].last_error, "library_broken");
    EXPECT_EQ(q[i].tries, 1u);
  }
  EXPECT_FALSE(q[3].last_error);  // its runner is alive
  const std::string log = run_log_text(s.dir());
  EXPECT_NE(log.find("intelligence_not_run task=minutes lang=en error=library_broken"), std::string::npos) << log;
  EXPECT_NE(log.find("intelligence_not_run task=translate lang=zh error=library_broken"), std::string::npos) << log;
  EXPECT_EQ(log.find("task=summary"), std::string::npos);
  EXPECT_EQ(log.find("task=names"), std::string::npos);
}

// Uses the real `run_one` from the default seams, and looks at both places it writes to: the job's
// entry in the queue and the meeting's run log.
TEST_F(Jobs, RunOneCountsATryUnlessTheJobOnlyCouldNotStart) {
  const fs::path lib = env_.library("lib", "en");
  const Session s = meeting(lib, "m1", queued({job(Kind::minutes, "en"), job(Kind::minutes, "fr")}));
  const auto run_one = owed::default_seams().run_one;
  // `locked` means the job never got going: the error is recorded but `tries` stays 0. The next
  // call gives a code nobody knows, which does count, so that job goes from 0 to 1.
  run_one(s, Kind::minutes, "en", std::nullopt, false, "locked", std::nullopt, clock());
  run_one(s, Kind::minutes, "fr", std::nullopt, false, "no such code", std::nullopt, clock());
  run_one(s, Kind::names, "en", std::nullopt, false, "agent_failed", std::nullopt, clock());  // not queued

  // Still two entries: the names job was not in the queue, and reporting its failure must not add
  // it.
  const auto q = s.read_state()->pending_intelligence;
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].last_error, "locked");
  EXPECT_EQ(q[0].tries, 0u);
  EXPECT_EQ(q[1].tries, 1u);
  // The log does not repeat unfamiliar text. The language `fr` is written as `other` and the code
  // `no such code` as `unknown_code`, while `en` and `locked` appear as they are.
  const std::string log = run_log_text(s.dir());
  EXPECT_NE(log.find("task=minutes lang=en error=locked"), std::string::npos) << log;
  EXPECT_NE(log.find("task=minutes lang=other error=unknown_code"), std::string::npos) << log;
}

// Failing jobs do not make `_after` itself fail. They show up in its end line instead, as a count
// of all failures and the code of the first one only.
TEST_F(Jobs, AfterKeepsExitZeroWhenJobsFailAndNamesTheFirstFailure) {
  const fs::path lib = env_.library("lib", "en");
  const Session s = meeting(lib, "m1", queued({job(Kind::minutes, "en"), job(Kind::minutes, "zh")}));
  // A cause left over from before must not be charged to the first job.
  trail::caused(core::log::Cause::make("stale"));
  // Counts the calls, so that the first job and the second can fail in different ways. The fake
  // holds it by reference, so it must live until `cmd_after` has returned.
  int n = 0;
  fake_minutes([&](const Pending&) {
    if (n++ == 0)
      return owed::JobResult{6, Failure{.code = "agent_failed", .which = "claude"}};
    // Left behind by the second job just before it fails. If causes were collected once at the end
    // and not job by job, this one would wrongly be attached to `agent_failed`.
    core::log::Cause c = core::log::Cause::make("held");
    c.within("lock");
    trail::caused(c);
    return owed::JobResult{1, Failure{.code = "bad_config"}};
  });
  EXPECT_EQ(owed::cmd_after(s.dir().string(), clock(), seams_), 0);
  auto f = end_fields(0);
  EXPECT_EQ(f["failed"], "2");
  EXPECT_EQ(f["code"], "agent_failed");
  // The first job left no cause: neither the stale one nor the second job's is its.
  EXPECT_EQ(f.count("cause"), 0u) << f["cause"];
  // The exit code is 0, yet the end line is at error level: the level follows the failed jobs and
  // not the exit code.
  EXPECT_EQ(trail::end_line(0).level, trail::Level::Error);
}

// One due job is queued and the interrupt is raised before the command begins. The command must
// still end 0 with the runner never called, leaving the job for later.
TEST_F(Jobs, AfterStartsNoJobOnceInterrupted) {
  const fs::path lib = env_.library("lib", "en");
  const Session s = meeting(lib, "m1", queued({job(Kind::minutes, "en")}));
  fake_minutes();
  // The flag is process-wide and stays set: only a child may raise it.
  const pid_t kid = ::fork();
  if (kid == 0) {
    quorvel::cli::note_interrupt(SIGTERM);
    // The child's `ran_` is a copy the parent cannot see, so both results are folded into the
    // child's exit status. It leaves through `_exit` so that neither the fixture's cleanup nor the
    // rest of the test program runs a second time in the child.
    const int code = owed::cmd_after(s.dir().string(), clock(), seams_);
    ::_exit(code == 0 && ran_.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(kid, &status, 0);
  // The exit status has a meaning only if the child ended by itself. Had the signal or a crash
  // killed it, this check would say so first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Even with no valid meeting to hold a queue, the refusal leaves a trace in the folder's run log,
// provided the folder exists. Nothing may be created for a path that does not.
TEST_F(Jobs, AFolderThatIsNotAMeetingIsNotedInItsRunLog) {
  const fs::path lib = env_.library("lib", "en");
  fake_minutes();
  for (const bool summary : {true, false}) {
    SCOPED_TRACE(summary ? "_summary" : "_after");
    // One folder for each command, so a line written by `_summary` cannot satisfy the check for
    // `_after`.
    const fs::path folder = lib / (summary ? "not-a-meeting-1" : "not-a-meeting-2");
    fs::create_directories(folder);
    const int code = summary ? owed::cmd_interval(folder.string(), "en", Lang::en, clock(), seams_)
                             : owed::cmd_after(folder.string(), clock(), seams_);
    EXPECT_EQ(code, 1);
    EXPECT_NE(run_log_text(folder).find("intelligence_not_run error=package_corrupt"), std::string::npos);
  }
  // A folder that is not there is not made for its log.
  EXPECT_EQ(owed::cmd_after((lib / "gone").string(), clock(), seams_), 1);
  EXPECT_FALSE(fs::exists(lib / "gone"));
  // Without a parent there is no library.
  EXPECT_EQ(owed::cmd_after("", clock(), seams_), 1);
  EXPECT_EQ(owed::cmd_after("/", clock(), seams_), 1);
  EXPECT_TRUE(ran_.empty());
}

// Unlike `_after`, the summary command passes its runner's exit code straight through: 4 comes out
// as 4. The failure is also put into the end line, with its code.
TEST_F(Jobs, SummaryGivesTheSummarizeExitCodeAndRecordsItsFailure) {
  const fs::path lib = env_.library("lib", "en");
  const Session s = meeting(lib, "m1", queued({job(Kind::summary, "zh")}));
  std::vector<std::string> seen;
  // Captured by reference, so changing it below changes what the same fake returns on the second
  // run.
  int answer = 4;
  seams_.summary_in_background = [&](const owed::Seams&, std::string_view folder, std::string_view lang, Lang driver,
                                    const core::clock::Clock&, const Session&) {
    // The summary language is `zh` and the driver language `en`; they differ so that a mix-up of
    // the two arguments would show.
    seen = {std::string(folder), std::string(lang), std::string(driver.code())};
    return owed::JobResult{answer, Failure{.code = "bad_range", .which = "0:x"}};
  };

  EXPECT_EQ(owed::cmd_interval(s.dir().string(), "zh", Lang::en, clock(), seams_), 4);
  EXPECT_EQ(seen, (std::vector<std::string>{s.dir().string(), "zh", "en"}));
  auto f = end_fields(4);
  EXPECT_EQ(f["failed"], "1");
  EXPECT_EQ(f["code"], "bad_range");

  // The second run gets a scope of its own, so that the failure noted during the first is not
  // among the fields checked afterwards. The fake still returns a `Failure` this time, but with
  // exit code 0 it is not recorded: the exit code decides.
  trail::Scope again;
  answer = 0;
  EXPECT_EQ(owed::cmd_interval(s.dir().string(), "zh", Lang::en, clock(), seams_), 0);
  EXPECT_EQ(end_fields(0).count("failed"), 0u);
}

// Shows where the code of a failure comes from, in order: the failure the job handed back, then
// the last error of the matching job in the queue, then `other`. Codes that are not known become
// `unknown_code` from either source.
TEST_F(Jobs, JobOutcomeFindsTheFirstFailuresCode) {
  const fs::path lib = env_.library("lib", "en");
  Pending failed_before = job(Kind::minutes, "en");
  failed_before.last_error = "agent_timed_out";
  Pending odd = job(Kind::summary, "en", "0:60");
  odd.last_error = "made_up_code";
  const Session s = meeting(lib, "m1", queued({failed_before, odd}));

  struct Case {
    const char* name;
    int exit_code;
    // Null when the job handed nothing back, which sends the lookup to the queue. The objects
    // pointed to are declared before the table and must outlive it.
    const Failure* failure;
    Kind kind;
    std::optional<std::string> range;
    std::uint32_t failed;
    std::optional<std::string> code;
    std::optional<std::string> which;
  };
  const Failure bad_key{.code = "bad_key", .which = "intelligence.key_ref"};
  const Failure strange{.code = "strange_code"};
  // The last three rows depend on the queue set up above. Minutes without a range finds
  // `agent_timed_out`; a summary for `0:60` finds the made-up code; a summary for `0:30` matches
  // no entry, because the range has to agree as well as the kind, and so gives `other`.
  const std::vector<Case> cases{
      {"success records nothing", 0, &bad_key, Kind::minutes, std::nullopt, 0, std::nullopt, std::nullopt},
      {"captured code and which", 1, &bad_key, Kind::minutes, std::nullopt, 1, "bad_key", "intelligence.key_ref"},
      {"captured unknown code", 1, &strange, Kind::minutes, std::nullopt, 1, "unknown_code", std::nullopt},
      {"queue's last error", 2, nullptr, Kind::minutes, std::nullopt, 1, "agent_timed_out", std::nullopt},
      {"queue's unknown error", 2, nullptr, Kind::summary, "0:60", 1, "unknown_code", std::nullopt},
      {"no matching job", 2, nullptr, Kind::summary, "0:30", 1, "other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every row, including the successful one. A cause left lying after a success
    // would otherwise be charged to the next job that fails.
    trail::caused(core::log::Cause::make("timed_out"));
    owed::Outcomes out;
    const owed::JobResult result{c.exit_code, c.failure ? std::optional(*c.failure) : std::nullopt};
    owed::job_outcome(out, seams_, result, s, c.kind, "en", c.range, "en");
    EXPECT_FALSE(trail::take_caused()) << "the cause is always taken";
    EXPECT_EQ(out.failed, c.failed);
    ASSERT_EQ(out.first.has_value(), c.code.has_value());
    // The successful row has no first failure to look into.
    if (!out.first) continue;
    EXPECT_EQ(out.first->code, *c.code);
    EXPECT_EQ(out.first->which, c.which);
    ASSERT_TRUE(out.first->cause);
    EXPECT_EQ(out.first->cause->chain(), "timed_out");
  }

  // A later failure counts but keeps the first.
  owed::Outcomes out;
  // Two failures in a row on the same `Outcomes`: the count goes from 1 to 2, while `first` keeps
  // `bad_key` and ignores the second code.
  owed::job_outcome(out, seams_, {1, bad_key}, s, Kind::minutes, "en", std::nullopt, "en");
  owed::job_outcome(out, seams_, {1, strange}, s, Kind::minutes, "en", std::nullopt, "en");
  EXPECT_EQ(out.failed, 2u);
  EXPECT_EQ(out.first->code, "bad_key");
}

// Covers the way into `_owed`: a library that is missing or unreadable ends it with 1 before any
// work, and one that reads is handed to `work_owed` in its own language.
TEST_F(Jobs, OwedNeedsALibraryThatReadsAndThenWorksIt) {
  // Stays empty until `work_owed` is called, so it shows both whether the work was reached and in
  // which language.
  std::optional<Lang> worked_in;
  seams_.work_owed = [&](const owed::Seams&, const fs::path&, const owed::Config&, Lang lang, const core::clock::Clock&) {
    worked_in = lang;
    owed::Worked w;
    w.outcomes.failed = 2;
    w.outcomes.first = owed::Outcomes::First{"local_model_failed", std::nullopt, std::nullopt};
    return w;
  };

  const auto missing = env_.run([&] { EXPECT_EQ(owed_exit((env_.root() / "nowhere").string(), clock(), seams_), 1); });
  EXPECT_EQ(missing.out + missing.err, "");
  const fs::path broken = env_.library_with("broken", "{ nope");
  const auto unread = env_.run([&] { EXPECT_EQ(owed_exit(broken.string(), clock(), seams_), 1); });
  EXPECT_EQ(unread.out + unread.err, "");
  EXPECT_FALSE(worked_in);
  EXPECT_EQ(end_fields(1).count("code"), 0u) << "neither failure is logged";

  const fs::path lib = env_.library("lib", "zh");
  // Two jobs are reported as failed and the exit code is still 0. As with `_after`, only a library
  // that cannot be worked makes the command itself fail.
  EXPECT_EQ(owed_exit(lib.string(), clock(), seams_), 0);
  EXPECT_EQ(worked_in, Lang::zh);
  auto f = end_fields(0);
  EXPECT_EQ(f["failed"], "2");
  EXPECT_EQ(f["code"], "local_model_failed");
}

// Answers every ask with the next of its texts.
class ListSource : public core::intelligence::task::Source {
 public:
  explicit ListSource(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  // The prompt and the repair request are ignored; only the number of asks matters. Once the texts
  // run out, each further ask fails as an unreachable endpoint, so an unexpected extra ask ends in
  // an error and not in a read past the end.
  std::expected<std::string, core::intelligence::task::SourceFailure> ask(
      std::string_view, const std::optional<core::intelligence::task::Repair>&) override {
    if (next_ >= answers_.size())
      return std::unexpected(core::intelligence::task::SourceFailure(
          core::intelligence::task::SourceFailure::Endpoint{"unreachable", ""}));
    return answers_[next_++];
  }

 private:
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
};

// The real runners work two real meetings from the queue to the written files; only the prompts
// folder and the source of answers are replaced. One meeting gets a usable result and the other
// does not, which shows that a failure in one leaves the other's work standing.
TEST_F(Jobs, OwedRunsEachJobWithTheLibrarysSource) {
  const fs::path lib =
      env_.library_with("lib", R"({"library_version": 2, "default_lang": "en",
        "intelligence": {"mode": "byok", "endpoint": "http://127.0.0.1:9/v1", "model": "m"},
        "consent": {"byok": {"at": "2024-01-01T00:00:00Z", "version": "1"}}})");
  const Session done = meeting(lib, "m1", queued({job(Kind::minutes, "en")}));
  const Session bad = meeting(lib, "m2", queued({job(Kind::names, "en")}));
  // Both meetings need something to work on: a final transcript line and a speaker who has been
  // heard.
  for (const auto* s : {&done, &bad}) {
    core::contract::session::TranscriptLine l;
    l.id = "u000001";
    l.t0 = 1;
    l.t1 = 2;
    l.speaker = "S1";
    l.text = "we ship friday";
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    ASSERT_TRUE(s->append_transcript(l));
    core::contract::session::Speakers sp;
    sp.speakers["S1"].seconds = 1;  // heard, not named: a names job is still due
    ASSERT_TRUE(s->lock_speakers()->write(sp));
  }
  const fs::path prompts = env_.root() / "prompts";
  // The prompt is cut down to the transcript placeholder. Both kinds need a file, since each
  // meeting has a job of a different kind.
  for (const char* kind : {"minutes", "names"}) spill(prompts / (std::string(kind) + ".md"), "{{transcript}}");
  seams_.jobs.prompts_dir = [&]() -> std::expected<fs::path, std::string> { return prompts; };
  // Counts the sources handed out. The first gets the good minutes and the second the bad answers,
  // so the test depends on `m1` being worked before `m2`.
  int made = 0;
  seams_.jobs.source = [&](const quorvel::summarize::Job&) -> std::unique_ptr<core::intelligence::task::Source> {
    if (made++ == 0)
      return std::make_unique<ListSource>(std::vector<std::string>{
          R"({"corrections":[],"minutes":{"summary":"{S1} ships","recap":[],"next_steps":[]}})"});
    // Neither text is JSON. There are two so that a second ask, made to repair the first answer,
    // also gets an unusable text and the job ends as `bad_result`, not as an unreachable endpoint.
    return std::make_unique<ListSource>(std::vector<std::string>{"no", "still no"});
  };
  EXPECT_EQ(owed_exit(lib.string(), clock(), seams_), 0);

  auto minutes = core::contract::minutes::read(done.dir(), "en");
  ASSERT_TRUE(minutes && *minutes);
  // The mode written into the minutes is the one from the library's config.
  EXPECT_EQ((*minutes)->generated_by.mode, core::contract::session::GeneratedBy::byok);
  EXPECT_TRUE(done.read_state()->pending_intelligence.empty());
  EXPECT_NE(run_log_text(done.dir()).find("submit task=minutes lang=en mode=byok written=1"), std::string::npos);
  // The notes were written again with the minutes in them.
  EXPECT_NE(slurp(done.dir() / "meeting.md").find("ships"), std::string::npos) << slurp(done.dir() / "meeting.md");

  // A naming that failed is not kept for another try.
  EXPECT_TRUE(bad.read_state()->pending_intelligence.empty());
  // Only the naming in `m2` counts as failed, and the command still ends 0.
  auto f = end_fields(0);
  EXPECT_EQ(f["failed"], "1");
  EXPECT_EQ(f["code"], "bad_result");
}

// No runner is faked here, so the real one has to find out that the model is not there. The
// transcript line makes sure the job has something to work on.
TEST_F(Jobs, ALocalJobWaitsForTheModelInTheQueue) {
  const fs::path lib =
      env_.library_with("lib", R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "local"}})");
  const Session s = meeting(lib, "m1", queued({job(Kind::minutes, "en")}));
  core::contract::session::TranscriptLine l;
  l.id = "u000001";
  l.t0 = 1;
  l.t1 = 2;
  l.speaker = "S1";
  l.text = "we ship friday";
  l.lang = "en";
  l.src = core::contract::session::Src::final;
  ASSERT_TRUE(s.append_transcript(l));
  // Without the model's files the job stays queued as it was, costing no try.
  EXPECT_EQ(owed::cmd_after(s.dir().string(), clock(), seams_), 0);
  EXPECT_EQ(end_fields(0).count("failed"), 0u);
  // Waiting is not failing. A job that was `locked` keeps its tries but records the error; this
  // one records nothing, and the end line counts no failure.
  const auto left = s.read_state()->pending_intelligence;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].tries, 0u);
  EXPECT_FALSE(left[0].last_error);
}

// Replaces the spawning of processes, so no background job is really started. What would have been
// started is kept in `args_` and `output_`, and `spawn_fails_` makes the start fail.
class StartOwed : public Jobs {
 protected:
  void SetUp() override {
    Jobs::SetUp();
    auto& s = seams_;
    // Says yes for every config, so when nothing is started the reason lies elsewhere: in the mode
    // or in the queue.
    s.core_will_write = [](const owed::Config&) { return true; };
    s.spawn_detached = [this](const std::vector<std::string>& args, const std::optional<fs::path>& output)
        -> std::expected<std::uint32_t, core::io::Error> {
      // Stored before the failure is decided, so an empty `args_` means that no start was even
      // attempted.
      args_ = args;
      output_ = output;
      if (spawn_fails_) return std::unexpected(core::io::Error::make(core::io::Kind::permission_denied, "no"));
      return 4242u;
    };
    s.warn_not_started = [this](const std::vector<std::string>&, const core::io::Error&) { ++warned_; };
  }

  fs::path local_library() {
    return env_.library_with("local", R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "local"}})");
  }

  std::vector<std::string> args_;
  std::optional<fs::path> output_;
  bool spawn_fails_ = false;
  int warned_ = 0;
};

// Each reason not to start is set up by itself: a library that is not in local mode though a job
// is queued, an empty queue, a job that has used up its tries, and a job whose runner is alive.
TEST_F(StartOwed, StartsNothingOutsideLocalModeOrWhenNothingIsOwed) {
  const fs::path skill = env_.library("skill", "en");
  meeting(skill, "m1", queued({job(Kind::minutes, "en")}));
  EXPECT_EQ(owed::start_owed_in_background(skill, clock(), seams_), 0u);

  const fs::path local = local_library();
  meeting(local, "m1", queued({}));
  Pending stuck = job(Kind::minutes, "en");
  // Three tries are enough for the job to be no longer owed.
  stuck.tries = 3;
  meeting(local, "m2", queued({stuck, running(job(Kind::minutes, "zh"))}));
  EXPECT_EQ(owed::start_owed_in_background(local, clock(), seams_), 0u);
  EXPECT_TRUE(args_.empty());
}

// `a1` owes nothing; `a2` and `a3` do. A single process is started for the whole library, as its
// arguments name no meeting, yet the result is 2 and both meetings note its pid.
TEST_F(StartOwed, StartsOwedWithTheLibraryBeforeTheCommandWord) {
  const fs::path local = local_library();
  meeting(local, "a1", queued({}));
  const Session first = meeting(local, "a2", queued({job(Kind::minutes, "en")}));
  const Session second = meeting(local, "a3", queued({job(Kind::translate, "zh"), job(Kind::minutes, "en")}));

  EXPECT_EQ(owed::start_owed_in_background(local, clock(), seams_), 2u);
  EXPECT_EQ(args_, (std::vector<std::string>{"--library", local.string(), "_owed"}));
  // The one process has one output, and it goes to the run log of the first meeting that owes
  // something: `a2`, not the empty `a1`.
  EXPECT_EQ(output_, core::contract::layout::session_data(first.dir()) / "log" / "run.log");
  for (const auto& s : {first, second})
    EXPECT_NE(run_log_text(s.dir()).find("intelligence_started pid=4242"), std::string::npos);
  EXPECT_EQ(warned_, 0);
}

// A failed start returns 0 and warns once. The run log must not claim a process that does not
// exist.
TEST_F(StartOwed, AStartThatFailsIsOnlyWarnedAbout) {
  const fs::path local = local_library();
  const Session s = meeting(local, "a1", queued({job(Kind::minutes, "en")}));
  spawn_fails_ = true;
  EXPECT_EQ(owed::start_owed_in_background(local, clock(), seams_), 0u);
  EXPECT_EQ(warned_, 1);
  EXPECT_EQ(run_log_text(s.dir()).find("intelligence_started"), std::string::npos);
}

// The built program as the job process it is.
TEST(OwedProcess, PrintsNothingAndLeavesItsEndLine) {
  Env env;
  const fs::path lib = env.library("lib", "en");
  const fs::path out = env.root() / "stdout";
  const fs::path err = env.root() / "stderr";
  // The path of the built program comes from the environment, and it is checked before the fork,
  // while a failure can still be reported.
  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  const pid_t kid = ::fork();
  if (kid == 0) {
    // Both files are made before the program starts, so an empty file below means that nothing was
    // printed.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(bin, bin, "_owed", "--library", lib.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(kid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Zero also shows that the program was really started, as a failed `execl` ends the child with
  // 127.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(out), "");
  EXPECT_EQ(slurp(err), "");
  const std::string log = slurp(env.app() / "logs" / "quorvel.log");
  EXPECT_NE(log.find(" end cmd=_owed exit=0"), std::string::npos) << log;
}

}  // namespace

namespace {

// All three meetings have the same job queued and differ only in their run state. The failed and
// the idle one are passed over, and only the finished one reaches the runner.
TEST_F(Jobs, OwedWorksOnlyFinishedMeetings) {
  const fs::path lib = env_.library_with("lib", R"({"library_version": 2, "default_lang": "en",
        "intelligence": {"mode": "byok", "endpoint": "http://127.0.0.1:9/v1", "model": "m"},
        "consent": {"byok": {"at": "2024-01-01T00:00:00Z", "version": "1"}}})");
  using core::contract::session::RunState;
  for (const auto& [name, run] : std::vector<std::pair<std::string, RunState>>{
           {"m1-failed", RunState::failed}, {"m2-idle", RunState::idle}, {"m3-done", RunState::done}}) {
    State st = queued({job(Kind::minutes, "en")});
    st.state = run;
    meeting(lib, name, st);
  }
  fake_minutes();
  EXPECT_EQ(owed_exit(lib.string(), clock(), seams_), 0);
  ASSERT_EQ(ran_.size(), 1u);
  // The runner is given the full path of the meeting, so only its last part is compared.
  EXPECT_EQ(fs::path(ran_[0].folder).filename(), "m3-done");
}

}  // namespace

/*
 * Exercises the queue of owed intelligence jobs that is kept in a meeting's state: first the pure
 * rules on job lists, ranges and quoted lines, then clearing, failing and claiming jobs against a
 * real state file. The fixture writes a whole state, a test calls the queue functions through one
 * session, and the result is read back from disk, so the checks see what was persisted. Where
 * another process matters, the tests fork real children, because a claim is judged by pid, host
 * and start time. Small marker files tell those processes when to go on.
 */
#include "intelligence/queue.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "contract/lock.hpp"
#include "intelligence/render.hpp"
#include "support/children.hpp"
#include "support/files.hpp"
#include "support/meeting_folder.hpp"
#include "support/poll.hpp"
#include "support/jobs.hpp"
#include "support/temp_home.hpp"

namespace q = core::intelligence::queue;
namespace fs = std::filesystem;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::Running;
using core::contract::session::State;
using Steady = std::chrono::steady_clock;

namespace {

const core::clock::Clock& sys_clock() { return core::clock::system(); }

using test_support::job;

// Keeps just kind and language, so comparisons made through it say nothing about ranges, tries or
// marks.
std::vector<std::pair<Kind, std::string>> shape(const std::vector<Pending>& list) {
  std::vector<std::pair<Kind, std::string>> out;
  for (const auto& p : list) out.emplace_back(p.kind, p.lang);
  return out;
}

// A live child that does nothing until it is killed.
pid_t idle_child() {
  return test_support::in_child([] {
    for (;;) ::pause();
    // Not reached; it gives the lambda an int return type, which serves as the child's exit code.
    return 0;
  });
}

// Each test gets its own meeting folder with an empty queue. A child put in kids_ is killed and
// reaped in TearDown, which also runs after a failed assertion, so a test should register a child
// as soon as it has forked it.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_support::bare_meeting(dir_ / "library");
    session_.emplace(*q::Session::new_from_path(folder_));
    write({});
  }
  void TearDown() override {
    for (pid_t p : kids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // Replaces the whole state, not just the queue, so fields not set here go back to their
  // defaults. An ASSERT that fails in this helper leaves the helper, not the calling test.
  void write(std::vector<Pending> list) {
    State st;
    st.state = core::contract::session::RunState::done;
    st.since = "2024-05-01T09:30:02Z";
    st.pending_intelligence = std::move(list);
    ASSERT_TRUE(core::contract::session::write_state(session().state_path(), st));
  }
  // Reads the file anew on each call and returns a copy. A test that wants one consistent view of
  // an entry has to copy it out first.
  std::vector<Pending> stored() const { return session().read_state()->pending_intelligence; }
  const q::Session& session() const { return *session_; }

  test_support::TempHome dir_{"queue"};
  fs::path folder_;
  // Optional because the session is built from the folder that SetUp makes.
  std::optional<q::Session> session_;
  std::vector<pid_t> kids_;
};

}  // namespace

// as_now restates owed jobs in the form they would run in at this moment, given the main language
// and which minutes exist already.
TEST(QueueRules, DueNowForms) {
  q::Written none, zh_written, en_written;
  zh_written.minutes_zh = true;
  en_written.minutes_en = true;
  using V = std::vector<std::pair<Kind, std::string>>;
  struct Case {
    std::vector<Pending> list;
    std::string main;
    q::Written written;
    V want;
  };
  // With nothing written, minutes are made in the main language first: a lone "en" job turns into
  // "zh", and with both owed the other one becomes a translation, keeping its place in the list.
  // Once one language exists, the other is a translation whatever the main language is. A
  // translation into a language that is already written flips to the other one, so "zh" with zh
  // written becomes "en". Names follow the main language, while a summary keeps its own.
  const Case cases[] = {
      {{job(Kind::minutes, "en")}, "zh", none, {{Kind::minutes, "zh"}}},
      {{job(Kind::minutes, "zh"), job(Kind::minutes, "en")}, "zh", none, {{Kind::minutes, "zh"}, {Kind::translate, "en"}}},
      {{job(Kind::minutes, "zh"), job(Kind::minutes, "en")}, "en", none, {{Kind::translate, "zh"}, {Kind::minutes, "en"}}},
      {{job(Kind::minutes, "en")}, "zh", zh_written, {{Kind::translate, "en"}}},
      {{job(Kind::minutes, "en")}, "en", zh_written, {{Kind::translate, "en"}}},
      {{job(Kind::translate, "zh")}, "zh", en_written, {{Kind::translate, "zh"}}},
      {{job(Kind::translate, "zh")}, "zh", zh_written, {{Kind::translate, "en"}}},
      {{job(Kind::names, "en"), job(Kind::summary, "en", "0:60")}, "zh", none, {{Kind::names, "zh"}, {Kind::summary, "en"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(q::as_now(c.list, c.main, c.written)), c.want);
  q::Written named;
  // With nobody left to name, the names job drops out of the list.
  named.everyone_named = true;
  EXPECT_TRUE(q::as_now({job(Kind::names, "zh")}, "zh", named).empty());
}

TEST(QueueRules, MinutesJobAndRanges) {
  q::Written zh;
  zh.minutes_zh = true;
  // Minutes exist in zh, so en can be translated from them. The main language itself is still made
  // as minutes, even when it is written already, and en with nothing to translate from gives no
  // kind.
  EXPECT_EQ(q::minutes_job("en", "zh", zh), Kind::translate);
  EXPECT_EQ(q::minutes_job("zh", "zh", zh), Kind::minutes);
  EXPECT_EQ(q::minutes_job("en", "zh", q::Written{}), std::nullopt);
  // Ranges are compared as numbers: "0.0:6e1" reads as 0 to 60.
  EXPECT_TRUE(q::same_job(job(Kind::summary, "zh", "0:60"), Kind::summary, "zh", "0.0:6e1"));
  // Two texts that are not numeric ranges count as the same job although they differ.
  EXPECT_TRUE(q::same_job(job(Kind::summary, "zh", "x"), Kind::summary, "zh", "y"));
  EXPECT_FALSE(q::same_job(job(Kind::summary, "zh", "0:60"), Kind::summary, "zh", std::nullopt));
  State state;
  // owe returns whether it added an entry. Unlike same_job it compares the range as text, so only
  // the exact repeat below is refused.
  EXPECT_TRUE(q::owe(state, Kind::summary, "zh", "0:60"));
  EXPECT_TRUE(q::owe(state, Kind::summary, "zh", "0.0:60"));  // text differs: a second entry
  EXPECT_FALSE(q::owe(state, Kind::summary, "zh", "0:60"));
}

TEST(QueueRules, RangeTokens) {
  using R = core::intelligence::render::Range;
  // Whole seconds are written without a decimal point, fractions with just the digits they need.
  EXPECT_EQ(R::token({0, 300}), "0:300");
  EXPECT_EQ(R::token({12.5, 60.25}), "12.5:60.25");
  // Spaces around either number and exponent forms are accepted.
  EXPECT_EQ(R::parse(" 1e1 : 20 "), (R{10, 20}));
  // Minus zero equals 0 and passes, while "-1:5" below is refused as negative.
  EXPECT_EQ(R::parse("-0:5"), (R{0, 5}));
  // Refused in turn: reversed ends, an empty stretch, a plus sign, a negative start, three parts,
  // an infinite start, a missing start and a missing colon.
  for (const char* bad : {"3:1", "1:1", "+1:5", "-1:5", "1:2:3", "inf:5", ":5", "15"})
    EXPECT_FALSE(R::parse(bad)) << bad;
}

TEST(QueueRules, QuoteLine) {
  EXPECT_EQ(q::quote_line(" \n \n"), std::nullopt);
  // A CRLF pair becomes one space, not two.
  EXPECT_EQ(q::quote_line("a\r\nb"), "a b");
  // A tab survives, another control character is dropped.
  EXPECT_EQ(q::quote_line("a\tb\x07"), "a\tb");
  const std::string long_line = "x" + std::string(200, 'y');
  // The input has 201 characters. The cut is made at the front, so the end of the line survives:
  // an ellipsis plus the last 199 make 200.
  EXPECT_EQ(q::quote_line(long_line), "\u2026" + std::string(199, 'y'));
}

TEST_F(Queue, ClearAndNotRun) {
  // The first two ranges are equal as numbers but differ as text, which shows how clear picks its
  // entry.
  write({job(Kind::summary, "zh", "0:60"), job(Kind::summary, "zh", "0.0:60"), job(Kind::minutes, "zh")});
  EXPECT_TRUE(q::clear(session(), Kind::summary, "zh", "0.0:60").value());
  ASSERT_EQ(stored().size(), 2u);
  // The "0:60" entry went, although "0.0:60" was asked for: clear takes the first numeric match
  // and removes one entry per call.
  EXPECT_EQ(stored()[0].range, "0.0:60");
  // The queued minutes job has no range and still matches, so a range plays no part for minutes.
  EXPECT_TRUE(q::clear(session(), Kind::minutes, "zh", "1:2").value());
  const auto before = fs::last_write_time(session().state_path());
  EXPECT_FALSE(q::clear(session(), Kind::minutes, "zh", std::nullopt).value());
  // A clear that finds nothing leaves the file alone; the unchanged write time shows that no
  // rewrite took place.
  EXPECT_EQ(fs::last_write_time(session().state_path()), before);

  Pending tired = job(Kind::names, "zh");
  // At the largest value one more try would wrap to 0, so an unchanged count rules out a wrap.
  tired.tries = UINT32_MAX;
  write({tired});
  EXPECT_TRUE(q::not_run(session(), {.kind = Kind::names, .lang = "zh", .code = "agent_failed", .who = " me "}).value());
  EXPECT_EQ(stored()[0].tries, UINT32_MAX);
  EXPECT_EQ(stored()[0].who, "me");
  const pid_t live = idle_child();
  kids_.push_back(live);
  const Pending busy =
      test_support::claimed(job(Kind::names, "zh"), static_cast<std::uint32_t>(live), "2024-05-01T10:00:00Z");
  write({busy});
  // The mark names a living process, so the entry belongs to that claimant and not_run refuses to
  // touch it.
  EXPECT_FALSE(q::not_run(session(), {.kind = Kind::names, .lang = "zh", .code = "x"}).value());
}

TEST_F(Queue, ClaimMarksCountsAndEnds) {
  write({job(Kind::minutes, "zh")});
  {
    // The true asks for a job that is already queued. With false, as in the last names claim
    // below, a missing job is added and claimed in one step.
    auto c = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, "agent", "zh", sys_clock());
    ASSERT_TRUE(c);
    const auto entry = stored()[0];
    ASSERT_TRUE(entry.running);
    EXPECT_EQ(entry.running->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(entry.running->who, "agent");
    EXPECT_EQ(entry.running->host, core::contract::lock::host_name());
    EXPECT_TRUE(entry.running->started);
    // The try is counted when the claim is made, not when it ends, so an attempt that dies midway
    // still counts.
    EXPECT_EQ(entry.tries, 1u);
    // Claiming what this process holds is busy with its own pid.
    auto again = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, "agent", "zh", sys_clock());
    ASSERT_FALSE(again);
    EXPECT_EQ(std::get<q::ClaimError::Busy>(again.error().value()).running.pid, static_cast<std::uint32_t>(::getpid()));
    c->progress(3, 7, 120);
    EXPECT_EQ(stored()[0].running->eta_s, 120u);
    // Leaving out the estimate removes the earlier 120 instead of keeping it.
    c->progress(4, 7, std::nullopt);
    EXPECT_FALSE(stored()[0].running->eta_s);
    // The 61 is in seconds and is stored in minutes rounded up, hence the limit_min of 2 below.
    // The line break in the detail becomes a space.
    c->failed("agent_timed_out", "took\ntoo long", 61);
  }
  auto entry = stored()[0];
  EXPECT_FALSE(entry.running);
  EXPECT_EQ(entry.last_error, "agent_timed_out");
  EXPECT_EQ(entry.last_detail, "took too long");
  EXPECT_EQ(entry.limit_min, 2u);
  EXPECT_EQ(entry.who, "agent");
  // This claim raises tries to 2 and gave_up takes that back to 1. The error of the earlier
  // failure stays as it was.
  q::claim(session(), Kind::minutes, "zh", std::nullopt, true, "agent", "zh", sys_clock())->gave_up();
  EXPECT_EQ(stored()[0].tries, 1u);
  EXPECT_EQ(stored()[0].last_error, "agent_timed_out");

  auto not_queued = q::claim(session(), Kind::names, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
  ASSERT_FALSE(not_queued);
  EXPECT_TRUE(std::holds_alternative<q::ClaimError::NotQueued>(not_queued.error().value()));
  { auto added = q::claim(session(), Kind::names, "zh", std::nullopt, false, std::nullopt, "zh", sys_clock()); }
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(stored()[1].tries, 1u);  // dropped: the attempt stays counted
  EXPECT_FALSE(stored()[1].running);
}

// A mark keeps others out only while it can still belong to a running claimant.
TEST_F(Queue, StaleMarksAreTakenLiveOnesAreNot) {
  const pid_t live = idle_child();
  kids_.push_back(live);
  const auto pid = static_cast<std::uint32_t>(live);
  const std::string now = sys_clock().now_iso();
  const std::string here = core::contract::lock::host_name();
  struct Case {
    Running mark;
    bool busy;
  };
  // The fields are positional: pid and since come first, host and start time last. The first mark
  // has no start time, so a living pid on this host is enough to make it busy.
  const Case cases[] = {
      {Running{pid, now, std::nullopt, std::nullopt, std::nullopt, std::nullopt, here, std::nullopt}, true},
      // The same pid after a reboot or reuse: another start time.
      {Running{pid, now, std::nullopt, std::nullopt, std::nullopt, std::nullopt, here, 1}, false},
      // Another machine: counts while young, never forever.
      {Running{pid, now, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "elsewhere", 1}, true},
      {Running{pid, "2020-01-01T00:00:00Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "elsewhere", 1}, false},
  };
  for (const auto& c : cases) {
    Pending entry = job(Kind::minutes, "zh");
    entry.running = c.mark;
    // Each case starts from a freshly written state, so a claim won in the previous round leaves
    // no trace.
    write({entry});
    auto got = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
    EXPECT_EQ(!got.has_value(), c.busy) << c.mark.host.value_or("") << " " << c.mark.since;
  }
}

// Polls every 5 ms for up to 30 s. The bound lets a child whose partner failed exit with its own
// code instead of hanging the test.
bool wait_for_file(const fs::path& p) {
  return test_support::wait_for([&] { return fs::exists(p); }, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

TEST_F(Queue, TwoClaimantsAtOnceGiveOneClaimAndOneBusy) {
  write({job(Kind::minutes, "zh")});
  const fs::path go = dir_ / "go", done = dir_ / "done";
  // The exit code tells what happened: 10 won and saw the other try, 11 was told busy, 3 and 4 are
  // timeouts, and 12 is some other claim error.
  auto claimant = [&] {
    if (!wait_for_file(go)) return 3;
    auto got = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
    if (got) {
      // Hold the claim until the other one has tried.
      return wait_for_file(done) ? 10 : 4;
    }
    test_support::spill(done, "x");
    return std::holds_alternative<q::ClaimError::Busy>(got.error().value()) ? 11 : 12;
  };
  const pid_t a = test_support::in_child(claimant), b = test_support::in_child(claimant);
  // Written after both forks, so that the two children start their claims close together.
  test_support::spill(go, "x");
  int sa = 0, sb = 0;
  ASSERT_EQ(::waitpid(a, &sa, 0), a);
  ASSERT_EQ(::waitpid(b, &sb, 0), b);
  std::vector<int> codes{WEXITSTATUS(sa), WEXITSTATUS(sb)};
  // Either child may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{10, 11}));
  // Only the winner's try is counted.
  EXPECT_EQ(stored()[0].tries, 1u);
}

TEST_F(Queue, ClaimOfAKilledClaimantIsTakenOver) {
  write({job(Kind::minutes, "zh")});
  const fs::path claimed = dir_ / "claimed";
  const pid_t kid = test_support::in_child([&] {
    auto got = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
    if (!got) return 2;
    // Tells the parent that the claim is on disk; killing the child earlier might leave no mark to
    // take over.
    test_support::spill(claimed, "x");
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(wait_for_file(claimed));
  ::kill(kid, SIGKILL);
  ::waitpid(kid, nullptr, 0);
  // SIGKILL runs no destructors, so the mark is still in the state. The child has been reaped by
  // now, which matters because an unreaped pid still exists to the system.
  auto mine = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
  ASSERT_TRUE(mine);
  // The killed attempt and this one both count.
  EXPECT_EQ(stored()[0].tries, 2u);
  EXPECT_EQ(stored()[0].running->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(Queue, SessionLockOfAnotherProcessGivesLockedAndChangesNothing) {
  write({job(Kind::minutes, "zh")});
  const pid_t other = idle_child();
  kids_.push_back(other);
  // A lock file that names a living process on this host looks the same as a session lock held by
  // it.
  test_support::spill(session().lock_path(),
                      core::contract::lock::LockFile{static_cast<std::uint32_t>(other), core::contract::lock::host_name(),
                                                     sys_clock().now_iso()}
                          .to_json());
  const std::string before = test_support::slurp(session().state_path());
  const auto t0 = Steady::now();
  auto got = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
  const double waited = std::chrono::duration<double>(Steady::now() - t0).count();
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::holds_alternative<q::ClaimError::Locked>(got.error().value()));
  // The claim keeps trying for about two seconds before it gives up. The lower bound proves that
  // it waited, and the wide upper bound leaves room for a slow machine.
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 6.0);
  EXPECT_EQ(test_support::slurp(session().state_path()), before);
}

// The lock names this very process, so claim reports it at once; the limit of 1 second sits well
// below the wait for a foreign lock.
TEST_F(Queue, OwnLeftoverLockIsReportedWithoutWaiting) {
  write({job(Kind::minutes, "zh")});
  test_support::spill(session().lock_path(),
                      core::contract::lock::LockFile{static_cast<std::uint32_t>(::getpid()),
                                                     core::contract::lock::host_name(), sys_clock().now_iso()}
                          .to_json());
  const auto t0 = Steady::now();
  auto got = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "locked");
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 1.0);
}

// The recorder's state edits, claims and readers at once, each its own
// process: no edit or counted try is lost, and no read finds a torn file.
TEST_F(Queue, ClaimsBesideStateEditsAndReadersLoseNothing) {
  write({job(Kind::minutes, "zh")});
  constexpr int kEdits = 40, kClaims = 15;
  const fs::path stop = dir_ / "stop";
  const pid_t reader = test_support::in_child([&] {
    int reads = 0;
    // Reads at least once even if the stop file is already there, so the reader cannot pass
    // without having read anything.
    while (!fs::exists(stop) || reads == 0) {
      const auto st = session().read_state();
      if (!st) return 1;
      ++reads;
    }
    return 0;
  });
  const pid_t recorder = test_support::in_child([&] {
    for (int i = 0; i < kEdits; ++i)
      if (!session().update_state([](State& s) { s.utterances += 1; })) return 1;
    return 0;
  });
  const pid_t claimant = test_support::in_child([&] {
    for (int i = 0; i < kClaims; ++i) {
      // The claim is dropped at the end of each round, which takes off the mark but keeps the try,
      // so the next round can claim again and the count reaches 15.
      auto c = q::claim(session(), Kind::minutes, "zh", std::nullopt, true, std::nullopt, "zh", sys_clock());
      if (!c) return 1;
    }
    return 0;
  });
  int status = 0;
  for (const pid_t p : {recorder, claimant}) {
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Written after both writers have been reaped, so the reader keeps reading for as long as they
  // write.
  test_support::spill(stop, "x");
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a state.json it could not read";
  const auto st = session().read_state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->utterances, static_cast<std::uint64_t>(kEdits));
  ASSERT_EQ(st->pending_intelligence.size(), 1u);
  EXPECT_EQ(st->pending_intelligence[0].tries, static_cast<std::uint32_t>(kClaims));
  EXPECT_FALSE(st->pending_intelligence[0].running);
}

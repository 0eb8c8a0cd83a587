// What doctor is told the finished meetings still owe: the left jobs in report
// order, their detail lines, the stuck sentences and the advice for the first.
#include "owed/left.hpp"

#include <gtest/gtest.h>

#include "../library/library_fixture.hpp"
#include "support/jobs.hpp"

namespace {

namespace fs = std::filesystem;
namespace owed = quorvel::owed;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::State;
using library_test::Env;
using quorvel::strings::Lang;

// Takes the job by value, so the changed copy is handed back and can sit straight in a braced
// list. Both fields are overwritten: leaving out the third argument sets tries to 0 even when an
// error is given.
Pending with(Pending p, std::optional<std::string> error, std::uint32_t tries = 0) {
  p.last_error = std::move(error);
  p.tries = tries;
  return p;
}

}  // namespace

TEST(OwedLeft, ReportOrderPutsJobsWithAnErrorFirstAndKeepsTheRest) {
  std::vector<owed::Left> left{{test_support::job(Kind::minutes, "en"), "A"},
                               {with(test_support::job(Kind::minutes, "en"), "unreachable"), "B"},
                               {test_support::job(Kind::minutes, "en"), "C"},
                               {with(test_support::job(Kind::minutes, "en"), "bad_config"), "D"}};
  // Reorders the vector in place. B and D carry an error and move ahead; within each group the
  // starting order holds, so A, B, C, D becomes B, D, A, C.
  owed::in_report_order(left);
  std::string order;
  for (const auto& l : left) order += l.meeting;
  EXPECT_EQ(order, "BDAC");
}

TEST(OwedLeft, DetailLines) {
  EXPECT_EQ(owed::left_line({test_support::job(Kind::minutes, "zh"), "m1"}, std::nullopt), "minutes m1 zh tries=0");
  // The range part shows up only for the job built with "0:300"; the minutes jobs, built without
  // one, have no range= in their lines. An error without a cause ends the line at last_error.
  EXPECT_EQ(owed::left_line({with(test_support::job(Kind::summary, "en", "0:300"), "failed", 2), "m2"}, std::nullopt),
            "summary m2 en tries=2 range=0:300 last_error=failed");
  // With a cause passed as the second argument the line gains two fields after last_error: the
  // setting concerned, then the cause itself.
  EXPECT_EQ(owed::left_line({with(test_support::job(Kind::minutes, "en"), "bad_config", 1), "m3"},
                            core::log::Cause::make("key.env.missing")),
            "minutes m3 en tries=1 last_error=bad_config which=intelligence.key_ref cause=key.env.missing");
}

TEST(OwedLeft, TheCheckSaysWhatIsLeftWhatIsStuckAndWhatToDo) {
  Env env;
  const fs::path lib = env.library("lib", "en");
  auto config = core::contract::session::Config::read(lib);
  ASSERT_TRUE(config);
  State st = Env::done_state();
  // Three tries is the count at which the fix text below says the job won't be tried again
  // automatically.
  st.pending_intelligence = {with(test_support::job(Kind::minutes, "en"), "unreachable", 3)};
  env.meeting(lib, "m1", "Weekly", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", st);
  // Mode and endpoint are changed only in this in-memory copy; the check receives it as an
  // argument, while the job comes from the meeting stored under lib.
  config->intelligence.mode = core::contract::session::IntelligenceMode::byok;
  config->intelligence.endpoint = "https://api.example.com/v1";
  auto one = owed::looked_check(lib, *config, std::nullopt, Lang::en);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["ok"], false);
  EXPECT_EQ((*one)["detail"], "minutes m1 en tries=3 last_error=unreachable");
  const std::string fix = (*one)["fix"];
  EXPECT_TRUE(fix.starts_with("1 still to be written. It has failed 3 times and won't be tried again automatically. "))
      << fix;
  EXPECT_NE(fix.find("quorvel minutes m1"), std::string::npos) << fix;
  EXPECT_EQ((*one)["_diagnose"]["code"], "unreachable");

  // Every left job stuck; the first has no error: tried by hand.
  std::vector<owed::Left> left{{with(test_support::job(Kind::minutes, "en"), std::nullopt, 3), "m1"},
                               {with(test_support::job(Kind::minutes, "en"), std::nullopt, 3), "m2"},
                               {with(test_support::job(Kind::minutes, "en"), std::nullopt, 4), "m3"}};
  // The jobs have 3, 3 and 4 tries, yet the sentence reads "All 3 have failed 3 times": the fourth
  // try of m3 does not change the wording.
  auto all = owed::say_left(left, "3 still to be written.", *config, std::nullopt, Lang::en);
  EXPECT_EQ(all["fix"], "3 still to be written. All 3 have failed 3 times and won't be tried again automatically. "
                        "Run quorvel minutes m1 to try again and see why.");
  EXPECT_EQ(all["_diagnose"]["code"], "not_written");

  // In skill mode the jobs wait for the user's agent.
  config->intelligence.mode = core::contract::session::IntelligenceMode::skill;
  // The stored job is the same one that failed three times above; only the mode differs, and that
  // turns ok to true. Comparing the whole object also proves that no fix or _diagnose key is
  // present.
  auto waiting = owed::looked_check(lib, *config, std::nullopt, Lang::en);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, (quorvel::cli::Json{{"name", "intelligence"}, {"ok", true},
                                {"detail", "1 is waiting for your agent. Ask it in a chat to write it."}}));
}

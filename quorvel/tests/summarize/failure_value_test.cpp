// The summarize and minutes bodies print their answers but give their failure
// back: the command line reports it once, a background job only receives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "support/lines.hpp"
#include "summarize/background.hpp"
#include "summarize/commands.hpp"

namespace failure_value_test {

namespace {

namespace fs = std::filesystem;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::RunState;
using core::contract::session::Session;
using library_test::Env;
using library_test::json_mode;
namespace summarize = quorvel::summarize;

// In skill mode the minutes are queued for an agent, so the successful run below needs no endpoint
// and answers "queued": true.
const char* const skill = R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";

// Makes a meeting in the given run state. Without `spoken` no line is added, which is what brings
// about no_transcript.
Session meeting(Env& env, const fs::path& library, RunState run, bool spoken) {
  auto state = Env::done_state();
  state.state = run;
  Session s = env.meeting(library, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z",
                          "2024-01-01T10:00:00Z", state);
  if (spoken) {
    EXPECT_TRUE(s.append_transcript(test_support::final_line("u000001", 1, 21, "S1", "we ship friday")));
  }
  return s;
}

}  // namespace

TEST(FailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  // `summary` picks the body to call. `range` matters to cmd_summarize alone, since run_minutes
  // takes none.
  struct Case {
    RunState run;
    bool spoken;
    bool summary;
    std::optional<std::string> range;
    std::string code;
    int exit;
  };
  // A finished meeting without speech, one with speech that is still recording, and a range whose
  // start, 600, lies after its end, 300.
  const std::vector<Case> cases{
      {RunState::done, false, false, std::nullopt, "no_transcript", 3},
      {RunState::recording, true, false, std::nullopt, "not_finished", 3},
      {RunState::done, true, true, "600:300", "bad_range", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new environment for each case, because each makes a meeting with the same folder name.
    Env env;
    const fs::path lib = env.library_with("lib", skill);
    const Session s = meeting(env, lib, c.run, c.spoken);
    // The body is passed as a callable, so the helper can run it and then check the expected code
    // and exit value.
    failure_value::expect_printed_once(
        env,
        [&] {
          return c.summary ? summarize::cmd_summarize(c.range, s.dir().string(), std::nullopt, lib.string(), json_mode(),
                                                      core::clock::system(), std::nullopt)
                           : summarize::run_minutes(s.dir().string(), std::nullopt, lib.string(), json_mode(),
                                                    core::clock::system(), std::nullopt);
        },
        c.code, c.exit);
  }
}

TEST(FailureValue, AnAnswerIsPrintedByTheBodyAloneAndABackgroundJobOnlyReceivesItsFailure) {
  Env env;
  const fs::path lib = env.library_with("lib", skill);
  const Session s = meeting(env, lib, RunState::done, true);
  // Two layers: the outer optional is filled once the body has returned, and the inner value holds
  // either an exit code or a failure. Both are checked before **got is read.
  std::optional<summarize::Ended> got;
  auto body = env.run([&] {
    got = summarize::run_minutes(s.dir().string(), std::nullopt, lib.string(), json_mode(), core::clock::system(),
                                 std::nullopt);
  });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 0);
  EXPECT_EQ(body.json()["queued"], true);
  // Reporting a success gives its exit code and prints nothing, so the answer the body already
  // printed does not appear twice.
  auto reported = env.run([&] { EXPECT_EQ(quorvel::cli::exit_of(json_mode(), *got), 0); });
  EXPECT_EQ(reported.out, "");

  // Another meeting that nobody spoke in: its owed minutes fail without a word printed.
  const Session silent = env.meeting(lib, "20240102-1000-quiet-cd34", "Quiet", "2024-01-02T10:00:00Z",
                                     "2024-01-02T10:00:00Z");
  // The job is built here and handed over directly, not taken from the meeting's queue.
  Pending item;
  item.kind = Kind::minutes;
  item.lang = "en";
  quorvel::cli::JobOutcome outcome;
  auto job = env.run([&] {
    // Stored outside the lambda because env.run() gives back what was printed, not what the body
    // returned.
    outcome = quorvel::cli::minutes_in_background(lib, silent.dir(), item, quorvel::strings::Lang::en,
                                                  core::clock::system(), silent);
  });
  EXPECT_EQ(job.out, "");
  EXPECT_EQ(job.err, "");
  // The pair holds the exit code and the optional failure. They match what the command gives for a
  // meeting without speech, 3 and no_transcript.
  EXPECT_EQ(outcome.first, 3);
  ASSERT_TRUE(outcome.second);
  EXPECT_EQ(outcome.second->code, "no_transcript");
}

}  // namespace failure_value_test

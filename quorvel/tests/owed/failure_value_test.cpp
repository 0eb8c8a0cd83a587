// The retranscribe body and the `_owed` and `_transcripts` jobs give their
// failure back as a value: the command line prints it once; under a job's own
// context nothing is printed, and the job ends "failed".
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "again/command.hpp"
#include "again/transcripts.hpp"
#include "clock.hpp"
#include "owed/jobs.hpp"

namespace owed_failure_value_test {

namespace fs = std::filesystem;
using core::contract::session::Detail;
using core::contract::session::RunState;
using library_test::Env;
using library_test::json_mode;
using quorvel::cli::Ended;
using quorvel::cli::LibraryOption;

TEST(JobFailureValue, ALibraryNotFoundComesBackUnprintedAndTheJobContextPrintsNothing) {
  const std::vector<std::pair<std::string, std::function<Ended(const LibraryOption&)>>> jobs{
      {"_owed", [](const LibraryOption& l) { return quorvel::owed::run_owed(l, core::clock::system()); }},
      {"_transcripts", [](const LibraryOption& l) { return quorvel::again::run_transcripts(l, core::clock::system()); }},
  };
  for (const auto& [name, job] : jobs) {
    SCOPED_TRACE(name);
    Env env;
    const std::string nowhere = (env.root() / "nowhere").string();
    failure_value::expect_printed_once(env, [&] { return job(nowhere); }, "library_missing", 1);

    std::optional<Ended> got;
    (void)env.run([&] { got = job(nowhere); });
    ASSERT_TRUE(got && !*got);
    int exit_code = -1;
    auto reported = env.run([&] {
      exit_code = quorvel::cli::exit_of(quorvel::owed::job_context(quorvel::strings::Lang::en), *got);
    });
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(reported.out + reported.err, "");
  }
}

TEST(RetranscribeFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string typed;
    std::optional<RunState> run;  // none: a finished meeting
    std::string code;
    int exit;
  };
  const std::vector<Case> cases{
      {"no-such-meeting", std::nullopt, "no_such_session", 2},
      // Still getting ready to record.
      {"20240101-1000-weekly-ab12", RunState::recording, "not_finished", 3},
      // Finished, but its recording is not on this computer.
      {"20240101-1000-weekly-ab12", std::nullopt, "no_recording", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Env env;
    const fs::path lib = env.library();
    auto state = Env::done_state();
    if (c.run) {
      state.state = *c.run;
      state.detail = Detail::preparing;
    }
    const auto s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z", std::nullopt, state);
    failure_value::expect_printed_once(
        env,
        [&] { return quorvel::again::cmd_retranscribe(lib.string(), c.typed, json_mode(), core::clock::system()); },
        c.code, c.exit);
    const auto after = s.read_state();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, state.state);
  }
}

}  // namespace owed_failure_value_test

// The stop, mic and pause bodies print their answers but give their failure
// back: the command line reports it once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "lifecycle/stop.hpp"
#include "lifecycle/switches.hpp"

namespace lifecycle_failure_value_test {

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using library_test::Env;
using library_test::json_mode;
using session::Detail;
using session::RunState;

// A recording whose recorder is gone and that transcribed nothing: sealing it ends it failed.
session::Session left_behind(Env& env, const fs::path& lib, const std::string& name) {
  // Only the state, detail and pid change, the rest stays as done_state gave it. The dead pid is
  // what makes the recorder gone: the state on disk still says capturing, but no process stands
  // behind it.
  auto state = Env::done_state();
  state.state = RunState::recording;
  state.detail = Detail::capturing;
  state.pid = library_test::dead_pid();
  return env.meeting(lib, name, "Weekly", "2024-01-01T10:00:00Z", std::nullopt, state);
}

}  // namespace

// One library is empty, the other holds a saved recording and an abandoned one, so the same stop
// call meets three different situations.
TEST(StopFailureValue, ARefusalComesBackUnprintedAndAnAnswerIsPrintedByTheBodyAlone) {
  Env env;
  const fs::path lib = env.library();
  const fs::path empty = env.library("empty");
  const session::Session done = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
  const session::Session gone = left_behind(env, lib, "20240102-1000-gone-cd34");
  // The inner lambda copies library, name and wait, because they are parameters of the outer one
  // and are gone by the time the table's calls run.
  auto stop = [&](const fs::path& library, std::optional<std::string> name, bool wait) {
    return [&, library, name, wait] {
      return quorvel::lifecycle::cmd_stop(library.string(), name, wait, json_mode(), core::clock::system());
    };
  };
  // Each row gives a label, the call, the error word and the exit code expected of it.
  const std::vector<failure_value::Refusal> cases{
      {"empty library", stop(empty, std::nullopt, false), "nothing_recording", 3},
      {"already saved", stop(lib, done.dir().string(), false), "nothing_recording", 3},
      {"discard a recording", [&] {
         // The same finished recording gives nothing_recording and 3 on a plain stop, but usage
         // and 2 on a discard.
         return quorvel::lifecycle::stop_discard(lib.string(), done.dir().string(), json_mode(), core::clock::system());
       },
       "usage", 2},
      // Sealed here and ended failed: with --wait that is the failure "failed".
      {"sealed failed", stop(lib, gone.dir().string(), true), "failed", 1},
  };
  failure_value::expect_each_printed_once(env, cases);

  // A fresh abandoned recording is needed, since the last row already sealed the other one.
  // Without --wait the failed ending counts as an answer: the body prints the state itself.
  const session::Session again = left_behind(env, lib, "20240103-1000-gone-ef56");
  failure_value::expect_answered_by_the_body(env, stop(lib, again.dir().string(), false),
                                             [](const capture::Printed& p) { EXPECT_EQ(p.json()["state"], "failed"); });
}

// The bad word gives usage even though the recording has ended, while "off" on that same recording
// gives nothing_recording. The bool of cmd_pause picks pause (true) or resume (false).
TEST(SwitchesFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  Env env;
  const fs::path lib = env.library();
  const session::Session done = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
  const std::string name = done.dir().string();
  const std::vector<failure_value::Refusal> cases{
      {"mic sideways", [&] { return quorvel::cli::cmd_mic(lib.string(), "sideways", name, json_mode()); }, "usage", 2},
      {"mic off", [&] { return quorvel::cli::cmd_mic(lib.string(), "off", name, json_mode()); }, "nothing_recording", 3},
      {"pause", [&] { return quorvel::cli::cmd_pause(lib.string(), true, std::nullopt, json_mode()); },
       "nothing_recording", 3},
      {"resume", [&] { return quorvel::cli::cmd_pause(lib.string(), false, name, json_mode()); }, "nothing_recording",
       3},
  };
  failure_value::expect_each_printed_once(env, cases);
}

}  // namespace lifecycle_failure_value_test

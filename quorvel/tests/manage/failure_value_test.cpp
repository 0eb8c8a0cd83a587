// The logs, schedule and audio clear bodies print their answers but give their
// failure back: the command line reports it once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../schedule/fake_runner.hpp"
#include "../support/failure_value.hpp"
#include "cli/manage/audio.hpp"
#include "cli/manage/logs.hpp"
#include "cli/manage/schedule.hpp"
#include "clock.hpp"

namespace manage_failure_value_test {

namespace {

using library_test::Env;
using library_test::json_mode;
using quorvel::cli::Ended;
using quorvel::cli::Json;
using quorvel::cli::commands::LogsAction;
using quorvel::cli::commands::ScheduleAction;
namespace manage = quorvel::cli::manage;

}  // namespace

TEST(UpkeepFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string name;
    std::function<Ended(Env&, schedule_test::FakeRunner&)> body;
    std::string code;
    int exit;
  };
  const auto logs = [](std::string on, std::optional<std::string> length) {
    return [=](Env&, schedule_test::FakeRunner&) {
      return manage::cmd_logs(LogsAction{LogsAction::Debug{on, length}}, json_mode(), core::clock::system());
    };
  };
  const auto schedule = [](ScheduleAction::Variant action) {
    return [=](Env& env, schedule_test::FakeRunner& runner) {
      return manage::schedule_command(env.library().string(), ScheduleAction{action}, json_mode(),
                                      core::clock::system(), runner);
    };
  };
  const std::vector<Case> cases{
      {"logs on, a bad length", logs("on", "90s"), "bad_duration", 2},
      {"logs off with a length", logs("off", "1h"), "usage", 2},
      {"schedule add, a bad time", schedule(ScheduleAction::Add{{"25:00"}, std::nullopt}), "bad_schedule", 2},
      {"schedule add, an empty title", schedule(ScheduleAction::Add{{"09:30"}, " "}), "bad_title", 2},
      // Refused with the store's lock held: printed once all the same.
      {"schedule remove, no such id", schedule(ScheduleAction::Remove{"7"}), "no_such_schedule", 2},
      {"audio clear, no library",
       [](Env& env, schedule_test::FakeRunner&) {
         return manage::cmd_audio_clear((env.root() / "none").string(), true, json_mode(), core::clock::system());
       },
       "library_missing", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    schedule_test::FakeRunner runner;
    failure_value::expect_printed_once(env, [&] { return c.body(env, runner); }, c.code, c.exit);
    EXPECT_TRUE(runner.calls.empty());
  }
}

TEST(UpkeepFailureValue, AnAnswerIsPrintedByTheBodyAlone) {
  Env env;
  const auto lib = env.library();
  failure_value::expect_answered_by_the_body(
      env, [&] { return manage::cmd_audio_clear(lib.string(), false, json_mode(), core::clock::system()); },
      [](const capture::Printed& printed) { EXPECT_EQ(Json::parse(printed.out)["sessions"], 0); });
  schedule_test::FakeRunner runner;
  failure_value::expect_answered_by_the_body(
      env,
      [&] {
        return manage::schedule_command(lib.string(), ScheduleAction{ScheduleAction::List{}}, json_mode(),
                                        core::clock::system(), runner);
      },
      [](const capture::Printed& printed) { EXPECT_TRUE(Json::parse(printed.out)["schedules"].empty()); });
}

}  // namespace manage_failure_value_test

// The library move, uninstall and `_place` bodies print their answers but give
// their refusals back: the caller prints each once, `_place` as its one object.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../support/failure_value.hpp"
#include "library_fixture.hpp"
#include "move_library/move_library.hpp"
#include "place/place.hpp"
#include "uninstall/uninstall.hpp"

namespace move_place_uninstall_failure_value_test {

namespace fs = std::filesystem;
using core::contract::relocate::Busy;
using library_test::Env;
using library_test::json_mode;
using quorvel::uninstall::StepFailure;

// A machine where a recorder is at work.
class Recording final : public quorvel::uninstall::Machine {
 public:
  // Counts the call and reports success, so a run that got this far would show in `steps` and not
  // as a failure.
  std::expected<void, StepFailure> delete_keys() override {
    ++steps;
    return {};
  }
  std::expected<void, StepFailure> schedules_off(const fs::path&) override {
    ++steps;
    return {};
  }
  // No path is busy here, so the refusal the test expects has to come from recording().
  std::optional<Busy> busy(const fs::path&) override { return std::nullopt; }
  // One schedule and stored keys give the uninstall something to remove; with nothing there, an
  // untouched `steps` would prove little.
  std::uint64_t schedules(const fs::path&) override { return 1; }
  bool keys() override { return true; }
  std::optional<Busy> recording() override { return Busy::Recording; }
  // Goes up once for each removal step taken; zero means the refusal came before the first of
  // them.
  int steps = 0;
};

// Each case aims the move at a target that has to be refused and checks the code, the exit and
// that the meeting folder is still in the old library.
TEST(MoveLibraryFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string target;  // under the test's root
    std::string code;
    int exit;
  };
  const std::vector<Case> cases{
      {"a-file", "not_a_directory", 2},
      {"lib/inside", "target_in_library", 2},
      {"another-library", "target_not_empty", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new Env for each case, so files laid out for one target can't change the answer for the
    // next.
    Env env;
    const fs::path lib = env.library();
    test_support::spill(env.root() / "a-file", "not a folder");
    (void)env.library("another-library");
    const auto s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
    failure_value::expect_printed_once(
        env,
        [&] {
          return quorvel::move_library::cmd_move_library(lib.string(), (env.root() / c.target).string(), true,
                                                         json_mode());
        },
        c.code, c.exit);
    EXPECT_TRUE(fs::is_directory(s.dir())) << "nothing moved";
  }
}

TEST(UninstallFailureValue, ARecorderAtWorkRefusesUnprintedAndNothingIsRemoved) {
  Env env;
  Recording machine;
  // `machine` is captured by reference, so the steps counted during the call can be read after it.
  failure_value::expect_printed_once(
      env, [&] { return quorvel::uninstall::run(true, json_mode(), machine); }, "still_running", 3);
  EXPECT_EQ(machine.steps, 0);
}

// Runs in two halves: cmd_place() must stay silent and hand back its error, then exit_of() must
// turn that same value into the one printed line and the exit code.
TEST(PlaceFailureValue, AFailureComesBackUnprintedAndIsPrintedOnceAsTheCommandsObject) {
  Env env;
  // The test program has no skill beside it.
  std::optional<quorvel::cli::Ended> got;
  auto body = env.run([&] { got = quorvel::place::cmd_place(); });
  EXPECT_EQ(body.out, "");
  EXPECT_EQ(body.err, "");
  // The first part says the body ran and filled `got`, the second that the value holds an error;
  // both must hold before got->error() is read.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "skill_missing");

  // Starts at a value the test doesn't expect, so the 1 below can only have been set by exit_of().
  int exit_code = -1;
  auto reported = env.run([&] { exit_code = quorvel::place::exit_of(*got); });
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(reported.err, "");
  // A single newline in the whole output means the object was printed on one line and not a second
  // time.
  EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'), 1);
  const auto object = reported.json();
  EXPECT_EQ(object["error"], "skill_missing");
  EXPECT_TRUE(object.contains("which"));
  EXPECT_FALSE(object.contains("fix"));
}

}  // namespace move_place_uninstall_failure_value_test

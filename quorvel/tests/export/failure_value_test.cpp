// The export body prints where it wrote but gives its failure back: the
// command line reports it once.
#include <gtest/gtest.h>

#include <optional>

#include "../support/failure_value.hpp"
#include "export/command.hpp"

namespace export_failure_value_test {

namespace {

namespace fs = std::filesystem;
using core::contract::session::RunState;
using library_test::Env;
using library_test::json_mode;

}  // namespace

// cmd_export is called in the test's own process, so what it returns and what it prints can be
// told apart: three refusals first, then one export that works.
TEST(ExportFailureValue, ARefusalComesBackUnprintedAndAnExportIsPrintedByTheBodyAlone) {
  struct Case {
    std::string to;
    std::optional<std::string> lang;
    RunState run;
    std::string code;
    int exit;
  };
  const std::vector<Case> cases{
      {"odt", std::nullopt, RunState::done, "usage", 2},
      {"md", "en", RunState::done, "usage", 2},
      {"md", std::nullopt, RunState::recording, "not_finished", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " " + c.code);
    // A new Env for each case keeps them apart, so the same meeting id can be used again.
    Env env;
    const fs::path lib = env.library();
    auto state = Env::done_state();
    // The state starts as that of a finished meeting and only the run state is changed, so nothing
    // else in it can be the reason for a refusal.
    state.state = c.run;
    const auto s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z",
                               "2024-01-01T10:00:00Z", state);
    failure_value::expect_printed_once(
        env, [&] { return quorvel::exporting::cmd_export(lib.string(), s.dir().string(), c.to, c.lang, env.work(),
                                                         json_mode()); },
        c.code, c.exit);
  }

  Env env;
  const fs::path lib = env.library();
  const auto s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
  failure_value::expect_answered_by_the_body(
      env,
      [&] {
        // md is given no language, since the second case above shows that it refuses one.
        return quorvel::exporting::cmd_export(lib.string(), s.dir().string(), "md", std::nullopt, env.work(),
                                              json_mode());
      },
      [](const capture::Printed& p) { EXPECT_TRUE(p.json().contains("path")) << p.out; });
}

}  // namespace export_failure_value_test

// The config, context and glossary bodies print their answers but give their
// failure back: the command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "notes/config.hpp"
#include "notes/context.hpp"
#include "notes/glossary.hpp"

namespace notes_failure_value_test {

namespace {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;
using quorvel::cli::Ended;
using quorvel::cli::commands::GlossaryAction;
namespace notes = quorvel::notes;

}  // namespace

TEST(NotesFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  Env env;
  const fs::path lib = env.library();
  const auto s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
  test_support::spill(env.root() / "bad.json", "{\"notes\": ");
  struct Case {
    std::string code;
    std::function<Ended()> body;
  };
  const auto ctx = json_mode();
  const std::vector<Case> cases{
      {"usage", [&] { return notes::cmd_config_get(lib.string(), "no.such.key", ctx); }},
      {"bad_interval", [&] { return notes::cmd_config_set(lib.string(), "summary_interval_min", "7", ctx); }},
      {"bad_context",
       [&] {
         return notes::cmd_context(lib.string(), s.dir().string(), (env.root() / "bad.json").string(), ctx,
                                   core::clock::system());
       }},
      {"bad_glossary",
       [&] { return notes::cmd_glossary(lib.string(), GlossaryAction{GlossaryAction::Add{"  "}}, ctx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    failure_value::expect_printed_once(env, c.body, c.code, 2);
  }

  // An answer is printed by the body alone.
  failure_value::expect_answered_by_the_body(
      env, [&] { return notes::cmd_glossary(lib.string(), std::nullopt, ctx); },
      [](const capture::Printed& p) { EXPECT_EQ(p.json()["entries"], quorvel::cli::Json::array()); });
}

}  // namespace notes_failure_value_test

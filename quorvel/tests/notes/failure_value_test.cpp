// The config, context and glossary bodies print their answers but give their
// failure back: the command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "../library/library_fixture.hpp"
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
    std::optional<Ended> got;
    auto body = env.run([&] { got = c.body(); });
    EXPECT_EQ(body.out, "");
    EXPECT_EQ(body.err, "");
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().code, c.code);

    int exit = -1;
    auto reported = env.run([&] { exit = quorvel::cli::exit_of(ctx, *got); });
    EXPECT_EQ(exit, 2);
    EXPECT_EQ(reported.json()["error"], c.code);
    EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'), 1);
  }

  // An answer is printed by the body alone.
  std::optional<Ended> got;
  auto body = env.run([&] { got = notes::cmd_glossary(lib.string(), std::nullopt, ctx); });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 0);
  EXPECT_EQ(body.json()["entries"], quorvel::cli::Json::array());
  auto reported = env.run([&] { EXPECT_EQ(quorvel::cli::exit_of(ctx, *got), 0); });
  EXPECT_EQ(reported.out, "");
}

}  // namespace notes_failure_value_test

// The setup, first run, models and doctor bodies print their answers but give
// the failure that ends them back: the command line reports it once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "cli/manage/doctor.hpp"
#include "cli/manage/models.hpp"
#include "cli/setup_mode/command.hpp"
#include "clock.hpp"
#include "models/manifest.hpp"

namespace setup_failure_value_test {

namespace {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;
using library_test::sentences;
using quorvel::cli::Ended;
using quorvel::cli::commands::ModelsAction;
using quorvel::cli::commands::SetupArgs;
namespace manage = quorvel::cli::manage;
namespace setup = quorvel::setup;

}  // namespace

// Runs the setup, models and doctor commands into refusals and checks that each hands its failure
// back silently, leaving the report to its caller. The first test walks a table of cases, each a
// deferred call with the error code and exit status it should end in, then checks the opposite
// path, where an answer comes out of the body itself. The second test splits the two steps by
// hand: it runs the body, keeps the returned value, and only then has it reported, in a language
// the caller did not choose.
TEST(SetupFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string name;
    // Takes the path as an argument because the table is built before the loop makes each case's
    // scratch folder.
    std::function<Ended(const fs::path& file)> body;
    std::string code;
    int exit;
  };
  const auto setup_with = [](SetupArgs args, bool own_library) {
    // Captures by value: the returned lambda runs long after `args` and `own_library` have gone
    // out of scope.
    return [=](const fs::path&) { return setup::cmd_setup(args, own_library, json_mode(), core::clock::system()); };
  };
  const std::vector<Case> cases{
      {"setup, a moved library made here",
       setup_with({.library = "/tmp/x", .move_library = "/tmp/y"}, true), "usage", 2},
      {"setup, a language it does not speak", setup_with({.lang = "fr"}, false), "bad_lang", 2},
      {"setup, the terms not agreed", setup_with({.mode = "skill"}, false), "terms_not_accepted", 4},
      // The first run refuses before its first question.
      {"first run, a library that is a file",
       [](const fs::path& file) {
         return setup::cmd_setup({.library = file}, false, json_mode(), core::clock::system());
       },
       "not_a_directory", 2},
      {"models plan, a library that is a file",
       [](const fs::path& file) {
         return manage::cmd_models(file.string(), ModelsAction{ModelsAction::Plan{}}, json_mode(),
                                   manage::ModelsSource::builtin(), core::clock::system());
       },
       "not_a_directory", 2},
      {"models get, an unknown recognizer",
       [](const fs::path&) {
         return manage::cmd_models(std::nullopt, ModelsAction{ModelsAction::Get{"nope"}}, json_mode(),
                                   manage::ModelsSource::builtin(), core::clock::system());
       },
       "no_such_recognizer", 2},
      {"doctor, a library that is a file",
       [](const fs::path& file) {
         return manage::cmd_doctor(file.string(), json_mode(), core::models::manifest::BUILTIN_MANIFEST,
                                   core::clock::system());
       },
       "not_a_directory", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const fs::path file = env.root() / "a-file";
    test_support::spill(file, "not a library");
    // The body is passed uncalled, so that the helper decides when it runs and can tell its output
    // from the caller's.
    failure_value::expect_printed_once(env, [&] { return c.body(file); }, c.code, c.exit);
  }

  // An answer is printed by the body alone.
  Env env;
  failure_value::expect_answered_by_the_body(
      env, [] { return setup::cmd_setup({.accept_terms = true}, false, json_mode(), core::clock::system()); },
      [](const capture::Printed& p) { EXPECT_TRUE(p.json().contains("terms_accepted")) << p.out; });
}

// A setup that changed its language part way is reported in that language,
// whatever language its caller speaks: the line naming the option too.
TEST(SetupFailureValue, ARefusalAfterTheLanguageChangedIsPrintedInThatLanguage) {
  Env env;
  // Only the ftp scheme is meant to be refused. The terms are accepted here because a setup
  // without them can end in terms_not_accepted instead.
  const SetupArgs args{.library = env.root() / "Lib",
                       .lang = "zh",
                       .mode = "byok",
                       .model = "m",
                       .endpoint = "ftp://example.com",
                       .accept_terms = true};
  std::optional<Ended> got;
  auto ran = env.run([&] { got = setup::cmd_setup(args, true, sentences(), core::clock::system()); });
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  // Needs both halves: the body returned at all, and what it returned is a failure.
  ASSERT_TRUE(got && !*got);
  int exit_code = -1;
  // The caller passes its own sentences() again, so the Chinese text below can only come from what
  // *got carries.
  auto reported = env.run([&] { exit_code = quorvel::cli::exit_of(sentences(), *got); });
  EXPECT_EQ(exit_code, 2);
  EXPECT_EQ(reported.err, "服务地址要以 https:// 或 http:// 开头。\n出问题的是「--endpoint」。\n");
}

}  // namespace setup_failure_value_test

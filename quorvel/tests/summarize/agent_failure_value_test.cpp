// The prompt and submit bodies print their answers but give their failure
// back: the command line reports it once.
#include <gtest/gtest.h>

#include <optional>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "contract/session/speakers.hpp"
#include "prompt/prompt.hpp"
#include "submit/submit.hpp"
#include "support/lines.hpp"

namespace agent_failure_value_test {

namespace {

namespace fs = std::filesystem;
using core::contract::session::Session;
using library_test::Env;
using library_test::json_mode;
using library_test::spill;
using failure_value::expect_answered_by_the_body;
using failure_value::expect_printed_once;

// The default language is English, which is what makes "zh" the other language in the prompt
// cases.
const char* const skill = R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";

// A finished meeting where Ann (S1) spoke once.
Session spoken(Env& env, const fs::path& library) {
  Session s = env.meeting(library, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z",
                          "2024-01-01T10:00:00Z");
  // EXPECT is used because this function returns a value, and a failing ASSERT can only leave a
  // function that returns void.
  EXPECT_TRUE(s.append_transcript(test_support::final_line("u000001", 1, 2, "S1", "we ship friday")));
  core::contract::session::Speakers sp;
  sp.speakers["S1"].seconds = 1;
  // Naming the only speaker leaves nobody to identify, which the "names" prompt below relies on
  // for its empty answer.
  sp.speakers["S1"].name = "Ann";
  EXPECT_TRUE(s.lock_speakers()->write(sp));
  return s;
}

}  // namespace

TEST(PromptFailureValue, ARefusalComesBackUnprintedAndAnAnswerIsPrintedByTheBodyAlone) {
  struct Case {
    std::string task;
    std::optional<std::string> lang;
    std::optional<std::string> range;
    std::string code;
    int exit;
  };
  // Each row breaks one rule: a task name in the wrong form, a range given with minutes, and a
  // translation without a source. The first two exit with 2, the last with 3, so callers can tell
  // them apart by the exit code as well as by the error code.
  const std::vector<Case> cases{
      {"Summary", std::nullopt, std::nullopt, "bad_task", 2},
      {"minutes", std::nullopt, "1:2", "bad_range", 2},
      // Minutes in the other language translate minutes not written yet.
      {"minutes", "zh", std::nullopt, "no_minutes", 3},
  };
  Env env;
  const fs::path lib = env.library_with("lib", skill);
  // One meeting serves all the cases and the final answer, so the refusals must leave it usable.
  const Session s = spoken(env, lib);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const quorvel::prompt::PromptArgs args{s.dir().string(), c.task, c.lang, c.range, std::nullopt};
    // The command is passed as a callable, not as a result, so the helper can watch what is
    // printed while it runs.
    expect_printed_once(env, [&] { return quorvel::prompt::cmd_prompt(lib.string(), args, json_mode()); }, c.code,
                        c.exit);
  }

  // Everyone heard has a name: the answer is printed once, by the body.
  expect_answered_by_the_body(
      env, [&] { return quorvel::prompt::cmd_prompt(lib.string(), {s.dir().string(), "names", {}, {}, {}}, json_mode()); },
      [](const capture::Printed& p) { EXPECT_EQ(p.json()["empty"], true) << p.out; });
}

TEST(SubmitFailureValue, ARefusalComesBackUnprintedAndWhatWasFiledIsPrintedByTheBodyAlone) {
  Env env;
  const fs::path lib = env.library_with("lib", skill);
  const Session s = spoken(env, lib);
  const fs::path wrong = env.root() / "wrong.json";
  // This result differs from the accepted one only in the speaker: bare "S1" is refused, while
  // "{S1}" in braces is the form that can be filed.
  spill(wrong, R"({"corrections":[],"minutes":{"summary":"S1 ships","recap":[],"next_steps":[]}})");
  const fs::path right = env.root() / "right.json";
  spill(right, R"({"corrections":[],"minutes":{"summary":"{S1} ships","recap":[],"next_steps":[]}})");
  struct Case {
    std::string task;
    std::string file;
    std::string code;
    int exit;
  };
  // The first row hands in the good file, so only the capital in "Minutes" can cause the refusal.
  // missing.json is never created, and wrong.json exists but its content is refused. All three
  // exit with 2.
  const std::vector<Case> cases{
      {"Minutes", right.string(), "bad_task", 2},
      {"minutes", (env.root() / "missing.json").string(), "input_missing", 2},
      {"minutes", wrong.string(), "bad_result", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const quorvel::submit::SubmitArgs args{s.dir().string(), c.task, c.file, std::nullopt, std::nullopt};
    // The failure must come back with its code and exit status for the caller to report, rather
    // than being printed by the command body too.
    expect_printed_once(
        env, [&] { return quorvel::submit::cmd_submit(lib.string(), args, json_mode(), core::clock::system()); },
        c.code, c.exit);
  }

  expect_answered_by_the_body(
      env,
      [&] {
        // Files the good result for the same meeting after the three refusals. The count of 1
        // shows that it was accepted and that the earlier attempts did not get in its way.
        return quorvel::submit::cmd_submit(lib.string(), {s.dir().string(), "minutes", right.string(), {}, {}},
                                           json_mode(), core::clock::system());
      },
      [](const capture::Printed& p) { EXPECT_EQ(p.json()["written"], 1) << p.out; });
}

}  // namespace agent_failure_value_test

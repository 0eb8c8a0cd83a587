// The label and people bodies print their answers but give their failure
// back: the command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "contract/session/voice_change.hpp"
#include "contract/session/voiceprints.hpp"
#include "label/label.hpp"
#include "people/people.hpp"
#include "support/lines.hpp"

namespace people_failure_value_test {

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using library_test::Env;
using library_test::json_mode;
using PeopleAction = quorvel::cli::commands::PeopleAction;

}  // namespace

TEST(LabelFailureValue, ARefusalComesBackUnprintedAndAnAnswerIsPrintedByTheBodyAlone) {
  Env env;
  const fs::path lib = env.library();
  const session::Session s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
  // This line puts S1 in the meeting, so S1 can be named while S9 and u000404 are unknown.
  ASSERT_TRUE(s.append_transcript(test_support::final_line("u000001", 1, 21, "S1", "we ship friday")));
  // Builds a call to be made later by the checks, so that whatever the body prints falls inside
  // their capture and not in the setup here.
  auto label = [&](std::string speaker, std::string name, std::optional<std::string> line = std::nullopt) {
    // The arguments are copied because they are gone once the outer lambda returns. The library
    // path, the meeting and env are held by reference and must outlive the cases.
    return [&, speaker, name, line] {
      return quorvel::label::cmd_label(lib.string(), {s.dir().string(), speaker, name, line, true}, json_mode(),
                                       core::clock::system());
    };
  };
  // Each row gives a title, the call, the error code expected and the exit code expected.
  const std::vector<failure_value::Refusal> cases{
      {"no speaker", label("S9", "Ann"), "no_such_speaker", 2},
      {"no line", label("S1", "Ann", "u000404"), "no_such_line", 2},
      {"bad name", label("S1", "a/b"), "bad_name", 2},
      {"no library", [&] {
         // This folder is never made, so the path given for the library does not exist.
         return quorvel::label::cmd_label((env.root() / "nowhere").string(), {"x", "S1", "Ann", std::nullopt, true},
                                          json_mode(), core::clock::system());
       },
       "library_missing", 2},
      {"damaged record", [&] {
         // The damage goes into a meeting of its own, so the record of the first one stays
         // readable for the successful label at the end.
         const session::Session damaged =
             env.meeting(lib, "20240102-1000-broken-cd34", "Broken", "2024-01-02T10:00:00Z");
         // A lone opening brace is not complete JSON, so the speakers file exists but cannot be
         // parsed. That gives exit 7, unlike the 2 of a wrong argument.
         test_support::spill(damaged.speakers_path(), "{");
         return quorvel::label::cmd_label(lib.string(), {damaged.dir().string(), "S1", "Ann", std::nullopt, true},
                                          json_mode(), core::clock::system());
       },
       "package_corrupt", 7},
  };
  failure_value::expect_each_printed_once(env, cases);

  // The same call as in the refused rows, now with a speaker and a name that hold, so the
  // difference lies in the arguments alone.
  failure_value::expect_answered_by_the_body(env, label("S1", "Ann"),
                                             [](const capture::Printed& p) { EXPECT_EQ(p.json()["name"], "Ann"); });
}

TEST(PeopleFailureValue, ARefusalComesBackUnprintedAndAnAnswerIsPrintedByTheBodyAlone) {
  Env env;
  const fs::path lib = env.library();
  // A store with one person in it. The vector has as many numbers as dim says, two, and its length
  // is 1, since 0.36 + 0.64 = 1.
  session::Voiceprints store;
  store.impl = "sherpa-onnx";
  store.model = "model.onnx";
  store.model_sha256 = std::string(64, 'a');
  store.dim = 2;
  store.people["Ann"] = session::Person{{0.6f, 0.8f}, 3, 40.0, "2024-01-01T10:00:00Z"};
  ASSERT_TRUE(session::Voiceprints::write(lib, store).has_value());
  // Wraps any sub-command in a call made later. The action is copied into it, as the parameter
  // does not live that long.
  auto people = [&](PeopleAction::Variant action) {
    return [&, action] {
      return quorvel::people::cmd_people(lib.string(), PeopleAction{action}, json_mode(), core::clock::system());
    };
  };
  // Bob is not in the store, so forgetting or renaming him finds nobody. Ann is, so her row fails
  // on the new name, which has a slash.
  const std::vector<failure_value::Refusal> cases{
      {"forget nobody", people(PeopleAction::Forget{"Bob", true}), "no_such_person", 2},
      {"rename nobody", people(PeopleAction::Rename{"Bob", "Carl", false}), "no_such_person", 2},
      {"rename to a bad name", people(PeopleAction::Rename{"Ann", "a/b", true}), "bad_name", 2},
  };
  failure_value::expect_each_printed_once(env, cases);

  // Run after the refusals, the listing also shows that Ann is still there under her old name.
  failure_value::expect_answered_by_the_body(env, people(PeopleAction::List{}), [](const capture::Printed& p) {
    EXPECT_EQ(p.json()["people"][0]["name"], "Ann");
  });

  // A change left half done that does not read stops a command that changes
  // people before it settles it; the listing does not look at it.
  test_support::spill(session::PendingChange::path(lib), "{");
  // Ann is on file, so without the broken record this would not be no_such_person; the code
  // package_corrupt shows what stopped it.
  failure_value::expect_each_printed_once(
      env, {{"change unreadable", people(PeopleAction::Forget{"Ann", true}), "package_corrupt", 7}});
  // Ann is still listed, so the refused command did not forget her.
  failure_value::expect_answered_by_the_body(env, people(PeopleAction::List{}), [](const capture::Printed& p) {
    EXPECT_EQ(p.json()["people"][0]["name"], "Ann");
  });
  // Taken away so that the last case has one broken file, the store itself.
  fs::remove(session::PendingChange::path(lib));

  // A store that does not read refuses every sub-command the same way.
  test_support::spill(session::Voiceprints::path(lib), "{");
  // The listing passed over the broken change but has to read the store. The answer differs too:
  // library_broken with exit 1, not package_corrupt with 7.
  failure_value::expect_each_printed_once(env, {{"store unreadable", people(PeopleAction::List{}), "library_broken", 1}});
}

}  // namespace people_failure_value_test

// The status and transcribe bodies print their answers but give their failure
// back: the command line reports it once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "library/sessions.hpp"
#include "lifecycle/status.hpp"
#include "lifecycle/transcribe.hpp"

namespace status_failure_value_test {

namespace {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;
namespace lifecycle = quorvel::lifecycle;

const core::clock::Clock& clock() { return core::clock::system(); }

}  // namespace

// Each case is asked of a library whose one meeting has a damaged state. Only the "damaged state"
// case names that meeting, so only it ends with package_corrupt and 7; the lookups of an unknown
// name and of a missing library end with their own code and 2.
TEST(StatusFailureValue, ARefusedStatusComesBackUnprintedAndItsCallerPrintsItOnce) {
  using Body = std::function<quorvel::cli::Ended(const fs::path& library)>;
  // The commands under test take different arguments, so each is wrapped in a Body that needs
  // nothing but the library's path.
  struct Case {
    std::string name;
    Body body;
    std::string code;
    int exit;
  };
  const std::vector<Case> cases{
      {"one meeting", [](const fs::path& lib) { return lifecycle::cmd_status(lib.string(), "nothing like it", json_mode(), clock()); },
       "no_such_session", 2},
      {"damaged state",
       [](const fs::path& lib) { return lifecycle::cmd_status(lib.string(), "20240101-1000-weekly-ab12", json_mode(), clock()); },
       "package_corrupt", 7},
      {"follow",
       [](const fs::path& lib) {
         return lifecycle::status_follow(lib.string(), "nothing like it", false, json_mode(), clock());
       },
       "no_such_session", 2},
      {"all", [](const fs::path& lib) { return lifecycle::status_all((lib / "gone").string(), json_mode(), clock()); },
       "library_missing", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Env for each case lets the same meeting id be made again every time.
    Env env;
    const fs::path lib = env.library();
    const auto meeting = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
    // The meeting is made whole first and its state overwritten afterwards, so the folder is still
    // found by name and the failure comes from reading state.json.
    test_support::spill(meeting.state_path(), "{not json");
    failure_value::expect_printed_once(env, [&] { return c.body(lib); }, c.code, c.exit);
  }
}

// The counterpart for success: here the state is left as the fixture wrote it, and the answer has
// to come from the body itself.
TEST(StatusFailureValue, AStatusIsPrintedByTheBodyAlone) {
  Env env;
  const fs::path lib = env.library();
  env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
  failure_value::expect_answered_by_the_body(
      env, [&] { return lifecycle::cmd_status(lib.string(), "20240101-1000-weekly-ab12", json_mode(), clock()); },
      [](const capture::Printed& p) { EXPECT_EQ(p.json()["state"], "done"); });
  // The same library is asked again as a whole; its single meeting gives exactly one row.
  failure_value::expect_answered_by_the_body(
      env, [&] { return lifecycle::status_all(lib.string(), json_mode(), clock()); },
      [](const capture::Printed& p) { EXPECT_EQ(p.json()["sessions"].size(), 1U); });
}

TEST(TranscribeFailureValue, ARefusedTranscriptionComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string name;
    // A function rather than a path, because the work folder is known only once the loop has made
    // its Env.
    std::function<fs::path(const fs::path& dir)> file;
    std::string code;
    int exit;
  };
  const std::vector<Case> cases{
      {"missing", [](const fs::path& dir) { return dir / "nowhere.wav"; }, "input_missing", 2},
      {"folder", [](const fs::path& dir) { return dir; }, "not_a_file", 2},
      {"empty",
       [](const fs::path& dir) {
         // The file exists and is a regular file, so it gets past the first two refusals and fails
         // only because it holds no sound.
         test_support::spill(dir / "empty.wav", "");
         return dir / "empty.wav";
       },
       "unreadable_audio", 2},
      // A sound file, but no speech models on this computer.
      {"no models",
       [](const fs::path& dir) {
         const fs::path wav = dir / "tone.wav";
         // Makes one second of a 440 Hz tone, mono, 16 bit, 16000 samples a second. The quotes
         // keep a path with spaces in one piece for the shell. If sox can't be run, the
         // expectation below fails and shows the command.
         const std::string command = "sox -n -r 16000 -c 1 -b 16 '" + wav.string() + "' synth 1 sine 440";
         EXPECT_EQ(std::system(command.c_str()), 0) << command;
         return wav;
       },
       "model_missing", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const fs::path lib = env.library();
    lifecycle::TranscribeArgs args;
    args.audio = c.file(env.work());
    failure_value::expect_printed_once(
        env, [&] { return lifecycle::cmd_transcribe(lib.string(), args, json_mode(), clock()); }, c.code, c.exit);
    // A refused transcription must leave no meeting behind in the library.
    EXPECT_TRUE(quorvel::cli::sessions(lib).empty());
  }
}

}  // namespace status_failure_value_test

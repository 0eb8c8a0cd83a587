// The command trail and its end line. The trail is process-wide and the
// machine log opens once per process, so each case runs in a child process of
// its own, with its own app-data folder.
#include "trail/trail.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "log/machine.hpp"
#include "report/output.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace trail = quorvel::trail;
namespace cli = quorvel::cli;
using core::log::Value;

namespace {

// Each test does its work in a forked child and judges it through two channels: the text the child
// sends back over a pipe, and the end lines it leaves in the log under root_. The expectations run
// in the parent, because a gtest failure recorded in the child would vanish with it. Children of
// one test share a folder but none of each other's trail state.
class TrailTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "app"); }

  // Runs `work` in a child with the app-data folder set and debug lines on;
  // gives what the child reported ("" when all held).
  std::string in_child(const std::function<std::string()>& work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t kid = ::fork();
    // The environment is changed only after the fork, so the test process and the children of
    // later cases keep their own.
    if (kid == 0) {
      ::close(pipe_fds[0]);
      ::setenv("QUORVEL_APP_DATA", (root_ / "app").c_str(), 1);
      ::setenv("HOME", root_.c_str(), 1);
      (void)core::log::machine::set_debug_until(root_ / "app", core::clock::system().now() + std::chrono::hours(1));
      std::string message;
      // An exception turns into text here. If it got out, it would unwind into the child's copy of
      // the test runner. The child then leaves through _exit, which skips exit handlers and
      // destructors, so its copy of tmp_ does nothing to the folder the parent still reads.
      try {
        message = work();
      } catch (...) {
        message = "threw";
      }
      (void)::write(pipe_fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end by now. A pipe reports end of file only when the
    // last writer is gone, so with that end open the loop below would never finish.
    std::string message;
    char buf[512];
    // The pipe is drained before the wait. A child whose message is larger than the pipe can hold
    // would block in its write, while a parent already in waitpid would block on the child.
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(kid, &status, 0);
    // A child killed by a signal may have sent nothing, which would read as success, so the prefix
    // makes the result non-empty.
    if (!WIFEXITED(status)) return "child died: " + message;
    return message;
  }

  // The end lines of the machine log.
  std::vector<std::string> end_lines() const {
    // If the log was never written the stream doesn't open and the list stays empty, which the
    // callers' size checks report.
    std::ifstream in(root_ / "app" / "logs" / "quorvel.log");
    std::vector<std::string> lines;
    // The blanks on both sides keep words that merely contain "end" from matching.
    for (std::string line; std::getline(in, line);)
      if (line.find(" end ") != std::string::npos) lines.push_back(line);
    return lines;
  }

  // Must stay above root_: members are initialised in the order they are declared, and root_ reads
  // tmp_.
  test_support::TempDir tmp_{"trail"};
  const fs::path root_ = tmp_.path();
};

// The tests lean on what is and isn't in this table. "models.get" is known and logs under models,
// while "frobnicate" is missing and ends as cmd=-.
trail::GrammarWords words() {
  trail::GrammarWords w;
  w.top_level = {"start", "status", "models", "_run"};
  w.paths = {"start", "status", "models", "models.get", "models.plan", "_run"};
  w.long_options = {"--until", "--title", "--json", "--until"};
  return w;
}

// Gives text instead of a bool, so that comparing with "" prints both the missing part and the
// whole line.
std::string expect_has(const std::string& line, std::string_view text) {
  if (line.find(text) == std::string::npos) return "missing \"" + std::string(text) + "\" in: " + line;
  return {};
}

// The component is the part of the command before the dot, so models.get logs as models. The
// failure noted here isn't quiet, which makes the line an ERROR.
TEST_F(TrailTest, EndLineNamesTheCommandItsComponentAndLevel) {
  EXPECT_EQ(in_child([] {
              cli::start_machine_log(words(), "models.get");
              cli::note_outcome("model_missing", std::nullopt, std::nullopt, std::nullopt, false);
              cli::log_end(5);
              cli::log_end(5);  // once per process
              return std::string();
            }),
            "");
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  for (auto text : {" ERROR ", " models end cmd=models.get exit=5 code=model_missing", " took_ms=", " v=1.0.0"})
    EXPECT_EQ(expect_has(l, text), "");
  EXPECT_NE(l.find("cli["), std::string::npos) << l;  // a public command logs as the cli process
}

// The unknown word itself is not repeated in the line. The level stays INFO in spite of exit 2,
// because no failure was noted.
TEST_F(TrailTest, WithoutAKnownCommandTheLineIsMains) {
  EXPECT_EQ(in_child([] {
              cli::start_machine_log(words(), "frobnicate");
              cli::log_end(2);
              return std::string();
            }),
            "");
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(expect_has(lines[0], " INFO "), "");
  EXPECT_EQ(expect_has(lines[0], " main end cmd=- exit=2 "), "");
}

// The process name drops the underscore, giving "run[", while the component and cmd keep "_run".
TEST_F(TrailTest, HiddenCommandsLogUnderTheirOwnProcessName) {
  EXPECT_EQ(in_child([] {
              cli::start_machine_log(words(), "_run");
              cli::log_end(0);
              return std::string();
            }),
            "");
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" run["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" _run end cmd=_run exit=0"), std::string::npos) << lines[0];
}

// Asks end_line for its result directly, without starting the log, so the component is main in
// each case. Marks and outcomes last as long as the process, so each case needs a fresh child or a
// read-only mark would carry over to the next.
TEST_F(TrailTest, LevelsFollowTheOutcomeAndTheMarks) {
  struct Case {
    const char* name;
    std::function<void()> note;
    int exit;
    trail::Level level;
  };
  // The read-only mark lowers the level to Debug only with exit 0; with exit 2 the line is Info
  // again. A stopped run is a Warn even though it exits with 0.
  const std::vector<Case> cases = {
      {"success", [] {}, 0, trail::Level::Info},
      {"read-only success", [] { trail::mark_read_only(true); }, 0, trail::Level::Debug},
      {"read-only failure exit", [] { trail::mark_read_only(true); }, 2, trail::Level::Info},
      {"quiet failure",
       [] { cli::note_outcome("interrupted", std::nullopt, std::nullopt, std::nullopt, true); }, 1,
       trail::Level::Info},
      {"failure", [] { cli::note_outcome("usage", std::nullopt, std::nullopt, std::nullopt, false); }, 2,
       trail::Level::Error},
      {"explicit level", [] { trail::failed_with(trail::Level::Warn, "failed", std::nullopt, std::nullopt); }, 1,
       trail::Level::Warn},
      {"stopped", [] { trail::mark_stopped(); }, 0, trail::Level::Warn},
      {"success forgets a failure",
       [] {
         cli::note_outcome("usage", std::nullopt, std::nullopt, std::nullopt, false);
         // An outcome without a code clears the one noted before it, so the level falls back from
         // Error to Info.
         cli::note_outcome(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
       },
       0, trail::Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_child([&] {
                c.note();
                auto end = trail::end_line(c.exit);
                if (end.level != c.level) return std::string("level ") + std::to_string(int(end.level));
                if (end.component != "main") return "component " + end.component;
                return std::string();
              }),
              "")
        << c.name;
  }
}

// The fields of an end line as one text, for comparing.
std::string rendered(const core::log::Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // The elapsed time changes from run to run and can't be part of an exact comparison. The other
    // fields keep their order, so the comparisons check that too.
    if (k == "took_ms") continue;
    if (!out.empty()) out += ' ';
    out += std::string(k) + "=" + v.render();
  }
  return out;
}

// Each row pairs what a caller passes with the fields that may come out. An unknown code is
// replaced by unknown_code, while an unknown track or reason is left out altogether.
TEST_F(TrailTest, OnlyKnownWordsReachTheEndLine) {
  struct Case {
    const char* code;
    std::optional<const char*> which, why, track;
    int exit;
    const char* fields;  // rendered, without took_ms
  };
  // Permission tracks arrive in which and leave as track, sorted and without repeats:
  // "mic,system,mic" becomes mic+system. A session path keeps only the ends of its folder name, so
  // 20250601-0930-weekly-sync-ab12 loses the title words and becomes 20250601-0930-ab12.
  const std::vector<Case> cases = {
      {"no_such_thing", {}, {}, {}, 1, "cmd=- exit=1 code=unknown_code v=1.0.0"},
      {"permission", "system, mic", {}, {}, 4, "cmd=- exit=4 code=permission track=mic+system v=1.0.0"},
      {"permission", "mic,system,mic", {}, {}, 4, "cmd=- exit=4 code=permission track=mic+system v=1.0.0"},
      {"permission", "mic", "denied", {}, 4, "cmd=- exit=4 code=permission why=denied track=mic v=1.0.0"},
      {"permission", "camera", {}, {}, 4, "cmd=- exit=4 code=permission v=1.0.0"},
      {"capture_failed", {}, {}, "system", 1, "cmd=- exit=1 code=capture_failed track=system v=1.0.0"},
      {"capture_failed", {}, {}, "speaker", 1, "cmd=- exit=1 code=capture_failed v=1.0.0"},
      {"failed", {}, "Permission denied (os error 13)", {}, 1, "cmd=- exit=1 code=failed v=1.0.0"},
      {"bad_until", "--until", {}, {}, 2, "cmd=- exit=2 code=bad_until which=--until v=1.0.0"},
      {"bad_until", "until", {}, {}, 2, "cmd=- exit=2 code=bad_until v=1.0.0"},
      {"usage", "default_lang", {}, {}, 2, "cmd=- exit=2 code=usage which=default_lang v=1.0.0"},
      {"no_such_session", "/x/20250601-0930-weekly-sync-ab12", {}, {}, 2,
       "cmd=- exit=2 code=no_such_session which=20250601-0930-ab12 v=1.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_child([&] {
                cli::start_machine_log(words(), std::nullopt);
                cli::note_outcome(c.code, c.which, c.why, c.track, false);
                auto got = rendered(trail::end_line(c.exit).fields);
                // On a mismatch the rendered fields go back to the parent, so the failure shows
                // what was really produced.
                return got == c.fields ? std::string() : got;
              }),
              "")
        << c.code << " " << c.which.value_or("");
  }
}

// The library has to be set before the values are asked for, since library paths are cut down
// relative to it. A known file keeps its name, any other path inside shrinks to <library>, and a
// home path keeps only its first folder.
TEST_F(TrailTest, PathsAreReducedAgainstTheLibrary) {
  const auto library = root_ / "lib";
  EXPECT_EQ(in_child([&] {
              cli::start_machine_log(words(), std::nullopt);
              trail::set_library(library);
              // Problems are gathered rather than returned at once, so one run shows all the paths
              // that went wrong.
              std::string problems;
              if (auto v = trail::which_value((library / "notes" / "x.txt").string()); !v || v->render() != "<library>")
                problems += "library path: " + (v ? v->render() : "none") + "; ";
              if (auto v = trail::which_value("~/Documents/x.txt"); !v || v->render() != "~/Documents")
                problems += "home path: " + (v ? v->render() : "none") + "; ";
              if (auto v = trail::which_value((library / "config.json").string()); !v || v->render() != "<library>/config.json")
                problems += "known file: " + (v ? v->render() : "none") + "; ";
              return problems;
            }),
            "");
}

// The fixed fields come first, then the caller's own, then the version. Setting "failed" again
// replaces its value and moves it to the end, so other=x comes before failed=2.
TEST_F(TrailTest, FieldsMeetingAndCauseComeInTheirPlaces) {
  EXPECT_EQ(in_child([] {
              cli::start_machine_log(words(), "start");
              trail::field("failed", Value::count(1));
              trail::field("other", Value::code("x"));
              trail::field("failed", Value::count(2));
              trail::about_meeting("/lib/20250601-0930-weekly-ab12/");
              trail::failed("disk_low", core::log::Cause::make("statvfs"));
              auto got = rendered(trail::end_line(3).fields);
              const std::string want =
                  "cmd=start exit=3 code=disk_low cause=statvfs mtg=20250601-0930-ab12 other=x failed=2 v=1.0.0";
              return got == want ? std::string() : got;
            }),
            "");
}

// A sentence with a path, passed where a code belongs, must leave no trace of itself in the line.
TEST_F(TrailTest, FailureCodesOutsideTheTableAreNeverFreeText) {
  EXPECT_EQ(in_child([] {
              trail::failed_with(trail::Level::Error, "Could not open /Users/me/secret.txt", std::nullopt,
                                 std::nullopt);
              auto got = rendered(trail::end_line(1).fields);
              return got == "cmd=- exit=1 code=unknown_code v=1.0.0" ? std::string() : got;
            }),
            "");
}

// A cause can stand without a code: the line carries cause=disk, and the Warn level comes from the
// stopped mark.
TEST_F(TrailTest, StoppedRunCarriesItsCauseWithoutAFailure) {
  EXPECT_EQ(in_child([] {
              trail::caused(core::log::Cause::make("disk"));
              trail::field("stopped_by", Value::code("disk"));
              trail::mark_stopped();
              auto end = trail::end_line(0);
              auto got = rendered(end.fields);
              if (end.level != trail::Level::Warn) return std::string("not a warning");
              return got == "cmd=- exit=0 cause=disk stopped_by=disk v=1.0.0" ? std::string() : got;
            }),
            "");
}

// note_crash writes the line itself, with exit 101 and code panic in place of the usage failure
// noted earlier. The later log_end then adds nothing.
TEST_F(TrailTest, CrashWritesTheEndLineWithPanic) {
  EXPECT_EQ(in_child([] {
              cli::start_machine_log(words(), "status");
              cli::note_outcome("usage", std::nullopt, std::nullopt, std::nullopt, false);
              trail::note_crash();
              cli::log_end(0);  // already written
              return std::string();
            }),
            "");
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(expect_has(lines[0], " ERROR "), "");
  EXPECT_EQ(expect_has(lines[0], "status end cmd=status exit=101 code=panic"), "");
}

// The slot holds one cause. A second one replaces the first, and taking it leaves the slot empty.
TEST_F(TrailTest, TakingTheCauseEmptiesTheSlot) {
  EXPECT_EQ(in_child([] {
              trail::caused(core::log::Cause::make("first"));
              trail::caused(core::log::Cause::make("second"));
              auto taken = trail::take_caused();
              if (!taken || taken->chain() != "second") return std::string("wrong cause");
              if (trail::take_caused()) return std::string("still there");
              return std::string();
            }),
            "");
}

// Order, blanks and repeats are normalised, but names are not filtered here: "camera,mic" keeps
// camera.
TEST(TrailWords, PermissionTracksAreNamedMicFirst) {
  struct Case {
    const char* which;
    const char* track;
  };
  for (auto c : {Case{"system, mic", "mic+system"}, Case{"mic,system", "mic+system"}, Case{" mic ", "mic"},
                 Case{"mic,system,mic", "mic+system"}, Case{"system", "system"}, Case{"camera,mic", "mic+camera"}})
    EXPECT_EQ(trail::track_for_the_machine_log(c.which), c.track) << c.which;
}

// A word in the wrong case is not corrected. An unmatched code becomes unknown_code, while an
// unmatched reason gives no value.
TEST(TrailWords, CodesAndReasonsAreMatchedByTheirExactBytes) {
  EXPECT_EQ(trail::logged_code("library_too_new"), "library_too_new");
  EXPECT_EQ(trail::logged_code("Library_too_new"), "unknown_code");
  EXPECT_EQ(trail::reason_word("denied"), "denied");
  EXPECT_EQ(trail::reason_word("Denied"), std::nullopt);
}

TEST_F(TrailTest, LockFailuresRecordTheirCause) {
  EXPECT_EQ(in_child([] {
              using core::contract::lock::LockError;
              // Besides returning a text, lock_cause leaves a cause in the process-wide slot,
              // which is what this test reads. Of the holder's details only the pid is among the
              // cause's fields, not the host or the time.
              auto text = trail::lock_cause(LockError(LockError::Held{{4242, "host", "2025-01-01T00:00:00Z"}}));
              auto cause = trail::take_caused();
              if (!cause) return std::string("no cause");
              std::string got = cause->chain();
              for (const auto& [k, v] : cause->own_fields()) got += " " + std::string(k) + "=" + v.render();
              return got == "lock.held pid=4242" ? std::string() : got;
            }),
            "");
}

}  // namespace

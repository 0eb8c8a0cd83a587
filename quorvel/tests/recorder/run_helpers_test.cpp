/*
 * Exercises four helpers of a run: the rewriting of single stderr lines, the guard that sends a
 * process's stderr through that rewriting into a log, the temporary folder guard, and the
 * reduction of a failure's detail to a loggable value. The tests share no fixture but do touch
 * process-wide state. The first changes HOME and leaves it unset, the second forks so that only a
 * child's stderr is redirected, and the third works in the system's temporary folder and removes
 * what it leaves there.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "cli/grammar/records.hpp"
#include "cli/startup.hpp"
#include "run/scratch.hpp"
#include "run/session.hpp"
#include "run/stderr_filter.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::run::tidy_own_stderr;

// HOME ends in a slash here, yet /home/ann/x.wav must still become ~/x.wav.
TEST(StderrFilter, TidiesLines) {
  ::setenv("HOME", "/home/ann/", 1);
  // An empty `out` means the line is dropped altogether.
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"x Overflow! y No data loss! z", std::nullopt},
      {"No data loss! then Overflow!", std::nullopt},
      {"Overflow! alone", "Overflow! alone"},
      {"/b/c/d/onnx.cc:123 word", "onnx.cc:123 word"},
      {" /b/c/d/onnx.cc:123 word", " /b/c/d/onnx.cc:123 word"},
      {"/b/c/d/onnx.cpp:123 word", "/b/c/d/onnx.cpp:123 word"},
      {"opened /home/ann/x.wav", "opened ~/x.wav"},
      {"opened /home/anna/x.wav", "opened /home/anna/x.wav"},
      {"", std::nullopt},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  // Both overflow phrases together drop a line in either order, one alone does not. The source
  // path is cut only at the start of a line and only for .cc. /home/anna stays, as HOME must match
  // a whole folder name.
  for (const auto& c : cases) EXPECT_EQ(tidy_own_stderr(c.in), c.out) << c.in;
  ::setenv("HOME", "/", 1);
  // With HOME as the root, every absolute path would otherwise begin with it.
  EXPECT_EQ(tidy_own_stderr("/x/y"), "/x/y");
  ::unsetenv("HOME");
  EXPECT_EQ(tidy_own_stderr("/home/ann/x"), "/home/ann/x");
}

TEST(StderrFilter, EveryLineWrittenBeforeTheEndReachesTheLog) {
  program_test::Scratch dir;
  const fs::path log = dir.root() / "run.log";
  const pid_t kid = ::fork();
  if (kid == 0) {
    {
      // The inner block ends the guard before _exit, which runs no destructors.
      auto guard = quorvel::run::TidiedStderr::install(log);
      // dprintf writes straight to the descriptor, so no stdio buffer is lost at _exit.
      for (int i = 0; i < 2000; ++i) ::dprintf(2, "line %d\n", i);
      ::dprintf(2, "\n\nlast words");
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(kid, &status, 0);
  const std::string text = program_test::slurp(log);
  // The two blank lines are gone, and the last line, written without a newline, gets one.
  EXPECT_NE(text.find("line 1999\nlast words\n"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST(Scratch, SweepsFoldersOfGoneProcessesOnly) {
  const fs::path temp = fs::temp_directory_path();
  // A pid far above any in use.
  const fs::path dead = temp / "quorvel-finalize-2147483000-abc";
  // The parent is a process that is surely running and is not this one.
  const fs::path alive = temp / ("quorvel-finalize-" + std::to_string(::getppid()) + "-abc");
  const fs::path other = temp / "quorvel-decode-2147483000-abc";
  // A plain file with a fitting name and a dead pid: only folders are swept.
  const fs::path file = temp / "quorvel-finalize-2147483001";
  for (const auto& d : {dead, alive, other}) fs::create_directories(d);
  std::ofstream(file) << "x";
  fs::path made;
  {
    quorvel::run::Scratch s("finalize");
    made = s.path();
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(made.filename().string().starts_with("quorvel-finalize-" + std::to_string(::getpid()) + "-"));
    // The second guard sweeps too, and finds the first folder under a living pid, its own.
    quorvel::run::Scratch second("finalize");
    EXPECT_TRUE(fs::is_directory(made)) << "a second guard of the same process leaves the first alone";
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(file));
  // `dead` is not in the list, as the sweep has already taken it.
  for (const auto& d : {alive, other, file}) fs::remove_all(d);
}

// A failure's `which` reaches the run log only in a safe form, by the first rule that fits.
TEST(FailedEvent, WhichIsReducedToASafeValue) {
  // The program keeps its grammar's words from its start on; so does this test.
  quorvel::cli::know_grammar(quorvel::cli::grammar_words(quorvel::cli::Cli::declare()));
  const fs::path library = "/home/ann/Meetings";
  struct Case {
    std::string which;
    std::optional<std::string> logged;
  } cases[] = {
      {"mic,system", "mic,system"},
      {"config.json", "config.json"},
      {"transcribe", "transcribe"},  // a command name
      {"_run", "_run"},              // hidden ones too
      {"people", "people"},
      {"/home/ann/Meetings/20260101-0900-weekly-sync-ab12", "20260101-0900-ab12"},
      {"Transcribe", std::nullopt},
      {"transcribe now", std::nullopt},
      {"ann's secret plans", std::nullopt},
      {"", std::nullopt},
  };
  // A session folder keeps its date, time and last part but loses its title: weekly-sync is gone
  // from 20260101-0900-ab12. Words must match whole and in case, so "Transcribe" and "transcribe
  // now" give nothing.
  for (const auto& c : cases) {
    auto got = quorvel::run::which_for_log(c.which, library);
    EXPECT_EQ(got ? std::optional<std::string>(got->render()) : std::nullopt, c.logged) << c.which;
  }
  // A path is reduced to where it lies, never its own text.
  auto path = quorvel::run::which_for_log("/home/ann/private/notes.txt", library);
  // A path outside the library still yields a value, unlike free text.
  ASSERT_TRUE(path);
  EXPECT_EQ(path->render().find("private"), std::string::npos) << path->render();
}

}  // namespace

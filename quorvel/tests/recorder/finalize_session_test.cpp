/*
 * Runs the final pass over a meeting that has no audio, once without models and once with an empty
 * set of them, and checks what it logs and leaves on disk. The fixture points TMPDIR at a folder
 * of its own before anything runs, so whatever the pass puts there can be listed afterwards. It
 * then creates a meeting and opens the run log in that meeting's folder. Both tests hand these to
 * finalize_session and judge it by its result, the log text and the entries left in the temporary
 * folder.
 */
#include "run/finalize.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "contract/session/session.hpp"
#include "support/fixed_clock.hpp"
#include "support/standup.hpp"

namespace {

namespace fs = std::filesystem;
using core::contract::session::Session;

// Counts progress reports and ignores what they say; a pass that skips for want of models must
// leave the count at 0.
struct Steps : core::pipeline::finalize::Progress {
  int calls = 0;
  void step(core::contract::session::Detail, std::optional<double>) override { ++calls; }
};

class FinalizeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", (scratch_.root() / "tmp").c_str(), 1);
    // The folder must exist before temp_entries lists it, because directory_iterator throws on a
    // missing path.
    fs::create_directories(scratch_.root() / "tmp");
    auto meta = test_support::standup_meta();
    meta.expected_speakers = 2;
    auto made = Session::create(scratch_.root() / "library", test_support::standup_folder, meta, {});
    ASSERT_TRUE(made) << made.error().message();
    session_.emplace(std::move(*made));
    auto log = core::log::RunLog::open(session_->dir());
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
  }
  // The environment belongs to the whole process, so without this a later test would still point
  // at this test's folder.
  void TearDown() override { ::unsetenv("TMPDIR"); }
  std::string run_log() const { return program_test::slurp(log_->path()); }
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch_.root() / "tmp")) out.push_back(e.path().filename().string());
    return out;
  }

  program_test::Scratch scratch_;
  std::optional<Session> session_;
  std::optional<core::log::RunLog> log_;
  test_support::FixedClock clock_{"2024-05-01T10:00:00Z"};
};

TEST_F(FinalizeSession, MissingModelsAreLoggedAsSkippedAndTouchNothing) {
  Steps steps;
  const auto result = quorvel::run::finalize_session(*session_, {}, clock_, &*log_, &steps);
  EXPECT_FALSE(result);
  EXPECT_EQ(steps.calls, 0);
  // The whole log can be compared as one text because the clock stands still: both stamps are
  // equal and took_s is 0.00. The hint reads none although the meeting expects 2 speakers.
  EXPECT_EQ(run_log(),
            "2024-05-01T10:00:00Z finalized tried=0 recognised=0 replaced=0 kept=0 seats=0 slots_full=none "
            "held_for_count=0 too_short=0 turns=0 moved=0 speakers=0 skipped=no_models speakers_hint=none took_s=0.00\n"
            "2024-05-01T10:00:00Z recognised_skipped why=no_models\n");
  EXPECT_TRUE(temp_entries().empty()) << "no scratch folder";
}

// A meeting without audio: the finalisation skips, its outcome is logged,
// stats.json keeps the live count, and the scratch folder is gone again,
// along with one a dead process left behind.
TEST_F(FinalizeSession, LogsTheOutcomeAndCleansItsScratchFolder) {
  // A child that exits at once and is then reaped gives a process number that was real but no
  // longer runs. Unreaped, it would linger as a zombie that still holds its number.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path left = scratch_.root() / "tmp" / ("quorvel-finalize-" + std::to_string(dead) + "-abc123");
  // Same dead process number, different word in the name: the clean-up may take only the finalize
  // folders.
  const fs::path other_word = scratch_.root() / "tmp" / ("quorvel-decode-" + std::to_string(dead) + "-abc123");
  fs::create_directories(left / "inner");
  fs::create_directories(other_word);
  const auto stats = session_->log_dir() / "stats.json";
  {
    std::ofstream(stats) << "{\n  \"speakers\": 3\n}";
  }

  quorvel::run::FinalizeOptions options;
  // Present but empty models get past the no_models skip, so this run yields a result that carries
  // its own skip reason.
  options.models.emplace();
  Steps steps;
  const auto result = quorvel::run::finalize_session(*session_, options, clock_, &*log_, &steps);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->skipped.empty());
  const auto log = run_log();
  EXPECT_NE(log.find(" finalized tried=0 "), std::string::npos) << log;
  EXPECT_NE(log.find(" skipped=" + std::string(result->skipped.front())), std::string::npos) << log;
  EXPECT_NE(log.find(" diarizer_threads="), std::string::npos) << log;
  EXPECT_LT(log.find(" diarizer_threads="), log.find(" took_s="));
  EXPECT_EQ(program_test::slurp(stats), "{\n  \"speakers\": 3\n}");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other_word));
  // One remaining entry proves two removals: the dead process's folder and the one this run may
  // have made for itself.
  EXPECT_EQ(temp_entries(), std::vector<std::string>{other_word.filename().string()});
}

}  // namespace

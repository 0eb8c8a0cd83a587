// A finalisation killed after it settled transcript.jsonl and before
// speakers.json was replaced: the next finalisation settles the meeting
// without losing or doubling a line. The child is this test program run
// again; it is killed with SIGKILL as it is about to rename the new
// speakers.json into place.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "contract/session/standing.hpp"
#include "pipeline/finalize.hpp"
#include "pipeline/sealed.hpp"
#include "support/files.hpp"
#include "support/rename_trap.hpp"

extern char** environ;

namespace {

namespace fin = core::pipeline::finalize;
namespace fs = std::filesystem;
using namespace pipeline_test;

constexpr const char* CHILD_ENV = "QUORVEL_TEST_FINALIZE_CHILD";

fin::Config child_config(const fs::path& scratch) {
  fin::Config c;
  c.models = test_models();
  c.models.diarizer = speech_test::models() / "diarizer" / "preds.onnx";
  c.scratch = scratch;
  fs::create_directories(scratch);
  c.diarize_threads = 1;
  return c;
}

// Run as the child: finalise the meeting the environment names. It runs once
// main has started, after every static of the program is made.
class FinalisingChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv(CHILD_ENV);
    if (folder == nullptr) return;
    const fs::path meeting(folder);
    core::contract::view::install_filler();
    auto s = session::Session::new_from_path(meeting);
    if (!s) std::_Exit(3);
    const auto out = fin::finalize(*s, child_config(meeting.parent_path().parent_path() / "child-scratch"), nullptr);
    // Reached only when it never came to the speakers.json write.
    std::string skipped;
    for (const auto code : out.skipped) skipped += std::string(code) + " ";
    test_support::spill(meeting.parent_path().parent_path() / "child.out", skipped);
    std::_Exit(4);
  }
};
[[maybe_unused]] ::testing::Environment* const child = ::testing::AddGlobalTestEnvironment(new FinalisingChild);

std::vector<std::string> texts(const std::vector<session::TranscriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(std::string(l.track == session::Track::mic ? "mic " : "system ") + l.text);
  return out;
}

TEST(FinalizeCrash, KilledBetweenTheTranscriptAndSpeakersTheNextRunSettlesIt) {
  test_support::TempDir reference_dir("crash-ref");
  const auto reference = sealed_meeting(reference_dir);
  (void)fin::finalize(reference, finalize_config(reference_dir), nullptr);
  const auto settled = session::standing(reference.read_transcript().value());

  test_support::TempDir tmp("crash");
  const auto meeting = sealed_meeting(tmp);
  const auto live = meeting.read_transcript().value();
  std::vector<std::string> env{std::string(CHILD_ENV) + "=" + meeting.dir().string()};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const auto run = test_support::run_killed_at_rename(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=FinalizeCrash.*"}, env, meeting.speakers_path(),
      std::chrono::seconds(240));
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  ASSERT_TRUE(run.killed_at_target) << "the child never came to the speakers.json rename; timed out: " << run.timed_out
                                    << ", wait status " << run.status << ", skipped: "
                                    << test_support::slurp(tmp / "child.out");
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;

  // The child died with the transcript settled and speakers.json not written.
  EXPECT_FALSE(fs::exists(meeting.speakers_path()));
  const auto after_kill = meeting.read_transcript().value();
  EXPECT_GT(after_kill.size(), live.size());

  const auto out = fin::finalize(meeting, finalize_config(tmp), nullptr);
  EXPECT_TRUE(out.skipped.empty());
  const auto now = session::standing(meeting.read_transcript().value());
  EXPECT_EQ(texts(now), texts(settled));
  std::set<std::string> ids;
  for (const auto& l : now) EXPECT_TRUE(ids.insert(l.id).second) << l.id;
  for (std::size_t i = 0; i < now.size(); ++i)
    for (std::size_t j = i + 1; j < now.size(); ++j)
      if (now[i].track == now[j].track) {
        EXPECT_LE(now[i].t1, now[j].t0) << now[i].id << " doubles " << now[j].id;
      }
  const auto speakers_now = meeting.read_speakers().value();
  for (const auto& l : now)
    if (l.speaker != "?") {
      EXPECT_TRUE(speakers_now.speakers.contains(l.speaker)) << l.speaker;
    }
}

}  // namespace

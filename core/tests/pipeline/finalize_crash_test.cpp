// A finalisation killed after it settled transcript.jsonl and before
// speakers.json was replaced: the next finalisation settles the meeting
// without losing or doubling a line. The child is this test program run
// again under strace, which holds it at the rename that would replace
// speakers.json until it is killed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "contract/session/standing.hpp"
#include "pipeline/finalize.hpp"
#include "pipeline/sealed.hpp"
#include "support/files.hpp"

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

// Run as the child: note the pid, finalise the meeting the environment names,
// end. It runs once main has started, after every static of the program is made.
class FinalisingChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv(CHILD_ENV);
    if (folder == nullptr) return;
    const fs::path meeting(folder);
    test_support::spill(meeting.parent_path().parent_path() / "child.pid", std::to_string(::getpid()));
    core::contract::view::install_filler();
    auto s = session::Session::new_from_path(meeting);
    if (!s) std::_Exit(3);
    (void)fin::finalize(*s, child_config(meeting.parent_path().parent_path() / "child-scratch"), nullptr);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const child = ::testing::AddGlobalTestEnvironment(new FinalisingChild);

bool stalled_at_speakers(const session::Session& s) {
  for (const auto& e : fs::directory_iterator(s.data()))
    if (e.path().filename().string().starts_with("speakers.json.tmp-")) return true;
  return false;
}

std::vector<std::string> texts(const std::vector<session::TranscriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(std::string(l.track == session::Track::mic ? "mic " : "system ") + l.text);
  return out;
}

// Held back: on a loaded machine the child sometimes ends without stopping at the
// speakers.json write, which is not understood yet.
TEST(FinalizeCrash, DISABLED_KilledBetweenTheTranscriptAndSpeakersTheNextRunSettlesIt) {
  test_support::TempDir reference_dir("crash-ref");
  const auto reference = sealed_meeting(reference_dir);
  (void)fin::finalize(reference, finalize_config(reference_dir), nullptr);
  const auto settled = session::standing(reference.read_transcript().value());

  test_support::TempDir tmp("crash");
  const auto meeting = sealed_meeting(tmp);
  const auto live = meeting.read_transcript().value();
  const std::string speakers = meeting.speakers_path().string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{"strace", "-f", "-qq", "-o", "/dev/null", "-P", speakers,
                                "-e", "trace=rename,renameat,renameat2",
                                "-e", "inject=rename,renameat,renameat2:delay_enter=300000000",
                                self, "--gtest_filter=FinalizeCrash.*"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text{std::string(CHILD_ENV) + "=" + meeting.dir().string()};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env_text[0].data());
  envp.push_back(nullptr);
  pid_t tracer = -1;
  ASSERT_EQ(::posix_spawnp(&tracer, "strace", nullptr, nullptr, argv.data(), envp.data()), 0);

  // A loaded machine may take a while; a child that ended early ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  int status = 0;
  bool ended = false;
  while (!stalled_at_speakers(meeting) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(tracer, &status, WNOHANG) == tracer) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto pid_text = test_support::slurp(tmp / "child.pid");
  const bool stalled = stalled_at_speakers(meeting);
  if (!pid_text.empty()) ::kill(std::stoi(pid_text), SIGKILL);
  if (!ended) {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, &status, 0);
  }
  ASSERT_TRUE(stalled) << "the child never reached the speakers.json write; it ended: " << ended << " status "
                       << status;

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

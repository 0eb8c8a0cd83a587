#include "run/segments.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "audio/recover.hpp"
#include "audio/track.hpp"
#include "audio/wav.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "support/fixed_clock.hpp"
#include "support/standup.hpp"

namespace {

namespace fs = std::filesystem;
namespace seg = quorvel::run::segments;
using core::audio::segments::Segments;
using core::contract::session::AudioManifest;
using core::contract::session::Session;
using core::contract::session::Track;
using namespace std::chrono_literals;

const core::clock::Time start = *core::clock::parse_rfc3339("2024-05-01T10:00:00Z");

// The chain as the segment writer sees it: what was fed, per track.
class Fed : public core::pipeline::Chain {
 public:
  void started_at(std::optional<core::clock::Time>) override {}
  void feed(std::vector<core::capture::Block> blocks) override {
    ++calls;
    for (const auto& b : blocks) fed_[static_cast<int>(b.track)] += b.samples.size();
  }
  void clock_at(core::clock::Time) override {}
  std::uint64_t catch_up(core::clock::Time) override { return 0; }
  double position_s() const override { return 0; }
  std::uint64_t fed(Track t) const override { return fed_[t == Track::mic ? 0 : 1]; }
  std::expected<core::pipeline::Outcome, core::pipeline::PipelineError> close(double) override { return {}; }
  void refresh_view() override {}
  void output(std::uint64_t, core::contract::session::Output) override {}
  void recording(Track, bool) override {}
  int calls = 0;
  std::uint64_t fed_[2] = {0, 0};
};

// The sample at position i of the test signal, told apart over 16001 samples;
// below half scale every value comes back from the file exactly.
float sample_at(std::uint64_t i) { return static_cast<float>(i % 16001) / 32768.0f; }

std::vector<float> signal(std::uint64_t from, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = sample_at(from + k);
  return out;
}

class SegmentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.share_home();
    auto made =
        Session::create(scratch_.root() / "library", test_support::standup_folder, test_support::standup_meta(), {});
    ASSERT_TRUE(made) << made.error().message();
    session_.emplace(std::move(*made));
    auto log = core::log::RunLog::open(session_->dir());
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
    book_.emplace(core::audio::segments::kept_locally(session_->dir()), "studio", session_->manifest_path());
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_FREE_BYTES");
  }
  seg::Book book(double length_s = 300.0) { return {*book_, start, length_s, clock_, &*log_}; }
  std::string run_log() const { return program_test::slurp(log_->path()); }
  AudioManifest manifest() const {
    auto m = session_->read_manifest();
    return m && *m ? **m : AudioManifest{};
  }
  // Every sample of the track as the manifest's readers see it.
  std::vector<float> track(Track t) const {
    auto placed = core::audio::segments::place(manifest(), session_->dir());
    EXPECT_TRUE(placed);
    std::vector<core::audio::segments::Placed> mine;
    for (const auto& p : placed.value_or(std::vector<core::audio::segments::Placed>{}))
      if (p.track == t) mine.push_back(p);
    auto audio = core::audio::track::TrackAudio::open(mine, scratch_.root() / "decoded");
    EXPECT_TRUE(audio);
    return audio ? audio->read_range(0, audio->len()) : std::vector<float>{};
  }

  program_test::Scratch scratch_;
  std::optional<Session> session_;
  std::optional<core::log::RunLog> log_;
  std::optional<Segments> book_;
  test_support::FixedClock clock_{start};
};

TEST_F(SegmentFiles, CutsFullSegmentsAndSealsThemIntoTheManifest) {
  const auto b = book(0.2);
  auto open = seg::begin(*book_, Track::mic, 0);
  for (std::uint64_t at = 0; at < 5 * 1600; at += 1600) EXPECT_FALSE(seg::write(open, signal(at, 1600), b));
  EXPECT_FALSE(seg::seal(open, b));
  auto empty = seg::begin(*book_, Track::system, 16000);
  EXPECT_FALSE(seg::seal(empty, b));

  const auto m = manifest();
  ASSERT_EQ(m.segments.size(), 3u);
  // Cut once a segment has received its length: 2 blocks, 2 blocks, then the last one.
  EXPECT_EQ(m.segments[0].file, "mic-1.wav");
  EXPECT_EQ(m.segments[1].t0_samples, 3200u);
  EXPECT_EQ(m.segments[1].t0_wall, "2024-05-01T10:00:00Z");
  EXPECT_EQ(m.segments[2].t0_samples, 6400u);
  EXPECT_EQ(m.segments[2].duration_s, 0.1);
  EXPECT_EQ(m.dir, core::audio::segments::kept_locally(session_->dir()).string());
  EXPECT_EQ(track(Track::mic), signal(0, 8000));
  // No file for the segment that never received audio.
  EXPECT_FALSE(fs::exists(book_->dir() / "system-1.wav"));
  const auto log = run_log();
  EXPECT_NE(log.find("segment_opened file=mic-2.wav at_samples=3200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("segment_sealed file=mic-3.wav at_s=0.40 seconds=0.10\n"), std::string::npos) << log;
  EXPECT_NE(log.find("segment_empty track=system at_s=1.00\n"), std::string::npos) << log;
}

TEST_F(SegmentFiles, FailuresTellADeniedWriteFromAFullDisk) {
  struct Case {
    int err;
    const char* free_bytes;
    std::string_view word;
  };
  for (const Case& c : {Case{EACCES, "1", "denied"}, Case{ENOSPC, "900000000", "disk_full"},
                        Case{EDQUOT, "900000000", "disk_full"}, Case{EIO, "499999999", "disk_full"},
                        Case{EIO, "500000000", "write_failed"}}) {
    ::setenv("QUORVEL_FREE_BYTES", c.free_bytes, 1);
    const auto fields = seg::failure_fields(core::io::Error::os(c.err), book_->dir(), "mic-2.wav");
    ASSERT_GE(fields.size(), 3u);
    EXPECT_EQ(fields.front().first, "error");
    EXPECT_EQ(fields.front().second.render(), c.word) << c.err << " " << c.free_bytes;
    EXPECT_EQ(fields[1].first, "cause");
    EXPECT_EQ(fields.back().first, "file");
    EXPECT_EQ(fields.back().second.render(), "mic-2.wav");
  }
  EXPECT_EQ(seg::failure_fields(core::io::Error::os(EIO), book_->dir(), "manifest.json").back().second.render(),
            "manifest.json");
}

// A disk that fills while a segment is written: the rest of the segment is
// not written, and at the seal the file keeps every sample it holds.
TEST_F(SegmentFiles, AFullDiskKeepsWhatTheSegmentHolds) {
  ::setenv("QUORVEL_FREE_BYTES", "1000", 1);
  const pid_t kid = ::fork();
  if (kid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const auto b = book();
    auto open = seg::begin(*book_, Track::mic, 16000);
    // The first block fits; every later write runs past the file size limit.
    const rlimit small{44 + 3200 + 100, 44 + 3200 + 100};
    ::setrlimit(RLIMIT_FSIZE, &small);
    for (std::uint64_t at = 0; at < 3 * 1600; at += 1600) seg::write(open, signal(at, 1600), b);
    ::_exit(seg::seal(open, b) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not lost";
  const auto log = run_log();
  EXPECT_NE(log.find("segment_write_failed error=disk_full"), std::string::npos) << log;
  EXPECT_NE(log.find("segment_recovered file=mic-1.wav seconds="), std::string::npos) << log;
  const auto m = manifest();
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].t0_samples, 16000u);
  auto pcm = core::audio::read_wav(book_->dir() / "mic-1.wav");
  ASSERT_TRUE(pcm);
  ASSERT_GE(pcm->samples.size(), 1600u);
  EXPECT_EQ(std::vector<float>(pcm->samples.begin(), pcm->samples.begin() + 1600), signal(0, 1600));
}

TEST_F(SegmentFiles, CatchUpFeedsWholeBlocksOfSilence) {
  Fed chain;
  EXPECT_EQ(seg::catch_up(chain, Track::mic, 0, start, start + 99ms), 0u);
  EXPECT_EQ(chain.calls, 0) << "less than a block behind owes nothing";
  EXPECT_EQ(seg::catch_up(chain, Track::system, 0, start, start + 350ms), 4800u);
  EXPECT_EQ(chain.fed(Track::system), 4800u);
  EXPECT_EQ(seg::catch_up(chain, Track::system, 1600, start, start + 400ms), 0u) << "counted as fed";
  EXPECT_EQ(seg::catch_up(chain, Track::system, 0, start, start + 400ms), 1600u);
  EXPECT_EQ(chain.calls, 2);
}

TEST_F(SegmentFiles, QuietStretchesAndOutputsGoToTheManifest) {
  seg::quiet(*book_, Track::mic, 1600, 16000, clock_, &*log_);
  seg::output(*book_, 3200, core::contract::session::Output::headphones, clock_, &*log_);
  const auto m = manifest();
  ASSERT_EQ(m.quiet.size(), 1u);
  EXPECT_EQ(m.quiet[0].duration_s, 1.0);
  ASSERT_EQ(m.outputs.size(), 1u);
  EXPECT_EQ(m.outputs[0].t0_samples, 3200u);
  EXPECT_EQ(run_log().find("manifest_write_failed"), std::string::npos);
}

// A recorder killed with SIGKILL in the middle of its segments: recovery
// finds the open ones by name and every sample the writer had handed over is
// back in place on both tracks.
TEST_F(SegmentFiles, EverySampleWrittenBeforeAKillIsRecovered) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t kid = ::fork();
  if (kid == 0) {
    ::close(pipe_fds[0]);
    const auto b = book(0.5);
    seg::Open open[2] = {seg::begin(*book_, Track::mic, 0), seg::begin(*book_, Track::system, 0)};
    for (std::uint64_t at = 0;; at += 1600) {
      for (auto& o : open) seg::write(o, signal(at, 1600), b);
      // Tells the parent how far both tracks are written.
      const std::uint64_t done = at + 1600;
      if (::write(pipe_fds[1], &done, sizeof done) != sizeof done) ::_exit(3);
    }
  }
  ::close(pipe_fds[1]);
  std::uint64_t written = 0;
  // Kill in the middle of a segment, well past the first few.
  while (written < 3 * 8000 + 4800) ASSERT_EQ(::read(pipe_fds[0], &written, sizeof written), (ssize_t)sizeof written);
  ::kill(kid, SIGKILL);
  // Whatever the child reported before it died was written.
  std::uint64_t later = 0;
  while (::read(pipe_fds[0], &later, sizeof later) == (ssize_t)sizeof later) written = later;
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::size_t sealed_before = manifest().segments.size();
  // A kill between a segment's making and its opening line leaves its header
  // alone, which recovery keeps aside: no sample is ever among what it keeps.
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& e : fs::directory_iterator(book_->dir())) sizes[e.path().filename().string()] = e.file_size();
  auto got = core::audio::recover::recover_unsealed(*session_, {"studio", "ID-1"}, &*log_, clock_);
  for (const auto& aside : got.set_aside) EXPECT_LE(sizes[aside], core::audio::wav_header_len) << aside;
  // A full segment is sealed by the next write, one track after the other: a
  // kill inside one track's seal leaves only the other's open, so one at least.
  EXPECT_GE(got.added.size(), 1u) << "written " << written;
  EXPECT_EQ(manifest().segments.size(), sealed_before + got.added.size());
  for (Track t : {Track::mic, Track::system}) {
    const auto heard = track(t);
    ASSERT_GE(heard.size(), written) << (t == Track::mic ? "mic" : "system");
    const auto want = signal(0, written);
    std::size_t first_wrong = 0;
    while (first_wrong < written && heard[first_wrong] == want[first_wrong]) ++first_wrong;
    EXPECT_EQ(first_wrong, written) << "written " << written << "\n" << run_log();
  }
}

}  // namespace

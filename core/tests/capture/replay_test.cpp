// Replayed files as capture, on a clock that moves only when slept on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/wav.hpp"
#include "capture/replay/replay.hpp"
#include "support/temp_dir.hpp"

using namespace core::capture;
using namespace core::capture::replay;
using namespace std::chrono_literals;
using core::contract::session::Output;

namespace {

// Tests replayed files as a capture source in simulated time. numbered() writes WAV files whose
// samples carry their block number, and origin() reads it back, so a test can tell which part of a
// file arrived. The Fixture opens a Replay on a FakeTicker that both share; the clock moves only
// when slept on or advanced, which makes times exact. The opening string holds the microphone
// entry, then the system entry after a comma, each with its # settings.
class FakeTicker final : public Ticker {
 public:
  Instant now() override { return now_; }
  void sleep_until(Instant when) override { now_ = std::max(now_, when); }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  Instant now_ = Instant{} + 1000s;
};

// Block k of the file holds the value (k + 1) / 1024 in every sample, so a block tells where it came from.
std::string numbered(const test_support::TempDir& dir, const std::string& name, double seconds) {
  std::vector<float> s(static_cast<std::size_t>(std::llround(seconds * 16000)));
  // Integer division gives the block: at 1600 samples a block, sample 4800 is in block 3 and holds
  // 4/1024. The +1 keeps block 0 apart from silence, and values stay below 1.0 for files up to
  // 102.3 s.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i / block_samples + 1) / 1024.0f;
  const auto path = dir / name;
  EXPECT_TRUE(core::audio::write_wav(path, s));
  return path.string();
}

// The block number a block came from, or -1 for silence.
int origin(const Block& b) { return static_cast<int>(std::lround(b.samples.front() * 1024.0f)) - 1; }

struct Fixture : ::testing::Test {
  test_support::TempDir dir{"replay"};
  std::shared_ptr<FakeTicker> ticker = std::make_shared<FakeTicker>();
  // Gives null after a failed open, so callers assert the result before using it. Both tracks are
  // asked for by default, yet a value that names only the microphone opens too.
  std::unique_ptr<Replay> open(const std::string& value, Request r = {5s, true, true}) {
    auto got = Replay::open(value, r, ticker);
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : nullptr;
  }
  // Polls in steps of 100 ms of replay time up to `until` seconds on the replay clock.
  std::vector<Polled> run_to(Replay& r, double until) {
    std::vector<Polled> polls;
    while (polls.empty() || std::chrono::duration<double>(ticker->now() - start).count() < until) {
      polls.push_back(r.poll(100ms));
      // An empty poll may leave the clock where it was; without this push the loop might never
      // reach its end.
      if (polls.back().blocks.empty()) ticker->advance(100ms);
      if (polls.back().ended) break;
    }
    return polls;
  }
  // Has to stay below ticker: members are initialised in the order they are declared, and this one
  // reads the clock.
  Instant start = ticker->now();
};

using ReplayCapture = Fixture;

}  // namespace

TEST_F(ReplayCapture, LegsArePaddedToTheLongestAndEndTogether) {
  const auto mic = numbered(dir, "mic.wav", 10);
  const auto sys = numbered(dir, "sys.wav", 4);
  auto r = open(mic + "," + sys);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tracks(), (std::vector<Which>{Which::mic, Which::system}));
  ticker->advance(20s);
  // The clock is 10 s past the end of the longer file, so one poll brings everything, and its time
  // stops at 10 s, not 20 s.
  Polled p = r->poll(100ms);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.at, start + 10s);
  int mic_blocks = 0, sys_blocks = 0, sys_silent = 0;
  for (const Block& b : p.blocks) {
    ASSERT_EQ(b.samples.size(), block_samples);
    (b.track == Which::mic ? mic_blocks : sys_blocks)++;
    if (b.track == Which::system && origin(b) < 0) ++sys_silent;
  }
  EXPECT_EQ(mic_blocks, 100);
  EXPECT_EQ(sys_blocks, 100);
  // 4 s of sound fill 40 of the 100 blocks; the other 60 are padding, which origin() gives as -1.
  EXPECT_EQ(sys_silent, 60);
  ASSERT_EQ(p.heard.size(), 2u);
  EXPECT_EQ(p.heard.back().second, start + 10s);
}

TEST_F(ReplayCapture, ADeviceChangeIsToldOnceWhereTheEntryPutsIt) {
  auto r = open(numbered(dir, "mic.wav", 5) + "#at=3");
  ASSERT_TRUE(r);
  int told = 0;
  int last_block_when_told = -1;
  for (const Polled& p : run_to(*r, 5)) {
    for (auto why : p.interruptions) {
      EXPECT_EQ(why, Interruption::input_device_changed);
      ++told;
      for (const Block& b : p.blocks) last_block_when_told = std::max(last_block_when_told, origin(b));
    }
  }
  EXPECT_EQ(told, 1);
  EXPECT_LE(last_block_when_told, 30);  // the block starting at 3.0 s or an earlier one
}

TEST_F(ReplayCapture, LostCaptureStopsTheTrackForGood) {
  auto r = open(numbered(dir, "mic.wav", 8) + "," + numbered(dir, "sys.wav", 8) + "#capture-lost-at=5");
  ASSERT_TRUE(r);
  int told = 0, last_system = -1;
  for (const Polled& p : run_to(*r, 8)) {
    told += static_cast<int>(p.interruptions.size());
    for (const Block& b : p.blocks)
      if (b.track == Which::system) last_system = std::max(last_system, origin(b));
  }
  EXPECT_EQ(told, 1);
  // Blocks last 0.1 s, so block 49 covers 4.9 s to 5.0 s, the last one before the loss at 5 s.
  EXPECT_EQ(last_system, 49);
  auto rebuilt = r->rebuild();
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(), "the replayed device is gone for good");
}

TEST_F(ReplayCapture, StretchesOfNothingAreSkippedAndTheTrackMovesOn) {
  auto r = open(numbered(dir, "mic.wav", 4) + "#hands-over-nothing=1-2#hands-over-nothing-from=3.5");
  ASSERT_TRUE(r);
  std::vector<int> seen;
  for (const Polled& p : run_to(*r, 4))
    for (const Block& b : p.blocks) seen.push_back(origin(b));
  // Blocks 10 to 19 lie between 1 s and 2 s, and 35 onwards after 3.5 s. The position moves on
  // through a gap, so 20 follows 9; silence put in its place would show up as -1 and fail.
  std::vector<int> expected;
  for (int k = 0; k < 35; ++k)
    if (k < 10 || k >= 20) expected.push_back(k);
  EXPECT_EQ(seen, expected);
}

TEST_F(ReplayCapture, TheOutputFollowsItsSchedule) {
  auto r = open(numbered(dir, "mic.wav", 1) + "#output=speakers@60," + numbered(dir, "sys.wav", 1) +
                "#output=headphones@0");
  ASSERT_TRUE(r);
  // Settings from both entries form one schedule, ordered by time and not by entry: headphones
  // from 0 s, speakers from exactly 60 s.
  EXPECT_EQ(r->output(), Output::headphones);
  ticker->advance(59s);
  EXPECT_EQ(r->output(), Output::headphones);
  ticker->advance(1s);
  EXPECT_EQ(r->output(), Output::speakers);

  // The shared clock already stands 60 s on, but a replay counts from its own opening, so this one
  // is at 0 s and its change is not due.
  auto only_later = open(numbered(dir, "m2.wav", 1) + "#output=speakers@60", {5s, true, false});
  ASSERT_TRUE(only_later);
  EXPECT_EQ(only_later->output(), std::nullopt);
}

TEST_F(ReplayCapture, AJoinedTrackStartsAtThePresentBlock) {
  auto r = open(numbered(dir, "mic.wav", 10) + "," + numbered(dir, "sys.wav", 10), {5s, true, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tracks(), std::vector<Which>{Which::mic});
  ticker->advance(7350ms);
  // 7350 ms lies in block 73, which covers 7.3 s to 7.4 s, so the joined track begins there and
  // not at the start of its file.
  ASSERT_TRUE(r->join(Which::system));
  EXPECT_EQ(r->tracks(), (std::vector<Which>{Which::mic, Which::system}));
  EXPECT_TRUE(r->join(Which::system));
  Polled p = r->poll(100ms);
  int first_system = -1;
  for (const Block& b : p.blocks)
    if (b.track == Which::system && first_system < 0) first_system = origin(b);
  EXPECT_EQ(first_system, 73);
}

TEST_F(ReplayCapture, StopEndsAtOnceAndABacklogComesAllTogether) {
  auto r = open(numbered(dir, "mic.wav", 40) + "#backlog=30");
  ASSERT_TRUE(r);
  Polled first = r->poll(100ms);
  // The test has not advanced the clock: the poll itself slept through the 30 s.
  EXPECT_GE(ticker->now() - start, 30s);
  EXPECT_EQ(first.blocks.size(), 301u);  // 0 s to 30 s, both ends
  r->stop();
  const Instant before = ticker->now();
  Polled after = r->poll(100ms);
  EXPECT_TRUE(after.ended);
  EXPECT_TRUE(after.blocks.empty());
  EXPECT_EQ(ticker->now(), before);  // one pass, no sleep
}

TEST_F(ReplayCapture, SettingsOfTheFirstEntryThatHasThem) {
  auto r = open(numbered(dir, "mic.wav", 1) + "#segment=5#stall-after-poll=40," + numbered(dir, "sys.wav", 1) +
                "#segment=9#summary=60#from-first-poll");
  ASSERT_TRUE(r);
  // The first entry's 5 wins over the second's 9, while the summary interval is found only in the
  // second entry and taken from there.
  EXPECT_EQ(r->segment_every(), 5s);
  EXPECT_EQ(r->summary_every(), 60s);
  ticker->advance(10s);
  const Instant before = ticker->now();
  Polled p = r->poll(100ms);  // the clock starts now: only the first block
  // One block for each track. Had the 10 s before this poll counted, both 1 s files would have
  // been due in full, 20 blocks.
  EXPECT_EQ(p.blocks.size(), 2u);
  EXPECT_EQ(ticker->now() - before, 40ms);
}

TEST_F(ReplayCapture, OpeningErrors) {
  const auto mic = numbered(dir, "mic.wav", 1);
  struct Case {
    std::string value;
    Request request;
    std::string text;
    std::optional<Which> track;
  };
  const std::string missing = (dir / "missing.wav").string();
  // In the second row the leading comma leaves the microphone entry empty, which makes the file
  // the system track.
  const Case cases[] = {
      {mic + "#permission=denied", {5s, true, false}, "the mic permission was refused", Which::mic},
      {"," + mic + "#permission=no_answer", {2s, false, true}, "nobody answered the system permission prompt",
       Which::system},
      {mic, {5s, false, true}, "QUORVEL_CAPTURE_REPLAY names no track this run asked for", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Replay::open(c.value, c.request, ticker);
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(got.error().track(), c.track);
  }
  auto gone = Replay::open(missing, {5s, true, false}, ticker);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().track(), Which::mic);
  // Only the start of the text is compared: rfind from position 0 matches there or not at all.
  EXPECT_EQ(gone.error().message().rfind(missing + ": ", 0), 0u) << gone.error().message();
  EXPECT_EQ(gone.error().cause().chain(), "capture.os_refused.replay");

  auto r = open(mic, {5s, true, false});
  ASSERT_TRUE(r);
  auto join = r->join(Which::system);
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(), "QUORVEL_CAPTURE_REPLAY names no system track to join");
  EXPECT_EQ(join.error().track(), Which::system);
}

TEST_F(ReplayCapture, AFileThatIsNotReadInTimeOrNotAtAll) {
  const auto big = numbered(dir, "big.wav", 60);
  // read_wav_by is given a path and no track, so its error names none; the error from Replay::open
  // for a missing file does.
  auto late = read_wav_by(big, 0ns);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), big + ": still had not opened after 0 s");
  EXPECT_EQ(late.error().track(), std::nullopt);

  const auto fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing opens the pipe for writing, and a plain blocking open for reading would wait for that
  // forever. No ticker is passed, so the 2 s are not on the fake clock.
  auto odd = read_wav_by(fifo, 2s);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message().rfind(fifo.string() + ": ", 0), 0u) << odd.error().message();
  EXPECT_EQ(odd.error().cause().chain(), "capture.os_refused.replay");
}

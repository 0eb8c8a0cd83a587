// The live capture object on a private sound server: what is played comes
// back as 16 kHz blocks on the recording's time axis, and every fault of
// capture is told as its own interruption or error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "capture/pulse/capture.hpp"
#include "capture/sound_server.hpp"
#include "capture/speech.hpp"
#include "support/env.hpp"

namespace pulse_capture_test {

using namespace core::capture;
using namespace core::capture::pulse;
using namespace std::chrono_literals;

namespace {

const Request both{2s, true, true};

struct Gathered {
  std::vector<float> mic, system;
  std::vector<Interruption> interruptions;
  std::size_t blocks = 0, odd_blocks = 0;
  std::optional<Instant> mic_heard, system_heard;  // the capture's own word on its newest sample
};

// Polls as the recorder does for about `span`; stops early at `stop_at_interruption`.
Gathered gather(Capture& c, std::chrono::milliseconds span, bool stop_at_interruption = false) {
  Gathered g;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    Polled p = c.poll(100ms);
    for (auto& b : p.blocks) {
      ++g.blocks;
      if (b.samples.size() != block_samples) ++g.odd_blocks;
      auto& into = b.track == Which::mic ? g.mic : g.system;
      into.insert(into.end(), b.samples.begin(), b.samples.end());
    }
    for (const auto& [track, when] : p.heard) (track == Which::mic ? g.mic_heard : g.system_heard) = when;
    g.interruptions.insert(g.interruptions.end(), p.interruptions.begin(), p.interruptions.end());
    if (stop_at_interruption && !p.interruptions.empty()) break;
  }
  return g;
}

// Gathers until the first interruption, however long a busy machine takes to
// tell it, then for `and_after`: the span a second one would be told in.
Gathered until_interrupted(Capture& c, std::chrono::milliseconds and_after = 0ms) {
  Gathered g = gather(c, std::chrono::milliseconds(5000 * test_support::slowdown()), true);
  Gathered after = gather(c, and_after);
  g.interruptions.insert(g.interruptions.end(), after.interruptions.begin(), after.interruptions.end());
  return g;
}

double peak(const std::vector<float>& s) {
  float m = 0;
  for (float v : s) m = std::max(m, std::fabs(v));
  return m;
}

std::unique_ptr<PulseCapture> open_or_fail(const Request& r) {
  auto c = PulseCapture::open(r);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

const CaptureError::OsRefused* refused(const CaptureError& e) { return std::get_if<CaptureError::OsRefused>(&e.value()); }

}  // namespace

TEST(PulseCapture, BothTracksHearWhatWasPlayedOnTheRecordingsTimeAxis) {
  test_support::SoundServer sound;
  const auto mic_speech = test_support::speak(sound.dir().path(), "mic", "one two three four five six");
  const auto system_speech = test_support::speak(sound.dir().path(), "system", "the far side of the meeting speaks");
  ASSERT_FALSE(mic_speech.at_16k.empty());
  ASSERT_FALSE(system_speech.at_16k.empty());

  // The recording's time axis begins somewhere inside opening: between these two.
  const auto opening = std::chrono::steady_clock::now();
  auto c = open_or_fail(both);
  ASSERT_TRUE(c);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(c->tracks(), (std::vector<Which>{Which::mic, Which::system}));
  EXPECT_EQ(c->segment_every(), std::nullopt);
  EXPECT_EQ(c->summary_every(), std::nullopt);

  // A player's sound begins after the last look at the server that did not
  // yet list its stream, and about when the first look that lists it ends.
  auto watcher = Server::connect(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(watcher);
  auto streams = [&] {
    auto inputs = (*watcher)->sink_inputs(std::chrono::steady_clock::now() + 1s);
    return inputs ? inputs->size() : 0u;
  };
  struct Started {
    test_support::Child player;
    std::chrono::steady_clock::time_point not_yet, seen;
  };
  auto start_playing = [&](const std::filesystem::path& file, const std::string& sink, std::size_t before) {
    Started s{sound.play(file, sink), std::chrono::steady_clock::now(), {}};
    for (;;) {
      const auto asked = std::chrono::steady_clock::now();
      if (streams() > before) break;
      s.not_yet = asked;
      std::this_thread::sleep_for(1ms);
    }
    s.seen = std::chrono::steady_clock::now();
    return s;
  };
  std::optional<Started> mic_play, system_play;
  std::jthread player([&] {
    std::this_thread::sleep_for(300ms);
    mic_play = start_playing(mic_speech.played, "micfeed", 0);
    system_play = start_playing(system_speech.played, "", 1);
    mic_play->player.wait();
    system_play->player.wait();
  });
  const double longest = std::max(mic_speech.at_16k.size(), system_speech.at_16k.size()) / 16000.0;
  Gathered g = gather(*c, std::chrono::milliseconds(static_cast<int>((longest + 1.0) * 1000)));
  player.join();
  ASSERT_TRUE(mic_play && system_play);

  EXPECT_TRUE(g.interruptions.empty());
  EXPECT_EQ(g.odd_blocks, 0u);
  using Seconds = std::chrono::duration<double>;
  // 44.1 kHz sources give ten 16 kHz blocks per second of audio, the rest kept
  // for later: a track holds what arrived from its start to its last arrival,
  // as the capture itself timed that arrival.
  auto holds_its_span = [&](const std::vector<float>& track, std::optional<Instant> heard, const char* what) {
    ASSERT_TRUE(heard) << what;
    const double held = static_cast<double>(track.size()) / 16000.0;
    EXPECT_GE(held, Seconds(*heard - opened).count() - 0.25) << what;
    EXPECT_LE(held, Seconds(*heard - opening).count() + 0.25) << what;
  };
  holds_its_span(g.mic, g.mic_heard, "mic");
  holds_its_span(g.system, g.system_heard, "system");

  auto check = [&](const std::vector<float>& track, const std::vector<float>& ref, const Started& s, const char* what) {
    const double earliest = Seconds(s.not_yet - opened).count() - 0.1;
    const double latest = Seconds(s.seen - opening).count() + 0.3;
    // Searched half a second beyond both ends, so a misplaced sound is told as such.
    const auto m = test_support::best_match(track, ref, static_cast<std::ptrdiff_t>((earliest - 0.5) * 16000),
                                            static_cast<std::ptrdiff_t>((latest + 0.5) * 16000));
    EXPECT_GT(m.correlation, 0.95) << what;
    EXPECT_GE(m.lag / 16000.0, earliest) << what << " correlation " << m.correlation;
    EXPECT_LE(m.lag / 16000.0, latest) << what << " correlation " << m.correlation;
  };
  check(g.mic, mic_speech.at_16k, *mic_play, "mic");
  check(g.system, system_speech.at_16k, *system_play, "system");
}

TEST(PulseCapture, OpeningBothTracksIsQuick) {
  test_support::SoundServer sound;
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto c = PulseCapture::open(both);
    best = std::min(best, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(c) << c.error().message();
  }
  // Under 50 ms on a quiet machine (bench/capture_bench); this bound only
  // catches an opening that waits on a timeout, whatever the machine's load.
  EXPECT_LT(best, 500ms);
}

TEST(PulseCapture, ANewDefaultInputIsToldOnceAndOnlyWhileTheMicIsWanted) {
  test_support::SoundServer sound;
  auto system_only = open_or_fail({2s, false, true});
  auto c = open_or_fail(both);
  ASSERT_TRUE(c && system_only);
  EXPECT_TRUE(gather(*c, 300ms).interruptions.empty());
  ASSERT_EQ(sound.pactl({"set-default-source", "mic2"}), 0);
  Gathered g = until_interrupted(*c, 400ms);
  EXPECT_EQ(g.interruptions, std::vector<Interruption>{Interruption::input_device_changed});
  EXPECT_TRUE(gather(*system_only, 400ms).interruptions.empty());

  ASSERT_TRUE(c->rebuild());
  EXPECT_EQ(c->tracks(), (std::vector<Which>{Which::mic, Which::system}));
  // Both rebuilt tracks deliver, however long a busy machine takes to start them.
  g = Gathered{};
  const auto until = std::chrono::steady_clock::now() + 20s * test_support::slowdown();
  while (std::chrono::steady_clock::now() < until && (g.mic.empty() || g.system.empty())) {
    Gathered more = gather(*c, 100ms);
    g.mic.insert(g.mic.end(), more.mic.begin(), more.mic.end());
    g.system.insert(g.system.end(), more.system.begin(), more.system.end());
    g.interruptions.insert(g.interruptions.end(), more.interruptions.begin(), more.interruptions.end());
  }
  EXPECT_TRUE(g.interruptions.empty());
  EXPECT_GT(g.mic.size(), 0u);
  EXPECT_GT(g.system.size(), 0u);
}

TEST(PulseCapture, ANewDefaultOutputIsToldAndTheRebuiltTrackHearsIt) {
  test_support::SoundServer sound;
  auto c = open_or_fail({2s, false, true});
  ASSERT_TRUE(c);
  ASSERT_EQ(sound.pactl({"set-default-sink", "mic2feed"}), 0);
  EXPECT_EQ(until_interrupted(*c).interruptions, std::vector<Interruption>{Interruption::input_device_changed});
  ASSERT_TRUE(c->rebuild());
  ASSERT_EQ(test_support::run({"sox", "-n", "-r", "16000", "-c", "1", (sound.dir() / "tone.wav").string(), "synth",
                               "0.5", "sine", "440", "vol", "0.5"}),
            0);
  // The tone is judged heard by what the rebuilt track holds once the player
  // says it is done (paplay drains its stream before it exits), not by a span
  // of the test's clock: a player on a busy machine starts late.
  auto playing = sound.play(sound.dir() / "tone.wav");  // into the new default
  Gathered g;
  const auto until = std::chrono::steady_clock::now() + 20s * test_support::slowdown();
  std::optional<std::chrono::steady_clock::time_point> done_at;
  while (std::chrono::steady_clock::now() < until &&
         !(done_at && std::chrono::steady_clock::now() - *done_at > 500ms)) {
    Gathered more = gather(*c, 100ms);
    g.system.insert(g.system.end(), more.system.begin(), more.system.end());
    g.interruptions.insert(g.interruptions.end(), more.interruptions.begin(), more.interruptions.end());
    if (!done_at && playing.exited()) done_at = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(done_at) << "the player never ended";
  EXPECT_TRUE(g.interruptions.empty());
  EXPECT_GT(peak(g.system), 0.2);
}

TEST(PulseCapture, AnOutputThatGoesAwayIsToldAndRebuildMovesToTheNextOne) {
  test_support::SoundServer sound;
  ASSERT_EQ(sound.pactl({"load-module", "module-null-sink", "sink_name=spare", "norewinds=1"}), 0);
  ASSERT_EQ(sound.pactl({"set-default-sink", "spare"}), 0);
  auto c = open_or_fail(both);
  ASSERT_TRUE(c);
  ASSERT_EQ(sound.unload("sink_name=spare"), 0);
  Gathered g = until_interrupted(*c);
  EXPECT_EQ(g.interruptions, std::vector<Interruption>{Interruption::input_device_changed});
  ASSERT_TRUE(c->rebuild()) << c->rebuild().error().message();
  EXPECT_EQ(c->tracks(), (std::vector<Which>{Which::mic, Which::system}));
}

TEST(PulseCapture, AServerThatDiesIsOneInterruptionAndNoServerIsAnError) {
  test_support::SoundServer sound;
  auto c = open_or_fail(both);
  ASSERT_TRUE(c);
  sound.kill();
  Gathered g = until_interrupted(*c, 400ms);
  EXPECT_EQ(g.interruptions, std::vector<Interruption>{Interruption::input_device_changed});
  auto rebuilt = c->rebuild();
  ASSERT_FALSE(rebuilt);
  ASSERT_TRUE(refused(rebuilt.error()));
  EXPECT_EQ(refused(rebuilt.error())->step, step::connect);
  EXPECT_EQ(rebuilt.error().track(), Which::mic);
  EXPECT_TRUE(c->tracks().empty());

  auto none = PulseCapture::open({1s, false, true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().track(), Which::system);
  EXPECT_EQ(none.error().message(), "cannot reach the sound server: Connection refused");

  // The server comes back: the same capture object opens again.
  sound.start();
  const auto until = std::chrono::steady_clock::now() + 10s * test_support::slowdown();
  auto again = c->rebuild();
  while (!again && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    again = c->rebuild();
  }
  ASSERT_TRUE(again) << again.error().message();
  std::size_t blocks = 0;
  while (blocks == 0 && std::chrono::steady_clock::now() < until) blocks += gather(*c, 100ms).blocks;
  EXPECT_GT(blocks, 0u);
}

TEST(PulseCapture, SleepIsAJumpOfTheWallClockAndRebuildReopens) {
  test_support::SoundServer sound;
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto c = PulseCapture::open(both, [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(*offset); });
  ASSERT_TRUE(c);
  EXPECT_TRUE(gather(**c, 300ms).interruptions.empty());
  *offset = 60;
  EXPECT_EQ(until_interrupted(**c).interruptions, std::vector<Interruption>{Interruption::slept});
  ASSERT_TRUE((*c)->rebuild());
  Gathered g = gather(**c, 400ms);
  EXPECT_TRUE(g.interruptions.empty());
  EXPECT_GT(g.mic.size(), 0u);
  EXPECT_GT(g.system.size(), 0u);
}

TEST(PulseCapture, JoiningAndLeavingTracks) {
  test_support::SoundServer sound;
  auto c = open_or_fail({2s, false, true});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->join(Which::system));
  EXPECT_EQ(c->tracks(), std::vector<Which>{Which::system});
  ASSERT_TRUE(c->join(Which::mic));
  EXPECT_EQ(c->tracks(), (std::vector<Which>{Which::mic, Which::system}));
  ASSERT_TRUE(c->leave(Which::mic));
  EXPECT_EQ(c->tracks(), std::vector<Which>{Which::system});
  ASSERT_EQ(sound.pactl({"set-default-source", "mic2"}), 0);
  EXPECT_TRUE(gather(*c, 600ms).interruptions.empty());  // the input is not watched without the mic
  ASSERT_TRUE(c->join(Which::mic));
  ASSERT_EQ(sound.pactl({"set-default-source", "mic"}), 0);
  EXPECT_EQ(until_interrupted(*c).interruptions, std::vector<Interruption>{Interruption::input_device_changed});

  c->stop();
  EXPECT_TRUE(c->tracks().empty());
  const auto start = std::chrono::steady_clock::now();
  Polled p = c->poll(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(p.blocks.empty() && p.interruptions.empty() && p.heard.empty());
  EXPECT_FALSE(p.ended);
  ASSERT_TRUE(c->rebuild());  // what is wanted stayed
  EXPECT_EQ(c->tracks(), (std::vector<Which>{Which::mic, Which::system}));
}

TEST(PulseCapture, RebuildWithoutAMicrophoneFailsBeforeTheSystemTrack) {
  test_support::SoundServer sound;
  auto c = open_or_fail(both);
  ASSERT_TRUE(c);
  ASSERT_EQ(sound.pactl({"set-default-source", "speakers.monitor"}), 0);
  std::this_thread::sleep_for(100ms);
  auto rebuilt = c->rebuild();
  ASSERT_FALSE(rebuilt);
  ASSERT_TRUE(refused(rebuilt.error()));
  EXPECT_EQ(refused(rebuilt.error())->step, step::no_input);
  EXPECT_EQ(rebuilt.error().track(), Which::mic);
  EXPECT_TRUE(c->tracks().empty());
}

TEST(PulseCapture, TheOutputKindFollowsWhatPlays) {
  test_support::SoundServer sound;
  auto c = open_or_fail({2s, false, true});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->output(), std::nullopt);
  ASSERT_EQ(test_support::run({"sox", "-n", "-r", "16000", "-c", "1", (sound.dir() / "tone.wav").string(), "synth",
                               "2", "sine", "440"}),
            0);
  auto playing = sound.play(sound.dir() / "tone.wav");
  test_support::wait_for([&] { return c->output() != std::nullopt; }, 30s, 10ms);
  EXPECT_EQ(c->output(), core::contract::session::Output::speakers);
}

}  // namespace pulse_capture_test

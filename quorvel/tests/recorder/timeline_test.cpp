// A live recording on a private sound server: both tracks share one timeline,
// so one sound played into the microphone and the speakers at once lands at
// the same moment on both, however late a track began to deliver.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "audio/segments.hpp"
#include "audio/track.hpp"
#include "capture/sound_server.hpp"
#include "capture/speech.hpp"
#include "contract/session/manifest.hpp"
#include "recorder_fixture.hpp"

namespace timeline_test {

using namespace recorder_test;
using namespace std::chrono_literals;
using core::contract::session::Track;

// Every sample of a track as the manifest's readers see it.
std::vector<float> track_audio(const Recorder& r, Track t) {
  // A live recording's segments stay in the recorder's app-data audio folder.
  ::setenv("QUORVEL_APP_DATA", r.app().c_str(), 1);
  auto manifest = r.meeting_session().read_manifest();
  EXPECT_TRUE(manifest && *manifest);
  if (!manifest || !*manifest) return {};
  auto placed = core::audio::segments::place(**manifest, r.meeting());
  EXPECT_TRUE(placed);
  std::vector<core::audio::segments::Placed> mine;
  for (const auto& p : placed.value_or(std::vector<core::audio::segments::Placed>{}))
    if (p.track == t) mine.push_back(p);
  auto audio = core::audio::track::TrackAudio::open(mine, r.root() / "decoded");
  EXPECT_TRUE(audio);
  return audio ? audio->read_range(0, audio->len()) : std::vector<float>{};
}

TEST(RecorderTimeline, ATrackThatStartsLateIsPlacedWhereItWasHeard) {
  // Under a second late, and past the second after which a gap is filled anyway.
  for (const auto late : {500ms, 1300ms}) {
    SCOPED_TRACE(std::to_string(late.count()) + " ms late");
    test_support::SoundServer sound;
    Recorder r;
    const auto speech = test_support::speak(r.root(), "both", "one two three four five six seven");
    ASSERT_FALSE(speech.at_16k.empty());
    // One sound reaches both tracks at the same moment: the microphone is a
    // source made from the speakers' own monitor, so nothing about when a
    // player started (late on a busy machine) enters the measure. It hands
    // over nothing until it is resumed.
    ASSERT_EQ(sound.pactl({"load-module", "module-remap-source", "source_name=heard", "master=speakers.monitor"}), 0);
    ASSERT_EQ(sound.pactl({"set-default-source", "heard"}), 0);
    ASSERT_EQ(sound.pactl({"suspend-source", "heard", "1"}), 0);
    std::vector<std::string> env;
    for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE", "XDG_RUNTIME_DIR"})
      env.push_back(std::string(name) + "=" + std::getenv(name));
    r.start("", {"--source", "both"}, env);
    ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
    std::this_thread::sleep_for(late);
    ASSERT_EQ(sound.pactl({"suspend-source", "heard", "0"}), 0);
    auto player = sound.play(speech.played, "speakers");
    EXPECT_EQ(player.wait(), 0);

    ASSERT_EQ(::kill(r.pid(), SIGTERM), 0);
    ASSERT_EQ(r.wait_exit(), 0) << r.output();
    const auto mic = track_audio(r, Track::mic);
    const auto system = track_audio(r, Track::system);
    const auto& ref = speech.at_16k;
    const auto on_mic = test_support::best_match(mic, ref, 0, static_cast<std::ptrdiff_t>(mic.size()));
    const auto on_system = test_support::best_match(system, ref, 0, static_cast<std::ptrdiff_t>(system.size()));
    EXPECT_GT(on_mic.correlation, 0.9);
    EXPECT_GT(on_system.correlation, 0.9);
    // The remapped source hands its audio on a few tens of milliseconds after
    // the monitor, more when the machine is busy: that is the measure's own
    // spread. A track placed from its first sample instead of where it was
    // heard would be off by the whole delay, half a second or more.
    const double apart = static_cast<double>(on_system.lag - on_mic.lag) / 16000.0;
    EXPECT_NEAR(apart, 0.0, 0.2) << "mic at " << on_mic.lag / 16000.0 << " s, system at "
                                  << on_system.lag / 16000.0 << " s\n"
                                  << r.log_text();
  }
}

}  // namespace timeline_test

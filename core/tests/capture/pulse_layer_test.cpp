// The sound server layer under live capture, against a private server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "capture/pulse/mic.hpp"
#include "capture/pulse/output.hpp"
#include "capture/pulse/permission.hpp"
#include "capture/pulse/server.hpp"
#include "capture/pulse/tap.hpp"
#include "capture/sound_server.hpp"
#include "support/poll.hpp"

namespace pulse_layer_test {

using namespace core::capture;
using namespace core::capture::pulse;
using namespace std::chrono_literals;
using output::OutputKind;

namespace {

// Runs the capture code against a private PulseAudio server that a test starts by creating a
// SoundServer. That object points PULSE_SERVER at its own socket, so it has to exist before
// Server::connect or a permission call. The tests then alter the server with pactl, a signal or a
// kill. Changes reach the code later and are polled for with eventually(), while refusals come
// straight back and are read through refused().
Instant in(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

// Gives an empty refusal when the error is of another kind, so the caller's comparison decides and
// nothing is read that isn't there. The reference points into the error, which has to outlive it.
const CaptureError::OsRefused& refused(const CaptureError& e) {
  static const CaptureError::OsRefused nothing{};
  auto* o = std::get_if<CaptureError::OsRefused>(&e.value());
  return o ? *o : nothing;
}

// Waits until `done` holds or the time is up.
// The sound server takes a moment to pass a change on.
template <class F>
bool eventually(F done) {
  return test_support::wait_for(done, 3s, 10ms);
}

}  // namespace

TEST(PulseServer, NoServerAndAHungServerAreToldApart) {
  test_support::SoundServer sound;
  // The SoundServer constructor has just set this variable, so getenv finds it. The value is kept
  // because the next line overwrites it.
  const std::string socket = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + (sound.dir() / "nothing-here").string()).c_str(), 1);
  auto none = Server::connect(in(2s));
  ASSERT_FALSE(none);
  EXPECT_EQ(refused(none.error()).step, step::connect);
  EXPECT_EQ(none.error().message(), "cannot reach the sound server: Connection refused");
  EXPECT_TRUE(refused(none.error()).status);
  EXPECT_EQ(permission::standing(Which::mic), Standing::cannot_check);
  EXPECT_EQ(permission::ask(Which::system), Standing::cannot_check);

  ::setenv("PULSE_SERVER", socket.c_str(), 1);
  ::kill(sound.pid(), SIGSTOP);
  // The stopped process keeps its socket, so the kernel can still take the connection, but no
  // answer comes. The 300 ms deadline has to end the attempt; the 1 s bound below leaves 700 ms of
  // slack.
  const auto start = std::chrono::steady_clock::now();
  auto hung = Server::connect(in(300ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(sound.pid(), SIGCONT);
  ASSERT_FALSE(hung);
  EXPECT_EQ(refused(hung.error()).step, step::connect);
  EXPECT_NE(hung.error().message().find("did not answer within"), std::string::npos) << hung.error().message();
  EXPECT_LT(waited, 1s);

  auto up = Server::connect(in(2s));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ((*up)->defaults().sink, "speakers");
  EXPECT_EQ((*up)->defaults().source, "mic");
}

TEST(PulsePermission, GrantedWhileTheServerAnswersAndTheDeviceExists) {
  test_support::SoundServer sound;
  EXPECT_EQ(permission::standing(Which::mic), Standing::granted);
  EXPECT_EQ(permission::standing(Which::system), Standing::granted);
  EXPECT_EQ(permission::ask(Which::mic), Standing::granted);
  // Only the monitor of an output left as the input: nothing to record a voice from.
  ASSERT_EQ(sound.pactl({"set-default-source", "speakers.monitor"}), 0);
  // The server still answers, so this result comes from the missing input alone. The default
  // output is unchanged, so the system side stays granted.
  EXPECT_EQ(permission::standing(Which::mic), Standing::cannot_check);
  EXPECT_EQ(permission::standing(Which::system), Standing::granted);
}

TEST(PulseServer, TheDefaultsFollowTheServerAndALostServerIsNoticed) {
  test_support::SoundServer sound;
  auto server = Server::connect(in(2s));
  ASSERT_TRUE(server);
  ASSERT_EQ(sound.pactl({"set-default-source", "mic2"}), 0);
  ASSERT_EQ(sound.pactl({"set-default-sink", "micfeed"}), 0);
  EXPECT_TRUE(eventually([&] { return (*server)->defaults().source == "mic2"; }));
  EXPECT_TRUE(eventually([&] { return (*server)->defaults().sink == "micfeed"; }));
  EXPECT_FALSE((*server)->lost());
  // kill() swaps in an empty Child; the old one's destructor sends SIGKILL and waits, so the
  // process is gone when this returns.
  sound.kill();
  EXPECT_TRUE(eventually([&] { return (*server)->lost(); }));
}

TEST(PulseTracks, BothDevicesDeliverAndTheirFaultsAreFlagged) {
  test_support::SoundServer sound;
  auto server = Server::connect(in(2s));
  ASSERT_TRUE(server);
  // The test keeps its own share of each buffer and reads it while the device is open, so each
  // access below takes the buffer's mutex.
  auto mic_buffer = std::make_shared<Delivered>();
  auto mic = open_mic_device(*server, mic_buffer, in(2s));
  ASSERT_TRUE(mic) << mic.error().message();
  EXPECT_EQ(mic->source, "mic");
  EXPECT_EQ(mic->rate, 44100u);
  auto system_buffer = std::make_shared<Delivered>();
  auto tap = open_system_device(*server, system_buffer, in(2s));
  ASSERT_TRUE(tap) << tap.error().message();
  EXPECT_EQ(tap->sink, "speakers");

  auto delivered = [](const SharedDelivered& d) {
    std::lock_guard lock(d->mutex);
    return d->samples.size();
  };
  // 4410 samples are a tenth of a second at the microphone's 44100 Hz. Nothing is played in this
  // test, so the count matters and not the content.
  EXPECT_TRUE(eventually([&] { return delivered(mic_buffer) > 4410 && delivered(system_buffer) > 4410; }));

  // With no real input left, the server moves the microphone's stream onto a monitor: flagged.
  ASSERT_EQ(sound.unload("source_name=mic2"), 0);
  // unload() takes the first module whose arguments contain the text. The trailing space matches
  // the module named mic but not mic2.
  ASSERT_EQ(sound.unload("source_name=mic "), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mic_buffer->mutex);
    return mic_buffer->strayed;
  }));
  // The output goes: its monitor's stream ends rather than moving elsewhere.
  ASSERT_EQ(sound.unload("sink_name=speakers"), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(system_buffer->mutex);
    return system_buffer->lost;
  }));
  // The two flags are separate: the stream has strayed but has not ended. The lock is declared
  // last, so it is released before the devices and the server are torn down.
  std::lock_guard lock(mic_buffer->mutex);
  EXPECT_FALSE(mic_buffer->lost);
}

TEST(PulseTracks, NoMicrophoneAndNoOutputAreRefusedWithTheirSteps) {
  test_support::SoundServer sound;
  ASSERT_EQ(sound.pactl({"set-default-source", "speakers.monitor"}), 0);
  auto server = Server::connect(in(2s));
  ASSERT_TRUE(server);
  auto mic = open_mic_device(*server, std::make_shared<Delivered>(), in(2s));
  ASSERT_FALSE(mic);
  EXPECT_EQ(refused(mic.error()).step, step::no_input);
  EXPECT_NE(mic.error().message().find("this machine has no microphone"), std::string::npos);
  auto gone = open_monitor_of(*server, "no-such-output", std::make_shared<Delivered>(), in(2s));
  ASSERT_FALSE(gone);
  EXPECT_EQ(refused(gone.error()).step, step::output_device);
}

TEST(PulseOutput, KindsFromTheSinksProperties) {
  struct Case {
    SinkFacts sink;
    OutputKind kind;
  };
  // Facts left out stay empty or zero, so a row shows which ones are enough: a pci sink with only
  // a headphone port name, and port type 0, is still builtin_headphones.
  auto hw = [](std::string bus, std::string form = "", std::string port = "", std::uint32_t type = 0) {
    SinkFacts s;
    s.hardware = true;
    s.bus = std::move(bus);
    s.form_factor = std::move(form);
    s.port = std::move(port);
    s.port_type = type;
    return s;
  };
  SinkFacts bluez = hw("");
  bluez.api = "bluez";
  const Case cases[] = {
      {hw("bluetooth"), OutputKind::bluetooth},
      {bluez, OutputKind::bluetooth},
      {SinkFacts{}, OutputKind::other},  // a null or virtual sink
      {hw("pci", "internal", "analog-output-headphones", PA_DEVICE_PORT_TYPE_HEADPHONES),
       OutputKind::builtin_headphones},
      {hw("pci", "", "analog-output-headphones"), OutputKind::builtin_headphones},
      {hw("pci", "internal", "analog-output-speaker", PA_DEVICE_PORT_TYPE_SPEAKER), OutputKind::builtin_speakers},
      {hw("usb", "headset"), OutputKind::wired_headphones},
      {hw("usb", "speaker"), OutputKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.sink), c.kind) << c.sink.bus << " " << c.sink.port;
  // Built without hw(), so nothing here marks it as hardware: the bus alone has to give bluetooth.
  // The next test loads such a null sink for real.
  SinkFacts bt_null;
  bt_null.bus = "bluetooth";
  EXPECT_EQ(kind_of(bt_null), OutputKind::bluetooth);
}

TEST(PulseOutput, WhatIsPlayingDecides) {
  test_support::SoundServer sound;
  ASSERT_EQ(sound.pactl({"load-module", "module-null-sink", "sink_name=earbuds",
                         "sink_properties=device.bus=bluetooth"}),
            0);
  auto server = Server::connect(in(2s));
  ASSERT_TRUE(server);
  Playing playing(*server);
  // A default sink exists, but no stream is playing into it, so there is no output to report.
  EXPECT_EQ(output::read(playing), std::nullopt);
  ASSERT_EQ(test_support::run({"sox", "-n", "-r", "16000", "-c", "1", (sound.dir() / "tone.wav").string(), "synth",
                               "3", "sine", "440"}),
            0);
  // The Child has to be kept in a variable: its destructor kills paplay, so a discarded result
  // would cut the tone off at once.
  auto into_earbuds = sound.play(sound.dir() / "tone.wav", "earbuds");
  EXPECT_TRUE(eventually([&] { return output::read(playing) == core::contract::session::Output::headphones; }));
  auto into_speakers = sound.play(sound.dir() / "tone.wav");
  EXPECT_TRUE(eventually([&] { return output::read(playing) == core::contract::session::Output::speakers; }));
}

}  // namespace pulse_layer_test

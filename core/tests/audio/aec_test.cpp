// The echo canceller: its decisions over a scripted engine, and the library's
// cancelling of espeak-ng speech played as the far end.
#include "audio/aec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "support/speech.hpp"

namespace {

namespace aec = core::audio::aec;
using aec::Canceller;
using aec::Switch;
using aec::Why;
using Output = core::contract::session::Output;

// Cleans a frame to silence, so the output tells clean from raw; reports the
// echo reduction a test scripts by frame number.
class Scripted : public aec::Engine {
 public:
  explicit Scripted(std::function<std::optional<int>(std::uint64_t)> erle = {}) : erle_(std::move(erle)) {}
  bool render(std::span<const float>) override { return true; }
  // The count goes up with each captured frame, so a script sees 1 after the first. At 160 samples
  // a frame, 100 of them make a second.
  bool capture(std::span<float> frame, int) override {
    ++frames_;
    for (float& s : frame) s = 0;
    return true;
  }
  // Without a script this reports no measurement at all, which is not the same as 0 dB; calling an
  // empty std::function would throw.
  std::optional<int> erle() override { return erle_ ? erle_(frames_) : std::nullopt; }

 private:
  std::function<std::optional<int>(std::uint64_t)> erle_;
  std::uint64_t frames_ = 0;
};

// A fixed seed gives the same samples on every run. The tests use different seeds for the far end
// and the microphone, so neither holds an echo of the other unless a test mixes one in.
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.3f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& s : out) s = d(gen);
  return out;
}

// Feeds both tracks in 100 ms blocks, the far end first, then finishes.
std::vector<float> through(Canceller& c, const std::vector<float>& far, const std::vector<float>& mic,
                           const std::function<void(std::size_t)>& between = {}) {
  std::vector<float> out;
  for (std::size_t at = 0; at < mic.size(); at += 1600) {
    // Called before the block at this offset is pushed, so it sees the state the previous block
    // left.
    if (between) between(at);
    const std::size_t n = std::min<std::size_t>(1600, mic.size() - at);
    // The microphone sets the length. A shorter far end simply stops, and the excess of a longer
    // one is not pushed: with 60,000 far samples and 48,000 from the microphone, the last 12,000
    // stay unused.
    if (at < far.size()) c.push_far(std::span(far).subspan(at, std::min(n, far.size() - at)));
    c.push_mic(std::span(mic).subspan(at, n));
    c.run(false);
    auto piece = c.take_output();
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // Gives out what is still held back, so the result can be compared with the microphone sample
  // for sample.
  c.finish();
  auto piece = c.take_output();
  out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

Canceller scripted(std::function<std::optional<int>(std::uint64_t)> erle = {}) {
  return Canceller(std::make_unique<Scripted>(std::move(erle)));
}

TEST(EchoDecisions, HeldUntilSixSecondsThenRaw) {
  auto c = scripted();
  const auto far = noise(110'000, 1);
  const auto mic = noise(100'000, 2);
  c.push_far(far);
  // Exactly 96,000 samples, six seconds at 16 kHz, must still give nothing. The 4,000 pushed next
  // release all of it at once, less the DELAY_FILL samples that stay behind.
  c.push_mic(std::span(mic).first(96'000));
  c.run(false);
  EXPECT_TRUE(c.take_output().empty());
  c.push_mic(std::span(mic).subspan(96'000));
  c.run(false);
  const auto out = c.take_output();
  ASSERT_EQ(out.size(), 100'000u - aec::DELAY_FILL);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], mic[i]) << i;
  EXPECT_TRUE(c.take_switches().empty());
}

// The far end is pushed here, but it is all zeros. Output therefore starts at once, and only the
// last DELAY_FILL samples wait for finish().
TEST(EchoDecisions, WithoutFarEndNothingIsHeldAndOutputIsTheMicrophone) {
  auto c = scripted();
  const auto mic = noise(16'000, 3);
  const std::vector<float> far(20'000, 0.0f);
  c.push_far(far);
  c.push_mic(mic);
  c.run(false);
  auto out = c.take_output();
  EXPECT_EQ(out.size(), 16'000u - aec::DELAY_FILL);
  c.finish();
  auto rest = c.take_output();
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, mic);
  EXPECT_TRUE(c.take_switches().empty());
}

TEST(EchoDecisions, HeadphonesKeepItOffWhateverTheLibrarySays) {
  for (bool replaced : {false, true}) {
    // 20 dB from the first frame on would be reason enough to switch on, so only the headphones
    // note can keep the output raw. In the second round the note at 0 must also drop the later one
    // for speakers.
    auto c = scripted([](std::uint64_t) { return 20; });
    c.note_output(0, Output::headphones);
    // A later change, then a note from an earlier position that replaces it.
    if (replaced) {
      c.note_output(32'000, Output::speakers);
      c.note_output(0, Output::headphones);
    }
    const auto far = noise(60'000, 4);
    const auto mic = noise(48'000, 5);
    const auto out = through(c, far, mic);
    ASSERT_EQ(out.size(), mic.size());
    EXPECT_EQ(out, mic);
    EXPECT_TRUE(c.take_switches().empty());
  }
  // Speakers from the middle on: cancelling switches on there.
  auto c = scripted([](std::uint64_t) { return 20; });
  c.note_output(0, Output::headphones);
  c.note_output(32'000, Output::speakers);
  through(c, noise(60'000, 4), noise(48'000, 5));
  auto switches = c.take_switches();
  ASSERT_FALSE(switches.empty());
  EXPECT_EQ(switches[0].why, Why::erle);
  EXPECT_GE(switches[0].at, 32'000u - aec::DELAY_FILL);
}

TEST(EchoDecisions, NoEffectForThirtySecondsOfFarEndSwitchesOff) {
  // Reduction reported for the first second, then none; with `bump`, one
  // report of 1 dB at 10 s restarts the count.
  for (bool bump : {false, true}) {
    auto c = scripted([bump](std::uint64_t frame) -> std::optional<int> {
      // Frames up to 100 report 5 dB, which switches cancelling on. The count towards switching
      // off then runs from frame 100, or from 1,010 with the bump, so the end falls near frame
      // 3,100 or 4,010. Both lie within the 4,500 frames of the 45 seconds.
      if (frame <= 100) return 5;
      if (bump && frame > 1000 && frame <= 1010) return 1;
      return 0;
    });
    const std::size_t n = 16'000 * 45;
    through(c, noise(n + 16'000, 6), noise(n, 7));
    auto switches = c.take_switches();
    ASSERT_EQ(switches.size(), 2u) << bump;
    EXPECT_EQ(switches[0].why, Why::erle);
    EXPECT_TRUE(switches[0].on);
    EXPECT_EQ(switches[1].why, Why::no_effect);
    EXPECT_FALSE(switches[1].on);
    // 3,000 frames after the last report of an effect.
    const double off_frame = (static_cast<double>(switches[1].at) + aec::DELAY_FILL) / 160.0;
    // Positions count output samples, which trail the input by DELAY_FILL; adding it back gives
    // the captured frame. The tolerance of 12 frames is 120 ms, a little more than one block of
    // through().
    EXPECT_NEAR(off_frame, (bump ? 1010 : 100) + 3000, 12) << bump;
  }
}

// Frame 2,000 ends at sample 320,000, and five seconds are 80,000 samples, so the switch must land
// at 240,000. The headphones stretch from 260,000 to 270,000 cuts a raw gap into the cleaned part,
// even though it had passed before the reduction showed.
TEST(EchoDecisions, LookAheadAppliesASwitchOnFiveSecondsBack) {
  // The reduction first shows at 20 s (frame 2,000).
  auto c = scripted([](std::uint64_t frame) -> std::optional<int> {
    if (frame > 2000) return 5;
    return std::nullopt;
  });
  c.look_ahead();
  c.note_output(0, Output::speakers);
  c.note_output(260'000, Output::headphones);
  c.note_output(270'000, Output::speakers);
  const auto mic = noise(400'000, 8);
  const auto out = through(c, noise(420'000, 9), mic);
  ASSERT_EQ(out.size(), mic.size());
  // A zero microphone sample would look both raw and clean, so it does not count as raw.
  auto raw_at = [&](std::size_t i) { return out[i] == mic[i] && mic[i] != 0.0f; };
  auto clean_at = [&](std::size_t i) { return out[i] == 0.0f; };
  // The indices sit on both sides of each boundary, such as 239,999 and 240,000, so a switch one
  // sample off fails.
  for (std::size_t i : {0u, 100'000u, 239'999u, 260'000u, 269'999u}) EXPECT_TRUE(raw_at(i)) << i;
  for (std::size_t i : {240'000u, 259'999u, 270'000u, 320'000u, 399'999u}) EXPECT_TRUE(clean_at(i)) << i;
  const auto switches = c.take_switches();
  const std::vector<Switch> want{{240'000, Why::erle, true}, {260'000, Why::erle, false}, {270'000, Why::erle, true}};
  EXPECT_EQ(switches, want);
}

// Noise in bursts of 100 to 400 ms with silences between, so its loudness has onsets.
std::vector<float> bursts(std::size_t n, unsigned seed) {
  // Lengths are drawn from seed and the sound from seed + 1. Each round silences one stretch and
  // leaves the next as it is, so the track starts quiet; std::min stops the last silence at the
  // end.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> len(1600, 6400);
  auto sound = noise(n, seed + 1);
  for (std::size_t at = 0; at < n;) {
    const std::size_t quiet = len(gen);
    for (std::size_t i = at; i < std::min(n, at + quiet); ++i) sound[i] = 0;
    at += quiet + len(gen);
  }
  return sound;
}

TEST(EchoDecisions, AnEchoPathOutOfReachMovesTheLeadOnTheSecondAgreeingEstimate) {
  // The echo arrives 60 frames late: lead 1,280 leaves 10,560 samples to cover.
  auto c = scripted();
  const auto far = bursts(16'000 * 14, 10);
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = 9'600; i < mic.size(); ++i) mic[i] = 0.5f * far[i - 9'600];
  std::vector<std::int64_t> leads;
  through(c, far, mic, [&](std::size_t) { leads.push_back(c.lead()); });
  // 60 frames of 160 samples are 9,600, so the lead settles at 800 - 9,600 = -8,800.
  EXPECT_EQ(c.lead(), 800 - 60 * 160);
  // It stayed at the start value until then: one change only.
  std::int64_t changes = 0;
  for (std::size_t i = 1; i < leads.size(); ++i) changes += leads[i] != leads[i - 1];
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(leads.front(), aec::START_LEAD);
  const auto switches = c.take_switches();
  ASSERT_FALSE(switches.empty());
  EXPECT_EQ(switches[0].why, Why::aligned);
  EXPECT_TRUE(switches[0].on);
}

TEST(EchoDecisions, FinishGivesExactlyTheInputLength) {
  auto c = Canceller::make();
  ASSERT_TRUE(c);
  // Lengths around the 160-sample frame: none, one sample, one short of a frame, six frames and 40
  // samples, and 100 frames and one sample. No far end is pushed, so the real engine must also
  // leave every value unchanged.
  for (std::size_t n : {0u, 1u, 159u, 1'000u, 16'001u}) {
    auto fresh = Canceller::make();
    const auto mic = noise(n, 11);
    fresh->push_mic(mic);
    fresh->run(false);
    fresh->finish();
    EXPECT_EQ(fresh->take_output(), mic) << n;
  }
}

TEST(EchoDecisions, ReasonWords) {
  EXPECT_EQ(aec::word(Why::erle), "erle");
  EXPECT_EQ(aec::word(Why::aligned), "aligned");
  EXPECT_EQ(aec::word(Why::headphones), "headphones");
  EXPECT_EQ(aec::word(Why::no_effect), "no_effect");
}

// Sum of squares over [from, to), with the end cut to the track's length. An empty range gives 0.
double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) e += static_cast<double>(v[i]) * v[i];
  return e;
}

// Compares shape, not loudness: the same signal at half the level still gives about 1. The small
// term keeps silence from dividing by zero. Nothing checks the range, so a must hold b.size()
// samples from at on.
double correlation(const std::vector<float>& a, std::size_t at, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    ab += static_cast<double>(a[at + i]) * b[i];
    aa += static_cast<double>(a[at + i]) * a[at + i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb + 1e-30);
}

TEST(EchoCancelling, SpeechEchoRemovedAndNearEndKept) {
  const auto far_talk =
      test_support::spoken("The quarterly numbers look good and we should ship the new release next week. "
                           "Please review the plan before Friday and send me your comments about the budget.");
  const auto near_talk = test_support::spoken("I agree with that. Let me check the details with the team.", "en-gb+f3");
  if (far_talk.empty() || near_talk.empty()) GTEST_SKIP() << "espeak-ng and sox make the speech";
  // Far end: talk, 7 s of quiet, the talk again. The near end talks in the quiet.
  const std::size_t gap = 16'000 * 7;
  std::vector<float> far = far_talk;
  far.resize(far_talk.size() + gap, 0.0f);
  far.insert(far.end(), far_talk.begin(), far_talk.end());
  const std::size_t near_at = far_talk.size() + 16'000;
  // The near end starts one second into the quiet and must finish before the second talk, or that
  // stretch would not be echo only.
  ASSERT_LT(near_talk.size(), gap - 16'000);
  // The microphone hears the far end 30 ms late at half its level.
  const std::size_t delay = 480;
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = delay; i < mic.size(); ++i) mic[i] = 0.5f * far[i - delay];
  for (std::size_t i = 0; i < near_talk.size(); ++i) mic[near_at + i] += near_talk[i];

  auto c = Canceller::make();
  ASSERT_TRUE(c);
  const auto out = through(*c, far, mic);
  ASSERT_EQ(out.size(), mic.size());
  const auto switches = c->take_switches();
  ASSERT_FALSE(switches.empty());
  EXPECT_TRUE(switches[0].on);
  for (const auto& s : switches) EXPECT_TRUE(s.on) << s.at << " " << aec::word(s.why);
  const std::size_t on_at = switches[0].at;
  // Cancelling must be on before the first talk ends, or the first range measured below would be
  // empty.
  ASSERT_LT(on_at, far_talk.size());

  // Echo only: the rest of the first talk once on, and the whole second one.
  const std::size_t second = far_talk.size() + gap;
  for (auto [from, to] : {std::pair{on_at, far_talk.size()}, std::pair{second, mic.size()}}) {
    // 20 dB means that at most a hundredth of the echo's energy is left. The small term keeps a
    // fully silent output from dividing by zero.
    const double removed = 10.0 * std::log10(energy(mic, from, to) / (energy(out, from, to) + 1e-30));
    EXPECT_GE(removed, 20.0) << from << ".." << to << " on at " << on_at;
  }
  // Cancelling stays on while the near end talks, so this shows that its speech gets through the
  // canceller.
  EXPECT_GT(correlation(out, near_at, near_talk), 0.9);
}

TEST(EchoCancelling, HeadphonesPassTheMicrophoneThroughUnchanged) {
  const auto talk = test_support::spoken("Testing one two three, the echo should stay.");
  if (talk.empty()) GTEST_SKIP() << "espeak-ng and sox make the speech";
  std::vector<float> mic(talk.size());
  // The first 480 samples stay zero, as the echo arrives 30 ms late. It is a real echo that could
  // be cancelled, so exact equality shows that the note alone kept the output raw.
  for (std::size_t i = 480; i < mic.size(); ++i) mic[i] = 0.5f * talk[i - 480];
  auto c = Canceller::make();
  ASSERT_TRUE(c);
  c->note_output(0, Output::headphones);
  EXPECT_EQ(through(*c, talk, mic), mic);
  EXPECT_TRUE(c->take_switches().empty());
}

}  // namespace

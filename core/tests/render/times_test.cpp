// Local times, clocks and the lengths the notes speak of.
#include "contract/render/times.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/here.hpp"
#include "contract/render/wall_text.hpp"
#include "json/hundredths.hpp"

namespace render = core::contract::render;
namespace session = core::contract::session;
using render::Kept;
using render::KeptKind;
using session::MicOff;
using session::Source;
using session::StopReason;
using session::Track;

namespace {

// This value is unequal even to itself, so a result that may be it has to be tested with isnan.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

MicOff closed(double from, double to) { return {from, to}; }
// A stretch without an end runs to the end of the meeting: from 90 in a length of 100 it covers 10
// s.
MicOff open_from(double from) { return {from, std::nullopt}; }

// No start position is set here, so audio_kept has just the durations to add up. The later test
// for placed segments sets t0_samples itself.
session::Segment segment(Track track, double seconds) {
  session::Segment s;
  s.file = "x.wav";
  s.track = track;
  s.duration_s = seconds;
  return s;
}

// By default the meeting is done, with no stop reason. No end time is set either, so a test that
// needs one must add it.
session::Meta meta_of(std::vector<Source> sources, std::optional<StopReason> stop = std::nullopt,
                      std::string status = "done") {
  session::Meta m;
  m.id = "m1";
  m.started_at = "2025-03-05T06:00:00Z";
  m.sources = std::move(sources);
  m.stop_reason = stop;
  m.status = std::move(status);
  return m;
}

}  // namespace

TEST(LocalTimes, ShowTheInstantAtTheOffset) {
  struct Case {
    const char* text;
    std::int32_t zone;
    const char* stamp;
    const char* iso;
  };
  // The zone is in seconds east of UTC. In the second case 06:07:09+01:00 is 05:07:09 UTC, and
  // five hours less gives 00:07:09. The last case lies half a second before the epoch: cutting
  // toward zero would show 1970, so the instant has to be rounded down.
  const Case cases[] = {
      {"2025-03-05T06:07:09Z", 28800, "2025-03-05 14:07", "2025-03-05T14:07:09+08:00"},
      {"2025-03-05T06:07:09.999+01:00", -18000, "2025-03-05 00:07", "2025-03-05T00:07:09-05:00"},
      {"2025-03-05T23:30:00Z", 19800, "2025-03-06 05:00", "2025-03-06T05:00:00+05:30"},
      {"2025-01-01T00:30:00+00:00", -3600, "2024-12-31 23:30", "2024-12-31T23:30:00-01:00"},
      // Fractions are dropped, also before 1970.
      {"1969-12-31T23:59:59.5Z", 0, "1969-12-31 23:59", "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    const auto zone = render::Zone::fixed(std::chrono::seconds{c.zone});
    EXPECT_EQ(render::local_stamp(c.text, zone), c.stamp) << c.text;
    EXPECT_EQ(render::local_iso(c.text, zone), c.iso) << c.text;
  }
}

TEST(LocalTimes, TextThatIsNotATimeComesBackUnchanged) {
  // Besides plain words, this covers a date alone, a time without a zone, a trailing space, a day
  // that doesn't exist and an hour past 24. The caller gets its own text back, not an empty one.
  const char* texts[] = {"",
                         "not a time",
                         "2025-03-05",
                         "2025-03-05T06:07:09",
                         "2025-03-05T06:07:09Z ",
                         "2025-02-30T06:07:09Z",
                         "2025-03-05T25:07:09Z",
                         // Parses, but lies outside the times the clock can hold.
                         "9999-12-31T23:59:59Z",
                         "0001-01-01T00:00:00Z"};
  for (const char* t : texts) {
    EXPECT_EQ(render::local_stamp(t, render::Zone::fixed(std::chrono::hours{8})), t);
    EXPECT_EQ(render::local_iso(t, *render::Zone::named("Europe/Berlin")), t);
  }
}

TEST(LocalZone, OffsetZeroUntilRegisteredThenFirstRegistrationWins) {
  // Registration is once per process: check it in a child of its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    // The first failing check sets the exit code and later ones can't overwrite it, so the code
    // points to where things first went wrong.
    auto fail = [&](int c) {
      if (code == 0) code = c;
    };
    // This view must be taken before any registration in the child; it shows the defaults that
    // hold until then.
    const render::View before = render::here();
    if (before.zone != render::Zone{}) fail(1);
    if (before.words != &render::Untranslated::shared()) fail(2);
    if (before.recorder != render::Liveness::none) fail(3);

    // Eight threads race to register; exactly one reader stays.
    std::vector<std::thread> threads;
    // Each thread offers a different number of whole hours, so the offset read afterwards must be
    // one of 1 to 8 whichever thread wins.
    for (int i = 1; i <= 8; ++i)
      threads.emplace_back([i] { render::read_local_zone_with([i] { return render::Zone::fixed(std::chrono::hours{i}); }); });
    for (auto& t : threads) t.join();
    const render::Zone first = render::here().zone;
    // A fixed zone has the same offset at every instant, so the epoch serves as well as any other
    // time.
    const auto hours = first.offset_at({}).count() / 3600;
    if (first.offset_at({}).count() % 3600 != 0 || hours < 1 || hours > 8) fail(4);
    // One second west is not a whole hour, so a late registration that took effect could not be
    // mistaken for one of the eight.
    render::read_local_zone_with([] { return render::Zone::fixed(std::chrono::seconds{-1}); });
    if (render::here().zone != first) fail(5);
    // _exit ends the child at once, without exit handlers or flushing copied output buffers, and
    // keeps it from going on to the remaining tests.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so this comes first. A code from 1 to 5
  // then names the check that failed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LocalZone, ReaderIsAskedForEachDefaultView) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static std::atomic<int> calls{0};
    // Each call gives one minute more, so the offset tells how often the reader has run. The first
    // view must show 60 and the second 120: a kept zone would give 60 twice, and a call made while
    // registering would start the views at 120.
    render::read_local_zone_with([] { return render::Zone::fixed(std::chrono::minutes{++calls}); });
    const auto a = render::here().zone.offset_at({}).count();
    const auto b = render::here().zone.offset_at({}).count();
    _exit(a == 60 && b == 120 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Clock, WholeSecondsAsMinutesOrHours) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Seconds are rounded before they are split, so 59.5 becomes 1:00 and 3599.5 becomes 1:00:00.
  // Hours appear from 3600 s on and are not limited to two digits. 43389 is 12 hours (43200), 3
  // minutes and 9 seconds. Negative values and values that are not finite give 0:00.
  const Case cases[] = {
      {0, "0:00"},        {5, "0:05"},          {59.4, "0:59"},          {59.5, "1:00"},
      {3599.4, "59:59"},  {3599.5, "1:00:00"},  {43389, "12:03:09"},     {360000, "100:00:00"},
      {-7, "0:00"},       {-0.4, "0:00"},       {not_a_number, "0:00"},           {inf, "0:00"},
      {-inf, "0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(render::clock(c.seconds), c.text) << c.seconds;
  // The value is finite but far beyond any integer type, and converting such a double to an
  // integer is undefined in C++. The test asks just for some text, not for a certain one.
  EXPECT_FALSE(render::clock(1e300).empty());
}

TEST(Round2, HalvesAwayFromZero) {
  // 10.125 has an exact binary form, so this is a true half: 1012.5 hundredths go up to 1013, and
  // the negative one goes down to -1013.
  EXPECT_EQ(core::json::hundredths(10.125), 10.13);
  EXPECT_EQ(core::json::hundredths(-10.125), -10.13);
  EXPECT_EQ(core::json::hundredths(1.234), 1.23);
}

TEST(Unpaused, TakesEachPausedMomentOutOnce) {
  struct Case {
    const char* name;
    std::vector<MicOff> paused;
    double length;
    double expected;
  };
  // The stretches are cut to the range from 0 to the length, merged, and taken off. For 0-30 and
  // 20-40 the union is 40 s, which leaves 60; adding them singly would take off 50. For 90-150
  // just the 10 s inside the length count. A stretch with a bound that is not a number is ignored.
  // With no stretches the length comes back untouched, while even an empty one leads to rounding.
  const Case cases[] = {
      {"closed and open", {closed(10, 20), open_from(90)}, 100, 80},
      {"no stretches, unrounded", {}, 12.345, 12.345},
      {"an empty stretch still rounds", {closed(5, 5)}, 10.125, 10.13},
      {"overlaps merge", {closed(0, 30), closed(20, 40)}, 100, 60},
      {"one inside another", {closed(10, 50), closed(20, 30)}, 100, 60},
      {"end capped at the length", {closed(90, 150)}, 100, 90},
      {"start raised to zero", {closed(-5, 5)}, 100, 95},
      {"never below zero", {open_from(0)}, 100, 0},
      {"bound that is not a number", {closed(not_a_number, 10)}, 100, 100},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(render::unpaused_s(c.paused, c.length), c.expected) << c.name;
}

TEST(NotRecorded, UnionOfPausedAndForTheMicrophoneSwitchedOff) {
  // The 50-60 stretch with the microphone off overlaps the pause from 55 to 70, so together they
  // make 20 s and not 25.
  const std::vector<MicOff> mic_off{closed(50, 60), open_from(95)};
  const std::vector<MicOff> paused{closed(0, 30), closed(20, 40), closed(55, 70)};
  // Microphone: 0-40, 50-70, 95-100.
  EXPECT_DOUBLE_EQ(render::not_recorded_s(false, mic_off, paused, 100), 65);
  // The system track keeps recording with the microphone off.
  EXPECT_DOUBLE_EQ(render::not_recorded_s(true, mic_off, paused, 100), 55);
  const std::vector<MicOff> overlapping{closed(0, 30), closed(20, 40)};
  EXPECT_DOUBLE_EQ(render::not_recorded_s(true, {}, overlapping, 100), 40);
  EXPECT_DOUBLE_EQ(render::not_recorded_s(false, {}, {}, 100), 0);
}

TEST(MeetingLength, KnownThenSegmentsThenTimes) {
  auto meta = meta_of({Source::mic, Source::system});
  meta.started_at = "2025-03-05T10:00:00Z";
  meta.ended_at = "2025-03-05T10:01:00.1239Z";
  session::AudioManifest manifest;
  // Durations are added per track and the longer track wins: 30 + 20 on the microphone against 40
  // on the system track gives 50. Adding both tracks would count the same time twice.
  manifest.segments = {segment(Track::mic, 30), segment(Track::mic, 20), segment(Track::system, 40)};

  // A known length goes before the segments, even though they would give 50.
  EXPECT_EQ(render::meeting_length_s(meta, 12.5, manifest), 12.5);
  EXPECT_EQ(render::meeting_length_s(meta, std::nullopt, manifest), 50);
  // Segments holding nothing, or none at all: the times, to the millisecond.
  session::AudioManifest empty_segments;
  empty_segments.segments = {segment(Track::mic, 0)};
  // The end is 60.1239 s after the start; digits past the millisecond are cut off, not rounded, or
  // this would be 60.124.
  EXPECT_DOUBLE_EQ(*render::meeting_length_s(meta, std::nullopt, empty_segments), 60.123);
  EXPECT_DOUBLE_EQ(*render::meeting_length_s(meta, std::nullopt, std::nullopt), 60.123);

  auto backwards = meta;
  backwards.ended_at = "2025-03-05T09:59:59Z";
  // An end before the start gives no length at all, not zero and not a negative number.
  EXPECT_EQ(render::meeting_length_s(backwards, std::nullopt, std::nullopt), std::nullopt);
  auto same = meta;
  // 12:00 at +02:00 is 10:00 UTC, the same instant as the start. The offsets must be applied
  // before comparing, and the result is a real length of zero, unlike the missing one above.
  same.ended_at = "2025-03-05T12:00:00+02:00";
  EXPECT_EQ(render::meeting_length_s(same, std::nullopt, std::nullopt), 0);
  auto open = meta;
  open.ended_at.reset();
  EXPECT_EQ(render::meeting_length_s(open, std::nullopt, std::nullopt), std::nullopt);
  auto garbled = meta;
  garbled.ended_at = "later";
  EXPECT_EQ(render::meeting_length_s(garbled, std::nullopt, std::nullopt), std::nullopt);
}

TEST(CrashedLength, LargestPresentValue) {
  EXPECT_EQ(render::crashed_length_s(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(render::crashed_length_s(1, std::nullopt, 3), 3);
  // The value that is not a number is tried both before and after a real one. Each comparison with
  // it is false, so a plain maximum would depend on the order of the arguments.
  EXPECT_EQ(render::crashed_length_s(not_a_number, 2, std::nullopt), 2);
  EXPECT_EQ(render::crashed_length_s(2, not_a_number, 1), 2);
  // When it is the sole value present it is returned, so a caller can get a result that is present
  // but not a number.
  EXPECT_TRUE(std::isnan(*render::crashed_length_s(std::nullopt, not_a_number, std::nullopt)));
}

TEST(Reached, LargestEndOfALineWithWords) {
  auto line = [](double t1, std::string text) {
    session::TranscriptLine l;
    l.t0 = 0;
    l.t1 = t1;
    l.text = std::move(text);
    return l;
  };
  // The lines ending at 50 and 70 hold just white space, counting the full-width space, and are
  // passed over. The largest end left is 30. With no worded line there is no value, rather than
  // zero.
  const std::vector<session::TranscriptLine> lines{line(10, "hi"), line(50, "  "), line(30, "x"),
                                                   line(70, "\u3000\n")};
  EXPECT_EQ(render::reached_s(lines), 30);
  EXPECT_EQ(render::reached_s(std::vector<session::TranscriptLine>{line(5, "")}), std::nullopt);
  EXPECT_EQ(render::reached_s({}), std::nullopt);
}

TEST(AudioKept, FirstRuleThatAppliesDecides) {
  // The result is an optional so that a case can also pass no manifest at all, which follows other
  // rules than a manifest without segments.
  auto with = [](std::vector<session::Segment> segments, session::ManifestRoot root = session::ManifestRoot::local) {
    session::AudioManifest m;
    m.root = root;
    m.segments = std::move(segments);
    return std::optional<session::AudioManifest>(m);
  };
  // This manifest still lists 600 s of audio, which shows that the clearing time is looked at
  // before any segment is counted.
  auto cleared = with({segment(Track::mic, 600)});
  cleared->cleared_at = "2025-04-01T00:00:00Z";
  // The microphone has 600 s of audio plus 50 quiet, the system track 500 quiet alone. Tracks are
  // not added together, so 650 is kept.
  auto quiet = with({segment(Track::mic, 600)});
  quiet->quiet = {{Track::mic, 0, 50}, {Track::system, 0, 500}};
  auto quiet_only = with({});
  quiet_only->quiet = {{Track::mic, 0, 700}};

  const std::vector<Source> mic{Source::mic};
  const std::vector<Source> both{Source::mic, Source::system};
  const std::vector<MicOff> none;
  const std::vector<MicOff> paused30{closed(100, 130)};
  const std::vector<MicOff> paused_all{open_from(0)};
  const std::vector<MicOff> mic_off100{closed(0, 100)};

  struct Case {
    const char* name;
    session::Meta meta;
    std::optional<session::AudioManifest> manifest;
    std::optional<double> length;
    std::vector<MicOff> mic_off, paused;
    Kept expected;
  };
  // The cases follow the order of the rules. A meeting still recording is whole whatever else it
  // says. Without a manifest the stop reason decides, except for a file source. Otherwise audio,
  // quiet stretches and time off are added per track: 600 + 30 paused is 630, short of 700 but
  // whole against 630.4, so a gap of a fraction of a second is accepted. With no segments, all
  // tracks must be accounted for; one of two is not enough, and a meeting with no tracks gives
  // none.
  const Case cases[] = {
      {"still recording", meta_of(both, StopReason::crash, "recording"), std::nullopt, 700, none, none,
       {KeptKind::whole, std::nullopt}},
      {"no manifest, crash", meta_of(both, StopReason::crash), std::nullopt, 700, none, none,
       {KeptKind::none, std::nullopt}},
      {"no manifest, disk", meta_of(both, StopReason::disk), std::nullopt, 700, none, none,
       {KeptKind::none, std::nullopt}},
      {"no manifest, capture lost", meta_of(both, StopReason::capture_lost), std::nullopt, 700, none, none,
       {KeptKind::none, std::nullopt}},
      {"no manifest, file", meta_of({Source::file}, StopReason::crash), std::nullopt, 700, none, none,
       {KeptKind::whole, std::nullopt}},
      {"no manifest, stopped", meta_of(both, StopReason::user), std::nullopt, 700, none, none,
       {KeptKind::whole, std::nullopt}},
      {"cleared", meta_of(both), cleared, 700, none, none, {KeptKind::cleared, std::nullopt}},
      {"no length", meta_of(both), with({segment(Track::mic, 1)}), std::nullopt, none, none,
       {KeptKind::whole, std::nullopt}},
      {"paused counts, short", meta_of(mic), with({segment(Track::mic, 600)}), 700, none, paused30,
       {KeptKind::short_, 630}},
      {"paused counts, whole", meta_of(mic), with({segment(Track::mic, 600)}), 630.4, none, paused30,
       {KeptKind::whole, 630}},
      {"mic off counts for the microphone", meta_of(mic), with({segment(Track::mic, 600)}), 700, mic_off100, none,
       {KeptKind::whole, 700}},
      {"mic off does not count for the system track", meta_of(both), with({segment(Track::system, 600)}), 700,
       mic_off100, none, {KeptKind::short_, 600}},
      {"quiet stretches count per track", meta_of(both), quiet, 1200, none, none, {KeptKind::short_, 650}},
      {"longer track wins", meta_of(both), with({segment(Track::mic, 300), segment(Track::system, 699.6)}), 700,
       none, none, {KeptKind::whole, 699.6}},
      {"no segments, paused throughout", meta_of(mic), with({}), 700, none, paused_all,
       {KeptKind::whole, std::nullopt}},
      {"no segments, nothing paused", meta_of(mic), with({}), 700, none, none, {KeptKind::none, std::nullopt}},
      {"no segments, the source file", meta_of(mic), with({}, session::ManifestRoot::source), 700, none, none,
       {KeptKind::whole, std::nullopt}},
      {"no segments, quiet throughout", meta_of(mic), quiet_only, 700, none, none, {KeptKind::whole, std::nullopt}},
      {"no segments, one of two tracks off", meta_of(both), with({}), 700, paused_all, none,
       {KeptKind::none, std::nullopt}},
      {"no segments, both off", meta_of(both), with({}), 700, paused_all, paused_all,
       {KeptKind::whole, std::nullopt}},
      {"no segments, no tracks", meta_of({Source::file}), with({}), 700, none, none,
       {KeptKind::none, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Kept got = render::audio_kept(c.meta, c.manifest, c.length, c.mic_off, c.paused);
    EXPECT_EQ(got.kind, c.expected.kind) << c.name;
    // Seconds are compared when the case states them or the kind is short. A whole or missing
    // recording expected without seconds is judged by its kind alone.
    if (c.expected.kind == KeptKind::short_ || c.expected.seconds) {
      // This must stop the test, because the next line reads the optional, which is not allowed
      // when it is empty.
      ASSERT_TRUE(got.seconds) << c.name;
      EXPECT_DOUBLE_EQ(*got.seconds, *c.expected.seconds) << c.name;
    }
  }
}

// Placed segments lie on the meeting's axis with the quiet stretches and the
// stretches left out, each moment counted once; the seconds told leave the
// paused time out, as the meeting's length told does.
TEST(AudioKept, PlacedSegmentsCountEachMomentOnceOnTheClockOfTheLengthTold) {
  auto at = [](Track track, double from, double seconds) {
    session::Segment s = segment(track, seconds);
    // Start positions are counted in samples, 16000 to the second, while durations stay in
    // seconds. A start at 22 s becomes 352000.
    s.t0_samples = static_cast<std::uint64_t>(from * 16000);
    return s;
  };
  auto quiet = [](Track track, double from, double seconds) {
    return session::QuietStretch{track, static_cast<std::uint64_t>(from * 16000), seconds};
  };
  auto manifest = [](std::vector<session::Segment> segments, std::vector<session::QuietStretch> quiet) {
    session::AudioManifest m;
    m.segments = std::move(segments);
    m.quiet = std::move(quiet);
    return std::optional<session::AudioManifest>(m);
  };
  const std::vector<Source> mic{Source::mic};
  const std::vector<Source> both{Source::mic, Source::system};
  const std::vector<MicOff> none;
  struct Case {
    const char* name;
    std::vector<Source> sources;
    std::optional<session::AudioManifest> manifest;
    std::vector<MicOff> mic_off, paused;
    Kept expected;
  };
  // Stretches are merged on the meeting's axis, then the paused time comes off. In the first case
  // audio, pause and quiet cover 0 to 31; less the 10 s pause that is 21, and the 0.02 s where
  // quiet and pause overlap counts once. Without the quiet stretch 20-22 is missing and 19
  // remains. Microphone-off time is not taken off, so the third case gives 31. In the fourth the
  // microphone covers 26 s less 10, which is 16, and beats the system track's 10.
  const Case cases[] = {
      // 10 s, paused to 20 s, the track's first audio after it at 22 s, to 31 s.
      {"a late track after a pause", mic, manifest({at(Track::mic, 0, 10), at(Track::mic, 22, 9)},
                                                   {quiet(Track::mic, 19.98, 2.02)}),
       none, {closed(10, 20)}, {KeptKind::whole, 21}},
      {"the same without its quiet stretch loses 2 s", mic,
       manifest({at(Track::mic, 0, 10), at(Track::mic, 22, 9)}, {}), none, {closed(10, 20)}, {KeptKind::short_, 19}},
      {"a microphone back late", mic, manifest({at(Track::mic, 0, 10), at(Track::mic, 22, 9)},
                                               {quiet(Track::mic, 20, 2)}),
       {closed(10, 20)}, none, {KeptKind::whole, 31}},
      {"audio really lost", both, manifest({at(Track::mic, 0, 10), at(Track::mic, 25, 6), at(Track::system, 0, 12)}, {}),
       none, {closed(10, 20)}, {KeptKind::short_, 16}},
      {"overlapping stretches count once", mic,
       manifest({at(Track::mic, 0, 10), at(Track::mic, 0, 10)}, {quiet(Track::mic, 5, 10)}), none, none,
       {KeptKind::short_, 15}},
  };
  for (const auto& c : cases) {
    // The length passed is the full 31 s with pauses included; a recording is whole when it
    // reaches 31 less the paused time.
    const Kept got = render::audio_kept(meta_of(c.sources), c.manifest, 31, c.mic_off, c.paused);
    EXPECT_EQ(got.kind, c.expected.kind) << c.name;
    ASSERT_TRUE(got.seconds) << c.name;
    EXPECT_DOUBLE_EQ(*got.seconds, *c.expected.seconds) << c.name;
  }
}

TEST(Kept, JsonKindThenSeconds) {
  // The trailing underscore is there because short is a C++ keyword; the JSON text is plain
  // "short". The key for seconds is left out when there is no value, as the next check shows.
  EXPECT_EQ(render::Kept({KeptKind::short_, 630.5}).to_json().dump(), R"({"kind":"short","seconds":630.5})");
  EXPECT_EQ(render::Kept({KeptKind::cleared, std::nullopt}).to_json().dump(), R"({"kind":"cleared"})");
  // Reading doesn't depend on the order of the keys. A kind that isn't known gives an empty result
  // instead of some default.
  auto back = Kept::from_json(session::Json::parse(R"({"seconds":1.5,"kind":"short"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Kept({KeptKind::short_, 1.5}));
  EXPECT_FALSE(Kept::from_json(session::Json::parse(R"({"kind":"half"})")));
}

TEST(LocalTimes, ANamedZoneGivesEachInstantItsOwnOffset) {
  const auto berlin = render::Zone::named("Europe/Berlin");
  // The test must end here if the zone can't be found, since every case below reads through the
  // optional.
  ASSERT_TRUE(berlin.has_value());
  struct Case {
    const char* text;
    const char* iso;
  };
  // Summer time in 2024 began at 01:00 UTC on 31 March and ended at 01:00 UTC on 27 October.
  const Case cases[] = {
      {"2024-07-15T10:00:00Z", "2024-07-15T12:00:00+02:00"},
      {"2024-12-15T10:00:00Z", "2024-12-15T11:00:00+01:00"},
      {"2024-03-31T00:59:59Z", "2024-03-31T01:59:59+01:00"},
      {"2024-03-31T01:00:00Z", "2024-03-31T03:00:00+02:00"},
      // The hour from 02:00 to 03:00 local happens twice in autumn; the offset tells them apart.
      {"2024-10-27T00:30:00Z", "2024-10-27T02:30:00+02:00"},
      {"2024-10-27T01:30:00Z", "2024-10-27T02:30:00+01:00"},
      {"2024-10-27T01:00:00Z", "2024-10-27T02:00:00+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(render::local_iso(c.text, *berlin), c.iso) << c.text;
  EXPECT_EQ(render::local_stamp("2024-07-15T10:00:00Z", *berlin), "2024-07-15 12:00");
  // An unknown name gives no zone at all, so a caller can tell it from one with offset zero.
  EXPECT_FALSE(render::Zone::named("Not/A_Zone").has_value());
}

TEST(LocalZone, TheProcessZoneFollowsTz) {
  struct Case {
    const char* tz;
    std::int64_t summer;  // offset on 2024-07-15
    std::int64_t winter;  // offset on 2024-12-15
  };
  // The zone may be given as a name, a name after a colon, a path to the zone file or a POSIX
  // rule. POSIX counts offsets westward, so CET-1 means one hour east of UTC: 3600 in winter and
  // 7200 under CEST. Shanghai and UTC have no summer time on these dates, so both offsets agree.
  const Case cases[] = {
      {"Europe/Berlin", 7200, 3600},
      {":America/New_York", -4 * 3600, -5 * 3600},
      {"/usr/share/zoneinfo/Asia/Shanghai", 8 * 3600, 8 * 3600},
      {"UTC", 0, 0},
      // A POSIX rule names no zone file; the C library still follows it.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 7200, 3600},
  };
  // One instant on each side of the change to winter time shows whether the zone follows its rule
  // or has frozen a single offset.
  const auto summer = *render::instant_of("2024-07-15T10:00:00Z");
  const auto winter = *render::instant_of("2024-12-15T10:00:00Z");
  const char* before = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = before ? before : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // The zone is made after TZ is set and asked before the next case changes it; keep this order,
    // since the variable belongs to the whole process.
    const render::Zone zone = render::Zone::of_process();
    EXPECT_EQ(zone.offset_at(summer).count(), c.summer) << c.tz;
    EXPECT_EQ(zone.offset_at(winter).count(), c.winter) << c.tz;
  }
  // A variable that was not set before is removed again, so tests that run later find the process
  // as it was.
  if (before) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // This makes the C library read the restored variable at once.
  tzset();
}

// A wall reading is written by its own fields, whatever the process's zone:
// the formatting library would move a system time into that zone once more.
TEST(WallText, FieldsAsTheyStandInAnyZone) {
  const char* before = std::getenv("TZ");
  // The optional keeps an unset variable apart from one set to an empty text, and the copy stays
  // valid after setenv.
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // Tokyo is nine hours ahead, so a second shift would turn 23:05 on 31 January into 08:05 on 1
  // February. Hour, day and month would all come out wrong, and each of the checks below would
  // notice.
  const auto wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + std::chrono::hours(23) +
                    std::chrono::minutes(5) + std::chrono::seconds(9);
  EXPECT_EQ(render::clock_text(wall), "23:05");
  EXPECT_EQ(render::date_text(wall), "2026-01-31");
  EXPECT_EQ(render::compact_text(wall), "20260131T230509");
  // The epoch is midnight by its own fields; shifted to Tokyo it would read 09:00.
  EXPECT_EQ(render::clock_text(std::chrono::sys_seconds{}), "00:00");
  if (kept) ::setenv("TZ", kept->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

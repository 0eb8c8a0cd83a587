/*
 * Checks which notices a meeting gets, in what order, and how they read as JSON and as phrases.
 * `Inputs` gathers the arguments of `render::notices`; a test changes a few of them and `check`
 * compares the complete list. The list starts with at most one notice on the meeting's state,
 * followed by interruptions, missing recognition, audio, tracks and speaker counts. Later tests
 * build notices directly, so rounding, left-out keys and phrase arguments are tested apart from
 * the choice of notice. `one_of_each` feeds the checks that must cover the whole set.
 */
#include "contract/render/notices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "contract/schema.hpp"

namespace notices_test {

namespace render = core::contract::render;
namespace session = core::contract::session;
namespace n = core::contract::render::notice;
using render::Facts;
using render::KeptKind;
using render::Notice;
using render::NoticeCode;
using session::MicOff;
using session::Source;
using session::StopReason;
using session::Track;

// Stands for a length that cannot be compared; the tests expect such a value to be ignored, or
// written as 0.
const double nan = std::numeric_limits<double>::quiet_NaN();
// Greater than every finite length, so a comparison alone would accept it; the code must check for
// finiteness.
const double inf = std::numeric_limits<double>::infinity();

// The view's values that the notices are made from, with a plain finished
// live meeting as the default.
struct Inputs {
  // Built by a lambda that is called at once, so each `Inputs` starts from a finished meeting with
  // an end time. A test about an open meeting has to clear `ended_at` itself.
  session::Meta meta = [] {
    session::Meta m;
    m.id = "m1";
    m.title = "Weekly";
    m.started_at = "2025-03-01T09:00:00Z";
    m.ended_at = "2025-03-01T10:00:00Z";
    m.sources = {Source::mic, Source::system};
    m.status = "done";
    return m;
  }();
  // Appears as the speaker count in the notices for a recorder that went away.
  std::uint64_t people = 0;
  std::optional<double> duration_s;
  // `whole` is the quiet default, as it adds no audio notice.
  KeptKind audio = KeptKind::whole;
  // Counts all lines, with or without words. `NothingRecognised` reports this number.
  std::uint64_t lines = 0;
  // Counts just the lines with words, and is what the recording notices show. Lines above 0 with
  // this at 0 means that nothing was recognised.
  std::uint64_t said = 0;
  std::optional<double> reached_s;
  Facts facts;
  // Needed when `audio` is `short_`: it is the number that `AudioShort` reports.
  std::optional<double> kept_s;
  // With a status of "recording", `gone` or `left_behind` replaces the running notice by one about
  // the lost recorder.
  render::Liveness recorder = render::Liveness::none;

  // The setters return the object so that calls can be chained. On a temporary, the result is
  // copied into a named `Inputs` within the same statement, before the temporary ends.
  Inputs& status(std::string s) {
    meta.status = std::move(s);
    return *this;
  }
  Inputs& stop(StopReason r) {
    meta.stop_reason = r;
    return *this;
  }
  // Sets the source and the fact together, because `notices` is given both and they should agree.
  Inputs& file() {
    meta.sources = {Source::file};
    facts.from_file = true;
    return *this;
  }
  // The order is all lines, lines with words, speakers: `spoken(14, 12, 3)` later shows up as 12
  // lines and 3 speakers.
  Inputs& spoken(std::uint64_t all, std::uint64_t with_words, std::uint64_t speakers) {
    lines = all;
    said = with_words;
    people = speakers;
    return *this;
  }
  // Either length may be absent, and the tests treat an absent reach differently from an absent
  // duration.
  Inputs& lengths(std::optional<double> duration, std::optional<double> reach) {
    duration_s = duration;
    reached_s = reach;
    return *this;
  }

  std::vector<Notice> run() const {
    // Several neighbouring arguments share a type, so a swapped pair would still compile. Keeping
    // the call in one place means the order has to be right just here.
    return render::notices(meta, people, duration_s, audio, lines, said, reached_s, facts, kept_s, recorder);
  }
};

// One JSON object per line, used to make a failed comparison readable.
std::string dumped(const std::vector<Notice>& list) {
  std::string out;
  for (const auto& notice : list) out += notice.to_json().dump() + "\n";
  return out;
}

struct Case {
  const char* what;
  Inputs in;
  std::vector<Notice> want;
};

// Compares whole lists, so an extra notice or a wrong order fails just like a missing one.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = c.in.run();
    EXPECT_EQ(got, c.want) << c.what << "\n got: " << dumped(got) << " want: " << dumped(c.want);
  }
}

TEST(Notices, StateNoticeWhileMeetingSaysRecording) {
  // The lost-recorder notices report the full length of 600 and not the reach of 590, with the 12
  // lines that have words.
  Inputs gone = Inputs().status("recording").lengths(600, 590).spoken(14, 12, 3);
  gone.recorder = render::Liveness::gone;
  // The variants are copies, so a later change to one does not alter the case it came from.
  Inputs left = gone;
  left.recorder = render::Liveness::left_behind;
  Inputs gone_file = gone;
  gone_file.file();

  Inputs live = Inputs().status("recording").lengths(120, 100).spoken(5, 4, 2);
  live.facts.recording_now = true;
  Inputs paused = live;
  // Only the last pause decides. Here it has no end, so the meeting is paused now; a last pause
  // that ended at 95 gives the plain recording notice.
  paused.facts.paused = {{10, 20}, {90, std::nullopt}};
  Inputs resumed = live;
  resumed.facts.paused = {{90, 95}};
  Inputs paused_no_state = paused;
  // An open pause counts only while `recording_now` is set, so this falls back to `RecordingNow`.
  paused_no_state.facts.recording_now = false;
  Inputs transcribing = live;
  transcribing.file();

  // A running meeting shows the smaller of duration and reach, min(120, 100) = 100, and 4 of its 5
  // lines, those with words.
  check({
      {"recorder gone", gone, {n::NotClosedYet{600, 12, 3, false}}},
      {"recorder left behind", left, {n::SaveInterrupted{600, 12, 3, false}}},
      {"recorder gone, file meeting", gone_file, {n::NotClosedYet{600, 12, 3, true}}},
      {"recording, reach is the smaller length", live, {n::RecordingNow{100, 4}}},
      {"last pause open", paused, {n::PausedNow{100, 4}}},
      {"last pause closed", resumed, {n::RecordingNow{100, 4}}},
      {"pauses do not count without a running state", paused_no_state, {n::RecordingNow{100, 4}}},
      {"a file being transcribed", transcribing, {n::TranscribingNow{100, 4}}},
  });
}

TEST(Notices, ReachAndLength) {
  Inputs base = Inputs().status("recording");
  // The smaller of 100 and 130 is 100, and a NaN reach also leaves 100. Without a duration the
  // reach of 42 is used. Without a reach the notice says 0, even though the duration is 80.
  check({
      {"reach longer than duration", Inputs(base).lengths(100, 130), {n::RecordingNow{100, 0}}},
      {"reach not a number loses", Inputs(base).lengths(100, nan), {n::RecordingNow{100, 0}}},
      {"reach only", Inputs(base).lengths(std::nullopt, 42), {n::RecordingNow{42, 0}}},
      {"duration only: no reach", Inputs(base).lengths(80, std::nullopt), {n::RecordingNow{0, 0}}},
  });
  // The length falls back on the reach.
  Inputs gone = Inputs(base).lengths(std::nullopt, 42);
  // This notice reports the length and not the reach, and with no duration given it takes the 42 s
  // from the reach.
  gone.recorder = render::Liveness::gone;
  check({{"length from reach", gone, {n::NotClosedYet{42, 0, 0, false}}}});
}

TEST(Notices, StateNoticeOfAStoppedMeeting) {
  Inputs crash = Inputs().stop(StopReason::crash).spoken(9, 9, 2);
  // `Inputs(crash)` makes a copy first, because the chained setters would otherwise change `crash`
  // itself.
  Inputs none_kept = Inputs(crash).lengths(100, 70);
  none_kept.audio = KeptKind::none;
  Inputs cleared = Inputs(crash).lengths(100, 90);
  cleared.audio = KeptKind::cleared;
  Inputs nothing = Inputs().stop(StopReason::crash).lengths(100, std::nullopt);
  nothing.audio = KeptKind::none;
  Inputs nothing_file = Inputs(nothing).file();
  // Some audio was kept, so the crash notice says so and a separate `AudioShort` with the 40 s
  // follows.
  nothing_file.audio = KeptKind::short_;
  nothing_file.kept_s = 40;
  Inputs early = Inputs().stop(StopReason::user).lengths(300, 120).spoken(3, 3, 1);
  early.facts.stopped_early = true;
  // Seven lines, none with words. The two variants below show that the notice also needs an end
  // time and no transcription still owed.
  Inputs unrecognised = Inputs().lengths(300, std::nullopt).spoken(7, 0, 0);
  Inputs still_open = unrecognised;
  still_open.meta.ended_at.reset();
  Inputs owed = unrecognised;
  owed.facts.transcription_pending = true;
  Inputs silent_file = Inputs().file().lengths(50, std::nullopt);

  // The reach is told only if it falls far enough behind the length: a gap of 30 s tells it, gaps
  // of 25 and 10 s do not. An infinite reach is dropped. A crash notice already covers missing
  // audio, while cleared audio still adds a notice of its own, without a length.
  check({
      {"crash 25 s short: no reach", Inputs(crash).lengths(100, 75), {n::Crashed{100, std::nullopt, KeptKind::whole, false}}},
      {"crash 30 s short: reach", Inputs(crash).lengths(100, 70), {n::Crashed{100, 70.0, KeptKind::whole, false}}},
      {"crash, reach not finite", Inputs(crash).lengths(100, inf), {n::Crashed{100, std::nullopt, KeptKind::whole, false}}},
      {"crash with no audio: no separate audio notice", none_kept, {n::Crashed{100, 70.0, KeptKind::none, false}}},
      {"crash with audio cleared", cleared, {n::Crashed{100, std::nullopt, KeptKind::cleared, false}, n::AudioClearedOnly{}}},
      {"crash without lines", nothing, {n::CrashedWithNothing{false, KeptKind::none, false}}},
      {"file crash without lines", nothing_file,
       {n::CrashedWithNothing{true, KeptKind::short_, true}, n::AudioShort{40}}},
      {"disk", Inputs().stop(StopReason::disk).lengths(200, 100).spoken(2, 2, 1), {n::DiskFull{200, 100.0}}},
      {"capture lost", Inputs().stop(StopReason::capture_lost).lengths(200, 190).spoken(2, 2, 1),
       {n::CaptureLost{200, std::nullopt}}},
      {"stopped early says the reach", early, {n::StoppedEarly{120}}},
      {"lines without words", unrecognised, {n::NothingRecognised{300, 7, false}}},
      {"not ended yet", still_open, {}},
      {"transcript owed", owed, {n::NoRecognition{}}},
      {"no lines at all, from a file", silent_file, {n::NoSpeech{50, true}}},
      {"said something", Inputs().lengths(300, 250).spoken(7, 6, 2), {}},
  });
}

TEST(Notices, AudioNotices) {
  // Lines with words and a normal end give no state notice, so the lists below hold nothing but
  // the audio notice.
  Inputs base = Inputs().lengths(600, 590).spoken(10, 10, 2);
  Inputs kept_short = base;
  kept_short.audio = KeptKind::short_;
  kept_short.kept_s = 321.5;
  Inputs none = base;
  none.audio = KeptKind::none;
  Inputs cleared = base;
  cleared.audio = KeptKind::cleared;
  check({
      {"whole", base, {}},
      {"short says the kept seconds", kept_short, {n::AudioShort{321.5}}},
      {"none", none, {n::NoAudioKept{}}},
      {"cleared says the length", cleared, {n::AudioCleared{600}}},
  });
}

TEST(Notices, EveryStepInItsOrder) {
  // Sets off as many steps as possible at once, so that the expected list pins down their order.
  Inputs in = Inputs().status("recording").lengths(900, 800).spoken(40, 38, 5);
  in.audio = KeptKind::short_;
  in.kept_s = 500;
  in.facts.recording_now = true;
  in.facts.transcription_pending = true;
  // Three interruptions become a single notice, with the count and the time and reason of the
  // first.
  in.facts.interruptions = {{12.5, "slept"}, {100, "input_device_changed"}, {200, "slept"}};
  // The tracks are reported in the order given here, system before mic, and not in a sorted one.
  in.facts.no_permission = {Track::system, Track::mic};
  in.facts.joined_late = {{Track::mic, 30}, {Track::system, 45}};
  // Two entries, so neither counts as the microphone being off for the whole meeting, although the
  // first starts at 0 and has no end.
  in.facts.mic_off = {{0, std::nullopt}, {300, 310}};
  in.facts.silent_tracks = {Track::system, Track::mic};
  in.facts.slots_full = true;
  // Given here as found, then said; the notice built from it takes said first, hence 3 and 5 in
  // the expected list.
  in.facts.count_differs = render::CountDiffers{5, 3};

  check({{"all", in,
          {n::RecordingNow{800, 38}, n::Interrupted{3, 12.5, "slept"}, n::NoRecognition{}, n::AudioShort{500},
           n::NoPermission{Track::system, true}, n::NoPermission{Track::mic, true}, n::JoinedLate{Track::mic, 30},
           n::JoinedLate{Track::system, 45}, n::MicOff{{0, std::nullopt}, false, true}, n::MicOff{{300, 310}, false, true},
           n::SilentTrack{Track::system}, n::SilentTrack{Track::mic}, n::SlotsFull{}, n::CountDiffers{3, 5}}}});

  // Once the recording no longer runs, a silent system track is not worth saying.
  in.facts.recording_now = false;
  // One open entry that starts at or before 0 counts as the whole meeting, so -1 does too.
  in.facts.mic_off = {{-1, std::nullopt}};
  // The status still says "recording", so the first notice stays as it was. The `still_running`
  // flags follow `recording_now` and turn false.
  check({{"not running", in,
          {n::RecordingNow{800, 38}, n::Interrupted{3, 12.5, "slept"}, n::NoRecognition{}, n::AudioShort{500},
           n::NoPermission{Track::system, false}, n::NoPermission{Track::mic, false}, n::JoinedLate{Track::mic, 30},
           n::JoinedLate{Track::system, 45}, n::MicOff{{-1, std::nullopt}, true, false}, n::SilentTrack{Track::mic},
           n::SlotsFull{}, n::CountDiffers{3, 5}}}});
}

TEST(Notices, MicOffAndSilentTracksForStatus) {
  const auto& book = render::Untranslated::shared();
  const std::vector<MicOff> whole{{0, std::nullopt}};
  const std::vector<MicOff> two{{0, std::nullopt}, {60, 70}};
  const std::vector<MicOff> late{{5, std::nullopt}};
  EXPECT_TRUE(render::mic_off_whole(whole));
  // The whole meeting means exactly one entry, open, from the start. Here the second entry rules
  // that out, and below a start at 5 does.
  EXPECT_FALSE(render::mic_off_whole(two));
  EXPECT_FALSE(render::mic_off_whole(late));
  EXPECT_FALSE(render::mic_off_whole({}));
  EXPECT_EQ(render::mic_off_lines(whole, true, book), std::vector<std::string>{"{mic-off-whole}"});
  // A closed entry gives its start and end. An open one has a dash in place of the end, followed
  // by the running flag passed in.
  EXPECT_EQ(render::mic_off_lines(two, false, book),
            (std::vector<std::string>{"{mic-off 0:00 - false}", "{mic-off 1:00 1:10}"}));
  EXPECT_TRUE(render::mic_off_lines({}, true, book).empty());

  const std::vector<Track> silent{Track::system, Track::mic, Track::mic};
  // With the recording stopped, the system track is filtered out; order and the repeated mic entry
  // are kept. While it runs, the list comes back unchanged.
  EXPECT_EQ(render::silent_tracks_said(silent, false), (std::vector<Track>{Track::mic, Track::mic}));
  EXPECT_EQ(render::silent_tracks_said(silent, true), silent);
}

TEST(Notices, SpeakerCountCheck) {
  using render::CountCheck;
  struct Row {
    const char* what;
    std::optional<std::string> hint;
    std::optional<std::uint32_t> expected;
    std::uint64_t found;
    std::optional<CountCheck> want;
  };
  // The result comes from the hint and both counts. For "checked", 5 found against 4 expected is
  // more and 2 is fewer; an expected count of 0 or none gives no result. A stored "checked_more"
  // is not believed: with 3 found against 4 it becomes fewer. "two_tracks" ignores the counts.
  const std::vector<Row> rows{
      {"checked, equal", "checked", 4, 4, CountCheck::checked_ok},
      {"checked, more", "checked", 4, 5, CountCheck::checked_more},
      {"checked, fewer", "checked", 4, 2, CountCheck::checked_fewer},
      {"expected 0", "checked", 0, 3, std::nullopt},
      {"no expected count", "checked", std::nullopt, 3, std::nullopt},
      {"two tracks whatever the counts", "two_tracks", 4, 9, CountCheck::two_tracks},
      {"two tracks without expected", "two_tracks", std::nullopt, 0, CountCheck::two_tracks},
      {"older word is worked out again", "checked_more", 4, 3, CountCheck::checked_fewer},
      {"older word, now equal", "checked_fewer", 2, 2, CountCheck::checked_ok},
      {"unknown hint", "guessed", 4, 5, std::nullopt},
      {"no hint", std::nullopt, 4, 5, std::nullopt},
  };
  for (const auto& r : rows) {
    session::Meta meta;
    meta.expected_speakers = r.expected;
    session::State state;
    state.speakers_hint = r.hint;
    EXPECT_EQ(render::count_check(meta, state, r.found), r.want) << r.what;
    // `count_differs` must have a value in just these two cases, so it cannot drift away from
    // `count_check`.
    const bool differs = r.want == CountCheck::checked_more || r.want == CountCheck::checked_fewer;
    const auto pair = render::count_differs(meta, state, r.found);
    EXPECT_EQ(pair.has_value(), differs) << r.what;
    // `*r.expected` may be read only inside this branch: a pair exists just for rows that have an
    // expected count.
    if (pair) {
      EXPECT_EQ(*pair, (render::FoundAndSaid{r.found, *r.expected})) << r.what;
    }
  }
  session::Meta meta;
  meta.expected_speakers = 3;
  // Without a state there is no hint, so the counts alone lead to no result.
  EXPECT_EQ(render::count_check(meta, std::nullopt, 5), std::nullopt) << "no state";
  EXPECT_EQ(session::word(CountCheck::checked_fewer), "checked_fewer");
}

TEST(NoticeJson, KeysValuesAndRounding) {
  struct Row {
    const char* what;
    Notice notice;
    const char* want;
  };
  // Seconds are rounded to two places with halves away from zero: 0.125 becomes 0.13, -0.125
  // becomes -0.13 and 2.4449 becomes 2.44. NaN and infinity are written as 0.0. An absent optional
  // leaves its key out instead of writing null.
  const std::vector<Row> rows{
      {"crash with reach", n::Crashed{100, 70.0, KeptKind::short_, false},
       R"({"code":"crashed","seconds":100.0,"reached_s":70.0,"audio":"short"})"},
      {"reach absent, from_file never written", n::Crashed{90, std::nullopt, KeptKind::none, true},
       R"({"code":"crashed","seconds":90.0,"audio":"none"})"},
      {"halves away from zero", n::RecordingNow{0.125, 3}, R"({"code":"recording_now","seconds":0.13,"lines":3})"},
      {"negative half", n::StoppedEarly{-0.125}, R"({"code":"stopped_early","seconds":-0.13})"},
      {"not finite is 0", n::DiskFull{inf, nan}, R"({"code":"disk_full","seconds":0.0,"reached_s":0.0})"},
      {"count_differs", n::CountDiffers{3, 5}, R"({"code":"count_differs","said":3,"found":5})"},
      {"interrupted", n::Interrupted{3, 12.5, "slept"}, R"({"code":"interrupted","count":3,"at_s":12.5,"why":"slept"})"},
      {"open mic-off", n::MicOff{{0, std::nullopt}, true, false},
       R"({"code":"mic_off","from_s":0.0,"whole":true,"still_running":false})"},
      {"closed mic-off", n::MicOff{{1.125, 2.4449}, false, true},
       R"({"code":"mic_off","from_s":1.13,"to_s":2.44,"whole":false,"still_running":true})"},
      {"nothing with nothing kept", n::CrashedWithNothing{false, KeptKind::none, true},
       R"({"code":"crashed_with_nothing","audio_kept":false,"audio":"none"})"},
      {"not closed, file", n::NotClosedYet{600, 12, 3, true},
       R"({"code":"not_closed_yet","seconds":600.0,"lines":12,"speakers":3})"},
      {"no speech", n::NoSpeech{50, true}, R"({"code":"no_speech","seconds":50.0,"from_a_file":true})"},
      {"nothing recognised", n::NothingRecognised{300, 7, false},
       R"({"code":"nothing_recognised","seconds":300.0,"utterances":7,"from_a_file":false})"},
      {"joined late", n::JoinedLate{Track::system, 45}, R"({"code":"joined_late","track":"system","at_s":45.0})"},
      {"no permission", n::NoPermission{Track::mic, true}, R"({"code":"no_permission","track":"mic","still_running":true})"},
      {"code only", n::SlotsFull{}, R"({"code":"slots_full"})"},
  };
  // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON values
  // might not notice.
  for (const auto& r : rows) EXPECT_EQ(r.notice.to_json().dump(), r.want) << r.what;
}

// One of each of the 24 notices, every optional present where it can be.
std::vector<Notice> one_of_each() {
  // The order follows the numeric values of `NoticeCode`, because the test below compares each
  // code with its index. A new notice has to go in at the matching place. The last entry uses the
  // largest 32-bit count to try the upper end of the range.
  return {n::RecordingNow{1, 1},
          n::PausedNow{2, 2},
          n::TranscribingNow{3, 3},
          n::NotClosedYet{4, 4, 4, false},
          n::SaveInterrupted{5, 5, 5, true},
          n::CrashedWithNothing{true, KeptKind::cleared, false},
          n::Crashed{100, 70.0, KeptKind::whole, false},
          n::CaptureLost{100, 60.0},
          n::DiskFull{100, std::nullopt},
          n::StoppedEarly{9},
          n::NoSpeech{10, false},
          n::NothingRecognised{11, 2, true},
          n::AudioShort{12},
          n::NoAudioKept{},
          n::AudioCleared{14},
          n::AudioClearedOnly{},
          n::NoRecognition{},
          n::NoPermission{Track::system, false},
          n::JoinedLate{Track::mic, 18},
          n::MicOff{{19, 20}, false, false},
          n::SilentTrack{Track::mic},
          n::Interrupted{1, 21, "input_device_changed"},
          n::SlotsFull{},
          n::CountDiffers{std::numeric_limits<std::uint32_t>::max(), 23}};
}

TEST(NoticeJson, EveryNoticeValidatesInTheViewLogMetaOp) {
  const auto all = one_of_each();
  // Fatal, since a list of another length would make the index comparison meaningless.
  ASSERT_EQ(all.size(), 24u);
  core::json::Json list = core::json::Json::array();
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all[i].code()), i);
    const auto j = all[i].to_json();
    // The code must be the first key of a notice.
    EXPECT_EQ(j.begin().key(), "code");
    EXPECT_EQ(j["code"], std::string(session::word(all[i].code())));
    list.push_back(j);
  }
  // The fields around the list are plain valid values, so a violation reported here points to a
  // notice.
  core::json::Json op = {{"op", "meta"},         {"state", "done"},          {"speakers", 0},
                         {"unnamed", 0},         {"audio_kept", {{"kind", "whole"}}},
                         {"notices", list},      {"display_name", "Weekly"}, {"lines", 0},
                         {"unrecognised", 0}};
  const auto violations = core::contract::schema::validate_value(core::contract::schema::Contract::view_op, op, "view.jsonl");
  for (const auto& v : violations) ADD_FAILURE() << v.display();

  // The schema does catch a notice that carries a stray key.
  op["notices"][0]["from_file"] = false;
  // `from_file` is a member of some notices that is not written to their JSON. Adding it to the
  // first notice must fail, which proves that the check above really looks inside the list.
  EXPECT_FALSE(core::contract::schema::validate_value(core::contract::schema::Contract::view_op, op, "view.jsonl").empty());
}

TEST(NoticeSay, EachNoticeThroughItsPhrase) {
  // This book prints the phrase key followed by its arguments, so a row shows both which phrase
  // was chosen and what was passed to it.
  const auto& book = render::Untranslated::shared();
  struct Row {
    const char* what;
    Notice notice;
    const char* want;
  };
  // Seconds become clock times: 65 is 1:05, 600 is 10:00, and 12.5 rounds up to 0:13. A reach adds
  // a second time when present. For a crash the kind of audio kept picks the phrase, but a meeting
  // from a file has its own phrase whatever was kept. The interrupted file phrase leaves out the
  // line and speaker counts.
  const std::vector<Row> rows{
      {"recording", n::RecordingNow{65, 4}, "{recording 1:05 4}"},
      {"paused", n::PausedNow{65, 4}, "{paused 1:05 4}"},
      {"transcribing", n::TranscribingNow{65, 4}, "{transcribing 1:05 4}"},
      {"not closed", n::NotClosedYet{600, 12, 3, false}, "{not-closed-yet 10:00 12 3 quorvel stop}"},
      {"not closed, file", n::NotClosedYet{600, 12, 3, true}, "{transcription-interrupted 10:00 quorvel stop}"},
      {"save interrupted", n::SaveInterrupted{600, 12, 3, false}, "{save-interrupted 10:00 12 3 quorvel stop}"},
      {"save interrupted, file", n::SaveInterrupted{600, 12, 3, true}, "{transcription-interrupted 10:00 quorvel stop}"},
      {"crashed with nothing", n::CrashedWithNothing{false, KeptKind::none, false}, "{crashed-with-nothing}"},
      {"crashed with nothing, whole", n::CrashedWithNothing{true, KeptKind::whole, false}, "{crashed-nothing-transcribed}"},
      {"crashed with nothing, file", n::CrashedWithNothing{true, KeptKind::whole, true}, "{crashed-file-with-nothing}"},
      {"crashed whole", n::Crashed{100, std::nullopt, KeptKind::whole, false}, "{crashed-whole 1:40}"},
      {"crashed whole, reach", n::Crashed{100, 70.0, KeptKind::whole, false}, "{crashed-whole 1:40 1:10}"},
      {"crashed short", n::Crashed{100, std::nullopt, KeptKind::short_, false}, "{crashed 1:40}"},
      {"crashed short, reach", n::Crashed{100, 70.0, KeptKind::short_, false}, "{crashed 1:40 1:10}"},
      {"crashed none", n::Crashed{100, std::nullopt, KeptKind::none, false}, "{crashed-with-no-audio 1:40}"},
      {"crashed none, reach", n::Crashed{100, 70.0, KeptKind::none, false}, "{crashed-with-no-audio 1:40 1:10}"},
      {"crashed cleared", n::Crashed{100, std::nullopt, KeptKind::cleared, false}, "{crashed-cleared 1:40}"},
      {"crashed cleared, reach", n::Crashed{100, 70.0, KeptKind::cleared, false}, "{crashed-cleared 1:40 1:10}"},
      {"crashed file", n::Crashed{100, 70.0, KeptKind::none, true}, "{crashed-file 1:40 1:10}"},
      {"capture lost", n::CaptureLost{100, std::nullopt}, "{capture-lost 1:40 quorvel start}"},
      {"capture lost, reach", n::CaptureLost{100, 60.0}, "{capture-lost 1:40 1:00 quorvel start}"},
      {"disk", n::DiskFull{100, 60.0}, "{disk-full 1:40 1:00}"},
      {"stopped early", n::StoppedEarly{9}, "{stopped-early 0:09}"},
      {"audio kept", n::AudioShort{12}, "{audio-kept 0:12}"},
      {"no audio kept", n::NoAudioKept{}, "{no-audio-kept}"},
      {"cleared", n::AudioCleared{14}, "{audio-cleared 0:14}"},
      {"cleared only", n::AudioClearedOnly{}, "{audio-cleared}"},
      {"no recognition", n::NoRecognition{}, "{no-recognition}"},
      {"silent", n::SilentTrack{Track::system}, "{system-silent}"},
      {"whole mic off", n::MicOff{{0, std::nullopt}, true, true}, "{mic-off-whole}"},
      {"interrupted: count, why, at", n::Interrupted{3, 12.5, "slept"}, "{interrupted 3 0:13 slept}"},
      {"count differs: found then said", n::CountDiffers{3, 5}, "{count-differs 3 5}"},
      {"slots full", n::SlotsFull{}, "{slots-full}"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.notice.say(book), r.want) << r.what;
  // Every notice is worded.
  for (const auto& notice : one_of_each()) EXPECT_FALSE(notice.say(book).empty());
}

}  // namespace notices_test

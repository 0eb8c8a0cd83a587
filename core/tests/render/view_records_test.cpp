// The records a meeting view is read as: row states, rows, summaries, minutes
// and meta values, and their JSON forms.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/view/meeting_view.hpp"
#include "contract/view/records.hpp"

#include "records.hpp"

namespace view_records_test {

namespace session = core::contract::session;
namespace view = core::contract::view;
namespace minutes = core::contract::minutes;
namespace render = core::contract::render;
using session::Detail;
using session::RunState;
using session::Source;
using session::StopReason;
using session::Track;
using view::MeetingView;
using view::RowState;
using L = render::Liveness;

namespace {

// Builds a standing transcript line on the system track. The default confidence of 0.9 keeps a
// line from counting as uncertain: ShownLines expects 0.7 to be certain and 0.69 not.
session::TranscriptLine line(std::string id, double t0, double t1, std::string text, std::string speaker = "S1",
                             double conf = 0.9) {
  session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.track = Track::system;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.lang = "en";
  l.conf = conf;
  return l;
}

using test_support::weekly_meeting;

// The words come from the shared Untranslated object, so expected texts hold raw placeholders: a
// speaker with no name appears as "{speaker} 2", not as a phrase in some language. The view keeps
// only a pointer to that object. The recorder's liveness is passed in here, so a test chooses it
// freely and needs no running process.
render::View context(L recorder = L::none) {
  render::View v;
  v.words = &render::Untranslated::shared();
  v.recorder = recorder;
  return v;
}

// Takes the package by value: a test that builds several views from one package passes a copy and
// can go on changing its own, while a last use moves it in.
MeetingView build(session::Package p, L recorder = L::none) { return MeetingView::of(std::move(p), context(recorder)); }

// With automatic set, a live recording gets a next_summary_at and a minutes_after_save. Tests that
// want the manual case start from this and clear the flag, so that only one thing differs.
view::Writing automatic_writing() {
  view::Writing w;
  w.lang = "en";
  w.automatic = true;
  return w;
}

// One row of the state table: the inputs that can sway the row state, and the state they must
// give. An empty run stands for a meeting with no state at all, and then pid, the two counts and
// pending_transcript are not applied.
struct RowCase {
  const char* name;
  std::optional<RunState> run;
  L recorder;
  std::vector<Source> sources;
  std::optional<StopReason> stop;
  bool pid;
  int lines;  // 0 none, 1 one with words, 2 one blank
  std::uint64_t recognised;
  std::uint64_t utterances;
  bool pending_transcript;
  RowState want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RowCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

const std::vector<Source> kLive{Source::mic, Source::system};
const std::vector<Source> kFile{Source::file};

class RowStates : public testing::TestWithParam<RowCase> {};

// Turns a table row into a package and checks the state its view reports. The rows overlap on
// purpose: several meet more than one condition, so they pin the order of the rules as well as the
// rules themselves.
TEST_P(RowStates, FirstRuleThatAppliesDecides) {
  const auto& c = GetParam();
  auto p = weekly_meeting(c.run, c.sources);
  p.meta.stop_reason = c.stop;
  // The "no state" row has no run, so there is no state object to write into.
  if (p.state) {
    // Only the presence of a pid matters to the table. Whether the recorder lives comes
    // separately, from c.recorder.
    if (c.pid) p.state->pid = 4242;
    p.state->recognised = c.recognised;
    p.state->utterances = c.utterances;
    if (c.pending_transcript) p.state->pending_transcription.push_back({});
    // A file the user stopped gets 40 of its 100 seconds transcribed, which makes it stopped_early
    // even though it has words. Of the rows here, only "file stopped short" meets both conditions.
    if (c.stop == StopReason::user && c.sources == kFile) {
      p.state->duration_s = 100;
      p.state->transcribed_s = 40;
    }
  }
  if (c.lines == 1) p.transcript.push_back(line("u000001", 1, 2, "hello"));
  // The text is blank but not empty, so the line exists in the transcript and yet brings no words.
  if (c.lines == 2) p.transcript.push_back(line("u000001", 1, 2, "  "));
  EXPECT_EQ(build(std::move(p), c.recorder).row_state(), c.want) << c.name;
}

// Neighbouring rows differ in little, to show what decides. A finalizing file is transcribing
// while it has a pid and finalizing without one. A done meeting with words turns to not_saved if
// its recorder left it behind, and to disk_full or crashed by its stop reason. With no stop
// reason, lines outweigh the counts: blank lines give nothing_recognised although recognised is 5,
// while no lines and recognised 3 give done. With no lines and both counts zero the result is
// no_voice.
INSTANTIATE_TEST_SUITE_P(
    Table, RowStates,
    testing::Values(
        RowCase{"no state", std::nullopt, L::none, kLive, std::nullopt, false, 1, 0, 0, false, RowState::idle},
        RowCase{"recording, recorder gone", RunState::recording, L::gone, kLive, {}, true, 1, 0, 0, false,
                RowState::not_saved},
        RowCase{"recording, not asked", RunState::recording, L::none, kLive, {}, true, 0, 0, 0, false,
                RowState::recording},
        RowCase{"file while recording", RunState::recording, L::alive, kFile, {}, true, 0, 0, 0, false,
                RowState::transcribing},
        RowCase{"file finalizing with pid", RunState::finalizing, L::none, kFile, {}, true, 0, 0, 0, false,
                RowState::transcribing},
        RowCase{"file finalizing, pid gone", RunState::finalizing, L::none, kFile, {}, false, 0, 0, 0, false,
                RowState::finalizing},
        RowCase{"finalizing left behind", RunState::finalizing, L::left_behind, kLive, {}, false, 0, 0, 0, false,
                RowState::not_saved},
        RowCase{"left behind wins over done", RunState::done, L::left_behind, kLive, {}, false, 1, 0, 0, false,
                RowState::not_saved},
        RowCase{"disk", RunState::done, L::none, kLive, StopReason::disk, false, 1, 0, 0, false, RowState::disk_full},
        RowCase{"crash while done", RunState::done, L::none, kLive, StopReason::crash, false, 1, 0, 0, false,
                RowState::crashed},
        RowCase{"capture lost", RunState::failed, L::none, kLive, StopReason::capture_lost, false, 1, 0, 0, false,
                RowState::capture_lost},
        RowCase{"failed", RunState::failed, L::none, kLive, {}, false, 1, 0, 0, false, RowState::failed},
        RowCase{"idle", RunState::idle, L::none, kLive, {}, false, 1, 0, 0, false, RowState::idle},
        RowCase{"file stopped short", RunState::done, L::none, kFile, StopReason::user, false, 1, 0, 0, false,
                RowState::stopped_early},
        RowCase{"pending transcript", RunState::done, L::none, kLive, {}, false, 1, 0, 0, true,
                RowState::no_transcript},
        RowCase{"words", RunState::done, L::none, kLive, {}, false, 1, 0, 0, false, RowState::done},
        RowCase{"only blank lines", RunState::done, L::none, kLive, {}, false, 2, 5, 0, false,
                RowState::nothing_recognised},
        RowCase{"no lines, recognised", RunState::done, L::none, kLive, {}, false, 0, 3, 0, false, RowState::done},
        RowCase{"no lines, utterances", RunState::done, L::none, kLive, {}, false, 0, 0, 2, false,
                RowState::nothing_recognised},
        RowCase{"nobody", RunState::done, L::none, kLive, {}, false, 0, 0, 0, false, RowState::no_voice}),
    [](const testing::TestParamInfo<RowCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and names
      // must be unique. "recording, recorder gone" becomes "recording__recorder_gone", so two case
      // names that differ only in punctuation would clash.
      std::string name;
      // The cast matters because isalnum is undefined for negative values, which a plain char may
      // hold.
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(ViewMeta, NoVoiceIsWrittenOnlyWhenTrue) {
  auto quiet = build(weekly_meeting(RunState::done)).view_meta();
  EXPECT_EQ(quiet.state, RowState::no_voice);
  EXPECT_TRUE(quiet.no_voice);
  // The default is false, so this passes only if the key is present and true.
  EXPECT_EQ(quiet.to_json().value("no_voice", false), true);

  auto p = weekly_meeting(RunState::done);
  p.transcript.push_back(line("u000001", 0, 3, "hi"));
  // Flags that are false are left out of the JSON, so the check is for a missing key and not for a
  // false value.
  auto spoke = build(std::move(p)).view_meta().to_json();
  EXPECT_FALSE(spoke.contains("no_voice"));
  EXPECT_FALSE(spoke.contains("stopped_early"));
  EXPECT_FALSE(spoke.contains("retranscribe"));
  EXPECT_FALSE(spoke.contains("guesses"));
}

TEST(ViewMeta, RecorderGoneWhileRecording) {
  auto p = weekly_meeting(RunState::recording);
  p.writing = automatic_writing();
  p.state->pid = 99;
  // The audio runs to 600 s but the last line ends at 250 s. The two differ so that reached_s
  // shows which one it follows: the words.
  p.state->audio_s = 600;
  p.transcript.push_back(line("u000001", 10, 250, "said something"));
  auto gone = build(p, L::gone).view_meta();
  EXPECT_EQ(gone.state, RowState::not_saved);
  // These fields are optionals, and EXPECT_FALSE on an optional asks whether it is empty. A value
  // that is present and false would fail here; that case is written as EXPECT_EQ(..., false).
  EXPECT_FALSE(gone.next_summary_at);
  EXPECT_FALSE(gone.minutes_after_save);
  ASSERT_TRUE(gone.reached_s);
  EXPECT_DOUBLE_EQ(*gone.reached_s, 250);

  auto alive = build(p, L::alive).view_meta();
  EXPECT_EQ(alive.state, RowState::recording);
  // 600 s hold two whole intervals of 300 s, so the next summary falls at the end of the third, at
  // 900 s.
  EXPECT_EQ(alive.next_summary_at, 900);
  EXPECT_EQ(alive.minutes_after_save, true);
  EXPECT_FALSE(alive.reached_s);
}

TEST(ViewMeta, NextSummaryAtCountsWholeIntervals) {
  struct Case {
    std::optional<double> audio;
    std::optional<double> want;
  };
  for (auto [audio, want] : {Case{0.0, 300.0}, Case{299.9, 300.0}, Case{300.0, 600.0}, Case{std::nullopt, 300.0},
                             Case{-5.0, 300.0}}) {
    auto p = weekly_meeting(RunState::recording);
    p.writing = automatic_writing();
    p.state->audio_s = audio;
    EXPECT_EQ(build(std::move(p)).view_meta().next_summary_at, want) << audio.value_or(-1);
  }
  // Never for a file, without automatic writing, or without a Writing at all.
  auto file = weekly_meeting(RunState::recording, {Source::file});
  // Automatic writing is on, so the file source alone must hold back the next summary.
  file.writing = automatic_writing();
  EXPECT_FALSE(build(std::move(file)).view_meta().next_summary_at);
  auto manual = weekly_meeting(RunState::recording);
  manual.writing = automatic_writing();
  manual.writing->automatic = false;
  auto m = build(std::move(manual)).view_meta();
  EXPECT_FALSE(m.next_summary_at);
  // With a Writing that is not automatic the answer is a present false; below, with no Writing at
  // all, there is no answer.
  EXPECT_EQ(m.minutes_after_save, false);
  auto none = build(weekly_meeting(RunState::recording)).view_meta();
  EXPECT_FALSE(none.next_summary_at);
  EXPECT_FALSE(none.minutes_after_save);
  EXPECT_FALSE(none.minutes_jobs);
}

// One package is changed step by step and copied into each view, so each expectation rests on the
// steps before it: no words gives false, words give true, and an owed transcript turns it back to
// false.
TEST(ViewMeta, MinutesAfterSaveNeedsWordsAndNoOwedTranscript) {
  auto p = weekly_meeting(RunState::finalizing);
  p.writing = automatic_writing();
  EXPECT_EQ(build(p).view_meta().minutes_after_save, false);  // nothing said
  p.transcript.push_back(line("u000001", 0, 2, "words"));
  EXPECT_EQ(build(p).view_meta().minutes_after_save, true);
  p.state->pending_transcription.push_back({});
  EXPECT_EQ(build(p).view_meta().minutes_after_save, false);
  EXPECT_FALSE(build(p, L::left_behind).view_meta().minutes_after_save);  // left behind
}

TEST(ViewMeta, UnrecognisedCountsBlankLinesOfASecondOrMore) {
  auto p = weekly_meeting(RunState::done);
  // The blank line of 0.9 s is too short to count, and the blank one of exactly 1 s does count.
  // The third has words, so it counts as a line and not as unrecognised.
  p.transcript = {line("u000001", 0, 0.9, " "), line("u000002", 2, 3, ""), line("u000003", 4, 9, "words")};
  auto m = build(std::move(p)).view_meta();
  EXPECT_EQ(m.unrecognised, 1u);
  EXPECT_EQ(m.lines, 1u);
}

// A crashed meeting of 100 s whose one audio segment covers all of it, so the audio is kept whole.
// The words end at words_end; zero means no transcript line at all.
session::Package crashed_meeting(double words_end) {
  auto p = weekly_meeting(RunState::done);
  p.meta.stop_reason = StopReason::crash;
  p.state->duration_s = 100;
  session::AudioManifest manifest;
  session::Segment seg;
  seg.track = Track::mic;
  seg.duration_s = 100;
  manifest.segments.push_back(seg);
  p.manifest = manifest;
  if (words_end > 0) p.transcript.push_back(line("u000001", 0, words_end, "spoke"));
  return p;
}

// With 100 s of audio, words that end at 70 s still ask for a new transcription and words that end
// at 70.01 s do not. No words at all counts as stopping short.
TEST(ViewMeta, RetranscribeACrashWhoseWordsStopShort) {
  struct Case {
    double words_end;
    bool want;
  };
  for (auto [end, want] : {Case{70, true}, Case{70.01, false}, Case{0, true}, Case{100, false}}) {
    auto v = build(crashed_meeting(end));
    EXPECT_EQ(v.row_state(), RowState::crashed);
    EXPECT_EQ(v.audio_kept.kind, render::KeptKind::whole);
    EXPECT_EQ(v.view_meta().retranscribe, want) << end;
  }
  // Words ending at 10 s would ask for a new transcription, so in each of the three variants the
  // one changed field is what turns it off: audio cleared, no segments, or a stop that was not a
  // crash.
  auto cleared = crashed_meeting(10);
  cleared.manifest->cleared_at = "2024-04-01T00:00:00Z";
  EXPECT_FALSE(build(std::move(cleared)).view_meta().retranscribe);
  auto no_segments = crashed_meeting(10);
  no_segments.manifest->segments.clear();
  EXPECT_FALSE(build(std::move(no_segments)).view_meta().retranscribe);
  auto user = crashed_meeting(10);
  user.meta.stop_reason = StopReason::user;
  EXPECT_FALSE(build(std::move(user)).view_meta().retranscribe);
}

// Three lines give two rows, since the middle one holds only white space. Text is trimmed, and the
// space after the full-width comma goes too. A stored name of blanks counts as no name, yet a real
// name keeps its outer spaces.
TEST(ShownLines, RowsOfLinesWithWords) {
  auto p = weekly_meeting(RunState::done);
  p.speakers.speakers["S1"].name = "   ";
  p.speakers.speakers["S2"].name = " Ada ";
  p.transcript = {line("u000001", 0, 1, "  first  ", "S1", 0.7), line("u000002", 1, 2, " \t", "S1"),
                  line("u000003", 2, 3, "好的， 我们开始。 ", "S2", 0.69)};
  auto rows = build(std::move(p)).shown_lines();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "first");
  EXPECT_FALSE(rows[0].name);
  EXPECT_FALSE(rows[0].uncertain);
  EXPECT_EQ(rows[1].name, " Ada ");  // as stored
  EXPECT_EQ(rows[1].text, "好的，我们开始。");
  EXPECT_TRUE(rows[1].uncertain);
  // A missing name is written as null and uncertain is written even when false, unlike the flags
  // of the meta, which are dropped.
  EXPECT_EQ(view::line_text(rows[0].to_json()),
            R"({"id":"u000001","t0":0.0,"t1":1.0,"track":"system","speaker":"S1","name":null,"text":"first",)"
            R"("uncertain":false})");
}

// Covers one minute from t0. A NaN start therefore gives a NaN end as well.
session::SummaryLine summary(std::string id, double t0, std::string text) {
  session::SummaryLine s;
  s.id = std::move(id);
  s.t0 = t0;
  s.t1 = t0 + 60;
  s.lang = "en";
  s.text = std::move(text);
  return s;
}

TEST(ShownSummaries, SortedByStartThenIdBytes) {
  auto p = weekly_meeting(RunState::done);
  // "s9" and "s10" start together, so the id decides, and by bytes "s10" comes first because '1'
  // is below '9'. An order by number would swap them.
  p.summaries = {summary("s9", 60, "b"), summary("s10", 60, "a"), summary("s1", 0, "c"),
                 summary("s0", std::numeric_limits<double>::quiet_NaN(), "d")};
  auto shown = build(std::move(p)).shown_summaries();
  ASSERT_EQ(shown.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& s : shown) ids.push_back(s.id);
  // The NaN start compares only by id, so it settles before everything with a larger id.
  EXPECT_EQ(ids, (std::vector<std::string>{"s0", "s1", "s10", "s9"}));
}

TEST(ShownSummaries, PeopleAndBackground) {
  auto p = weekly_meeting(RunState::done);
  p.transcript = {line("u000001", 0, 5, "hello", "S1"), line("u000002", 5, 9, "hi", "S2")};
  p.speakers.speakers["S1"].name = "Ada";
  // One speaker is written bare and the other in braces, since both forms must be replaced. S1 has
  // a name and S2 has none, so S2 falls back to the untranslated "{speaker} 2".
  auto s = summary("s1", 0, "  S1 and {S2} agreed. ");
  s.background.push_back({" S1 ", "an idea of S2", std::string("https://www.example.org/x")});
  s.background.push_back({"earlier", "see", std::string("meeting:2024-01-01 Standup")});
  p.summaries = {s, summary("s2", 90, "plain")};
  auto shown = build(std::move(p)).shown_summaries();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Ada and {speaker} 2 agreed.");
  ASSERT_EQ(shown[0].background.size(), 2u);
  EXPECT_EQ(shown[0].background[0].term, "Ada");
  EXPECT_EQ(shown[0].background[0].text, "an idea of {speaker} 2");
  EXPECT_EQ(shown[0].background[0].site, "example.org");
  EXPECT_FALSE(shown[0].background[1].site);
  auto j = shown[0].to_json();
  EXPECT_EQ(view::line_text(j["background"][1]),
            R"({"term":"earlier","text":"see","source":"meeting:2024-01-01 Standup"})");
  // A summary with no background leaves the key out and does not write an empty list.
  EXPECT_FALSE(shown[1].to_json().contains("background"));
}

TEST(ShownMinutes, PeoplePutInAndRefsLeadToStandingLines) {
  auto p = weekly_meeting(RunState::done);
  auto old = line("u000001", 0, 5, "hello", "S1");
  // The first line gives way to u000002. The minutes below still refer to u000001, and the view
  // must follow the replacement so that a reference opens a line that is shown.
  old.replaced_by = std::vector<std::string>{"u000002"};
  p.transcript = {old, line("u000002", 0, 5, "hello again", "S1")};
  p.speakers.speakers["S1"].name = "Ada";
  // The package holds minutes by shared pointer, so they are filled in through m first and then
  // shared with the package.
  auto m = std::make_shared<minutes::Minutes>();
  m->lang = "en";
  m->summary = "{S1} opened. ";
  m->recap.push_back({"{S1} said hello ", {"u000001"}});
  minutes::NextStep step;
  step.todo = "Write it up";
  step.owner = "{S1}";
  step.due_note = "before {S1} leaves";
  step.refs = {"u000001"};
  m->next_steps.push_back(step);
  p.minutes["en"] = m;
  auto shown = build(std::move(p)).shown_minutes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Ada opened.");
  // The trailing space stays in a recap item, while the summary is trimmed.
  EXPECT_EQ(shown[0].recap[0].text, "Ada said hello ");
  EXPECT_EQ(shown[0].recap[0].refs, std::vector<std::string>{"u000002"});
  // The step sets no due date, only a note, so due is written as null and due_note has its speaker
  // put in.
  EXPECT_EQ(view::line_text(shown[0].to_json()),
            R"({"lang":"en","summary":"Ada opened.","recap":[{"text":"Ada said hello ","refs":["u000002"]}],)"
            R"("next_steps":[{"todo":"Write it up","owner":"Ada","due":null,"due_note":"before Ada leaves",)"
            R"("refs":["u000002"]}]})");
}

TEST(ViewMeta, JsonFormKeepsKeyOrder) {
  auto p = weekly_meeting(RunState::done);
  p.meta.title = "Weekly";
  p.meta.ended_at = "2024-03-01T10:10:00Z";
  p.writing = automatic_writing();
  // The pause is a start and an end, not a length: 10 to 20.25 takes off 10.25 s.
  p.state->paused.push_back({10, 20.25});
  // The second line is blank and 1.5 s long, so it counts as unrecognised, and S2, who has no
  // other line, does not count as a speaker.
  p.transcript = {line("u000001", 0, 30, "hello", "S1"), line("u000002", 30, 31.5, "", "S2")};
  // A guess is not a name: S1 is listed under guesses and still counts as unnamed.
  p.speakers.speakers["S1"].guess = session::Guess{"Ada", {"u000001"}};
  auto m = build(std::move(p)).view_meta();
  auto j = m.to_json();
  std::vector<std::string> order;
  for (auto it = j.begin(); it != j.end(); ++it) order.push_back(it.key());
  // The whole list is compared, so this also proves that keys without a value, such as
  // next_summary_at or reached_s, are absent. A new key in the JSON must be added here in its
  // place.
  EXPECT_EQ(order, (std::vector<std::string>{"state", "duration_s", "speakers", "unnamed", "audio_kept", "notices",
                                              "display_name", "lines", "unrecognised", "minutes_jobs", "guesses"}));
  EXPECT_DOUBLE_EQ(j["duration_s"].get<double>(), 589.75);  // 600 less 10.25 paused
  EXPECT_EQ(view::line_text(j["audio_kept"]), R"({"kind":"whole"})");
  EXPECT_EQ(view::line_text(j["minutes_jobs"]), R"({"zh":"none","en":"minutes"})");
  EXPECT_EQ(view::line_text(j["guesses"]), R"([{"speaker":"S1","name":"Ada","refs":["u000001"],"count":1}])");
  EXPECT_EQ(j["speakers"], 1);
  EXPECT_EQ(j["unnamed"], 1);
  EXPECT_EQ(j["unrecognised"], 1);
}

// Fills a ViewMeta by hand, with no package, to test the JSON form alone. The same 12.5 seconds
// are dropped for whole audio and written for short audio. The enumerator ends in an underscore
// because short is a C++ keyword; the JSON says "short".
TEST(ViewMeta, KeptSecondsOnlyWhenShort) {
  view::ViewMeta m;
  m.audio_kept = render::Kept{render::KeptKind::whole, 12.5};
  EXPECT_EQ(view::line_text(m.to_json()["audio_kept"]), R"({"kind":"whole"})");
  m.audio_kept = render::Kept{render::KeptKind::short_, 12.5};
  EXPECT_EQ(view::line_text(m.to_json()["audio_kept"]), R"({"kind":"short","seconds":12.5})");
}

// A recording whose recorder is gone must give exactly one notice, and its code goes into the JSON
// as text, not as a number.
TEST(ViewMeta, NoticesComeFromTheView) {
  auto p = weekly_meeting(RunState::recording);
  p.meta.status = "recording";
  p.state->audio_s = 600;
  p.transcript = {line("u000001", 0, 30, "hello", "S1")};
  auto m = build(std::move(p), L::gone).view_meta();
  ASSERT_EQ(m.notices.size(), 1u);
  EXPECT_EQ(m.notices[0].code(), render::NoticeCode::not_closed_yet);
  EXPECT_EQ(m.to_json()["notices"][0]["code"], "not_closed_yet");
}

TEST(LineText, CompactOrEmpty) {
  // The order is that of insertion, "op" before "id", and there are no spaces. Other tests compare
  // whole strings from line_text and rely on both.
  EXPECT_EQ(view::line_text(session::Json{{"op", "hide"}, {"id", "u1"}}), R"({"op":"hide","id":"u1"})");
  // Text that is not UTF-8 is replaced, never lost with the whole line.
  EXPECT_FALSE(view::line_text(session::Json{{"text", std::string("\xff")}}).empty());
}

}  // namespace

}  // namespace view_records_test

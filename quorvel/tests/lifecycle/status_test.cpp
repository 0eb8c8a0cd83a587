// `status` and `status --all` run as a process over meetings in every state.
#include <unistd.h>

#include "meeting_fixture.hpp"

namespace {

using namespace meeting_fixture;
using core::contract::session::StopReason;
using core::json::Json;

class Status : public Library {};

// With no meetings, both forms give the same sentence and the same JSON list. Plain `status` then
// answers with an empty "sessions" list, not with the object of a single meeting.
TEST_F(Status, EmptyLibraryIsNotAFailure) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"status", "--all"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "There are no meetings in this library yet.\n");
    auto extended = args;
    extended.push_back("--json");
    r = run(extended);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(json_of(r), Json::parse(R"({"sessions":[]})"));
  }
}

// The first sentence and the JSON state of each kind of meeting.
TEST_F(Status, EachStateGivesItsWordAndFirstSentence) {
  // The test's own pid stands in for a live recorder: it is sure to be running while the command
  // looks at it.
  const auto me = static_cast<std::uint32_t>(::getpid());
  State separating = state(RunState::finalizing, me, Detail::separating);
  // 0.404 is 40.4 percent, which the sentence tells as the whole number 40%.
  separating.progress = 0.404;
  State failed = state(RunState::failed);
  // An error of nothing but blanks counts as no error text, so the general sentence is expected
  // instead of an empty reason.
  failed.error = "  \n ";
  State done = state(RunState::done);
  done.recognised = 3;
  done.utterances = 3;
  done.duration_s = 125;
  struct Case {
    std::string name;
    State st;
    std::string word;
    // How the text output has to begin. An empty string matches any output, so for "gone" and
    // "done" only the JSON word is really checked.
    std::string sentence;
  } cases[] = {
      {"preparing", state(RunState::recording, std::nullopt, Detail::preparing), "recording",
       "Getting this recording ready, "},
      {"live", state(RunState::recording, me, Detail::capturing), "recording", "Recording "},
      {"gone", state(RunState::recording, dead_pid(), Detail::capturing), "recording-stale", ""},
      {"separating", separating, "finalizing", "Identifying speakers, 40% done."},
      {"failed", failed, "failed", "This meeting didn't finish."},
      {"done", done, "done", ""},
      {"idle", state(RunState::idle), "idle", "Not started."},
  };
  // All the meetings exist before the first command runs, so each status has to pick its own by
  // name from among the others.
  for (auto& c : cases) meeting(c.name, c.st);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"status", c.name});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.sentence)) << r.out;
    r = run({"status", c.name, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json o = json_of(r);
    EXPECT_EQ(o["state"], c.word);
    EXPECT_EQ(o["session"], c.name);
  }
}

// The microphone's off times are told on the recording's own clock, as the
// notes and --json give them, pauses included.
TEST_F(Status, MicOffTimesAreOnTheRecordingsClockAsInTheNotes) {
  using core::contract::session::MicOff;
  State done = state(RunState::done);
  done.utterances = 1;
  done.recognised = 1;
  done.duration_s = 20;
  // The pause from 3 to 11 must not be taken off the later times: without its 8 seconds, 37.79 to
  // 44.91 would be told as about 30 to 37 instead of 38 to 45.
  done.paused = {MicOff{3, 11}};
  done.mic_off = {MicOff{37.79, 44.91}, MicOff{5, 9}};  // the second lay wholly in the pause
  auto s = meeting("m", done);
  add_line(s, "l1", 0, 1, "hello");
  const auto r = run({"status", "m"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string said = "The microphone was off from 38 seconds to 45 seconds into the meeting.";
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  // The off time inside the pause is still told, neither dropped nor moved to the pause's edge.
  EXPECT_NE(r.out.find("The microphone was off from 5 seconds to 9 seconds into the meeting."), std::string::npos)
      << r.out;
  // The JSON keeps the fractions that the sentence rounds. The flag stands before the command here
  // and after it in the other tests; both orders have to work.
  const auto json = Json::parse(run({"--json", "status", "m"}).out);
  EXPECT_EQ(json["mic_off"][0], Json::parse(R"({"from_s": 37.79, "to_s": 44.91})")) << json.dump();
}

// A path selects the library that holds the meeting, and with it the language.
TEST_F(Status, AMeetingNamedByItsPathSpeaksItsLibrarysLanguage) {
  // The configured library is the English one and the runs below pass no --library, so Chinese
  // output can only come from the path given.
  spill(scratch.app() / "config.json", Json{{"library", lib.string()}}.dump());
  const fs::path english = lib;
  // The fixture makes meetings in whatever `lib` names, so it is pointed at the second library for
  // one meeting and then put back.
  lib = scratch.root() / "other";
  test_support::make_library(lib, "zh");
  meeting("there", state(RunState::idle));
  lib = english;
  meeting("here", state(RunState::idle));
  const std::vector<std::string> env{"QUORVEL_DEVICE_NAME=" + device};
  auto r = scratch.run({"status", (scratch.root() / "other" / "there").string()}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("尚未开始。")) << r.out;
  r = scratch.run({"status", (lib / "here").string()}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Not started.")) << r.out;
}

TEST_F(Status, StaleRecordingNamesStopAndRegeneratesItsNotes) {
  auto s = meeting("gone", state(RunState::recording, dead_pid(), Detail::capturing));
  add_line(s, "l1", 0, 4, "hello there");
  // With the notes removed, finding meeting.md after the command shows that status wrote it again
  // from the records.
  std::filesystem::remove(s.dir() / "meeting.md");
  auto r = run({"status", "gone"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("quorvel --library"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" stop"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(s.dir() / "meeting.md"));
  // Nothing of the meeting's own records changed: it is still recording.
  auto st = s.read_state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, RunState::recording);
}

// A dead pid of a meeting another computer records says nothing about its recorder.
TEST_F(Status, AnotherComputersRecordingIsNeverStale) {
  // The same kind of record under this computer's name is told as "recording-stale", as the "gone"
  // meeting shows; the other device name alone makes the difference.
  meeting("theirs", state(RunState::recording, dead_pid(), Detail::capturing), "Weekly", "2024-01-01T10:00:00Z",
          {Source::mic, Source::system}, "other-box");
  auto r = run({"status", "theirs", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r)["state"], "recording");
}

TEST_F(Status, UnreadableStateIsPackageCorrupt) {
  auto s = meeting("broken", state(RunState::done));
  // A valid meeting is made first and only its state is cut short, so the meeting is found and the
  // reading fails, which ends with 7.
  spill(s.state_path(), "{");
  auto r = run({"status", "broken", "--json"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(json_of(r)["error"], "package_corrupt");
}

// Two meetings are live and none is named: status tells of one and counts the other, hence "1
// more". Once a meeting is named, the others are left out, and the JSON has no also_running key at
// all.
TEST_F(Status, ImplicitMeetingIsNamedAndOthersCounted) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  meeting("a", state(RunState::recording, me, Detail::capturing), "First", "2024-01-01T09:00:00Z");
  meeting("b", state(RunState::recording, me, Detail::capturing), "Second", "2024-01-01T10:00:00Z");
  auto r = run({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1 more meeting is running."), std::string::npos) << r.out;
  r = run({"status", "a", "--json"});
  EXPECT_FALSE(json_of(r).contains("also_running"));
}

// What status says from speakers.json: read once with the records, and a file
// that does not read takes back every speaker fact, never the command.
TEST_F(Status, SpeakerFactsComeFromTheSpeakersFileOnlyWhenItReads) {
  State done = state(RunState::done);
  // The count in the state differs on purpose from what the speakers file leads to, so the number
  // in the answer shows its source: 5 appears only when the file is broken, and 1 whenever it
  // reads, even with an empty speakers object.
  done.speakers = 5;
  struct Case {
    std::string name;
    std::string file;
    bool slots_full_said;
    // True only for "listed", which names a speaker but has no diarization. Adding diarization, or
    // naming nobody, takes the mark away.
    bool provisional;
    std::uint64_t speakers;
  } cases[] = {
      {"listed", R"({"speakers": {"S1": {"seconds": 2.0}}, "slots_full": true})", true, true, 1},
      {"diarized",
       R"({"speakers": {"S1": {"seconds": 2.0}}, "diarization": [{"t0": 0, "t1": 2, "cluster": "mic-0"}]})", false,
       false, 1},
      {"unlisted", R"({"speakers": {}})", false, false, 1},
      {"broken", R"({"speakers": {"S1": )", false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session s = meeting(c.name, done);
    add_line(s, "m-1", 0.0, 2.0, "hello there");
    spill(s.speakers_path(), c.file);
    auto r = run({"status", c.name});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("More than 8 people") != std::string::npos, c.slots_full_said) << r.out;
    r = run({"status", c.name, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json o = json_of(r);
    // The key is left out when it doesn't apply, so its presence is compared and not its value.
    EXPECT_EQ(o.contains("speakers_provisional"), c.provisional) << o.dump();
    EXPECT_EQ(o["speakers"], c.speakers) << o.dump();
  }
}

TEST_F(Status, TextFromMeetingFilesIsMadeHarmlessForTheTerminal) {
  State failed = state(RunState::failed);
  // ESC ] 0 ; starts the sequence that sets a terminal's window title, and BEL ends it. Printed
  // raw, it would act on the reader's terminal.
  failed.error = "boom \x1b]0;owned\x07";
  meeting("f", failed);
  auto r = run({"status", "f"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // The escape byte has to appear spelled out as the four characters \x1b, so the reader still
  // sees that something was there.
  EXPECT_NE(r.out.find("\\x1b"), std::string::npos) << r.out;
}

TEST_F(Status, AllListsNewestFirstWithRowWords) {
  State paused = state(RunState::recording, static_cast<std::uint32_t>(::getpid()), Detail::paused);
  // A pause without an end is one that is still going on.
  paused.paused.push_back({5.0, std::nullopt});
  meeting("old", state(RunState::done), "Old", "2024-01-01T08:00:00Z");
  meeting("paused", paused, "Paused", "2024-01-02T08:00:00Z");
  // This start can't be read as a date, so the row says "date unknown" and comes after the dated
  // ones, while the JSON passes the text on unchanged.
  meeting("undated", state(RunState::done), "Undated", "yesterday");
  auto r = run({"status", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Position 0 means the newest meeting is the very first row, although it was made after "Old";
  // rows follow the start time, not the order of making.
  EXPECT_EQ(r.out.find("2024-01-02 08:00 | Paused | paused | paused"), 0u) << r.out;
  EXPECT_LT(r.out.find("| Old |"), r.out.find("date unknown | Undated"));
  r = run({"status", "--all", "--json"});
  const Json rows = json_of(r)["sessions"];
  ASSERT_EQ(rows.size(), 3u);
  // The JSON keeps the recorded state for a paused meeting; the word "paused" belongs to the text
  // row.
  EXPECT_EQ(rows[0]["state"], "recording");
  EXPECT_EQ(rows[0]["alive"], true);
  EXPECT_EQ(rows[2]["started_at"], "yesterday");
  EXPECT_EQ(rows[2]["created_at"], "yesterday");
}

}  // namespace

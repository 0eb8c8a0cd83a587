// The label command, run as the built program: choosing the speaker, the name
// rules, the edit of speakers.json, the answer, and the voice enrolled from
// espeak-ng speech with the generated models.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "../recorder/recorder_fixture.hpp"
#include "contract/session/standing.hpp"
#include "label/label.hpp"
#include "people_fixture.hpp"
#include "support/log_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using people_fixture::People;
using session::RunState;
using core::json::Json;

class Label : public People {};

TEST_F(Label, TheSpeakerIsChosenByNumberInEveryShownForm) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", ""}, {"S3", ""}, {"S10", ""}});
  for (const std::string typed : {"S3", "s3", "Speaker 3", "说话人 3", "S 3", " S3", "'S3'", "\"speaker 3\"", "S03"}) {
    SCOPED_TRACE(typed);
    auto r = run({"--json", "label", s.id(), typed, "Carol", "--no-enroll"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(json_of(r)["speaker"], "S3");
    EXPECT_EQ(speakers_of(s).speakers["S3"].name, "Carol");
  }
}

TEST_F(Label, RefusesWhatIsNoSpeakerOfTheMeetingAndSaysWhoIs) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", "Bob"}, {"S3", ""}, {"S10", ""}});
  auto r = run({"label", s.id(), "S4", "Ann"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "There is no S4 in this meeting. The speakers in it are Speaker 1 (Bob), Speaker 3, Speaker 10.\n");
  r = run({"label", s.id(), "Bob", "Ann"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Bob is the name of Speaker 1 in this meeting. To rename them, use \"Speaker 1\".\n");

  // Without a speaker line: wait while it records, nobody once it is done.
  auto recording = meeting("20240101-1100-weekly-bbbb", state(RunState::recording));
  auto done = meeting("20240101-1200-weekly-cccc", state(RunState::done));
  EXPECT_EQ(run({"label", recording.id(), "S1", "Ann"}).err,
            "No speaker has been recognized in this meeting yet. Wait for the transcript, then name one.\n");
  EXPECT_EQ(run({"label", done.id(), "S1", "Ann"}).err,
            "No speakers were told apart in this meeting, so there's no one to name.\n");
  r = run({"--json", "label", s.id(), "S4", "Ann"});
  EXPECT_EQ(json_of(r)["error"], "no_such_speaker");
  EXPECT_EQ(json_of(r)["which"], "S4");
}

// Names become folder names of the library: the naming rules hold before anything is written.
TEST_F(Label, RefusesNamesThatBreakTheNamingRules) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", ""}});
  const std::string sixty_four_wide(64, 'x');
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xe5\xbc\xa0";  // 张, three bytes each
  struct Case {
    std::string name;
    std::string why;
  } cases[] = {{"a/b", "reserved"},   {"a|b", "reserved"}, {"a\tb", "invisible"}, {" Ann", "edges"},
               {"Ann.", "edges"},     {"..", "edges"},  {"a/b.", "reserved"},  {sixty_four_wide + "y", "too_long"},
               {"Ann\x7f", "invisible"}};
  const auto before = test_support::slurp(s.speakers_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"--json", "label", s.id(), "S1", c.name});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(json_of(r)["error"], "bad_name");
    EXPECT_EQ(json_of(r)["why"], c.why);
  }
  EXPECT_EQ(test_support::slurp(s.speakers_path()), before);
  EXPECT_FALSE(fs::exists(lib / ".quorvel" / "enroll"));
  EXPECT_EQ(run({"label", s.id(), "S1", wide, "--no-enroll"}).code, 0);
}

TEST_F(Label, ByLineTheNameGoesToWhoeverSaidItAndIsRecordedOnce) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", ""}, {"S2", ""}});
  say(s, "u000042", "?", 20.0, 24.0);
  for (int i = 0; i < 2; ++i) {
    auto r = run({"--json", "label", s.id(), "S1", "Dana", "--line", "u000002", "--no-enroll"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_of(r)["speaker"], "S2");
  }
  auto sp = speakers_of(s);
  EXPECT_EQ(sp.speakers["S2"].name, "Dana");
  EXPECT_FALSE(sp.speakers["S1"].name);
  ASSERT_EQ(sp.named_by["Dana"].size(), 1u);
  EXPECT_EQ(sp.named_by["Dana"][0].line, "u000002");

  // A line of nobody: the typed speaker decides and no line is recorded.
  ASSERT_EQ(run({"label", s.id(), "S1", "Eve", "--line", "u000042", "--no-enroll"}).code, 0);
  sp = speakers_of(s);
  EXPECT_EQ(sp.speakers["S1"].name, "Eve");
  EXPECT_FALSE(sp.named_by.contains("Eve"));

  auto r = run({"--json", "label", s.id(), "S1", "Eve", "--line", "u000999"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r)["error"], "no_such_line");
}

TEST_F(Label, TwoNumbersUnderOneNameAndTheSameNameAgain) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", "Alice"}, {"S2", ""}});
  auto r = run({"label", s.id(), "S2", "Alice", "--no-enroll"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Speaker 2 is now named Alice. This meeting's transcript and notes are updated.\n"
            "In this meeting, Speaker 1 and Speaker 2 are now one person, Alice.\n"
            "The voice wasn't remembered. Only the name changed.\n");
  r = run({"--json", "label", s.id(), "S2", "Alice", "--no-enroll"});
  EXPECT_EQ(json_of(r), Json::parse(R"({"speaker":"S2","name":"Alice","enrolment":"skipped","enrolled_s":0.0,
                                        "also_called":["S1"]})"));
  EXPECT_FALSE(speakers_of(s).speakers["S2"].enrolled);
  // Nothing changed: the file is not written again.
  const auto stamp = fs::last_write_time(s.speakers_path());
  ::usleep(20000);
  ASSERT_EQ(run({"label", s.id(), "S2", "Alice", "--no-enroll"}).code, 0);
  EXPECT_EQ(fs::last_write_time(s.speakers_path()), stamp);
  EXPECT_EQ(run({"--quiet", "label", s.id(), "S2", "Alice", "--no-enroll"}).out, "");
}

// A record that does not read whole refuses the label before anything is
// written, and the failure names the file.
TEST_F(Label, ADamagedRecordRefusesBeforeAnythingChanges) {
  struct Case {
    std::string file;
    std::function<void(const session::Session&)> damage;
  };
  auto cut = [](const fs::path& p) {
    const auto text = test_support::slurp(p);
    test_support::spill(p, text.substr(0, text.size() / 2));
  };
  const std::vector<Case> cases{
      {"transcript.jsonl",
       [](const session::Session& s) {
         auto text = test_support::slurp(s.transcript_path());
         text.insert(text.size() / 2, std::string(16, '\0'));
         test_support::spill(s.transcript_path(), text);
       }},
      {"meta.json", [&](const session::Session& s) { cut(s.meta_path()); }},
      {"state.json", [&](const session::Session& s) { cut(s.state_path()); }},
      {"speakers.json", [&](const session::Session& s) { cut(s.speakers_path()); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = named("20240101-1000-weekly-" + std::to_string(n++), {{"S1", "Ann"}, {"S2", ""}});
    ASSERT_EQ(run({"label", s.id(), "S2", "Cy", "--no-enroll"}).code, 0);
    c.damage(s);
    std::map<std::string, std::string> before;
    for (const auto& f : fs::recursive_directory_iterator(s.dir()))
      if (f.is_regular_file()) before[f.path().string()] = test_support::slurp(f.path());
    auto r = run({"--json", "label", s.id(), "S1", "Bob", "--no-enroll"});
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    EXPECT_EQ(json_of(r)["error"], "package_corrupt") << r.out;
    EXPECT_NE(json_of(r).value("detail", "").find(c.file), std::string::npos) << r.out;
    std::map<std::string, std::string> after;
    for (const auto& f : fs::recursive_directory_iterator(s.dir()))
      if (f.is_regular_file()) after[f.path().string()] = test_support::slurp(f.path());
    EXPECT_EQ(after, before);
  }
}

// Finalisation may renumber the speakers between the first read and the
// locked edit: the edit then writes nothing.
TEST_F(Label, ARenumberingMeanwhileChangesNothing) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", ""}, {"S2", ""}});
  auto lines = s.read_transcript();
  ASSERT_TRUE(lines.has_value());
  const auto first = quorvel::label::Numbering::of(session::transcript_view(*lines));
  // A line added meanwhile does not matter.
  say(s, "u000003", "S2", 10.0, 14.0);
  auto edited = quorvel::label::update_speakers(s, first, "S1", "Ann", std::nullopt, "2024-01-01T00:00:00Z", false);
  EXPECT_TRUE(edited.numbering_agrees);
  EXPECT_EQ(speakers_of(s).speakers["S1"].name, "Ann");
  // Line u000001 now stands under S2: refused, nothing written.
  auto moved = *lines;
  moved[0].speaker = "S2";
  ASSERT_TRUE(s.rewrite_transcript(moved).has_value());
  const auto before = test_support::slurp(s.speakers_path());
  edited = quorvel::label::update_speakers(s, first, "S1", "Bob", std::nullopt, "2024-01-01T00:00:00Z", false);
  EXPECT_FALSE(edited.numbering_agrees);
  EXPECT_EQ(test_support::slurp(s.speakers_path()), before);
}

// Renaming a speaker named by lines: the lines that gave the old name to this
// speaker go, or, naming by a line, the old name's lines keep an owed flag.
TEST(LabelNamedBy, TheOldNamesLinesFollowTheRename) {
  std::vector<session::TranscriptLine> standing(2);
  standing[0].id = "u000001";
  standing[0].speaker = "S1";
  standing[1].id = "u000002";
  standing[1].speaker = "S2";
  session::Speakers base;
  base.speakers["S1"].name = "Ann";
  base.speakers["S1"].enrolled = true;
  base.named_by["Ann"] = {{"u000001", "t0", {}}, {"u000002", "t0", {}}};

  auto by_number = base;
  quorvel::label::name_in_speakers(by_number, standing, "S1", "Bo", std::nullopt, "t1");
  ASSERT_EQ(by_number.named_by["Ann"].size(), 1u);
  EXPECT_EQ(by_number.named_by["Ann"][0].line, "u000002");
  EXPECT_FALSE(by_number.named_by.contains("Bo"));

  auto by_line = base;
  quorvel::label::name_in_speakers(by_line, standing, "S1", "Bo", std::string("u000001"), "t1");
  ASSERT_EQ(by_line.named_by["Ann"].size(), 2u);
  EXPECT_EQ(by_line.named_by["Ann"][0].enrolled, false);
  ASSERT_EQ(by_line.named_by["Bo"].size(), 1u);
  EXPECT_EQ(by_line.named_by["Bo"][0].at, "t1");
}

// The notes show the name, escaped for Markdown.
TEST_F(Label, TheNotesShowTheNameEscaped) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", ""}});
  ASSERT_EQ(run({"label", s.id(), "S1", "Ann [x](y)", "--no-enroll"}).code, 0);
  const auto notes = test_support::slurp(s.dir() / "transcript.md");
  EXPECT_NE(notes.find("**Ann \\[x\\](y)**"), std::string::npos) << notes;
}

TEST_F(Label, WhileTheMeetingRecordsTheEnrolmentIsOwed) {
  auto s = meeting("20240101-1000-weekly-aaaa", state(RunState::recording));
  say(s, "u000001", "S1", 0.0, 4.0);
  ASSERT_TRUE(s.update_state([](session::State& st) { st.speakers = 7; }).has_value());
  auto r = run({"--json", "label", s.id(), "S1", "Ann"});
  ASSERT_EQ(r.code, 0) << r.err;
  // No models in this app-data folder.
  EXPECT_EQ(json_of(r), Json::parse(R"({"speaker":"S1","name":"Ann","enrolment":"no_model","enrolled_s":0.0})"));
  EXPECT_EQ(speakers_of(s).speakers["S1"].enrolled, false);
  EXPECT_EQ(s.read_state()->speakers, 7u);

  ASSERT_TRUE(program_test::install_models(scratch.app()));
  r = run({"label", s.id(), "S1", "Ann"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Ann's voice will be remembered when this meeting is saved, as long as the whole meeting holds "
                       "30 seconds of it."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(speakers_of(s).speakers["S1"].enrolled, false);
}

// The road end to end: a transcribed meeting named, the voice enrolled, the
// next meeting with the same voice recognised from it.
TEST_F(Label, EnrolsTheVoiceAndTheNextMeetingKnowsIt) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const auto wav = two_voices();
  auto first = transcribed(wav, "first");
  auto r = run({"--json", "label", first.id(), "S1", "Alice"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto answer = json_of(r);
  EXPECT_EQ(answer["speaker"], "S1");
  ASSERT_EQ(answer["enrolment"], "done") << answer;
  EXPECT_GE(answer["enrolled_s"].get<double>(), 30.0);
  EXPECT_EQ(speakers_of(first).speakers["S1"].enrolled, true);
  ASSERT_TRUE(store());
  EXPECT_TRUE(store()->people.contains("Alice"));
  EXPECT_FALSE(fs::is_empty(enrol_dir("Alice")));
  EXPECT_NE(test_support::slurp(first.dir() / "transcript.md").find("Alice"), std::string::npos);
  EXPECT_EQ(first.read_state()->speakers, 1u);

  auto second = transcribed(wav, "second");
  auto sp = speakers_of(second);
  EXPECT_EQ(sp.speakers["S1"].name, "Alice");
  EXPECT_EQ(sp.speakers["S1"].source, session::NameSource::voice);

  // Naming the same person again in a meeting with too little of them still gives done from the voice on file.
  auto short_one = named("20240101-1000-weekly-aaaa", {{"S1", ""}});
  r = run({"--json", "label", short_one.id(), "S1", "Alice"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r)["enrolment"], "done");
  EXPECT_EQ(json_of(r)["enrolled_s"], store()->people["Alice"].enrolled_s);
  r = run({"--json", "label", short_one.id(), "S1", "Zed"});
  EXPECT_EQ(json_of(r)["enrolment"], "no_audio") << r.out;

  // Forgotten: the voice and its clips go, and the next meeting is nobody's.
  ASSERT_EQ(run({"people", "forget", "Alice", "--confirm"}).code, 0);
  EXPECT_FALSE(store()->people.contains("Alice"));
  EXPECT_FALSE(fs::exists(enrol_dir("Alice")));
  auto third = transcribed(wav, "third");
  EXPECT_FALSE(speakers_of(third).speakers["S1"].name);
}

// Vectors mean something only to the model that made them: after a meeting
// the store follows the model in use, every voice worked out again from its clips.
TEST_F(Label, TheVoicesOnFileFollowTheEmbeddingModelInUse) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  on_file({"Ann"});
  const auto clip = enrol_dir("Ann") / "m-u000001-mic.wav";
  const std::string say_it = "espeak-ng -v en-us -s 150 -w '" + clip.string() +
                             ".raw.wav' 'a few words from ann about the weather' && sox '" + clip.string() +
                             ".raw.wav' -r 16000 -c 1 -b 16 '" + clip.string() + "' && rm '" + clip.string() + ".raw.wav'";
  ASSERT_EQ(std::system(say_it.c_str()), 0);
  const auto before = *store();
  transcribed(two_voices(), "later");
  const auto after = *store();
  EXPECT_NE(after.model, before.model);
  EXPECT_NE(after.model_sha256, before.model_sha256);
  EXPECT_TRUE(after.by_source);
  ASSERT_TRUE(after.people.contains("Ann"));
  EXPECT_EQ(after.people.at("Ann").vector.size(), after.dim);
  EXPECT_NE(after.people.at("Ann").vector, before.people.at("Ann").vector);
}

// Named while it records: the enrolment is owed, and the recorder settles it
// once the meeting is finalised, its outcome in the run log.
namespace {

TEST(LabelWhileRecording, TheRecorderEnrolsTheOwedVoiceAfterFinalising) {
  recorder_test::Recorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  // The models load before capture, slowly on a loaded machine; the replay
  // outlasts the waits, so the recording still goes when the test stops it.
  r.start(r.replay(300));
  ASSERT_TRUE(r.claimed(std::chrono::seconds(120))) << r.output() << r.log_text();
  auto spoken = [&]() -> std::optional<std::string> {
    auto lines = r.meeting_session().transcript_view();
    if (!lines) return std::nullopt;
    for (const auto& l : *lines)
      if (l.speaker != "?" && l.has_words()) return l.speaker;
    return std::nullopt;
  };
  ASSERT_TRUE(test_support::wait_for([&] { return spoken().has_value(); }, std::chrono::seconds(120))) << r.log_text();
  const std::string label = *spoken();
  auto [code, out] = r.command({"--json", "label", r.meeting().filename().string(), label, "Alice"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(core::json::Json::parse(out)["enrolment"], "waiting") << out;
  EXPECT_FALSE(core::json::Json::parse(out).contains("enrolled_s"));
  auto sp = r.meeting_session().read_speakers();
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ(sp->speakers[label].enrolled, false);

  EXPECT_EQ(r.ask(quorvel::socket::Request::stop()), quorvel::socket::Reply::done());
  EXPECT_EQ(r.wait_exit(std::chrono::seconds(180)), 0) << r.output();
  const std::string log = r.log_text();
  // Twenty seconds of speech are too little; what was found is logged, never the name.
  EXPECT_TRUE(test_support::has_line(log, "enrolment_not_enough", "seconds=") ||
              test_support::has_line(log, "enrolled", "seconds="))
      << log;
  EXPECT_EQ(log.find("Alice"), std::string::npos);
}

}  // namespace

}  // namespace

// `retranscribe` and `_transcripts` run as processes over meetings made from
// espeak-ng speech with the generated models: a new transcript from the
// kept audio, the refusals for meetings that cannot be taken now, and a
// failed pass leaving the meeting as it was.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "../support/models.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/speakers.hpp"
#include "support/log_text.hpp"
#include "support/rename_trap.hpp"

namespace {

namespace fs = std::filesystem;
using core::contract::session::PendingTranscription;
using core::contract::session::TranscriptionGap;
using core::json::Json;
using meeting_fixture::Detail;
using meeting_fixture::RunState;
using meeting_fixture::Session;
using meeting_fixture::State;
using test_support::run_log_text;
using test_support::spill;

class Retranscribe : public meeting_fixture::Library {
 protected:
  // A done meeting transcribed from two spoken sentences; its id.
  std::string transcribed() {
    const fs::path dir = scratch.root() / "voices";
    fs::create_directories(dir);
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string();
    voice_ = dir / "call.wav";
    const std::string command = "espeak-ng -v en-us -s 150 -w '" + a + "' 'good morning everyone and welcome' && " +
                                "espeak-ng -v en-gb -s 140 -w '" + b + "' 'thank you let us begin with the plan' && " +
                                "sox '" + a + "' '" + b + "' -r 16000 -c 1 -b 16 '" + voice_.string() + "' pad 0.3 0.5";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto r = run({"transcribe", voice_.string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return json_of(r)["session"];
  }
  Session session(const std::string& id) { return *Session::new_from_path(lib / id); }
  // The meeting as one recorded while the models were missing: no lines, a transcript owed.
  void owe_transcript(const Session& s, std::uint32_t tries = 0) {
    ASSERT_TRUE(s.update_state([&](State& st) {
      st.pending_transcription = {PendingTranscription{TranscriptionGap::model_missing, tries, std::nullopt}};
    }));
    spill(s.transcript_path(), "");
  }
  fs::path voice_;
};

TEST_F(Retranscribe, GivesANewTranscriptFromTheKeptAudio) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  owe_transcript(s);
  ASSERT_TRUE(s.transcript_view()->empty());

  auto r = run({"retranscribe", id, "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"session":")" + id + R"(","state":"done"})"));
  auto lines = s.transcript_view();
  ASSERT_TRUE(lines && !lines->empty());
  auto state = s.read_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::done);
  EXPECT_FALSE(state->detail);
  EXPECT_TRUE(state->pending_transcription.empty());
  EXPECT_GT(state->transcribed_s.value_or(0.0), 0.0);
  const std::string log = run_log_text(s.dir());
  const auto began = log.find(" retranscribe\n");
  const auto ended = log.find(" retranscribed lines=");
  ASSERT_NE(began, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(began, log.find(" finalized ", began));
  EXPECT_LT(log.find(" finalized ", began), ended);
  // Asked for and waited on, it makes no way for other work.
  EXPECT_EQ(log.find(" made_way "), std::string::npos) << log;
  // The notes follow the new transcript.
  EXPECT_NE(test_support::slurp(s.dir() / "transcript.md").find((*lines)[0].text), std::string::npos);

  // In sentences: the finished meeting's report.
  auto words = run({"retranscribe", id});
  ASSERT_EQ(words.code, 0) << words.out << words.err;
  EXPECT_FALSE(words.out.empty());

  // The counts are the transcript's standing lines, however many passes are stored.
  ASSERT_EQ(run({"retranscribe", id, "--json"}).code, 0);
  ASSERT_GT(s.read_transcript()->size(), s.transcript_view()->size());
  const auto shown = s.transcript_view();
  const auto again = s.read_state();
  ASSERT_TRUE(again && shown);
  EXPECT_EQ(again->utterances, state->utterances);
  EXPECT_EQ(again->recognised, static_cast<std::uint64_t>(std::count_if(
                                   shown->begin(), shown->end(), [](const auto& l) { return l.has_words(); })));

  // Without the models nothing is touched.
  fs::remove(scratch.app() / "models");
  const std::string before = test_support::slurp(s.state_path());
  auto missing = run({"retranscribe", id, "--json"});
  EXPECT_EQ(missing.code, 5) << missing.out << missing.err;
  EXPECT_EQ(json_of(missing)["error"], "model_missing");
  EXPECT_NE(run({"retranscribe", id}).err.find("The speech recognition model isn't downloaded."), std::string::npos);
  EXPECT_EQ(test_support::slurp(s.state_path()), before);
}

TEST_F(Retranscribe, AMeetingLeftRecordingByACrashedRecorderIsMarkedFailedThenTaken) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  ASSERT_TRUE(s.update_state([](State& st) {
    st.state = RunState::recording;
    st.pid = test_support::dead_pid();
  }));
  auto r = run({"retranscribe", id, "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(s.read_state()->state, RunState::done);
  EXPECT_EQ(s.read_meta()->status, "done");
}

TEST_F(Retranscribe, BackgroundTranscriptionTakesMeetingsOwingATranscript) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  owe_transcript(s);
  // Tried three times already: no longer chosen.
  const std::string second = transcribed();
  owe_transcript(session(second), 3);

  auto r = run({"_transcripts"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(s.transcript_view()->empty());
  EXPECT_TRUE(s.read_state()->pending_transcription.empty());
  const std::string log = run_log_text(s.dir());
  EXPECT_NE(log.find(" made_way aside_s="), std::string::npos) << log;
  EXPECT_NE(log.find(" retranscribed lines="), std::string::npos) << log;
  EXPECT_TRUE(session(second).transcript_view()->empty());
  EXPECT_EQ(session(second).read_state()->pending_transcription.at(0).tries, 3u);
}

TEST_F(Retranscribe, AFailedPassLeavesTheMeetingAsItWas) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  owe_transcript(s, 1);
  // The recording is still there but no longer reads as audio.
  spill(voice_, std::string(4096, 'x'));
  ASSERT_TRUE(s.read_manifest().value());

  auto r = run({"retranscribe", id, "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const Json o = json_of(r);
  EXPECT_EQ(o["error"], "transcribe_failed");
  EXPECT_TRUE(o.contains("detail")) << o.dump();
  auto state = s.read_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::done);
  EXPECT_FALSE(state->detail);
  ASSERT_EQ(state->pending_transcription.size(), 1u);
  EXPECT_EQ(state->pending_transcription[0].tries, 2u);
  EXPECT_TRUE(state->pending_transcription[0].last_error);
}

TEST_F(Retranscribe, MeetingsThatCannotBeTakenNowAreRefused) {
  const auto recorded = [&](const std::string& name, State st) {
    auto m = meeting(name, st);
    core::contract::session::AudioManifest manifest;
    EXPECT_TRUE(m.write_manifest(manifest));
    return m;
  };
  recorded("starting", state(RunState::recording, std::nullopt, Detail::preparing));
  recorded("left", state(RunState::finalizing));
  fs::remove(lib / "left" / ".quorvel" / "transcript.jsonl");
  auto cleared = recorded("cleared", state(RunState::done));
  core::contract::session::AudioManifest gone;
  gone.cleared_at = "2024-02-01T00:00:00Z";
  ASSERT_TRUE(cleared.write_manifest(gone));
  meeting("elsewhere", state(RunState::done));  // no manifest on this computer

  struct Case {
    std::string meeting;
    int exit;
    std::string code;
    std::string sentence;
  } cases[] = {
      {"starting", 3, "not_finished", "This meeting is still recording. You can transcribe it again once it ends. "
                                      "To stop recording, run quorvel --library"},
      {"left", 3, "not_finished", "Quorvel stopped partway through processing this meeting."},
      {"cleared", 3, "no_recording", "recording was cleared under the retention setting"},
      {"elsewhere", 3, "no_recording", "This meeting's recording isn't on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meeting);
    const std::string before = test_support::slurp(lib / c.meeting / ".quorvel" / "state.json");
    auto r = run({"retranscribe", c.meeting, "--json"});
    EXPECT_EQ(r.code, c.exit) << r.out << r.err;
    EXPECT_EQ(json_of(r)["error"], c.code) << r.out;
    auto words = run({"retranscribe", c.meeting});
    EXPECT_NE(words.err.find(c.sentence), std::string::npos) << words.err;
    EXPECT_EQ(test_support::slurp(lib / c.meeting / ".quorvel" / "state.json"), before);
  }
  // The stop command names the meeting by its id, however it was given.
  const auto by_path = run({"retranscribe", (lib / "starting").string()});
  EXPECT_NE(by_path.err.find(" stop starting."), std::string::npos) << by_path.err;
}

}  // namespace

namespace {

// A retranscription killed just after it took the meeting (at its next write
// of state.json): the meeting is told as interrupted, not as still being
// processed (export alone goes by the state), and `stop` puts it back as it
// was instead of sealing it as a crashed recording.
TEST_F(Retranscribe, AKilledRetranscriptionIsToldAsInterruptedAndPutBackByStop) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  const std::string transcript = test_support::slurp(s.transcript_path());
  const auto meta = s.read_meta();
  ASSERT_TRUE(meta);
  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  const std::vector<std::string> environment = program_environment();
  const auto trapped = test_support::run_killed_at({bin, "--library", lib.string(), "--json", "retranscribe", id},
                                                   environment, test_support::KillAt::rename, s.state_path(),
                                                   std::chrono::seconds(120), 2);
  ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
  ASSERT_EQ(s.read_state()->state, RunState::finalizing);
  EXPECT_EQ(test_support::slurp(s.transcript_path()), transcript);

  // export goes by the state alone: still being processed, whatever became of the process.
  auto exported = run({"--json", "export", id, "--to", "vtt", "--out", scratch.root().string()});
  EXPECT_EQ(exported.code, 3) << exported.out;
  EXPECT_EQ(json_of(exported)["error"], "not_finished");
  EXPECT_EQ(json_of(exported)["fix"], "This meeting is still being processed. You can export it when it's done.")
      << exported.out;
  // status words it as a transcription left unfinished, with the command that finishes it.
  EXPECT_NE(run({"status", id}).out.find(" stop"), std::string::npos);
  auto minutes = run({"--json", "minutes", id});
  EXPECT_EQ(json_of(minutes).value("error", ""), "not_finished") << minutes.out;
  EXPECT_NE(json_of(minutes).value("fix", "").find("stopped partway"), std::string::npos) << minutes.out;

  // doctor tells of it, with the command that puts it back.
  const Json checks = json_of(run({"--json", "doctor"}))["checks"];
  const auto told = std::find_if(checks.begin(), checks.end(), [](const Json& r) { return r["name"] == "meetings"; });
  ASSERT_NE(told, checks.end()) << checks.dump();
  EXPECT_EQ((*told)["ok"], false);
  EXPECT_EQ((*told)["detail"], id);
  EXPECT_NE((*told)["fix"].get<std::string>().find("stopped partway"), std::string::npos) << told->dump();
  EXPECT_NE(run({"doctor"}).out.find("Meetings"), std::string::npos);
  ASSERT_EQ(s.read_state()->state, RunState::finalizing);

  auto stopped = run({"stop", id});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  const auto state = s.read_state();
  EXPECT_EQ(state->state, RunState::done);
  EXPECT_FALSE(state->detail);
  EXPECT_EQ(s.read_meta()->ended_at, meta->ended_at);
  EXPECT_EQ(s.read_meta()->stop_reason, meta->stop_reason);
  EXPECT_EQ(test_support::slurp(s.transcript_path()), transcript);
  EXPECT_EQ(run_log_text(s.dir()).find(" crashed"), std::string::npos) << run_log_text(s.dir());

  // The next retranscription goes ahead as for any finished meeting.
  auto again = run({"--json", "retranscribe", id});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(s.read_state()->state, RunState::done);
}

// A transcription stopped by hand short of its end, transcribed again whole:
// it no longer says it stopped part way.
TEST_F(Retranscribe, AWholeRetranscriptionClearsStoppedEarly) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  auto meta = s.read_meta();
  ASSERT_TRUE(meta);
  meta->stop_reason = core::contract::session::StopReason::user;
  ASSERT_TRUE(s.write_meta(*meta));
  ASSERT_TRUE(s.update_state([](State& st) {
    ASSERT_TRUE(st.duration_s);
    st.transcribed_s = *st.duration_s - 1;
  }));
  auto row = [&] {
    const auto all = json_of(run({"--json", "status", "--all"}));
    for (const auto& r : all["sessions"])
      if (r["session"] == id) return r;
    return Json();
  };
  ASSERT_EQ(row().value("stopped_early", false), true) << row().dump();
  auto r = run({"--json", "retranscribe", id});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(row().contains("stopped_early")) << row().dump();
}

}  // namespace

namespace {

// A record that does not read refuses the work before the meeting is taken:
// no second transcript, no meeting left processing, every file as it was,
// and the damage told as the meeting's, naming the file.
TEST_F(Retranscribe, ADamagedRecordRefusesTheWorkAndChangesNothing) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  const std::string transcript = test_support::slurp(s.transcript_path());
  const std::string meta = test_support::slurp(s.meta_path());
  const std::string manifest = test_support::slurp(s.manifest_path());
  struct Case {
    std::string file;
    fs::path path;
    std::string bytes;
  } cases[] = {
      {"transcript.jsonl", s.transcript_path(), transcript + std::string(48, '\0') + "\n"},
      {"meta.json", s.meta_path(), meta.substr(0, meta.size() / 2)},
      // The recording is there: a manifest that does not read is damage, not a recording elsewhere.
      {"audio/manifest.json", s.manifest_path(), "{\"segments\": ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    spill(c.path, c.bytes);
    const auto before = test_support::tree_bytes(s.dir());
    auto r = run({"retranscribe", id, "--json"});
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    const Json o = json_of(r);
    EXPECT_EQ(o["error"], "package_corrupt") << r.out;
    EXPECT_TRUE(o.value("detail", "").starts_with(c.file + ":")) << r.out;
    EXPECT_EQ(test_support::tree_bytes(s.dir()), before);
    spill(s.transcript_path(), transcript);
    spill(s.meta_path(), meta);
    spill(s.manifest_path(), manifest);
  }
}

}  // namespace

namespace {

// The transcript cannot be written (the file made immutable, which holds even
// for root): the pass fails, and the meeting is left as it was, as the
// sentence says; the speakers the pass worked out are not kept, and the
// pass's event lines go to the run log alone.
TEST_F(Retranscribe, ATranscriptThatCannotBeWrittenLeavesTheMeetingAsItWas) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  {
    // Speakers kept without their turns, as an earlier pass may have left them: a new pass would add them.
    auto file = s.lock_speakers();
    ASSERT_TRUE(file);
    auto speakers = file->read();
    ASSERT_TRUE(speakers);
    ASSERT_FALSE(speakers->diarization.empty());
    speakers->diarization.clear();
    speakers->mapping.clear();
    ASSERT_TRUE(file->write(*speakers));
  }
  const auto before = test_support::tree_bytes(s.dir());
  const std::string fixed = "chattr +i '" + s.transcript_path().string() + "' 2>/dev/null";
  if (std::system(fixed.c_str()) != 0) GTEST_SKIP() << "this file system keeps no immutable files";
  struct Unfix {
    std::string path;
    ~Unfix() { (void)std::system(("chattr -i '" + path + "'").c_str()); }
  } unfix{s.transcript_path().string()};

  auto r = run({"retranscribe", id});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("couldn't be transcribed again. Nothing in it was changed."), std::string::npos) << r.err;
  // The pass's event line is the run log's, not the terminal's.
  EXPECT_EQ(r.err.find("skipped why="), std::string::npos) << r.err;
  EXPECT_NE(run_log_text(s.dir()).find(" skipped why=transcript_unwritable"), std::string::npos) << run_log_text(s.dir());
  EXPECT_EQ(s.read_state()->state, RunState::done);
  // What the try itself leaves: its tries counted in state.json, its lines in the run log.
  const auto records = [](std::map<std::string, std::string> files) {
    std::erase_if(files, [](const auto& f) {
      return f.first.ends_with(".lock") || f.first.ends_with("state.json") || f.first.ends_with("run.log");
    });
    return files;
  };
  EXPECT_EQ(records(test_support::tree_bytes(s.dir())), records(before));
}

}  // namespace

namespace {

// The speech models with the recogniser's files copied in, not linked, so
// that a test can damage them; its folder.
fs::path own_recogniser(const fs::path& app) {
  const fs::path from = program_test::installed_models();
  std::error_code ec;
  fs::create_directories(app / "models", ec);
  fs::path own;
  for (const auto& e : fs::directory_iterator(from / "models")) {
    const std::string name = e.path().filename().string();
    if (name == "sherpa-onnx-zipformer-zh-en-2023-11-22") {
      fs::copy(e.path(), app / "models" / name, fs::copy_options::recursive);
      for (const auto& f : fs::directory_iterator(e.path()))
        fs::last_write_time(app / "models" / name / f.path().filename(), fs::last_write_time(f.path()));
      own = app / "models" / name;
    } else {
      fs::create_directory_symlink(e.path(), app / "models" / name);
    }
  }
  fs::copy_file(from / "models-verified.json", app / "models-verified.json", fs::copy_options::overwrite_existing);
  return own;
}

// Garbled in place, at the same length and time: the program's checks of the
// file (kept by length and time) still pass it, and loading it throws.
void garble(const fs::path& file) {
  const auto at = fs::last_write_time(file);
  std::string bytes = test_support::slurp(file);
  ASSERT_GT(bytes.size(), 8192u);
  std::fill(bytes.begin(), bytes.begin() + 4096, '\xff');
  spill(file, bytes);
  fs::last_write_time(file, at);
}

// A recogniser that throws as it loads ends the pass as a failure: a
// transcription keeps what it heard live, a retranscription puts the meeting
// back as it was and says why, and the run log names the failure.
TEST_F(Retranscribe, ARecogniserThatThrowsFailsThePassAndPutsTheMeetingBack) {
  const fs::path own = own_recogniser(scratch.app());
  ASSERT_FALSE(own.empty());
  const std::string id = transcribed();  // the engine's trial passes here, and is kept
  const Session s = session(id);
  owe_transcript(s, 1);
  const std::string speakers = test_support::slurp(s.speakers_path());
  garble(own / "decoder-epoch-34-avg-19.onnx");

  auto r = run({"retranscribe", id, "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(json_of(r)["error"], "transcribe_failed") << r.out;
  EXPECT_EQ(json_of(r)["detail"], "pass_failed") << r.out;
  auto state = s.read_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::done);
  EXPECT_FALSE(state->detail);
  ASSERT_EQ(state->pending_transcription.size(), 1u);
  EXPECT_EQ(state->pending_transcription[0].last_error, "pass_failed");
  EXPECT_EQ(test_support::slurp(s.speakers_path()), speakers);
  const std::string log = run_log_text(s.dir());
  EXPECT_NE(log.find(" finalize_failed why=pass_failed step=recognising"), std::string::npos) << log;

  // A new transcription fails as one that recognised nothing, and is not left being processed.
  auto heard = run({"transcribe", voice_.string(), "--json"});
  EXPECT_EQ(heard.code, 1) << heard.out << heard.err;
  EXPECT_EQ(json_of(heard)["error"], "transcribe_failed") << heard.out;
  const Session t = session(json_of(heard)["which"]);
  EXPECT_EQ(t.read_state()->state, RunState::failed);
  EXPECT_NE(run_log_text(t.dir()).find(" finalize_failed why=pass_failed"), std::string::npos) << run_log_text(t.dir());
}

// A note or the view that cannot be written where it goes (a folder in its
// place) refuses the change before it is made: the title, the speaker's name
// and the transcript stay as they were.
TEST_F(Retranscribe, ANoteInTheWayRefusesTheChangeBeforeItIsMade) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string id = transcribed();
  const Session s = session(id);
  const std::string label = s.transcript_view()->at(0).speaker;
  struct Case {
    std::string in_the_way;
    std::vector<std::string> args;
  } cases[] = {
      {".quorvel/view.jsonl", {"rename", id, "New title"}},
      {"meeting.md", {"label", id, label, "Ada", "--no-enroll"}},
      {"transcript.md", {"retranscribe", id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const fs::path way = s.dir() / c.in_the_way;
    fs::remove(way);
    fs::create_directories(way / "inside");
    const auto before = test_support::tree_bytes(s.dir());
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(json_of(r)["error"], "cannot_write") << r.out;
    EXPECT_EQ(test_support::tree_bytes(s.dir()), before);
    fs::remove_all(way);
    ASSERT_EQ(run({"rename", id, "Call"}).code, 0);  // the notes written again
  }
}

}  // namespace

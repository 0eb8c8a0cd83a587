// A live recording whose meeting files stop being writable part way: the
// notes and speakers.json are only told and tried again, while a transcript
// that can no longer be saved stops the recording, which is then finished
// by the recorder itself, never left for a crash seal.
#include <algorithm>

#include <gtest/gtest.h>

#include "../support/models.hpp"
#include "contract/session/manifest.hpp"
#include "recorder_fixture.hpp"

namespace {

using namespace recorder_test;
using namespace std::chrono_literals;

// A sentence every four seconds on both tracks, `seconds` long.
std::string talking(Recorder& r, int seconds) {
  auto repeated = [&](const std::string& name, const std::string& words, const std::string& voice) {
    const auto one = speech_wav(r.root(), name + "-one", words, voice, 4.0);
    const fs::path out = r.root() / (name + ".wav");
    const std::string command = "sox '" + one.string() + "' '" + out.string() + "' repeat " +
                                std::to_string(seconds / 4 - 1) + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out.string();
  };
  return repeated("mic", "we should look at the plan again", "en-us") + "," +
         repeated("system", "the other side agrees with that", "en-gb");
}

std::size_t lines_in(const Recorder& r) {
  const std::string text = program_test::slurp(r.meeting_session().transcript_path());
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Recording with the speech models, its first line written.
void recording_with_lines(Recorder& r, int seconds) {
  ASSERT_TRUE(program_test::install_models(r.app()));
  r.start(talking(r, seconds));
  ASSERT_TRUE(wait_for(
      [&] {
        auto s = r.state();
        return s && s->pid && s->detail == session::Detail::capturing;
      },
      40s))
      << r.output() << r.log_text();
  ASSERT_TRUE(wait_for([&] { return lines_in(r) > 0; }, 30s)) << r.log_text();
}

void in_the_way(const fs::path& file) {
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
}

TEST(RecorderPipeline, NotesAndSpeakersThatCannotBeWrittenLeaveTheRecordingGoing) {
  Recorder r;
  recording_with_lines(r, 60);
  const fs::path notes = r.meeting() / "meeting.md";
  in_the_way(notes);
  in_the_way(r.meeting_session().speakers_path());
  ASSERT_TRUE(wait_for(
      [&] {
        const auto log = r.log_text();
        return log.find(" write_failed what=notes") != std::string::npos &&
               log.find(" write_failed what=speakers") != std::string::npos;
      },
      15s))
      << r.log_text();
  const std::size_t lines = lines_in(r);
  ASSERT_TRUE(wait_for([&] { return lines_in(r) > lines + 1; }, 20s)) << r.log_text();
  EXPECT_EQ(r.state()->state, session::RunState::recording);
  fs::remove_all(notes);
  fs::remove_all(r.meeting_session().speakers_path());
  ASSERT_TRUE(wait_for([&] { return r.log_text().find(" write_recovered what=notes") != std::string::npos; }))
      << r.log_text();
  EXPECT_TRUE(fs::is_regular_file(notes));
  EXPECT_EQ(r.ask(quorvel::socket::Request::stop()), quorvel::socket::Reply::done());
  EXPECT_EQ(r.wait_exit(60s), 0) << r.output();
  EXPECT_EQ(r.meta()->status, "done");
  EXPECT_FALSE(r.state()->error.has_value());
}

TEST(RecorderPipeline, ATranscriptThatCannotBeSavedStopsTheRecordingAndItIsFinished) {
  Recorder r;
  recording_with_lines(r, 120);
  in_the_way(r.meeting_session().transcript_path());
  // It stops by itself, long before its two minutes of audio run out.
  const auto code = r.wait_exit(40s);
  ASSERT_TRUE(code.has_value()) << r.log_text();
  const std::string log = r.log_text();
  EXPECT_NE(log.find(" transcript_failed at_s="), std::string::npos) << log;
  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_NE(state->state, session::RunState::recording);
  EXPECT_NE(state->state, session::RunState::finalizing);
  EXPECT_FALSE(state->pid);
  ASSERT_TRUE(state->error.has_value());
  EXPECT_FALSE(state->error->empty());
  auto meta = r.meta();
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->ended_at.has_value());
  EXPECT_NE(meta->stop_reason, session::StopReason::crash);
  // The audio is sealed in its manifest.
  auto manifest = r.meeting_session().read_manifest();
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_FALSE((*manifest)->segments.empty());
  // A later command finds nothing to seal.
  const auto [status_code, said] = r.command({"status", r.meeting().filename().string()});
  EXPECT_EQ(said.find("stopped unexpectedly"), std::string::npos) << said;
  EXPECT_EQ(r.meta()->stop_reason, meta->stop_reason);
}

}  // namespace

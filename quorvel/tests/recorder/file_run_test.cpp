// The recorder's run of a file: `_run --source file:PATH` with the file as its
// standard input and the generated models installed where the program looks
// for its models, at their pinned lengths.
#include <gtest/gtest.h>

#include "../support/models.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/transcript.hpp"
#include "models/manifest.hpp"
#include "recorder_fixture.hpp"

namespace {

using namespace recorder_test;
using session::RunState;

// A meeting made for a file, as transcribe makes it.
class FileRecorder : public Recorder {
 public:
  FileRecorder() {
    auto meta = meeting_session().read_meta();
    EXPECT_TRUE(meta);
    meta->sources = {session::Source::file};
    EXPECT_TRUE(meeting_session().write_meta(*meta));
  }

  // Two phrases with silence around them, `seconds` long.
  fs::path speech(double seconds) {
    const auto first = speech_wav(root(), "first", "good morning everyone and welcome", "en-us", 2.5);
    const auto second = speech_wav(root(), "second", "thank you let us begin", "en-gb", 2.5);
    const fs::path out = root() / "speech.wav";
    const std::string command = "sox '" + first.string() + "' '" + second.string() + "' '" + out.string() +
                                "' pad 0.5 0 pad 0 " + std::to_string(seconds) + " trim 0 " + std::to_string(seconds);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  // `_run` of the meeting with `input` as standard input; its exit code.
  std::optional<int> run(const fs::path& input, std::vector<std::string> extra = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> args = {"_run", meeting().string(), "--source", "file:" + input.string()};
    for (auto& a : extra) args.push_back(std::move(a));
    const pid_t kid = spawn("", std::move(args), {}, root() / "recorder.out", input);
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(kid, &status, WNOHANG) == kid; }, limit);
    if (!ended) {
      ::kill(kid, SIGKILL);
      ::waitpid(kid, &status, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What a failed run left as its sentence.
  std::string error() const {
    auto s = state();
    return s && s->error ? *s->error : "";
  }

  std::vector<session::TranscriptLine> lines() const {
    auto read = meeting_session().transcript_view();
    return read ? *read : std::vector<session::TranscriptLine>{};
  }
};

// The order of the run log's events, by name.
std::vector<std::string> events(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string stamp, name;
    if (words >> stamp >> name) out.push_back(name);
  }
  return out;
}

std::ptrdiff_t index_of(const std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  return it == list.end() ? -1 : it - list.begin();
}

// Lines in time order, inside the recording, each with a speaker and words.
void expect_real_lines(const std::vector<session::TranscriptLine>& lines, double duration) {
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_LT(l.t0, l.t1);
    EXPECT_LE(l.t1, duration + 0.05);
    EXPECT_FALSE(l.text.empty());
  }
}

TEST(FileRun, TheInstalledModelsResolveAndTheWholeFileIsTranscribed) {
  FileRecorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  const auto wav = r.speech(7.0);
  const auto before = program_test::slurp(wav);
  const auto began = Clock::now();
  auto code = r.run(wav);
  ASSERT_EQ(code, 0) << r.error() << r.output() << r.log_text();
  // Not paced: as fast as the machine goes, far quicker than the audio.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));

  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::done);
  EXPECT_FALSE(state->pid);
  ASSERT_TRUE(state->duration_s);
  EXPECT_DOUBLE_EQ(*state->duration_s, 7.0);
  EXPECT_EQ(state->audio_s, 7.0);
  expect_real_lines(r.lines(), 7.0);
  EXPECT_EQ(state->recognised, r.lines().size());
  EXPECT_EQ(state->utterances, r.lines().size());

  auto meta = r.meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, "done");
  EXPECT_EQ(meta->ended_at, "2026-01-01T09:00:07Z");
  EXPECT_FALSE(meta->stop_reason);
  auto manifest = r.meeting_session().read_manifest();
  ASSERT_TRUE(manifest && *manifest);
  ASSERT_EQ((*manifest)->segments.size(), 1u);
  EXPECT_EQ((*manifest)->root, session::ManifestRoot::source);
  EXPECT_EQ((*manifest)->segments[0].file, wav.string());
  EXPECT_EQ((*manifest)->segments[0].sha256, *core::models::manifest::sha256_file(wav));
  EXPECT_EQ(program_test::slurp(wav), before);  // the user's file is left as it was

  // Decoded, then straight to finishing: nothing fed through the live pipeline.
  const auto log = r.log_text();
  const auto names = events(log);
  const auto decoded = index_of(names, "decoded");
  const auto finalized = index_of(names, "finalized");
  ASSERT_GE(decoded, 0) << log;
  ASSERT_GT(finalized, decoded) << log;
  EXPECT_NE(log.find("decoded duration_s=7.00"), std::string::npos) << log;
  for (auto i = decoded + 1; i < finalized; ++i) EXPECT_NE(names[i], "utterance") << log;
  EXPECT_NE(log.find("stopped_by=end-of-file"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(r.meeting() / "meeting.md"));
}

// A stored count of 0 people is no count: nothing is checked against it.
TEST(FileRun, AnExpectedCountOfNoneIsNoExpectation) {
  FileRecorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  auto meta = r.meta();
  ASSERT_TRUE(meta);
  meta->expected_speakers = 0;
  ASSERT_TRUE(r.meeting_session().write_meta(*meta));
  auto code = r.run(r.speech(6.0));
  ASSERT_EQ(code, 0) << r.error() << r.output() << r.log_text();
  expect_real_lines(r.lines(), 6.0);
  const auto log = r.log_text();
  EXPECT_NE(log.find(" speakers_hint=none "), std::string::npos) << log;
  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->speakers_hint);
  EXPECT_GE(state->speakers, 1u);
}

TEST(FileRun, RealtimeFeedsTheLivePipelineOnTheWallClock) {
  FileRecorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  const auto wav = r.speech(6.0);
  const auto began = Clock::now();
  auto code = r.run(wav, {"--pace", "realtime", "--stats"});
  const auto took = Clock::now() - began;
  ASSERT_EQ(code, 0) << r.error() << r.output() << r.log_text();
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::done);
  expect_real_lines(r.lines(), 6.0);
  const auto log = r.log_text();
  EXPECT_NE(log.find("paced=true"), std::string::npos) << log;
  auto stats = program_test::slurp(r.meeting() / ".quorvel" / "log" / "stats.json");
  EXPECT_NE(stats.find("\"paced\": true"), std::string::npos) << stats;
}

TEST(FileRun, StandardInputThatIsNotTheFileIsRefused) {
  FileRecorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  const auto wav = r.speech(3.0);
  // Started by hand: /dev/null stands where the file should be.
  const pid_t pid = r.launch("", {"--source", "file:" + wav.string()}, {}, r.root() / "recorder.out");
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(r.error().find("quorvel transcribe"), std::string::npos) << r.error();
  EXPECT_NE(r.log_text().find("error=source_not_available"), std::string::npos) << r.log_text();
  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::failed);
}

}  // namespace

namespace {

// The failure's code is kept with the state, where the command that started
// the run reads it: also when no run log could be written at all.
TEST(FileRun, AFailureKeepsItsCodeInTheStateWithoutARunLog) {
  FileRecorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  const auto wav = r.speech(3.0);
  // A file where the log folder should be: the run log cannot be opened.
  const fs::path log_folder = r.run_log().parent_path();
  fs::remove_all(log_folder);
  std::ofstream(log_folder) << "not a folder";
  const pid_t pid = r.launch("", {"--source", "file:" + wav.string()}, {}, r.root() / "recorder.out");
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
  EXPECT_EQ(WEXITSTATUS(status), 2) << r.output();
  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::failed);
  EXPECT_EQ(state->error_code, "source_not_available");
  EXPECT_NE(state->error.value_or("").find("quorvel transcribe"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(log_folder));
}

}  // namespace

// Engine trials in a helper process, and the verdicts kept for the same model
// files. The helper here is a shell script that counts its runs and answers
// with the status it is told to; the engines themselves are the generated models.
#include "speech/trial.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "speech/error.hpp"
#include "speech/recognizer.hpp"
#include "speech/trial_run.hpp"
#include "speech/vad.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using core::speech::Recognizer;
using core::speech::SpeechError;
using core::speech::Trial;

class Trials : public ::testing::Test {
 protected:
  void TearDown() override { core::speech::use_helper(std::nullopt); }

  // A helper that appends its last argument (the trial) to runs.txt and exits with `status`.
  void helper_answering(const std::string& script_tail) {
    core::speech::use_helper(core::speech::Helper{
        "/bin/sh", {"-c", "printf '%s\\n' \"$1\" >> '" + runs().string() + "'; " + script_tail, "helper"}});
  }
  fs::path runs() const { return home_ / "runs.txt"; }
  std::size_t runs_seen() const {
    std::ifstream in(runs());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  test_support::TempHome home_{"trials"};
};

TEST_F(Trials, AGoodVerdictIsKeptForTheSameModelFiles) {
  helper_answering("exit 0");
  test_support::TempDir tmp("speech");
  const auto dir = speech_test::copy_of_offline(tmp);
  ASSERT_TRUE(Recognizer::create(speech_test::offline_files(dir), 1, {}));
  EXPECT_EQ(runs_seen(), 1u);
  // The helper was handed the engine and its files.
  const auto trial = core::speech::decode(test_support::slurp(runs()));
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->engine, core::speech::RECOGNIZER);
  EXPECT_EQ(trial->args.front(), (dir / "encoder.onnx").string());
  ASSERT_TRUE(Recognizer::create(speech_test::offline_files(dir), 1, {}));
  EXPECT_EQ(runs_seen(), 1u) << "tried again although nothing changed";
  EXPECT_TRUE(fs::exists(core::speech::verdicts_path()));

  // A model file changed since: tried again.
  struct stat st{};
  ASSERT_EQ(::stat((dir / "joiner.onnx").c_str(), &st), 0);
  fs::last_write_time(dir / "joiner.onnx", fs::last_write_time(dir / "joiner.onnx") - std::chrono::hours(1));
  ASSERT_TRUE(Recognizer::create(speech_test::offline_files(dir), 1, {}));
  EXPECT_EQ(runs_seen(), 2u);
}

TEST_F(Trials, AFailedTrialRefusesTheEngineAndIsNotKept) {
  struct Case {
    const char* name;
    const char* tail;
  } cases[] = {
      {"exit 255, as the engine library does", "exit 255"},
      {"killed by a signal", "kill -9 $$"},
  };
  for (const auto& c : cases) {
    fs::remove(runs());
    helper_answering(c.tail);
    for (int round = 1; round <= 2; ++round) {
      auto rec = Recognizer::create(speech_test::offline_files(), 1, {});
      ASSERT_FALSE(rec) << c.name;
      EXPECT_TRUE(rec.error().as<SpeechError::CannotLoad>()) << c.name;
      EXPECT_EQ(runs_seen(), static_cast<std::size_t>(round)) << c.name;
    }
  }
}

// A helper that cannot be started, or that does not end in time, leaves the
// decision to the process's own attempt.
TEST_F(Trials, AHelperThatGivesNoVerdictLeavesItToTheEngine) {
  core::speech::use_helper(core::speech::Helper{home_ / "no-such-program", {}});
  EXPECT_TRUE(Recognizer::create(speech_test::offline_files(), 1, {}));
  helper_answering("exec sleep 30");
  const Trial slow{"recognizer", {}, {}};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(core::speech::survives(slow, [] {}, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));  // of the helper's 30
}

// The helper's own side: the real engines from a trial's text.
TEST(TrialRun, CreatesTheEngineATrialDescribes) {
  const auto files = speech_test::offline_files();
  const Trial good{std::string(core::speech::RECOGNIZER),
                   {files.encoder.string(), files.decoder.string(), files.joiner.string(), files.tokens.string(), "1",
                    "", "", ""},
                   {}};
  EXPECT_EQ(core::speech::run_trial(core::speech::encode(good)), 0);
  const core::speech::VadSettings settings;
  const Trial vad{std::string(core::speech::VOICE_DETECTOR),
                  {speech_test::silero().string(), "0.5", "0.4", "0.25", "20", "512", "30"},
                  {}};
  EXPECT_EQ(core::speech::run_trial(core::speech::encode(vad)), 0);
  for (const char* text : {"", "[]", "{}", "[1]", R"(["recognizer","too few"])", R"(["no such engine"])",
                           R"(["voice activity detector","m","x","0.4","0.25","20","512","30"])"})
    EXPECT_EQ(core::speech::run_trial(text), 2) << text;
}

}  // namespace

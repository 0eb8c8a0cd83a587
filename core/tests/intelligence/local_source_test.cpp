/*
 * Runs the local source from a job's text to its answer, with a scripted model in place of a real
 * one or with a server that cannot start. The job's first line names the task and the language,
 * which select the prompts, and the transcript follows. The tests look at the answer or failure,
 * at what the model was asked and at the run log in the meeting's folder. Minutes jobs also resume
 * from a checkpoint that lasts until the source is told the job is finished.
 */
#include "intelligence/local/source.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "intelligence/local/checkpoint.hpp"
#include "intelligence/local_model_fixture.hpp"
#include "intelligence/local_prompts_fixture.hpp"
#include "support/fixed_clock.hpp"
#include "support/log_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace core::intelligence::local;
using core::contract::session::Kind;
using core::json::Json;
using local_test::ScriptedModel;
namespace fs = std::filesystem;

// No server is ever reached: the start fails before the first request.
class Nowhere : public core::intelligence::endpoint::Transport {
 public:
  // Both kinds of request fail in the same way, so a start that did reach for the server would get
  // an error and not a hanging connection.
  std::expected<core::intelligence::endpoint::Response, core::intelligence::endpoint::CallError> post(
      const std::string&, const core::intelligence::endpoint::Headers&, const std::string&,
      std::chrono::seconds) const override {
    return std::unexpected(core::intelligence::endpoint::CallError(
        core::intelligence::endpoint::CallError::Unreachable{core::log::Cause::make("test"), "nowhere"}));
  }
  std::expected<core::intelligence::endpoint::Response, core::intelligence::endpoint::CallError> get(
      const std::string&, const core::intelligence::endpoint::Headers&, std::chrono::seconds) const override {
    return std::unexpected(core::intelligence::endpoint::CallError(
        core::intelligence::endpoint::CallError::Unreachable{core::log::Cause::make("test"), "nowhere"}));
  }
};

// Each test gets its own temporary folder with a copy of the prompts, an app folder and a meeting
// folder. Sources made in one test share them, so their log lines add up in one log.
class LocalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(meeting_ / ".quorvel"); }

  // A source on a scripted model given ready.
  source::LocalSource ready(Kind kind = Kind::minutes) {
    // The source holds the same model object as the fixture, so a test can script answers and
    // count calls from outside.
    return source::LocalSource(source::Launch{source::Launch::Ready{model_}}, prompts_, app_, meeting_, kind, clock_);
  }
  // A source whose server cannot start.
  source::LocalSource broken(Kind kind) {
    // Neither the program nor the model file exists, so the start has to fail, and the wait of one
    // second keeps the test short if it should come to waiting.
    source::Launch::Start start{.app_data = app_,
                                .program = dir_.path() / "no-such-server",
                                .model = dir_.path() / "no-such-model.gguf",
                                .wait = std::chrono::seconds(1),
                                .transport = std::make_shared<const Nowhere>()};
    return source::LocalSource(source::Launch{std::move(start)}, prompts_, app_, meeting_, kind, clock_);
  }
  std::string log() const { return test_support::run_log_text(meeting_); }

  test_support::TempDir dir_;
  // The folders below are built from dir_, so it has to be declared before them: members are
  // initialised in the order of their declaration.
  fs::path prompts_ = local_test::copy_prompts(dir_.path());
  fs::path app_ = dir_.path() / "app";
  fs::path meeting_ = dir_.path() / "20240101-1000-weekly-ab12";
  test_support::FixedClock clock_;
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
};

// One short line of transcript, which makes a single window. The checkpoint tests rely on that
// count.
const char* const minutes_job = "@@QUORVEL-LOCAL minutes en\n@@TRANSCRIPT\n[u000001 00:01] S1: we ship friday\n@@END\n";

TEST_F(LocalSourceTest, ARepairIsAnsweredWithThePreviousAnswerUnasked) {
  auto s = ready();
  // Even an empty previous answer is handed back as it is, so an empty text is not taken as a
  // missing one.
  for (const char* previous : {"", "{\"a\": 1}"}) {
    auto got = s.answer(minutes_job, core::intelligence::task::Repair{previous, {}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, previous);
  }
  // Neither a prompt nor a token count reached the model, so a repair costs no model time.
  EXPECT_TRUE(model_->asked.empty());
  EXPECT_EQ(model_->token_calls, 0u);
}

TEST_F(LocalSourceTest, PromptsAndJobNamesAreChecked) {
  auto s = ready();
  s.set_stop([] { return true; });
  // Not a local job: said as it is, even with the stop asked for.
  auto plain = s.answer("Write the minutes.\n", std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().cause().chain(), "local.call.not_rendered");
  EXPECT_EQ(*plain.error().said(), "the job was not rendered from prompts/local");
  // The stop is lifted so that the next failures come from the job line alone.
  s.set_stop([] { return false; });
  // Job names are compared with their case, so "Minutes" is unknown although "minutes" exists, and
  // the message repeats the name as written.
  auto capital = s.answer("@@QUORVEL-LOCAL Minutes en\n", std::nullopt);
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().cause().chain(), "local.call.no_such_job");
  EXPECT_EQ(*capital.error().said(), "no local job called Minutes");
  // The model is ready, yet this counts as a failed start, because the prompts have no folder for
  // "fr" and without words no pass can run.
  auto no_words = s.answer("@@QUORVEL-LOCAL minutes fr\n", std::nullopt);
  ASSERT_FALSE(no_words);
  EXPECT_TRUE(no_words.error().is<Failure::Start>());
  EXPECT_TRUE(test_support::has_line(log(), "local_failed", "error=local_model_failed"));
  EXPECT_TRUE(test_support::has_line(log(), "local_failed", "task=minutes"));
}

// With the stop asked for, a failed start is told as an interruption for minutes and names, but
// for a summary it stays the start's own failure.
TEST_F(LocalSourceTest, AFailedStartIsInterruptedOnlyWhereTheStopCounts) {
  for (Kind kind : {Kind::summary, Kind::minutes, Kind::names}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto s = broken(kind);
    s.set_stop([] { return true; });
    const std::string word(core::contract::session::word(kind));
    auto got = s.answer("@@QUORVEL-LOCAL " + word + " en\n@@TRANSCRIPT\n[u000001 00:01] S1: hi\n", std::nullopt);
    ASSERT_FALSE(got);
    const bool as_it_is = kind == Kind::summary;
    EXPECT_EQ(got.error().is<Failure::Start>(), as_it_is) << got.error().cause().chain();
    EXPECT_EQ(got.error().is<Failure::Interrupted>(), !as_it_is) << got.error().cause().chain();
    // Never a second start; the start's time is told once.
    auto again = s.answer("@@QUORVEL-LOCAL " + word + " en\n@@TRANSCRIPT\n[u000001 00:01] S1: hi\n", std::nullopt);
    ASSERT_FALSE(again);
  }
  // No stop is set on this source, so its second answer shows what a failed start leaves behind:
  // the call is refused as stopped and nothing is launched again.
  auto s = broken(Kind::summary);
  ASSERT_FALSE(s.answer("@@QUORVEL-LOCAL summary en\n", std::nullopt));
  auto second = s.answer("@@QUORVEL-LOCAL summary en\n", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().cause().chain(), "local.start.stopped");
  EXPECT_EQ(*second.error().said(), "the model was stopped");
  const std::string text = log();
  // The summary source in the loop failed twice and the last one twice, which makes four lines.
  EXPECT_EQ(test_support::count_of(text, "local_failed task=summary"), 4u);
  // Four sources tried to start, three in the loop and one after it, and each wrote its time once,
  // although eight calls failed.
  EXPECT_EQ(test_support::count_of(text, " ms="), 4u) << text;
}

TEST_F(LocalSourceTest, AFinishedCheckpointGoesStraightToTheAssembly) {
  // Opened with the same folders, job, language and job text that the source will be given, so
  // that the source finds this checkpoint as its own.
  auto saved = checkpoint::Checkpoint::open(app_, meeting_, "minutes", "en", minutes_job);
  saved.save(minutes::Window{});
  // Only the passes after the windows are scripted. Had a window been run again, it would have
  // asked for an answer that is not there.
  model_->on("topics", Json{{"topics", {"-"}}});
  model_->on("assign", Json::object());
  model_->on("overview", Json{{"summary", "We ship on Friday."}});
  auto s = ready();
  std::vector<source::Progress> progress;
  s.set_progress([&](const source::Progress& p) { progress.push_back(p); });
  auto got = s.answer(minutes_job, std::nullopt);
  ASSERT_TRUE(got) << got.error().cause().chain();
  EXPECT_EQ(Json::parse(*got)["minutes"]["summary"], "We ship on Friday.");
  EXPECT_EQ(model_->count("notes"), 0u);
  EXPECT_EQ(model_->count("fix"), 0u);
  // The only report is the last one, at step 2 of 2, and it has no estimate of the time left.
  EXPECT_EQ(progress, (std::vector<source::Progress>{{std::nullopt, 2, 2}}));
  EXPECT_TRUE(test_support::has_line(log(), "local_minutes", "windows=1 resumed_at=1"));
  // The file goes only once the job's answer was filed.
  EXPECT_TRUE(fs::exists(saved.path()));
  s.finished();
  EXPECT_FALSE(fs::exists(saved.path()));
}

// The job's transcript gives one window but two are saved, so the checkpoint cannot belong to this
// cut and the work starts over.
TEST_F(LocalSourceTest, ACheckpointOfMoreWindowsThanTheCutIsNotUsed) {
  auto saved = checkpoint::Checkpoint::open(app_, meeting_, "minutes", "en", minutes_job);
  saved.save(minutes::Window{});
  saved.save(minutes::Window{});
  // These answers would be enough to finish from a checkpoint, as in the test above, so the
  // failure below shows that the saved windows were left aside.
  model_->on("topics", Json{{"topics", {"-"}}});
  model_->on("assign", Json::object());
  model_->on("overview", Json{{"summary", "S."}});
  auto s = ready();
  auto got = s.answer(minutes_job, std::nullopt);
  // The window runs again: its passes are asked (and this script has no answer for them).
  ASSERT_FALSE(got);
  EXPECT_GE(model_->asked.size(), 1u);
  EXPECT_NE(model_->asked[0].label, "topics");
}

TEST_F(LocalSourceTest, WithoutARunLogTheJobStillAnswers) {
  // The folder made by SetUp has to go first, since a file cannot be created where a folder of
  // that name stands. With a file there, no log can be written below it.
  fs::remove_all(meeting_);
  { std::ofstream(meeting_) << "a file where the meeting's folder should be"; }
  // The background is empty, and the answer expected below leaves the key out altogether.
  model_->on("summary", Json{{"summary", "Fine."}, {"background", Json::array()}});
  auto s = ready(Kind::summary);
  auto got = s.answer("@@QUORVEL-LOCAL summary en\n@@TRANSCRIPT\n[u000001 00:01] S1: hi\n", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"summary":"Fine."})");
}

// The arguments are the time spent so far, the windows it covered and the steps left.
TEST(LocalSourceEta, MeanWindowTimesTheStepsLeft) {
  using namespace std::chrono;
  // Ten seconds over two windows make 5 each, and three steps left make 15.
  EXPECT_EQ(source::eta(seconds(10), 2, 3), 15u);
  // The result is rounded to whole seconds, half a second upwards: 2500 ms give 3 and 2499 ms give
  // 2.
  EXPECT_EQ(source::eta(milliseconds(2500), 1, 1), 3u);
  EXPECT_EQ(source::eta(milliseconds(2499), 1, 1), 2u);
}

}  // namespace

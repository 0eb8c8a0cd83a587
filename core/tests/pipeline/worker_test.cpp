#include "pipeline/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "contract/schema.hpp"
#include "pipeline/meeting.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace {

using namespace core::pipeline;
using namespace std::chrono_literals;
namespace session = core::contract::session;

// Engines the test can hold inside one recognition, standing for a recogniser
// slower than the speech coming in.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t recognised = 0;
  std::size_t embedded = 0;
  std::size_t hold_at = 0;  // the recognition (from 1) that waits; 0 for none
  bool held = false;        // that recognition has started and waits
  bool open = false;

  // Waits with a deadline until the held recognition has started.
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class Gated final : public worker::Engines {
 public:
  explicit Gated(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  core::speech::Recognition recognize(std::span<const float>) override {
    std::unique_lock lock(gate_->mutex);
    if (++gate_->recognised == gate_->hold_at) {
      gate_->held = true;
      gate_->changed.notify_all();
      gate_->changed.wait_for(lock, 10s, [&] { return gate_->open; });
    }
    core::speech::Recognition r;
    r.text = "words";
    r.lang = "en";
    r.conf = 0.9;
    return r;
  }
  std::optional<std::vector<float>> embed(std::span<const float>) override {
    std::lock_guard lock(gate_->mutex);
    ++gate_->embedded;
    return std::vector<float>{1.0f, 0.0f};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

worker::Heard heard(double t0, double t1) {
  segmenter::Utterance u;
  u.audio.assign(1600, 0.0f);
  u.raw = u.audio;
  u.t0 = t0;
  u.t1 = t1;
  u.start = static_cast<std::uint64_t>(t0 * 16000);
  return {std::move(u), std::chrono::steady_clock::now(), false, false};
}

// A worker thread on a recording meeting, fed by the test.
struct Running {
  std::shared_ptr<worker::Channel> channel = std::make_shared<worker::Channel>();
  std::shared_ptr<worker::Shared> shared = std::make_shared<worker::Shared>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::future<std::expected<Outcome, PipelineError>> result;

  Running(const session::Session& meeting, bool paced, std::optional<core::log::RunLog> log = std::nullopt) {
    result = std::async(std::launch::async, [=, this] {
      return worker::run(meeting, std::make_unique<Gated>(gate), attribution::Attributor({}, {}), channel, stop,
                         shared, nullptr, worker::Settings{"en", paced, 0.0, log}, stats::Collector(paced));
    });
  }
  // What Live does for each utterance it releases.
  void send(double t0, double t1) {
    shared->backlog_ms.fetch_add(static_cast<std::uint64_t>((t1 - t0) * 1000));
    channel->send(heard(t0, t1));
  }
  std::expected<Outcome, PipelineError> end(double reached_s) {
    channel->send(worker::End{reached_s, reached_s});
    channel->close();
    return result.get();
  }
};

// After the stop flag, 30 s more of speech is heard: the utterance that
// crosses the budget in full, and none after it. What came before the stop
// does not count.
TEST(LiveWorker, AfterTheStopOnlyThirtySecondsMoreAreHeard) {
  test_support::TempDir tmp("worker");
  auto meeting = pipeline_test::recording_meeting(tmp);
  Running w(meeting, false);
  w.gate->hold_at = 1;
  w.send(0.0, 12.0);
  ASSERT_TRUE(w.gate->wait_held());
  w.stop->store(true);  // while the first is being heard
  w.gate->release();
  for (double t = 12.0; t < 60.0; t += 12.0) w.send(t, t + 12.0);  // 2 s, 18 s, 6 s, -6 s left, dropped
  const auto outcome = w.end(60.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->utterances, 4u);
  EXPECT_TRUE(outcome->stopped_early);
  EXPECT_EQ(outcome->transcribed_s, 48.0);
  const auto lines = meeting.read_transcript();
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ(lines->back().t1, 48.0);
  EXPECT_EQ(w.shared->backlog_ms.load(), 0u);  // the dropped one is taken off the backlog too
  EXPECT_EQ(meeting.read_state()->detail, session::Detail::interrupted);
  EXPECT_EQ(meeting.read_state()->untranscribed_s, 12.0);  // what went unheard is kept for the reports
  // The file as written keeps to the shipped schema.
  const auto written = core::json::Json::parse(test_support::slurp(meeting.state_path()));
  for (const auto& v : core::contract::schema::validate_value(core::contract::schema::Contract::state, written,
                                                              "state.json"))
    ADD_FAILURE() << v.display();
}

// More than 30 s of speech waiting: state.json says so in the same turn, and
// on a paced run voices are not embedded while behind.
TEST(LiveWorker, ABacklogOverThirtySecondsShowsAsBehindAtOnce) {
  test_support::TempDir tmp("worker");
  auto meeting = pipeline_test::recording_meeting(tmp);
  Running w(meeting, true);
  w.gate->hold_at = 2;
  const auto sent = std::chrono::steady_clock::now();
  w.send(0.0, 12.0);
  w.send(12.0, 24.0);
  w.send(24.0, 36.0);  // 36 s waiting when the first is taken
  ASSERT_TRUE(w.gate->wait_held());
  // The state timer alone would not have written state.json yet; a machine
  // that took longer than the timer to get here cannot tell the two apart.
  if (std::chrono::steady_clock::now() - sent >= 2s) GTEST_SKIP() << "too slow to tell the turn from the timer";
  const auto state = meeting.read_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->detail, session::Detail::behind);
  EXPECT_EQ(state->utterances, 1u);
  w.gate->release();
  const auto outcome = w.end(36.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->utterances, 3u);
  EXPECT_FALSE(outcome->stopped_early);
  ASSERT_TRUE(outcome->stats.has_value());
  EXPECT_EQ(outcome->stats->max_backlog_s, 36.0);
  EXPECT_EQ(w.gate->embedded, 2u);  // the second was heard while behind
  EXPECT_EQ(meeting.read_state()->detail, session::Detail::capturing);
}

// The notes and speakers.json are rewritten whole at every refresh: one that
// cannot be written is told once, tried again, and its recovery told; the
// transcript goes on meanwhile.
TEST(LiveWorker, NotesAndSpeakersThatCannotBeWrittenAreToldAndTriedAgain) {
  test_support::TempDir tmp("worker");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto log = core::log::RunLog::open(meeting.dir());
  ASSERT_TRUE(log.has_value());
  const auto notes = meeting.dir() / "meeting.md";
  std::filesystem::remove(notes);
  std::filesystem::create_directories(notes / "in-the-way");
  std::filesystem::create_directories(meeting.speakers_path() / "in-the-way");
  Running w(meeting, false, *log);
  const auto said = [&] { return test_support::slurp(log->path()); };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Twenty utterances bring a refresh; two rounds of them, two failures each.
  for (int i = 0; i < 40; ++i) w.send(i, i + 0.5);
  test_support::wait_for([&] { return meeting.read_state()->utterances >= 40; });
  ASSERT_EQ(meeting.read_state()->utterances, 40u);
  EXPECT_EQ(count(said(), " write_failed what=speakers"), 1u) << said();
  EXPECT_EQ(count(said(), " write_failed what=notes"), 1u) << said();
  std::filesystem::remove_all(notes);
  std::filesystem::remove_all(meeting.speakers_path());
  w.send(40, 40.5);
  const auto outcome = w.end(41.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->utterances, 41u);
  EXPECT_EQ(meeting.read_transcript()->size(), 41u);
  EXPECT_NE(said().find(" write_recovered what=speakers tries="), std::string::npos) << said();
  EXPECT_NE(said().find(" write_recovered what=notes tries="), std::string::npos) << said();
  EXPECT_TRUE(std::filesystem::is_regular_file(notes));
  EXPECT_TRUE(std::filesystem::is_regular_file(meeting.speakers_path()));
}

// The channel holds at most so much speech: what comes beyond is dropped and
// counted rather than held, and the worker counts it as unheard.
TEST(LiveWorker, AFullChannelDropsSpeechAndCountsIt) {
  worker::Channel channel(20'000);
  EXPECT_TRUE(channel.send(heard(0.0, 12.0)));
  EXPECT_FALSE(channel.send(heard(12.0, 24.0)));  // 24 s would wait
  EXPECT_TRUE(channel.send(heard(24.0, 30.0)));   // 18 s
  EXPECT_TRUE(channel.send(worker::FarEnd{5.0}));
  EXPECT_EQ(channel.dropped(), 1u);
  EXPECT_EQ(channel.dropped_ms(), 12'000u);
  ASSERT_TRUE(channel.receive(0ms).has_value());
  EXPECT_TRUE(channel.send(heard(30.0, 40.0)));  // room again once the first was taken
  EXPECT_TRUE(channel.send(worker::End{40.0, 40.0}));
  channel.close();
  EXPECT_FALSE(channel.send(heard(40.0, 41.0)));
  EXPECT_EQ(channel.dropped(), 1u);  // a closed channel is no full one
}

}  // namespace

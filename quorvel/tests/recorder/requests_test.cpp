// The recorder's request handler against a capture that will not let a track
// go: the microphone switched off and the pause are refused as capture
// failures, logged, and the recording goes on as it was.
#include "run/daemon/requests.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "contract/session/session.hpp"
#include "contract/view/filler.hpp"
#include "run/daemon/state.hpp"
#include "socket/unix.hpp"
#include "support/log_text.hpp"
#include "support/standup.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::capture::CaptureError;
using core::capture::Which;
using quorvel::socket::Reply;
using quorvel::socket::Request;
using session::Track;
using test_support::has_line;

// Leaves every track but the one it refuses; joins whatever is asked.
class Stubborn final : public core::capture::Capture {
 public:
  // The refusal is fixed for the life of the object, so a test picks the failing track once and
  // each later leave of it fails the same way.
  explicit Stubborn(Which refused) : refused_(refused) {}
  // Kept sorted by join, so a test can compare it with a literal list whatever order the tracks
  // came back in.
  std::vector<Which> open{Which::mic, Which::system};
  // Records each call, even for a track that is already open, in the order the calls came.
  std::vector<Which> joined;

  std::vector<Which> tracks() const override { return open; }
  core::capture::Polled poll(std::chrono::nanoseconds) override { return {}; }
  std::expected<void, CaptureError> rebuild() override { return {}; }
  std::expected<void, CaptureError> join(Which track) override {
    joined.push_back(track);
    if (std::find(open.begin(), open.end(), track) == open.end()) open.push_back(track);
    std::sort(open.begin(), open.end());
    return {};
  }
  // The check comes before the erase, so a refused track stays in `open`. Leaving a track that is
  // not open succeeds and changes nothing.
  std::expected<void, CaptureError> leave(Which track) override {
    // The error carries the track, and the tests expect to find that same track in the reply.
    if (track == refused_)
      return std::unexpected(CaptureError::refused(core::capture::step::engine_start, "the stream would not stop", -1,
                                                   track));
    std::erase(open, track);
    return {};
  }
  void stop() override {}
  std::optional<std::chrono::nanoseconds> segment_every() const override { return std::nullopt; }
  std::optional<std::chrono::nanoseconds> summary_every() const override { return std::nullopt; }
  std::optional<session::Output> output() override { return std::nullopt; }

 private:
  Which refused_;
};

// Takes whatever it is fed and drops it, stays at position 0 and closes with an empty outcome, so
// the results below depend on the capture alone.
class QuietChain final : public core::pipeline::Chain {
 public:
  void started_at(std::optional<core::clock::Time>) override {}
  void feed(std::vector<core::capture::Block>) override {}
  void clock_at(core::clock::Time) override {}
  std::uint64_t catch_up(core::clock::Time) override { return 0; }
  double position_s() const override { return 0; }
  std::uint64_t fed(Track) const override { return 0; }
  std::expected<core::pipeline::Outcome, core::pipeline::PipelineError> close(double) override {
    return core::pipeline::Outcome{};
  }
  void refresh_view() override {}
  void output(std::uint64_t, session::Output) override {}
  void recording(Track, bool) override {}
};

// Gives each test a real session, run log and listening socket on disk under a scratch folder.
// Only the capture and the chain are fakes. A test builds its own loop with loop_of and talks to
// it through ask.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    core::contract::view::install_filler();
    // The session starts out as recording, so a request meets a recording under way.
    session::State state;
    state.state = session::RunState::recording;
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference the
    // optionals without checking them.
    auto made = session::Session::create(scratch_.root() / "library", test_support::standup_folder,
                                         test_support::standup_meta(), state);
    ASSERT_TRUE(made) << made.error().message();
    session_.emplace(std::move(*made));
    // The log lies in the session's own folder, so the session has to be made first.
    auto log = core::log::RunLog::open(session_->dir());
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
    auto listener = quorvel::socket::unix::Listener::open_at(scratch_.root() / "run" / "ctl.sock");
    ASSERT_TRUE(listener) << listener.error().message();
    listener_.emplace(std::move(*listener));
    options_.audio_dir = scratch_.root() / "audio";
  }

  // The reply to `request`, served as the main loop serves it.
  Reply ask(quorvel::daemon::Loop& loop, const Request& request) {
    // Copied before the thread starts, so the client never touches listener_ while the loop is
    // using it.
    const fs::path path = listener_->path();
    // The client blocks until it has an answer, so it needs its own thread; on this one, nobody
    // would be left to serve it.
    auto sent = std::async(std::launch::async, [&] {
      return quorvel::socket::unix::send_to(path, request, std::chrono::seconds(10));
    });
    // Waits up to 5 ms for the client, then serves one turn, and so on until the client is done,
    // with a reply or with an error.
    while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      quorvel::daemon::serve_requests(loop, quorvel::daemon::requests_per_turn);
    auto answer = sent.get();
    if (auto* reply = std::get_if<Reply>(&answer)) return *reply;
    // An exchange that brought no reply becomes a refusal that neither test expects, so the
    // comparison fails and shows the cause.
    return Reply::refused("no_reply");
  }

  // The loop keeps a pointer to log_, and the tests look at `capture` afterwards, so both must
  // outlive it. Both tracks start on: mic_off is empty and `paused` is left at its default.
  quorvel::daemon::Loop loop_of(Stubborn& capture) {
    return quorvel::daemon::Loop{.session = *session_,
                                 .options = options_,
                                 .clock = core::clock::system(),
                                 .steady = core::clock::steady(),
                                 .run_log = &*log_,
                                 .capture = capture,
                                 .chain = chain_,
                                 .hub = nullptr,
                                 .listener = listener_,
                                 .tracks = {Track::mic, Track::system},
                                 .no_permission = {},
                                 .mic_off = {},
                                 .segments = core::audio::segments::Segments(options_.audio_dir, "test-host",
                                                                             std::nullopt)};
  }
  // Read afresh on each call, so lines written while a request was served are seen.
  std::string run_log() const { return program_test::slurp(log_->path()); }

  // Declared first and so destroyed last: the session, log and listener that live inside the
  // folder go before it does.
  program_test::Scratch scratch_;
  std::optional<session::Session> session_;
  std::optional<core::log::RunLog> log_;
  std::optional<quorvel::socket::unix::Listener> listener_;
  quorvel::daemon::Options options_;
  QuietChain chain_;
};

TEST_F(Requests, AMicrophoneThatWillNotLeaveIsACaptureFailureAndStaysOn) {
  Stubborn capture(Which::mic);
  auto loop = loop_of(capture);
  // The handler's attempt to leave the microphone gets the error from Stubborn::leave, which comes
  // back as the reply.
  EXPECT_EQ(ask(loop, Request::mic(false)), Reply::capture_failed(Which::mic));
  EXPECT_TRUE(has_line(run_log(), "mic_off_failed", "error=os_refused")) << run_log();
  // Together with the check above, this needs has_line to match the whole event name, since
  // mic_off is also the start of mic_off_failed.
  EXPECT_FALSE(has_line(run_log(), "mic_off")) << run_log();
  // The loop's memory and the state on disk must agree that the microphone is still on.
  EXPECT_TRUE(loop.mic_off.empty());
  EXPECT_TRUE(session_->read_state().value().mic_off.empty());
  EXPECT_EQ(capture.open, (std::vector<Which>{Which::mic, Which::system}));
}

// The pause is all tracks or none: the microphone, already left, joins again.
TEST_F(Requests, APauseATrackWillNotLeaveIsACaptureFailureAndTheOthersJoinAgain) {
  // The system track refuses, not the microphone, so that one track has already left when the
  // failure comes and there is something to undo.
  Stubborn capture(Which::system);
  auto loop = loop_of(capture);
  EXPECT_EQ(ask(loop, Request::pause(true)), Reply::capture_failed(Which::system));
  EXPECT_TRUE(has_line(run_log(), "pause_failed", "error=os_refused")) << run_log();
  EXPECT_FALSE(has_line(run_log(), "pause")) << run_log();
  EXPECT_TRUE(loop.paused.empty());
  EXPECT_TRUE(session_->read_state().value().paused.empty());
  // `open` alone would look the same had nothing been touched; the single join proves the
  // microphone went and came back. The system track never left, so it is not joined.
  EXPECT_EQ(capture.joined, std::vector<Which>{Which::mic});
  EXPECT_EQ(capture.open, (std::vector<Which>{Which::mic, Which::system}));
}

}  // namespace

/*
 * Checks the hub that sends live captions to subscribers as compact JSON lines. A hub must begin
 * and then be loaded before captions flow; a failed one can begin again, a closed one can't. Text
 * opens or changes a track's sentence, a cut seals it, and a transcript line with the same track
 * and position makes it final, after which it is no longer held. Subscribers who join late are
 * first sent the sentences still held. Each has a bounded queue, and one that falls too far behind
 * is dropped so the others go on.
 */
#include "pipeline/preview.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subscriber.hpp"
#include "support/poll.hpp"

namespace {

using core::pipeline::preview::final_line;
using core::pipeline::preview::Hub;
using core::pipeline::preview::State;
using core::pipeline::preview::Stream;
using core::pipeline::preview::text_line;
using core::pipeline::preview::Track;
using namespace std::chrono_literals;
using pipeline_test::Received;
using pipeline_test::Recording;

// The test shares the Received with the stream it hands over, so it can still read the lines after
// the hub has refused or dropped the connection.
std::shared_ptr<Received> join(Hub& hub, bool expect = true) {
  auto got = std::make_shared<Received>();
  EXPECT_EQ(hub.subscribe(std::make_unique<Recording>(got)), expect);
  return got;
}

// Order matters: loaded is refused unless begin came first. A fatal assertion here leaves only
// this helper, not the test that called it.
void running(Hub& hub) {
  ASSERT_TRUE(hub.begin());
  ASSERT_TRUE(hub.loaded());
}

const std::string OK = R"({"ok":true})";
const std::string NO = R"({"ok":false,"error":"no_preview"})";

TEST(CaptionLines, CompactWithNumbersThatKeepTheirPoint) {
  // A whole number of seconds keeps its ".0", so a reader sees the same number type in every line.
  EXPECT_EQ(text_line(Track::mic, "hello", 3.0), R"({"track":"mic","text":"hello","t0":3.0})");
  EXPECT_EQ(text_line(Track::system, "a \"b\"", 12.5), R"({"track":"system","text":"a \"b\"","t0":12.5})");
  EXPECT_EQ(text_line(Track::mic, "x", 0.07), R"({"track":"mic","text":"x","t0":0.07})");
  EXPECT_EQ(final_line(Track::system, "u000012"), R"({"track":"system","final_id":"u000012"})");
  // Broken UTF-8 from an engine is replaced, never thrown over.
  EXPECT_EQ(text_line(Track::mic, "a\xff", 1.0), "{\"track\":\"mic\",\"text\":\"a\xEF\xBF\xBD\",\"t0\":1.0}");
}

TEST(CaptionHub, RefusedWhenNoCaptionsRunAndTheConnectionIsReleased) {
  Hub before;
  auto early = join(before, false);
  // Checked without waiting: the refusal is written and the connection closed before subscribe
  // returns.
  EXPECT_TRUE(early->closed);
  EXPECT_EQ(early->lines(), std::vector<std::string>{NO});

  Hub failed;
  running(failed);
  failed.fail();
  EXPECT_EQ(failed.state(), State::off);
  EXPECT_EQ(join(failed, false)->lines(), std::vector<std::string>{NO});

  Hub closed;
  running(closed);
  closed.close();
  closed.fail();  // closed is final
  EXPECT_EQ(closed.state(), State::closed);
  EXPECT_FALSE(closed.begin());
  EXPECT_EQ(join(closed, false)->lines(), std::vector<std::string>{NO});
}

TEST(CaptionHub, StatesMoveOnlyFromTheirOwnState) {
  Hub hub;
  EXPECT_FALSE(hub.loaded());
  EXPECT_TRUE(hub.begin());
  // A second begin is refused and leaves the state at starting, so a start under way isn't
  // disturbed.
  EXPECT_FALSE(hub.begin());
  EXPECT_EQ(hub.state(), State::starting);
  EXPECT_TRUE(hub.loaded());
  EXPECT_EQ(hub.state(), State::running);
  hub.fail();
  EXPECT_TRUE(hub.begin());  // a new start after a failure
}

TEST(CaptionHub, WhileStartingOnlyTheGreetingAndLinesAreKeptForLater) {
  Hub hub;
  hub.begin();
  auto early = join(hub);
  hub.text(Track::mic, "ignored", 1.0);
  // Unlike the text above, this is remembered while starting. The cut at the same position 16000
  // later finds it and sends the final line at once.
  hub.line(Track::mic, 16000, "u000001");  // before its cut
  hub.loaded();
  hub.text(Track::mic, "hello", 1.0);
  hub.cut(Track::mic, 16000);
  ASSERT_TRUE(early->wait_for(3));
  EXPECT_EQ(early->lines(), (std::vector<std::string>{OK, text_line(Track::mic, "hello", 1.0),
                                                      final_line(Track::mic, "u000001")}));
}

// Both subscribers get the same final line, but the late one sees held sentences by track and not
// in the order they were spoken, and only the latest wording of the open one: "near words",
// without the earlier "near".
TEST(CaptionHub, ALateSubscriberGetsEveryHeldSentenceMicFirstThenLiveLines) {
  Hub hub;
  running(hub);
  auto first = join(hub);
  hub.text(Track::system, "far one", 0.5);
  hub.cut(Track::system, 8000);  // sealed, waits for its line
  hub.text(Track::system, "far two", 2.0);
  hub.text(Track::mic, "near", 1.0);
  hub.text(Track::mic, "near", 1.0);         // the same again: nothing
  hub.text(Track::mic, "near words", 1.0);   // the open sentence changes
  auto late = join(hub);
  hub.line(Track::system, 8000, "u000001");
  ASSERT_TRUE(first->wait_for(6));
  ASSERT_TRUE(late->wait_for(5));
  EXPECT_EQ(first->lines(),
            (std::vector<std::string>{OK, text_line(Track::system, "far one", 0.5), text_line(Track::system, "far two", 2.0),
                                      text_line(Track::mic, "near", 1.0), text_line(Track::mic, "near words", 1.0),
                                      final_line(Track::system, "u000001")}));
  EXPECT_EQ(late->lines(),
            (std::vector<std::string>{OK, text_line(Track::mic, "near words", 1.0),
                                      text_line(Track::system, "far one", 0.5), text_line(Track::system, "far two", 2.0),
                                      final_line(Track::system, "u000001")}));
}

TEST(CaptionHub, CutsAndTranscriptLinesMeetInEitherOrder) {
  Hub hub;
  running(hub);
  auto got = join(hub);
  // Line first: final as soon as the sentence is sealed.
  hub.text(Track::mic, "one", 0.1);
  // No sentence is sealed yet, so the id is kept under its position until the cut at 1600 arrives.
  hub.line(Track::mic, 1600, "u000001");
  hub.cut(Track::mic, 1600);
  // Cut first: the sealed sentence waits for its line.
  hub.text(Track::mic, "two", 1.0);
  hub.cut(Track::mic, 16000);
  hub.line(Track::mic, 16000, "u000002");
  // A cut with no open sentence drops its line unsent.
  hub.line(Track::mic, 32000, "u000003");
  // The line is used up here although nothing is sent, so u000003 can't attach itself to a later
  // sentence.
  hub.cut(Track::mic, 32000);
  // A line whose cut never comes goes with a later, larger cut.
  hub.line(Track::mic, 40000, "u000004");
  hub.text(Track::mic, "five", 3.0);
  // Seals "five" at 48000 and discards u000004, which waits at the smaller 40000. No line for
  // 48000 follows, so "five" gets no final line and stays held for late subscribers.
  hub.cut(Track::mic, 48000);
  hub.cut(Track::mic, 40000);  // too late: the line is gone, nothing sealed
  // Nothing is held any more but the sealed "five".
  auto late = join(hub);
  ASSERT_TRUE(got->wait_for(6));
  ASSERT_TRUE(late->wait_for(2));
  EXPECT_EQ(got->lines(),
            (std::vector<std::string>{OK, text_line(Track::mic, "one", 0.1), final_line(Track::mic, "u000001"),
                                      text_line(Track::mic, "two", 1.0), final_line(Track::mic, "u000002"),
                                      text_line(Track::mic, "five", 3.0)}));
  EXPECT_EQ(late->lines(), (std::vector<std::string>{OK, text_line(Track::mic, "five", 3.0)}));
}

TEST(CaptionHub, ManyHeldSentencesStillLetASubscriberInWithTheNewest) {
  Hub hub;
  running(hub);
  // 300 open sentences superseded one by one (recognition restarted each time).
  for (int i = 0; i < 150; ++i) {
    // A new start time makes a new sentence while the former one stays held; with the same start
    // time the text would only replace the open one.
    hub.text(Track::mic, "m" + std::to_string(i), i);
    hub.text(Track::system, "s" + std::to_string(i), i + 0.5);
  }
  auto late = join(hub);
  // The greeting takes one of 256 places, leaving 255 for captions: 300 - 255 = 45 are left out,
  // m0 to m22 and s0 to s21. That leaves 127 mic lines, at 1 to 127, and 128 system lines, at 128
  // to 255.
  ASSERT_TRUE(late->wait_for(256));
  const auto lines = late->lines();
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines[0], OK);
  // The oldest 45 are left out; mic still comes first, oldest first.
  EXPECT_EQ(lines[1], text_line(Track::mic, "m23", 23));
  EXPECT_EQ(lines[127], text_line(Track::mic, "m149", 149));
  EXPECT_EQ(lines[128], text_line(Track::system, "s22", 22.5));
  EXPECT_EQ(lines[255], text_line(Track::system, "s149", 149.5));
  EXPECT_EQ(hub.subscriber_count(), 1u);
}

TEST(CaptionHub, ASlowSubscriberIsDroppedWithoutHoldingTheOthers) {
  Hub hub;
  running(hub);
  auto slow = std::make_shared<Received>();
  slow->held = true;
  ASSERT_TRUE(hub.subscribe(std::make_unique<Recording>(slow)));
  auto quick = join(hub);
  // The start time stays 1.0, so this is one open sentence whose wording changes 200 times, and
  // each change is sent.
  for (int i = 0; i < 200; ++i) hub.text(Track::mic, "w" + std::to_string(i), 1.0);
  // Waits for the greeting and 200 captions. Without this pause the quick subscriber could also
  // fall 256 lines behind and be dropped.
  ASSERT_TRUE(quick->wait_for(201));  // the quick one keeps its queue short
  for (int i = 200; i < 300; ++i) hub.text(Track::mic, "w" + std::to_string(i), 1.0);
  // The slow stream is still held at this point, so the drop happens while captions are being sent
  // and doesn't wait for its connection to finish.
  EXPECT_EQ(hub.subscriber_count(), 1u);
  ASSERT_TRUE(quick->wait_for(301));
  // The slow one gets what was queued for it, then its connection closes.
  slow->release();
  ASSERT_TRUE(slow->wait_for(0));
  const auto lines = slow->lines();
  // A range and not an exact count, since it depends on timing how much had already left the queue
  // when the stream stalled.
  EXPECT_GE(lines.size(), 256u);
  EXPECT_LT(lines.size(), 300u);
  EXPECT_EQ(lines.front(), OK);
  hub.close();
  EXPECT_TRUE(quick->wait_for(0));
}

TEST(CaptionHub, AConnectionThatWentAwayIsDroppedAndNeverEndsTheProcess) {
  Hub hub;
  running(hub);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The hub's stream takes over pair[0]; the test closes only its own end.
  ASSERT_TRUE(hub.subscribe(core::pipeline::preview::fd_stream(pair[0])));
  char buf[64];
  // Reading the greeting first proves the connection worked before its other end goes away.
  ASSERT_GT(::read(pair[1], buf, sizeof buf), 0);  // the greeting
  ::close(pair[1]);
  test_support::wait_for(
      [&] {
        // Two texts in turn make every call a change. Repeating one text would send nothing, so no
        // write would meet the closed socket. By default such a write raises SIGPIPE, which would
        // end the test process.
        hub.text(Track::mic, "x", 1.0);
        hub.text(Track::mic, "y", 1.0);
        return hub.subscriber_count() == 0;
      },
      30s, 1ms);
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

}  // namespace

/*
 * Tests live captions from audio to subscriber: blocks go into a Feed per track, decoded text
 * passes through the shared Hub, and recording subscribers keep the JSON lines they are sent. Two
 * small tests first check how a sentence is cut out of a partial result and how text is
 * lower-cased. The rest subscribe, feed blocks, call finish on the feed and then close on the hub,
 * and read the received lines only after that, when no more can arrive. Where a run log is opened,
 * it is compared with what was fed.
 */
#include "pipeline/preview/feed.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/fixtures.hpp"
#include "subscriber.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::pipeline::preview::Hub;
using core::pipeline::preview::SharedHub;
using core::pipeline::preview::State;
using core::pipeline::preview::Track;
using core::pipeline::preview::feed::CaptionModel;
using core::pipeline::preview::feed::Feed;
using core::pipeline::preview::feed::lower;
using core::pipeline::preview::feed::sentence_from;
using core::pipeline::preview::feed::SentenceStart;
using core::speech::online::Partial;
using pipeline_test::Received;
using pipeline_test::Recording;
using namespace std::chrono_literals;

TEST(SentenceFrom, StartsAtTheFirstTokenAtOrAfterTheTime) {
  // The tokens carry the times and the text carries the spacing, so the cut is found by counting
  // the non-space characters of the skipped tokens. For 0.5 those are "hel" and "lo", five
  // characters, which leaves "wor ld" starting at 0.9. For 1.0 the blank token supplies the time,
  // though the text begins with "ld".
  const Partial partial{"hello wor ld", {{" hel", 0.1}, {"lo", 0.3}, {" wor", 0.9}, {" ", 1.0}, {"ld", 1.2}}};
  struct Case {
    double x;
    std::optional<SentenceStart> want;
  } cases[] = {
      {0.0, SentenceStart{0.1, "hello wor ld"}},
      {0.3, SentenceStart{0.3, "lo wor ld"}},   // white space does not count
      {0.5, SentenceStart{0.9, "wor ld"}},
      {1.0, SentenceStart{1.0, "ld"}},
      {1.21, std::nullopt},                      // every token before it
  };
  for (const auto& c : cases) EXPECT_EQ(sentence_from(partial, c.x), c.want) << c.x;
  EXPECT_EQ(sentence_from({"ab", {{"ab", 0.5}, {" ", 0.9}}}, 0.6), std::nullopt);  // only white space left
  // An empty partial has no sentence, even from time zero. In the case after it the space is in
  // the text but in no token: skipping the two characters before 0.5 still lands on the third.
  EXPECT_EQ(sentence_from({"", {}}, 0.0), std::nullopt);
  // Characters beyond one byte are counted as characters.
  EXPECT_EQ(sentence_from({"会议 你好", {{"会", 0.1}, {"议", 0.2}, {"你", 0.6}, {"好", 0.7}}}, 0.5),
            (SentenceStart{0.6, "你好"}));
}

TEST(SentenceFrom, LowerCasingIsFullUnicode) { EXPECT_EQ(lower("HÉLLO İS ΣΑΣ Straße"), "héllo i̇s σας straße"); }

CaptionModel caption_model(const std::filesystem::path& models_dir, core::speech::online::PreviewFiles files) {
  // The entry lists no files, so any folder will do as models_dir. The failure test adds a file to
  // it, kept under name and version as captions-1.
  core::models::manifest::ModelEntry entry;
  entry.name = "captions";
  entry.version = "1";
  return {std::move(files), models_dir, entry};
}

std::vector<nlohmann::json> parsed(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> out;
  // A line that is not valid JSON throws here and fails the calling test.
  for (const auto& l : lines) out.push_back(nlohmann::json::parse(l));
  return out;
}

std::vector<std::string> run_log_lines(const test_support::TempDir& meeting) {
  std::vector<std::string> out;
  // A log that does not exist gives an empty list, so callers check the number of lines before
  // indexing.
  std::ifstream in(meeting / ".quorvel" / "log" / "run.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

// Both tracks at real-time pace in 100 ms blocks: the mic one voice, the
// system another; a subscriber joins at the start and another midway.
TEST(CaptionFeed, CaptionsPerTrackAtRealTimePaceAndALateSubscriberGetsTheCurrentSentence) {
  test_support::TempDir meeting("feed");
  auto hub = std::make_shared<Hub>();
  auto feed = Feed::start(caption_model(meeting.path(), speech_test::streaming_files()), hub,
                          *core::log::RunLog::open(meeting.path()));
  // Start returns before the model is ready, and a subscriber is already accepted in this state.
  EXPECT_EQ(hub->state(), State::starting);
  auto early = std::make_shared<Received>();
  ASSERT_TRUE(hub->subscribe(std::make_unique<Recording>(early)));
  const auto& near = speech_test::spoken("Good morning, let us look at the numbers for this quarter.", "en");
  const auto& far = speech_test::spoken("Thank you, the sales grew by nine percent in the north.", "en+f3");
  ASSERT_FALSE(near.empty());
  ASSERT_FALSE(far.empty());
  // The longer clip sets the length, capped at 48000 samples, which is 3 s at 16000 per second.
  const std::size_t total = std::min<std::size_t>(std::max(near.size(), far.size()), 48000);
  std::shared_ptr<Received> late;
  // Cuts 1600 samples, 100 ms, and fills up with zeros past the end of the clip. An offset equal
  // to the clip's size therefore gives pure silence.
  auto piece = [](const std::vector<float>& x, std::size_t at) {
    std::vector<float> out(1600, 0.0f);
    for (std::size_t i = 0; i < 1600 && at + i < x.size(); ++i) out[i] = x[at + i];
    return out;
  };
  // Searches the raw lines, so it relies on text following track directly; final lines do not
  // match.
  auto both_captioned = [&] {
    const auto lines = early->lines();
    return std::ranges::any_of(lines, [](auto& l) { return has(l, R"("track":"mic","text")"); }) &&
           std::ranges::any_of(lines, [](auto& l) { return has(l, R"("track":"system","text")"); });
  };
  // The speech at real-time pace, then silence at the same pace for as long
  // as the captions of both tracks take on this machine: the second
  // subscriber joins once the first has seen both, whenever that is.
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + 60s * test_support::slowdown();
  std::size_t at = 0;
  // Runs until the speech is used up and the late subscriber has joined; the deadline ends the
  // wait for the second but never cuts the speech short. Afterwards at is the number of samples
  // fed to each track, which the log check uses.
  for (std::size_t n = 0; at < total || (!late && std::chrono::steady_clock::now() < deadline); at += 1600, ++n) {
    // Waiting for a fixed point on the clock, not for 100 ms each time, keeps the time spent in
    // the loop body from adding up and slowing the pace.
    std::this_thread::sleep_until(began + n * 100ms);
    // From total onwards the offset jumps to the clip's end, so a clip longer than the cap turns
    // silent as well instead of playing on.
    feed.block(Track::mic, at, piece(near, at < total ? at : near.size()));
    feed.block(Track::system, at, piece(far, at < total ? at : far.size()));
    if (!late && both_captioned()) {
      late = std::make_shared<Received>();
      ASSERT_TRUE(hub->subscribe(std::make_unique<Recording>(late)));
    }
  }
  // The feed must finish first, so that its last captions reach the hub while the subscribers are
  // still attached. Closing the hub then lets them go, which the waits below check.
  feed.finish();
  hub->close();
  ASSERT_TRUE(early->wait_for(0));
  ASSERT_TRUE(late) << "no captions on both tracks";
  ASSERT_TRUE(late->wait_for(0));

  const auto first = parsed(early->lines());
  ASSERT_EQ(first[0], nlohmann::json::parse(R"({"ok":true})"));
  // Nothing here reports a finished line to the hub, so after the greeting each line must be a
  // caption with text.
  for (std::size_t i = 1; i < first.size(); ++i) {
    ASSERT_TRUE(first[i].contains("text")) << first[i];
    const std::string text = first[i]["text"];
    // Lower-casing text that is already lower case changes nothing, so equality shows it was sent
    // that way.
    EXPECT_EQ(text, lower(text));
    EXPECT_GE(first[i]["t0"].get<double>(), 0.0);
  }
  // The late one: the greeting, the current sentence of each track (mic
  // first), then exactly what the early one got from then on.
  const auto second = late->lines();
  const auto all = early->lines();
  ASSERT_GE(second.size(), 3u);
  EXPECT_TRUE(has(second[1], R"("track":"mic","text")")) << second[1];
  EXPECT_TRUE(has(second[2], R"("track":"system","text")")) << second[2];
  // Leaves out the greeting and the two current sentences; the remainder must equal the tail of
  // the early subscriber's lines. With 10 late and 25 early lines, live is 7 and from is 18, so
  // the late one's last seven are compared with all[18] to all[24].
  const std::size_t live = second.size() - 3;
  ASSERT_LE(live, all.size());
  const std::size_t from = all.size() - live;
  EXPECT_TRUE(std::equal(second.begin() + 3, second.end(), all.begin() + static_cast<std::ptrdiff_t>(from)));
  // Walks back from the line before the join to index 1, leaving out the greeting at 0. This finds
  // the newest caption the early subscriber had of that track, which must be the very line the
  // late one got on joining.
  auto last_before = [&](std::string_view track) {
    for (std::size_t i = from; i-- > 1;) {
      if (has(all[i], track)) return all[i];
    }
    return std::string();
  };
  EXPECT_EQ(second[1], last_before(R"("track":"mic")"));
  EXPECT_EQ(second[2], last_before(R"("track":"system")"));

  // Every block fed is told: decoded on its track, or, on a machine too slow
  // to keep up with real time, dropped from the preview's queue.
  const auto log = run_log_lines(meeting);
  ASSERT_GE(log.size(), 3u);
  ASSERT_LE(log.size(), 4u);
  EXPECT_TRUE(has(log[0], "preview on=1 load_ms=")) << log[0];
  EXPECT_TRUE(has(log[1], "preview_decoded track=mic audio_s=")) << log[1];
  EXPECT_TRUE(has(log[2], "preview_decoded track=system audio_s=")) << log[2];
  if (log.size() == 4) {
    EXPECT_TRUE(has(log[3], "preview_dropped audio_s=")) << log[3];
  }
  // When the number ends the line, the second find returns npos and substr simply takes the rest.
  // The caller has already checked that audio_s= is present.
  auto seconds_in = [](const std::string& line) {
    const auto from = line.find("audio_s=") + std::string_view("audio_s=").size();
    return std::stod(line.substr(from, line.find(' ', from) - from));
  };
  // Dropped audio is logged as one figure for both tracks, so only the sum can be compared with
  // what was fed. Up to three figures with two decimals are each off by at most 0.005, together
  // 0.015, within the tolerance of 0.02.
  const double told = seconds_in(log[1]) + seconds_in(log[2]) + (log.size() == 4 ? seconds_in(log[3]) : 0.0);
  EXPECT_NEAR(told, 2 * static_cast<double>(at) / 16000.0, 0.02) << log[1] << "\n" << log[2];
  // With nothing dropped, each track must account for its whole input: 48000 samples would read
  // audio_s=3.00.
  if (log.size() == 3) {
    const std::string fed = fmt::format("audio_s={:.2f}", static_cast<double>(at) / 16000.0);
    EXPECT_TRUE(has(log[1], "preview_decoded track=mic " + fed + " decode_s=")) << log[1];
    EXPECT_TRUE(has(log[2], "preview_decoded track=system " + fed)) << log[2];
  }
}

// Captions of one track, all of them decoded before the end.
std::vector<nlohmann::json> captions(const CaptionModel& model, const std::function<void(Feed&, SharedHub&)>& run) {
  auto hub = std::make_shared<Hub>();
  auto feed = Feed::start(model, hub, std::nullopt);
  auto got = std::make_shared<Received>();
  // Subscribing before run means no caption is missed.
  EXPECT_TRUE(hub->subscribe(std::make_unique<Recording>(got)));
  run(feed, hub);
  feed.finish();
  hub->close();
  EXPECT_TRUE(got->wait_for(0));
  auto lines = parsed(got->lines());
  // Removes the greeting, so that the front of the result is the first caption.
  lines.erase(lines.begin());
  return lines;
}

TEST(CaptionFeed, AGapStartsANewSentenceTimedFromTheNewStart) {
  test_support::TempDir dir("feed");
  const auto& clip = speech_test::a_sentence();
  // The second block starts 1600 samples after the first one ends, so 100 ms of the track are
  // missing. That jump in position is the only sign of a gap the feed gets.
  const std::uint64_t gap_at = clip.size() + 1600;
  const auto lines = captions(caption_model(dir.path(), speech_test::streaming_files()), [&](Feed& feed, SharedHub&) {
    feed.block(Track::mic, 0, clip);
    feed.block(Track::mic, gap_at, clip);
  });
  ASSERT_FALSE(lines.empty());
  const double first_t0 = lines.front()["t0"];
  const double last_t0 = lines.back()["t0"];
  EXPECT_LT(first_t0, static_cast<double>(clip.size()) / 16000);
  // 160 samples are 10 ms, so this rounds the gap's end to hundredths as t0 is rounded: 49600
  // samples give 310, then 3.10. Comparing with the unrounded time could fail by a few
  // milliseconds.
  EXPECT_GE(last_t0, std::round(static_cast<double>(gap_at) / 160) / 100);  // t0 has two decimals
}

TEST(CaptionFeed, ACutSealsTheSentenceAndItsLineMakesItFinal) {
  test_support::TempDir dir("feed");
  const auto& clip = speech_test::a_sentence();
  // The second clip follows without a gap, so a new sentence can only be due to the cut.
  const std::uint64_t next = clip.size();
  const auto lines = captions(caption_model(dir.path(), speech_test::streaming_files()), [&](Feed& feed, SharedHub& hub) {
    feed.cut(Track::system, 0);  // no block on that track yet: ignored
    feed.block(Track::mic, 0, clip);
    feed.cut(Track::mic, 0);
    feed.block(Track::mic, next, clip);
    // Called as soon as the blocks are handed over, perhaps before they are decoded. The final
    // line must still come after text of the first sentence.
    hub->line(Track::mic, 0, "u000001");
  });
  // Text, then the final line of the first sentence, then text of the next
  // one, timed after the cut.
  auto final_at = std::ranges::find_if(lines, [](auto& l) { return l.contains("final_id"); });
  ASSERT_NE(final_at, lines.end());
  EXPECT_EQ(*final_at, nlohmann::json::parse(R"({"track":"mic","final_id":"u000001"})"));
  // At least one caption must precede the final line, or there would be nothing for it to
  // complete.
  ASSERT_NE(final_at, lines.begin());
  for (auto it = final_at + 1; it != lines.end(); ++it) {
    // Text after the final line must start at least 0.2 s past the cut, so no late caption of the
    // sealed sentence slips in. With the cut at 48000 samples the bound is 3.20, rounded like t0.
    EXPECT_GE((*it)["t0"].get<double>(), std::round((static_cast<double>(next) / 16000 + 0.2) * 100) / 100) << *it;
  }
}

TEST(CaptionFeed, UpperCaseModelOutputReachesSubscribersInLowerCase) {
  test_support::TempDir dir("feed");
  const auto upper = dir / "upper";
  // Works on a copy, because the token table is rewritten and other tests use the same model.
  std::filesystem::copy(speech_test::models() / "streaming", upper);
  std::string tokens = test_support::slurp(upper / "tokens.txt");
  // Changes ASCII letters only and jumps over names in angle brackets. Digits and line order stay
  // as they were, so the model's output still maps to the same entries, now in upper case.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == '<') i = tokens.find('>', i);
    else if (tokens[i] >= 'a' && tokens[i] <= 'z') tokens[i] = static_cast<char>(tokens[i] - 'a' + 'A');
  }
  test_support::spill(upper / "tokens.txt", tokens);
  const auto lines = captions(caption_model(dir.path(), {upper / "encoder.onnx", upper / "decoder.onnx",
                                                         upper / "joiner.onnx", upper / "tokens.txt"}),
                              [&](Feed& feed, SharedHub&) { feed.block(Track::mic, 0, speech_test::a_sentence()); });
  ASSERT_FALSE(lines.empty());
  // The comparison with lower would also hold for text without letters, so at least one letter has
  // to turn up.
  bool letters = false;
  for (const auto& l : lines) {
    const std::string text = l["text"];
    EXPECT_EQ(text, lower(text));
    letters = letters || std::ranges::any_of(text, [](char c) { return c >= 'a' && c <= 'z'; });
  }
  EXPECT_TRUE(letters);
}

TEST(CaptionFeed, AModelThatFailsIsLoggedAndCaptionsAreRefusedWhileRecordingGoesOn) {
  test_support::TempDir meeting("feed");
  const auto models = meeting / "models";
  // The model paths themselves are good here; the manifest lists a file whose content on disk does
  // not match it, so the failure comes from checking the files, before loading.
  auto broken = caption_model(models, speech_test::streaming_files());
  broken.entry.files.push_back({"encoder.onnx", std::string(64, '0'), 3, false, {}});
  test_support::spill(models / "captions-1" / "encoder.onnx", "bad");
  auto missing = caption_model(models, speech_test::streaming_files());
  // The manifest has nothing to object to in this case; the joiner is missing, so it is loading
  // that fails.
  missing.files.joiner = meeting / "nowhere.onnx";
  struct Case {
    CaptionModel model;
    std::string_view why;
  } cases[] = {{broken, "why=broken cause=models."}, {missing, "why=load_failed cause=speech."}};
  for (const auto& c : cases) {
    // Both cases share the meeting folder. The old log has to go before the new one is opened, or
    // the count of one line below would include the first case.
    std::filesystem::remove_all(meeting / ".quorvel");
    auto hub = std::make_shared<Hub>();
    auto feed = Feed::start(c.model, hub, *core::log::RunLog::open(meeting.path()));
    auto early = std::make_shared<Received>();
    // The result is left unchecked, since the model may or may not have failed by now. Either way
    // the subscriber must be let go.
    hub->subscribe(std::make_unique<Recording>(early));
    feed.block(Track::mic, 0, std::vector<float>(1600, 0.0f));  // dropped, never waits
    // After finish the outcome of loading is settled, so the state can be read without waiting.
    feed.finish();
    EXPECT_EQ(hub->state(), State::off);
    EXPECT_TRUE(early->wait_for(0));  // let go
    auto refused = std::make_shared<Received>();
    EXPECT_FALSE(hub->subscribe(std::make_unique<Recording>(refused)));
    EXPECT_EQ(refused->lines(), std::vector<std::string>{R"({"ok":false,"error":"no_preview"})"});
    const auto log = run_log_lines(meeting);
    // One line only: a model that never ran reports no decoded or dropped audio, although a block
    // was fed.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(has(log[0], "preview on=0 " + std::string(c.why))) << log[0];
  }
}

}  // namespace

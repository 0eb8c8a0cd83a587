/*
 * Drives the transcription chain from audio to the files of a meeting, in three forms: a whole
 * file through run_file, a live recording fed in blocks, and a silent chain that only keeps the
 * clock. Many tests put a scripted recogniser in place of the real engine, so text and confidence
 * are known and only the cutting, numbering and writing are under test. The live tests follow one
 * order: start, feed or catch_up, then close, after which the transcript, cuts, speakers and state
 * are read back. Sample counts are at 16,000 a second and blocks are 1,600 samples, or 100 ms.
 */
#include "pipeline/live.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "contract/render/times.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "json/hundredths.hpp"
#include "pipeline/captions_hub.hpp"
#include "pipeline/meeting.hpp"
#include "pipeline/run_file.hpp"
#include "pipeline/silent.hpp"
#include "subscriber.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace {

using namespace core::pipeline;
using pipeline_test::Scripted;
namespace session = core::contract::session;

live::Config config_for_tests() {
  live::Config c;
  c.models = pipeline_test::test_models();
  c.default_lang = "en";
  return c;
}

// Speech, a pause, speech: two utterances on one track.
std::vector<float> two_sentences() {
  // Half a second of silence, the sentence, one second of silence, the sentence again and half a
  // second of silence. The pause in the middle is what lets the chain cut two utterances.
  const auto& words = speech_test::a_sentence();
  std::vector<float> audio(8000, 0.0f);
  audio.insert(audio.end(), words.begin(), words.end());
  audio.insert(audio.end(), 16000, 0.0f);
  audio.insert(audio.end(), words.begin(), words.end());
  audio.insert(audio.end(), 8000, 0.0f);
  return audio;
}

// A line left by an earlier run. The id and the speaker are the caller's, because the numbering of
// a new run has to go on from both.
session::TranscriptLine old_line(const std::string& id, const std::string& speaker) {
  session::TranscriptLine l;
  l.id = id;
  l.t0 = 0.0;
  l.t1 = 0.4;
  l.speaker = speaker;
  l.text = "earlier words";
  l.lang = "en";
  l.conf = 0.8;
  return l;
}

TEST(RunFile, LinesAndSpeakersNumberOnAfterThoseAlreadyThere) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  // With u000007 and S3 already there, the new lines must be u000008 and u000009, and the new
  // voice S4. Starting from 1 again could give two lines the same id.
  ASSERT_TRUE(meeting.append_transcript(old_line("u000007", "S3")));
  auto log = core::log::RunLog::open(meeting.dir());
  ASSERT_TRUE(log.has_value());
  const auto audio = two_sentences();
  auto outcome = run_file(meeting, audio, config_for_tests(), core::clock::system(), *log, nullptr,
                          std::make_unique<Scripted>());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_GE(outcome->utterances, 2u);
  EXPECT_EQ(outcome->recognised, outcome->utterances);
  EXPECT_GE(outcome->speakers, 1u);
  EXPECT_LE(outcome->audio_s, core::json::hundredths(static_cast<double>(audio.size()) / 16000));
  // Statistics are made only on request, and this config does not ask for them.
  EXPECT_FALSE(outcome->stats.has_value());

  const auto lines = meeting.read_transcript();
  ASSERT_TRUE(lines.has_value());
  // The earlier line stays at index 0, so the new lines begin at index 1.
  ASSERT_EQ(lines->size(), outcome->utterances + 1);
  EXPECT_EQ((*lines)[1].id, "u000008");
  EXPECT_EQ((*lines)[2].id, "u000009");
  for (std::size_t i = 1; i < lines->size(); ++i) {
    EXPECT_EQ((*lines)[i].speaker, "S4");
    EXPECT_EQ((*lines)[i].src, session::Src::live);
    EXPECT_DOUBLE_EQ((*lines)[i].conf, 0.9);
    // The comparison starts with the second new line, as the first one has only the earlier run's
    // line before it.
    if (i > 1) {
      EXPECT_GE((*lines)[i].t0, (*lines)[i - 1].t1);
    }
  }
  const auto cuts = meeting.read_cuts();
  ASSERT_TRUE(cuts.has_value());
  ASSERT_EQ(cuts->size(), outcome->utterances);
  EXPECT_EQ((*cuts)[0].id, "u000008");
  // A cut holds samples and a line holds seconds. The tolerance of 0.005 s is half of a hundredth,
  // the most that rounding to hundredths can move a time.
  EXPECT_NEAR(static_cast<double>((*cuts)[0].start) / 16000, (*lines)[1].t0, 0.005);
  const auto speakers = meeting.read_speakers();
  ASSERT_TRUE(speakers.has_value());
  ASSERT_TRUE(speakers->speakers.contains("S4"));
  EXPECT_GT(speakers->speakers.at("S4").seconds, 1.0);
  const auto state = meeting.read_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->utterances, outcome->utterances);
  EXPECT_EQ(state->transcribed_s, outcome->transcribed_s);
  EXPECT_TRUE(std::filesystem::exists(meeting.view_path()));
  const auto run_log = test_support::slurp(log->path());
  EXPECT_NE(run_log.find("pipeline"), std::string::npos);
}

TEST(RunFile, EmptyFileAndStopBeforeTheFirstPiece) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto log = core::log::RunLog::open(meeting.dir());
  auto empty = run_file(meeting, {}, config_for_tests(), core::clock::system(), *log, nullptr,
                        std::make_unique<Scripted>());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->utterances, 0u);
  EXPECT_EQ(empty->audio_s, 0.0);
  // With nothing transcribed the figure is absent, not zero, both in the outcome and in the state
  // file.
  EXPECT_FALSE(empty->transcribed_s.has_value());
  EXPECT_NE(test_support::slurp(log->path()).find("duration_s=0"), std::string::npos) << test_support::slurp(log->path());
  const auto state = meeting.read_state();
  EXPECT_FALSE(state->transcribed_s.has_value());

  // The flag is up before the first piece is fed. That is a success marked as stopped early, not
  // an error.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto stopped = run_file(meeting, two_sentences(), config_for_tests(), core::clock::system(), std::nullopt, stop,
                          std::make_unique<Scripted>());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->stopped_early);
  EXPECT_EQ(stopped->utterances, 0u);
}

TEST(RunFile, AFailingWorkerIsAnErrorNotAnEmptySuccess) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto outcome = run_file(meeting, two_sentences(), config_for_tests(), core::clock::system(), std::nullopt, nullptr,
                          std::make_unique<Scripted>("x", true));
  ASSERT_FALSE(outcome.has_value());
  // The kind of the error is checked as well as its text, so a caller can tell a broken worker
  // from a failed write.
  ASSERT_NE(outcome.error().worker_failed(), nullptr);
  EXPECT_NE(outcome.error().message().find("the recogniser broke"), std::string::npos);
}

// A transcript that can no longer be written is known while the audio is
// still coming, not only at the close: the chain says so, and a paced file
// run ends there instead of feeding the rest of the file on the wall clock.
TEST(RunFile, ATranscriptThatCannotBeWrittenEndsTheRunAtOnce) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  // A directory in the transcript's place makes appending to it fail, while the rest of the
  // meeting folder stays writable.
  std::filesystem::create_directories(meeting.transcript_path() / "in-the-way");
  auto live = live::Live::start(meeting, config_for_tests(), {Track::mic}, nullptr, 0.0, std::make_unique<Scripted>());
  ASSERT_TRUE(live.has_value());
  // Starting does not touch the transcript, so the fault cannot be known before a line is written.
  EXPECT_EQ((*live)->failed(), nullptr);
  const auto audio = two_sentences();
  for (std::size_t p = 0; p < audio.size(); p += 1600) {
    std::vector<core::capture::Block> block(1);
    // The last block may be shorter than 1,600 samples; the min keeps it inside the audio.
    block[0].samples.assign(audio.begin() + p, audio.begin() + std::min(p + 1600, audio.size()));
    (*live)->feed(std::move(block));
  }
  (*live)->catch_up(core::clock::system().now());
  // The first utterance is released once the second sentence has begun.
  test_support::wait_for([&] { return (*live)->failed() != nullptr; });
  ASSERT_NE((*live)->failed(), nullptr);
  EXPECT_NE((*live)->failed()->io(), nullptr);
  // Closing reports the write error too, so a caller that did not look at failed() still learns of
  // it.
  const auto closed = (*live)->close(10.0);
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().io(), nullptr);

  auto paced = config_for_tests();
  paced.paced = true;
  std::vector<float> long_file = audio;
  // Two minutes of silence make the paced run long enough to tell an early end from a full one.
  long_file.insert(long_file.end(), 16000 * 120, 0.0f);
  const auto began = std::chrono::steady_clock::now();
  auto outcome = run_file(meeting, long_file, std::move(paced), core::clock::system(), std::nullopt, nullptr,
                          std::make_unique<Scripted>());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().io(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));  // of 125 s of audio
}

// An utterance recognised as empty text still counts as an utterance and may leave a line, but
// with confidence 0 and not among the recognised.
TEST(RunFile, BlankRecognitionsCountAsUtterancesOnly) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto outcome = run_file(meeting, two_sentences(), config_for_tests(), core::clock::system(), std::nullopt, nullptr,
                          std::make_unique<Scripted>(""));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_GE(outcome->utterances, 2u);
  EXPECT_EQ(outcome->recognised, 0u);
  const auto lines = meeting.read_transcript();
  ASSERT_TRUE(lines.has_value());
  for (const auto& line : *lines) EXPECT_EQ(line.conf, 0.0);
}

TEST(LiveStart, EngineThatCannotLoadFailsTheStart) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto config = config_for_tests();
  config.models.encoder = tmp / "missing.onnx";
  // No recogniser is handed in here, so start has to load the engine from the model files and
  // meets the missing encoder.
  auto live = live::Live::start(meeting, config, {Track::mic}, nullptr, 0.0);
  ASSERT_FALSE(live.has_value());
  EXPECT_NE(live.error().engine(), nullptr);
  // A fresh config puts the encoder back, so the second failure can only come from the missing
  // voice detector.
  config = config_for_tests();
  config.models.vad = tmp / "missing.onnx";
  EXPECT_FALSE(live::Live::start(meeting, config, {Track::mic}, nullptr, 0.0).has_value());
}

TEST(LiveChain, CatchUpFillsWholeBlocksAfterTheStartIsKnown) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto live = live::Live::start(meeting, config_for_tests(), {Track::mic}, nullptr, 0.0, std::make_unique<Scripted>());
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)->hold_s(), 0.0);
  EXPECT_FALSE((*live)->cancelling());
  const auto start = core::clock::system().now();
  // Nothing is owed while the start time is unknown, whatever the clock says.
  EXPECT_EQ((*live)->catch_up(start + std::chrono::milliseconds(250)), 0u);
  (*live)->started_at(start);
  // 250 ms is 4,000 samples, of which two whole blocks, 3,200, are filled in. The other 800 wait
  // until a full block is owed.
  EXPECT_EQ((*live)->catch_up(start + std::chrono::milliseconds(250)), 3200u);
  EXPECT_EQ((*live)->fed(Track::mic), 3200u);
  EXPECT_EQ((*live)->catch_up(start + std::chrono::milliseconds(260)), 0u);  // 60 ms owed
  // The chain was started with the microphone alone, so the system track gets nothing.
  EXPECT_EQ((*live)->fed(Track::system), 0u);
  EXPECT_DOUBLE_EQ((*live)->position_s(), 0.2);
  // The chain has had 0.2 s, but the outcome may not claim more than the 0.1 s given to close.
  auto outcome = (*live)->close(0.1);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_LE(outcome->audio_s, 0.1);
}

// Captions as the preview would take them.
struct Recorded : captions::Sink {
  std::vector<std::pair<Track, std::uint64_t>> cuts;
  std::vector<std::string> lines;
  std::uint64_t mic_samples = 0;
  std::uint64_t system_samples = 0;
  bool closed = false;
  void block(Track t, std::uint64_t, std::span<const float> s) override {
    (t == Track::mic ? mic_samples : system_samples) += s.size();
  }
  void cut(Track t, std::uint64_t key) override { cuts.emplace_back(t, key); }
  void line(Track, std::uint64_t, std::string_view id) override { lines.emplace_back(id); }
  void close() override { closed = true; }
};

// One voice on the microphone; two on the system track, heard again faintly
// in the room (50 ms late).
struct TwoTracks {
  std::vector<float> mic, system;
};
// Lays out 14 s: the near voice from 0.5 s, the first far voice 1 s after it ends, and the second
// 0.75 s after that one. The near voice and the far ones do not overlap, so a microphone sound
// during far speech is known to be echo.
TwoTracks echoed_meeting(float echo = 0.3f) {
  const auto& near = speech_test::spoken("Let us look at the numbers for this quarter.", "en");
  const auto& far1 = speech_test::spoken("The sales went up in the north.", "en+f3");
  const auto& far2 = speech_test::spoken("And the costs went down again.", "en+m7");
  const std::size_t n = 16000 * 14;
  TwoTracks t{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  std::copy(near.begin(), near.end(), t.mic.begin() + 8000);
  std::copy(far1.begin(), far1.end(), t.system.begin() + 8000 + near.size() + 16000);
  const std::size_t far2_at = 8000 + near.size() + 16000 + far1.size() + 12000;
  // Copies only as much of the last sentence as still fits before the 14 s are over.
  std::copy(far2.begin(), far2.begin() + std::min(far2.size(), n - far2_at), t.system.begin() + far2_at);
  // The echo is mixed in once the system track is complete. Starting at sample 800, the 50 ms
  // delay, keeps i - 800 from going below zero.
  for (std::size_t i = 800; i < n; ++i) t.mic[i] += echo * t.system[i - 800];
  return t;
}

// Both tracks in 100 ms blocks, as the recorder's loop hands them over.
void feed_all(Chain& chain, const TwoTracks& t) {
  // 14 s is 224,000 samples, exactly 140 blocks, so no block runs past the end. Both tracks go in
  // with the same call and stay in step.
  for (std::size_t p = 0; p < t.mic.size(); p += 1600) {
    std::vector<core::capture::Block> blocks(2);
    blocks[0].track = core::capture::Which::mic;
    blocks[0].samples.assign(t.mic.begin() + p, t.mic.begin() + p + 1600);
    blocks[1].track = core::capture::Which::system;
    blocks[1].samples.assign(t.system.begin() + p, t.system.begin() + p + 1600);
    chain.feed(std::move(blocks));
  }
}

// Uses the real engine, as no recogniser is passed. The text is therefore not checked, only what
// must hold for any text: ids, speakers, times, and both tracks being present.
TEST(LiveChain, TwoTracksWithEchoThroughTheModels) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  const auto audio = echoed_meeting();
  ASSERT_FALSE(speech_test::a_sentence().empty());

  auto recorded = std::make_shared<Recorded>();
  auto config = config_for_tests();
  config.captions = recorded;
  config.want_stats = true;
  auto live = live::Live::start(meeting, std::move(config), {Track::mic, Track::system}, nullptr, 0.0);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  // With both tracks the chain holds audio back by this much, against 0 for the microphone-only
  // chain above.
  EXPECT_NEAR((*live)->hold_s(), 0.532, 1e-6);
  (*live)->output(0, Output::speakers);
  (*live)->recording(Track::system, false);
  // The system track was marked as not recorded just before. It is still transcribed, but its
  // audio must not reach the captions.
  feed_all(**live, audio);
  auto outcome = (*live)->close(14.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_TRUE(outcome->stats.has_value());
  EXPECT_GE(outcome->utterances, 3u);
  const auto lines = meeting.read_transcript();
  ASSERT_TRUE(lines.has_value());
  std::set<Track> tracks;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto& l = (*lines)[i];
    tracks.insert(l.track);
    char id[32];
    // Ids follow the order in the file without a gap, from u000001 at index 0.
    std::snprintf(id, sizeof id, "u%06zu", i + 1);
    EXPECT_EQ(l.id, id);
    EXPECT_NE(l.speaker, "");
    EXPECT_LE(l.t1, 14.0);
  }
  EXPECT_EQ(tracks.size(), 2u);
  EXPECT_EQ(meeting.read_cuts()->size(), lines->size());
  EXPECT_FALSE(meeting.read_speakers()->speakers.empty());
  EXPECT_TRUE(std::filesystem::exists(meeting.view_path()));
  // Captions: only the recorded microphone's audio, a cut per utterance, a line per transcript line.
  EXPECT_GT(recorded->mic_samples, 0u);
  EXPECT_EQ(recorded->system_samples, 0u);
  EXPECT_EQ(recorded->lines.size(), lines->size());
  // There may be more cuts than lines, but not fewer, since a caption is cut before its line is
  // known.
  EXPECT_GE(recorded->cuts.size(), lines->size());
  EXPECT_TRUE(recorded->closed);
}

// Lines that only touch do not overlap: 1.0-2.0 and 2.0-3.0 give false, as both comparisons are
// strict.
bool overlaps(const session::TranscriptLine& a, const session::TranscriptLine& b) {
  return a.t0 < b.t1 && b.t0 < a.t1;
}

// A microphone line that only repeats the far end through the room is held
// in doubt: without a canceller its confidence is halved, unless the sound
// came out of headphones, where the room cannot have heard it.
TEST(LiveChain, MicrophoneEchoOfTheFarEndIsMarked) {
  // The echo is louder than the default 0.3, so that the room's copy is strong enough to be cut as
  // lines of its own.
  const auto audio = echoed_meeting(0.5f);
  struct Case {
    Output output;
    // The scripted recogniser gives 0.9, so a halved line has 0.45 and an untouched one 0.9.
    double echo_conf;
  } cases[] = {{Output::speakers, 0.45}, {Output::headphones, 0.9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output == Output::speakers ? "speakers" : "headphones");
    test_support::TempDir tmp("pipeline");
    auto meeting = pipeline_test::recording_meeting(tmp);
    auto config = config_for_tests();
    config.cancels_echo = false;
    auto live = live::Live::start(meeting, std::move(config), {Track::mic, Track::system}, nullptr, 0.0,
                                  std::make_unique<Scripted>());
    ASSERT_TRUE(live.has_value()) << live.error().message();
    ASSERT_FALSE((*live)->cancelling());
    (*live)->output(0, c.output);
    feed_all(**live, audio);
    ASSERT_TRUE((*live)->close(14.0).has_value());
    const auto lines = meeting.read_transcript();
    ASSERT_TRUE(lines.has_value());
    std::vector<session::TranscriptLine> mic, system;
    for (const auto& l : *lines) (l.track == Track::mic ? mic : system).push_back(l);
    ASSERT_FALSE(system.empty());
    std::size_t echoes = 0, own = 0;
    for (const auto& l : mic) {
      // Overlap in time is enough to tell an echo, because the near voice has ended before the far
      // end speaks.
      const bool echo = std::ranges::any_of(system, [&](const auto& far) { return overlaps(l, far); });
      EXPECT_DOUBLE_EQ(l.conf, echo ? c.echo_conf : 0.9) << l.id << " " << l.t0 << "-" << l.t1;
      ++(echo ? echoes : own);
    }
    // Both kinds must occur, or the confidence check above would have covered only one of them.
    EXPECT_GE(echoes, 1u);
    EXPECT_GE(own, 1u);
  }
}

// A caption model turns the recorded audio into caption text while the
// meeting runs; each caption becomes final as its transcript line is written.
TEST(LiveChain, CaptionsWhileRecording) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto hub = std::make_shared<preview::Hub>();
  auto config = config_for_tests();
  // The sink passes the chain's captions to the hub, and the hub passes them on to whoever has
  // subscribed.
  config.captions = std::make_shared<captions::HubSink>(hub);
  core::models::manifest::ModelEntry entry;
  entry.name = "captions";
  entry.version = "1";
  config.preview = preview::feed::CaptionModel{speech_test::streaming_files(), tmp.path(), entry};
  const auto log = core::log::RunLog::open(meeting.dir()).value();
  config.run_log = log;
  auto live = live::Live::start(meeting, std::move(config), {Track::mic, Track::system}, nullptr, 0.0,
                                std::make_unique<Scripted>());
  ASSERT_TRUE(live.has_value()) << live.error().message();
  EXPECT_NE(hub->state(), preview::State::off);
  auto got = std::make_shared<pipeline_test::Received>();
  // Subscribed before any audio is fed, so the captions are received from the first one on.
  ASSERT_TRUE(hub->subscribe(std::make_unique<pipeline_test::Recording>(got)));
  feed_all(**live, echoed_meeting());
  ASSERT_TRUE((*live)->close(14.0).has_value());
  ASSERT_TRUE(got->wait_for(0));  // let go once the pipeline closed
  EXPECT_EQ(hub->state(), preview::State::closed);

  const auto lines = meeting.read_transcript();
  ASSERT_TRUE(lines.has_value());
  const auto received = got->lines();
  ASSERT_FALSE(received.empty());
  // The first line received is the answer to the subscription, so the loop below starts at 1.
  EXPECT_EQ(received[0], R"({"ok":true})");
  std::set<Track> with_text;
  std::size_t finals = 0;
  for (std::size_t i = 1; i < received.size(); ++i) {
    const auto json = nlohmann::json::parse(received[i]);
    const Track track = json["track"] == "mic" ? Track::mic : Track::system;
    // A message with text is a caption still in progress. The others close a caption and name the
    // transcript line that takes its place.
    if (json.contains("text")) {
      with_text.insert(track);
      continue;
    }
    ++finals;
    const auto line = std::ranges::find_if(*lines, [&](const auto& l) { return l.id == json["final_id"]; });
    // The line must be in the transcript and on the same track, or a reader would be sent to words
    // that are not there.
    ASSERT_NE(line, lines->end()) << received[i];
    EXPECT_EQ(line->track, track);
  }
  EXPECT_EQ(with_text, (std::set<Track>{Track::mic, Track::system}));
  EXPECT_GE(finals, 1u);
  const auto run_log = test_support::slurp(log.path());
  EXPECT_NE(run_log.find("preview on=1"), std::string::npos) << run_log;
  // The caption model must have gone through all 14 s of each track, silence included, by the time
  // the chain has closed.
  EXPECT_NE(run_log.find("preview_decoded track=mic audio_s=14.00"), std::string::npos) << run_log;
  EXPECT_NE(run_log.find("preview_decoded track=system audio_s=14.00"), std::string::npos) << run_log;
}

// A recording that cannot start after its captions did lets the captions go.
TEST(LiveStart, AFailedStartStopsTheCaptions) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto hub = std::make_shared<preview::Hub>();
  auto config = config_for_tests();
  config.captions = std::make_shared<captions::HubSink>(hub);
  config.preview = preview::feed::CaptionModel{speech_test::streaming_files(), tmp.path(), {}};
  // The missing voice detector makes start fail although the captions are set up correctly.
  config.models.vad = tmp / "missing.onnx";
  ASSERT_FALSE(live::Live::start(meeting, std::move(config), {Track::mic}, nullptr, 0.0).has_value());
  // After a failed start the hub is off, not closed as after a finished meeting, and it takes no
  // subscribers.
  EXPECT_EQ(hub->state(), preview::State::off);
  auto refused = std::make_shared<pipeline_test::Received>();
  EXPECT_FALSE(hub->subscribe(std::make_unique<pipeline_test::Recording>(refused)));
}

TEST(SilentChain, KeepsTheClockStateAndViewWithoutTranscribing) {
  test_support::TempDir tmp("pipeline");
  auto meeting = pipeline_test::recording_meeting(tmp);
  auto chain = silent::Silent::start(meeting, {Track::mic, Track::system}, "en", nullptr);
  const auto start = core::clock::system().now();
  chain->started_at(start);
  // One microsecond short of 100 ms, so not yet a whole block.
  EXPECT_EQ(chain->catch_up(start + std::chrono::microseconds(99'999)), 0u);  // 1,599 samples owed
  chain->clock_at(start + std::chrono::seconds(5));
  std::vector<core::capture::Block> blocks(1);
  // One second of audio against a clock that already stands at 5 s, so the state shows which of
  // the two it follows.
  blocks[0].samples.assign(16000, 0.0f);
  chain->feed(std::move(blocks));
  auto state = meeting.read_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->audio_s, 5.0);  // the wall clock, ahead of the audio
  EXPECT_EQ(state->detail, session::Detail::capturing);
  EXPECT_TRUE(std::filesystem::exists(meeting.view_path()));
  EXPECT_EQ(chain->fed(Track::mic), 16000u);
  // 2.05 s is 32,800 samples. The system track has had none and is filled with 20 whole blocks,
  // 32,000 samples, while the last 800 stay owed.
  EXPECT_EQ(chain->catch_up(start + std::chrono::milliseconds(2050)), 32000u);
  EXPECT_EQ(chain->fed(Track::system), 32000u);
  auto outcome = chain->close(1.5);
  ASSERT_TRUE(outcome.has_value());
  // The outcome takes the length given to close, while the state file checked below keeps 2.0 s,
  // which matches the 32,000 samples of the system track.
  EXPECT_EQ(outcome->audio_s, 1.5);
  EXPECT_EQ(outcome->utterances, 0u);
  EXPECT_FALSE(outcome->transcribed_s.has_value());
  EXPECT_EQ(meeting.read_state()->audio_s, 2.0);
}

}  // namespace

/*
 * Runs speaker identification on a meeting with three voices, from the enrolled voiceprints to the
 * names in speakers.json. The voiceprints are made from the very clips placed on the microphone,
 * so the right match is known beforehand. One meeting and one opened track then go through three
 * rounds, with only the store on disk changed between them: clear matches, no match, and a store
 * of another model. Each round starts from the speakers the round before it left, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "audio/segments.hpp"
#include "audio/track.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/voiceprints.hpp"
#include "pipeline/enroll.hpp"
#include "pipeline/identify.hpp"
#include "pipeline/sealed.hpp"
#include "speech/embedder.hpp"

namespace {

namespace identify = core::pipeline::identify;
using namespace pipeline_test;

// Three speakers on the microphone, three lines of about four seconds each.
struct Voices {
  session::Session meeting;
  std::vector<std::vector<std::vector<float>>> clips;  // per speaker, per line
};

// Lines are laid down speaker by speaker, and the clips come back in that order. With three lines
// each, the clips of speaker v are 3v up to 3v + 3, so S2 owns clips 3, 4 and 5.
Voices three_voices(const test_support::TempDir& tmp) {
  auto s = recording_meeting(tmp);
  const std::vector<std::string> voices{"en", "en-us+f3", "en+m7"};
  const std::vector<std::string> words{"The budget for the next quarter is ready for review today.",
                                       "We should meet again next week to talk about the travel plans.",
                                       "Please send the numbers to everyone before the end of the day."};
  std::vector<MicLine> lines;
  for (std::size_t v = 0; v < voices.size(); ++v)
    for (const auto& w : words) lines.push_back({"S" + std::to_string(v + 1), voices[v], w});
  const auto said = speak_on_mic(s, lines, 8000);
  Voices out{s, {}};
  for (std::size_t v = 0; v < voices.size(); ++v)
    out.clips.emplace_back(said.begin() + static_cast<std::ptrdiff_t>(v * words.size()),
                           said.begin() + static_cast<std::ptrdiff_t>((v + 1) * words.size()));
  return out;
}

TEST(Identify, EnrolledVoicesNameTheirNumbersAndAnUnclearVoiceNameIsWithdrawn) {
  test_support::TempDir tmp("identify");
  auto [meeting, clips] = three_voices(tmp);
  const auto models = test_models();
  auto embedder = core::speech::embedder::Embedder::create(models.speaker, 1).value();
  // One voiceprint for a speaker: the clips are embedded one by one and their vectors averaged.
  auto print = [&](std::size_t who) {
    std::vector<std::vector<float>> vs;
    for (const auto& c : clips[who]) vs.push_back(embedder.embed(c).value());
    return core::pipeline::enroll::mean_voice(vs, embedder.dim()).value();
  };
  session::Voiceprints store;
  store.impl = "sherpa-onnx";
  // The store must carry the name and hash of the model in use, or identify skips it, as the last
  // round shows.
  const auto model = core::pipeline::enroll::store_model_of(models);
  store.model = model.model;
  store.model_sha256 = model.model_sha256;
  store.dim = static_cast<std::uint32_t>(embedder.dim());
  store.by_source = true;
  // Only the first two voices are enrolled, so the third has no print of its own on file.
  store.people["Ann"].vector = print(0);
  store.people["Bo"].vector = print(1);
  const auto library = meeting.dir().parent_path();
  ASSERT_TRUE(session::Voiceprints::write(library, store));

  session::Speakers speakers;
  // The three starting states: S1 has no name, S2 has a wrong one and S3 an unfounded one. The two
  // names came from a voice match, which is why identify may replace or withdraw them.
  speakers.speakers["S1"].seconds = 12;
  speakers.speakers["S2"] = {"Old guess", session::NameSource::voice, std::nullopt, true, 12};
  speakers.speakers["S3"] = {"Zed", session::NameSource::voice, std::nullopt, true, 12};
  ASSERT_TRUE(meeting.lock_speakers().value().write(speakers));

  auto placed = core::audio::segments::place(meeting.read_manifest().value().value(), meeting.dir()).value();
  auto audio = core::audio::track::TrackAudio::open(placed, tmp / "scratch").value();
  // The track list and the context hold pointers and a reference to locals here, so audio, models
  // and waits must live through all three calls.
  const std::vector<identify::OpenedTrack> tracks{{session::Track::mic, &audio}};
  int waits = 0;
  const identify::Context context{&models, [&] { ++waits; }, 1, 0.65f};

  const auto result = identify::identify(meeting, tracks, context);
  EXPECT_FALSE(result.skipped);
  ASSERT_EQ(result.applied.size(), 3u);
  EXPECT_EQ(std::get<identify::Recognised>(result.applied[0]).name, "Ann");
  EXPECT_EQ(std::get<identify::Recognised>(result.applied[1]).name, "Bo");
  EXPECT_EQ(waits, 1 + 9);  // before the embedder, then before every clip
  auto now = meeting.read_speakers().value();
  EXPECT_EQ(now.speakers.at("S1").name, std::optional<std::string>("Ann"));
  EXPECT_EQ(now.speakers.at("S1").source, std::optional(session::NameSource::voice));
  EXPECT_EQ(now.speakers.at("S2").name, std::optional<std::string>("Bo"));

  // Only a voice unlike all of them on file: every voice name is withdrawn.
  auto opposite = print(2);
  // Turning the vector round turns the sign of its similarity: the third voice, which would score
  // close to 1 against its own print, now scores close to -1, far below the 0.65 threshold.
  for (auto& x : opposite) x = -x;
  store.people = {{"Cy", {opposite, 3, 12, "t"}}};
  ASSERT_TRUE(session::Voiceprints::write(library, store));
  const auto unclear = identify::identify(meeting, tracks, context);
  ASSERT_EQ(unclear.applied.size(), 3u);
  // Ann was put on S1 by the first round as a voice name, so this round may take it away again.
  EXPECT_EQ(unclear.applied[0], (identify::Decision{identify::Withdrawn{"S1", "Ann"}}));
  now = meeting.read_speakers().value();
  for (const auto& [label, info] : now.speakers) EXPECT_FALSE(info.name) << label;

  // A store of another model is not read against this one: nothing changes.
  store.model_sha256 = std::string(64, 'f');
  ASSERT_TRUE(session::Voiceprints::write(library, store));
  const auto other = identify::identify(meeting, tracks, context);
  EXPECT_EQ(other.skipped, std::optional<std::string_view>("other_model"));
  // Compares the whole of speakers.json, so a skipped run may not change labels, seconds or
  // sources either.
  EXPECT_EQ(meeting.read_speakers().value(), now);
}

}  // namespace

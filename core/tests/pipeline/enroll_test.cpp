/*
 * Runs voice enrolment on a meeting whose lines are spoken aloud, then looks at what is left on
 * disk: the clips in a person's folder and the voiceprint store beside the meetings. The first
 * test is one long sequence in a single library, so each stage starts from the folders and store
 * that the stage before it left, and the stages cannot be reordered. The second test covers input
 * that must be turned down: bad names, malformed line ids, linked folders and clip names that
 * point outside the library.
 */
#include "pipeline/enroll.hpp"

#include <gtest/gtest.h>

#include "contract/session/voiceprints.hpp"
#include "pipeline/sealed.hpp"
#include "speech/embedder.hpp"
#include "support/files.hpp"

namespace {

namespace enroll = core::pipeline::enroll;
namespace fs = std::filesystem;
using namespace pipeline_test;

// The lengths matter: all ten together must give S1 at least 30 s of usable speech, while the
// first two alone must keep S2 below 30 s. Shortening or dropping sentences can break the first
// bound, lengthening the first two the second.
const std::vector<std::string> SENTENCES{
    "The budget for the next quarter is ready for review today.",
    "We should meet again next week to talk about the travel plans.",
    "Please send the numbers to everyone before the end of the day.",
    "The new office will open in the spring if the builders finish.",
    "Our customers asked for a simpler way to pay their monthly bills.",
    "The team in the north has grown by four people since the summer.",
    "I would like to hear what the others think about this proposal.",
    "Let us write down the next steps before we close the meeting.",
    "The printer on the second floor has been broken for two whole weeks.",
    "Remember that the holidays start on the twentieth of this month."};

// A microphone meeting: S1 says every sentence in one voice, S2 two in another.
session::Session spoken_meeting(const test_support::TempDir& tmp) {
  auto s = recording_meeting(tmp);
  std::vector<MicLine> lines;
  for (const auto& w : SENTENCES) lines.push_back({"S1", "en", w});
  // S2 repeats words that S1 has said, so the speakers differ by voice and amount of speech, not
  // by text.
  for (std::size_t i = 0; i < 2; ++i) lines.push_back({"S2", "en-us+f3", SENTENCES[i]});
  speak_on_mic(s, lines, 4000);
  return s;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  // With the error code a missing folder yields an empty list instead of an exception. The names
  // are sorted because directory order is unspecified.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Enrol, EnoughSpeechEnrolsAndARenameMovesTheVoice) {
  test_support::TempDir tmp("enrol");
  const auto meeting = spoken_meeting(tmp);
  // The library is the folder that holds the meeting; person folders and the store are both found
  // from it.
  const auto library = meeting.dir().parent_path();
  const auto models = test_models();
  const auto embedder = core::speech::embedder::Embedder::create(models.speaker, 1).value();
  const auto model = enroll::store_model_of(models);
  const auto scratch = tmp / "scratch";
  fs::create_directories(scratch);

  const auto ann = enroll::enrol(library, meeting, "S1", "Ann", std::nullopt, embedder, model, "t1", scratch).value();
  EXPECT_FALSE(ann.reason);
  EXPECT_GE(ann.seconds, 30.0);
  // A missing value becomes 0 and fails the check, where value() would throw.
  EXPECT_GE(ann.on_file_s.value_or(0), 30.0);
  const auto clips = files_in(enroll::person_dir(library, "Ann"));
  EXPECT_EQ(clips.size(), ann.clips);
  // A clip's name carries its meeting, its line id and its track, which is how a later rename can
  // tell this meeting's clips from others.
  for (const auto& c : clips) EXPECT_TRUE(c.starts_with(meeting.id() + "-u") && c.ends_with("-mic.wav")) << c;
  auto store = session::Voiceprints::read(library).value().value();
  EXPECT_TRUE(store.by_source);
  EXPECT_EQ(store.model, model.model);
  EXPECT_EQ(store.dim, embedder.dim());
  ASSERT_TRUE(store.people.contains("Ann"));
  EXPECT_EQ(store.people.at("Ann").samples, ann.clips);

  // Too little of S2: nothing is written.
  const auto bo = enroll::enrol(library, meeting, "S2", "Bo", std::nullopt, embedder, model, "t2", scratch).value();
  // The reason is set but the call still succeeds, and seconds reports what was found: above zero,
  // so S2's speech was seen and judged too short rather than missed.
  EXPECT_EQ(bo.reason, enroll::Reason::too_little);
  EXPECT_GT(bo.seconds, 0.0);
  EXPECT_LT(bo.seconds, 30.0);
  EXPECT_FALSE(fs::exists(enroll::person_dir(library, "Bo")));

  // S1 was Ann and is now Robert: the meeting's clips leave Ann, who had nothing else.
  const auto robert =
      enroll::enrol(library, meeting, "S1", "Robert", std::string_view("Ann"), embedder, model, "t3", scratch).value();
  EXPECT_FALSE(robert.reason);
  EXPECT_EQ(files_in(enroll::person_dir(library, "Robert")).size(), robert.clips);
  EXPECT_FALSE(fs::exists(enroll::person_dir(library, "Ann")));
  // The store is read again because the copy in memory predates the rename.
  store = session::Voiceprints::read(library).value().value();
  EXPECT_FALSE(store.people.contains("Ann"));
  EXPECT_TRUE(store.people.contains("Robert"));

  // A store of another model is recomputed from the folders.
  store.model_sha256 = std::string(64, 'e');
  // Gone has an entry but no folder. If the stale store were merely relabelled with the new model,
  // two people would remain; the count of one below shows that entries come from the folders.
  store.people["Gone"] = store.people.at("Robert");
  ASSERT_TRUE(session::Voiceprints::write(library, store));
  const auto current = enroll::ensure_current(library, embedder, model, "t4", scratch, {}).value();
  EXPECT_EQ(current.model_sha256, model.model_sha256);
  EXPECT_EQ(current.people.size(), 1u);
  EXPECT_TRUE(current.people.contains("Robert"));
}

TEST(Enrol, NamesPathsAndLinksAreRefused) {
  test_support::TempDir tmp("enrol");
  const auto meeting = spoken_meeting(tmp);
  const auto library = meeting.dir().parent_path();
  const auto models = test_models();
  const auto embedder = core::speech::embedder::Embedder::create(models.speaker, 1).value();
  for (const char* bad : {"", ".", "..", "../Eve", "a/b"}) {
    const auto e = enroll::enrol(library, meeting, "S1", bad, std::nullopt, embedder, enroll::store_model_of(models),
                                 "t", tmp / "scratch");
    ASSERT_FALSE(e) << bad;
    // std::get throws when the error holds another alternative, so a refusal of a different type
    // fails the test too.
    EXPECT_TRUE(std::get<core::io::Error>(e.error().kind()).is(core::io::Kind::invalid_input)) << bad;
  }
  EXPECT_FALSE(fs::exists(library / ".." / "Eve"));
  // An id is u and at least six digits, matched to the end of the string: six and seven digits
  // pass, five do not, and a trailing path is refused.
  EXPECT_TRUE(enroll::is_line_id("u000001"));
  EXPECT_TRUE(enroll::is_line_id("u1000000"));
  EXPECT_FALSE(enroll::is_line_id("u00001"));
  EXPECT_FALSE(enroll::is_line_id("u00001/../x"));

  // A person folder that is a link to elsewhere is nobody's folder.
  fs::create_directories(tmp / "elsewhere");
  // The file is named like a clip, so the linked folder does not look empty.
  test_support::spill(tmp / "elsewhere" / "x-u000001-mic.wav", "RIFF");
  fs::create_directories(enroll::person_dir(library, "Ann"));
  fs::create_directory_symlink(tmp / "elsewhere", enroll::person_dir(library, "Link"));
  EXPECT_FALSE(enroll::one_folder(library, "Ann", "Link"));
  EXPECT_FALSE(enroll::rebuild_one(enroll::person_dir(library, "Link"), embedder, "t", tmp / "scratch"));

  // A clip's meeting is only ever a folder directly inside the library.
  enroll::ClipCache cache;
  // The part before the line id names the meeting, here "..", which would lead out of the library.
  EXPECT_FALSE(enroll::clip_source(enroll::person_dir(library, "Ann") / "..-u000001.wav", library, cache));
  // A name without a track suffix still gets a source; for this microphone meeting it is mic.
  EXPECT_EQ(enroll::clip_source(enroll::person_dir(library, "Ann") / (meeting.id() + "-u000001.wav"), library, cache),
            std::optional(session::Source::mic));
}

}  // namespace

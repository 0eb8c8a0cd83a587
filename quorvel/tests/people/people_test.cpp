// The people command run as the built program: listing the voices on file,
// forgetting one, renaming and merging people across the store, their folders
// and every meeting, with the meetings taken back when one fails.
#include <gtest/gtest.h>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/lock_wait.hpp"
#include "library/speakers_edit.hpp"
#include "people_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;
using people_fixture::People;

// The two constants look the same on screen but differ in bytes: n followed by U+0303 makes five
// bytes in all, the single letter U+00F1 makes four. Tests use the pair to tell exact comparison
// from comparison that ignores the Unicode form.
const std::string decomposed_ann = "An\x6e\xcc\x83";  // "Ann" with a combining tilde on the last n
const std::string composed_ann = "An\xc3\xb1";

class PeopleList : public People {};

// The first pass has no store file, the second has a store without people, and both must answer
// alike. Ann is named in a meeting, but a name alone doesn't put her on the list, since it is
// built from the voices on file.
TEST_F(PeopleList, NobodyIsListedWithoutAStore) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}});
  for (bool empty_store : {false, true}) {
    if (empty_store) on_file({});
    auto r = run({"people"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "This library doesn't remember anyone's voice yet. Name a speaker in a meeting and their voice is "
              "remembered.\n");
    EXPECT_EQ(json_of(run({"--json", "people"})), Json::parse(R"({"people":[]})"));
  }
}

// Ann has two labels in the first meeting, which still counts once, so her total is 2. The third
// meeting has a start time that can't be parsed: it counts for Cy but gives no last-seen time.
TEST_F(PeopleList, CountsMeetingsByExactNameAndOrdersByLastSeen) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Ann"}}, "2024-01-01T10:00:00Z");
  named("20240301-1000-weekly-bbbb", {{"S1", "Ann"}, {"S2", "Bo"}}, "2024-03-01T18:00:00+08:00");
  named("20240302-1000-weekly-cccc", {{"S1", "Cy"}}, "not a time");
  named("20240303-1000-weekly-dddd", {{"S1", composed_ann}, {"S2", "Ann "}}, "2024-03-01T10:00:00Z");
  on_file({"Ann", "Bo", "Cy", "Dee", decomposed_ann, "Ann "});
  // Ann's seconds with a third decimal.
  auto s = *store();
  // Seconds are rounded to two decimals in the answer, so 12.345 comes out as 12.35.
  s.people["Ann"].enrolled_s = 12.345;
  ASSERT_TRUE(session::Voiceprints::write(lib, s).has_value());

  auto r = run({"--json", "people"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = json_of(r)["people"];
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row["name"]);
  // Ann and Bo were last seen at the same instant (+08:00 and UTC): by name.
  // The decomposed form never counts the composed name; nor does a trailing space.
  EXPECT_EQ(order, (std::vector<std::string>{"Ann", "Ann ", "Bo", decomposed_ann, "Cy", "Dee"}));
  EXPECT_EQ(rows[0], Json::parse(R"({"name":"Ann","meetings":2,"last_seen":"2024-03-01T18:00:00+08:00","seconds":12.35})"));
  EXPECT_EQ(rows[1]["meetings"], 1);
  EXPECT_EQ(rows[3]["meetings"], 0);
  EXPECT_EQ(rows[4], Json::parse(R"({"name":"Cy","meetings":1,"last_seen":null,"seconds":40.0})"));
  EXPECT_EQ(rows[5]["meetings"], 0);

  r = run({"people"});
  std::vector<std::string> lines;
  // Each step takes the text up to the next newline and moves past it. Text after the last newline
  // would be left out, and the count of six below relies on one line per person.
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_NE(lines[0].find("Ann"), std::string::npos);
  EXPECT_NE(lines[0].find("2024-03-01"), std::string::npos) << lines[0];
  EXPECT_NE(lines[4].find("1 meeting"), std::string::npos) << lines[4];
}

class PeopleForget : public People {};

// The person is stored under the composed name and asked for by the decomposed one. Forgetting
// finds them across the two forms, unlike the meeting count in the list, and answers with the
// spelling in the store.
TEST_F(PeopleForget, ADryRunChangesNothingThenTheVoiceGoes) {
  auto meeting = named("20240101-1000-weekly-aaaa", {{"S1", composed_ann}});
  on_file({composed_ann, "Bo"});
  const auto before = test_support::slurp(session::Voiceprints::path(lib));
  auto r = run({"people", "forget", decomposed_ann});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "This would delete " + composed_ann + "'s voice on file. Later meetings will no longer recognize "
                   "them, and names already in meetings stay. To go ahead, run quorvel --library " +
                       lib.string() + " people forget " + composed_ann + " --confirm.\n");
  // Comparing the raw bytes also catches a store that was rewritten with the same people in it.
  EXPECT_EQ(test_support::slurp(session::Voiceprints::path(lib)), before);
  EXPECT_TRUE(fs::exists(enrol_dir(composed_ann)));

  r = run({"--json", "people", "forget", decomposed_ann, "--confirm"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"removed":true,"name":")" + composed_ann + R"("})"));
  EXPECT_FALSE(fs::exists(enrol_dir(composed_ann)));
  EXPECT_FALSE(store()->people.contains(composed_ann));
  EXPECT_TRUE(store()->people.contains("Bo"));
  // Forgetting removes the voice and its clips only; the name given in the meeting stays.
  EXPECT_EQ(speakers_of(meeting).speakers["S1"].name, composed_ann);

  // A folder already gone by hand is no hindrance.
  fs::remove_all(enrol_dir("Bo"));
  EXPECT_EQ(run({"people", "forget", "Bo", "--confirm"}).code, 0);
  EXPECT_TRUE(store()->people.empty());
}

// A name in a meeting is not enough to be forgotten, as only people in the store count. The
// message has two forms: one for an empty store and one that lists who is there.
TEST_F(PeopleForget, SomeoneNotOnFileIsNoSuchPerson) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Zoe"}});
  auto r = run({"people", "forget", "Zoe"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "This library remembers nobody called Zoe, and no one's voice yet.\n");
  // The stored name starts with a space, so asking for "Cy" doesn't find it. The space also sorts
  // before the letters, which puts this name first in the message below and makes the double space
  // there.
  on_file({"Ann", "Bo", " Cy"});
  r = run({"--json", "people", "forget", "Cy"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r)["error"], "no_such_person");
  EXPECT_EQ(run({"people", "forget", "Zoe"}).err,
            "This library remembers nobody called Zoe. The people it remembers are  Cy, Ann, Bo.\n");
}

// A stored name that is no plain folder name can be neither forgotten nor renamed.
TEST_F(PeopleForget, ABrokenStoreOrANameWithASlashIsRefused) {
  on_file({"Ann"});
  auto s = *store();
  // The entry is put straight into the store because `on_file` would also make a clip folder, and
  // with the slash that would be a folder "b" inside "a".
  s.people["a/b"] = s.people["Ann"];
  ASSERT_TRUE(session::Voiceprints::write(lib, s).has_value());
  EXPECT_EQ(json_of(run({"--json", "people", "forget", "a/b", "--confirm"}))["error"], "no_such_person");
  EXPECT_EQ(json_of(run({"--json", "people", "rename", "a/b", "c", "--confirm"}))["error"], "no_such_person");
  EXPECT_TRUE(store()->people.contains("a/b"));

  // A store that can't be parsed must be told apart from an empty one. Even the plain listing
  // fails with exit code 1 and never claims that nobody is remembered.
  test_support::spill(session::Voiceprints::path(lib), "{broken");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "people"}, {"--json", "people", "forget", "Ann"}, {"--json", "people", "rename", "Ann", "B"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(json_of(r)["error"], "library_broken");
  }
}

class PeopleRename : public People {};

TEST_F(PeopleRename, RenamesAcrossTheStoreTheFolderAndEveryMeeting) {
  std::vector<session::Session> meetings;
  for (const auto* id : {"20240101-1000-weekly-aaaa", "20240102-1000-weekly-bbbb", "20240103-1000-weekly-cccc"})
    meetings.push_back(named(id, {{"S1", "Ann"}, {"S2", "Bo"}}));
  // Ann isn't in this fourth meeting, so the answers below must count 3 and not 4.
  named("20240104-1000-weekly-dddd", {{"S1", "Bo"}});
  on_file({"Ann", "Bo"});
  // Kept to show that a plain rename carries the voice over unchanged: the vector and the seconds
  // stay the same and only `updated_at` moves on.
  const auto ann = store()->people["Ann"];

  auto r = run({"people", "rename", "Ann", "Anna"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "This would rename Ann to Anna.\nThis also changes the name in 3 past meetings.\nTo go ahead, run "
                   "quorvel --library " + lib.string() + " people rename Ann Anna --confirm.\n");
  EXPECT_TRUE(store()->people.contains("Ann"));

  r = run({"--json", "people", "rename", "Ann", "Anna", "--confirm"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"renamed":true,"name":"Ann","new_name":"Anna","merge":false,"meetings":3})"));
  const auto after = *store();
  EXPECT_FALSE(after.people.contains("Ann"));
  ASSERT_TRUE(after.people.contains("Anna"));
  EXPECT_EQ(after.people.at("Anna").vector, ann.vector);
  EXPECT_EQ(after.people.at("Anna").enrolled_s, ann.enrolled_s);
  EXPECT_NE(after.people.at("Anna").updated_at, ann.updated_at);
  EXPECT_FALSE(fs::exists(enrol_dir("Ann")));
  // The clip's content still says Ann, which shows that the folder was moved with its files and
  // not made anew.
  EXPECT_EQ(test_support::slurp(enrol_dir("Anna") / "m-u000001-mic.wav"), "clip of Ann");
  for (const auto& m : meetings) {
    EXPECT_EQ(speakers_of(m).speakers["S1"].name, "Anna");
    // The readable transcript holds names too, so it has to be written again with each rename.
    EXPECT_NE(test_support::slurp(m.dir() / "transcript.md").find("**Anna**"), std::string::npos);
  }
}

// The second of three meetings cannot be edited: the first is renamed back,
// the store and the folders are as they were, the failure names the meeting.
TEST_F(PeopleRename, AFailedMeetingTakesBackTheOnesBefore) {
  std::vector<session::Session> meetings;
  for (const auto* id : {"20240101-1000-weekly-aaaa", "20240102-1000-weekly-bbbb", "20240103-1000-weekly-cccc"})
    meetings.push_back(named(id, {{"S1", "Ann"}}));
  on_file({"Ann"});
  const auto store_before = test_support::slurp(session::Voiceprints::path(lib));
  const auto first_before = test_support::slurp(meetings[0].speakers_path());
  // Its lock cannot be taken: a folder stands where the lock file goes.
  const fs::path lock = meetings[1].speakers_path().string() + ".lock";
  // `named` has already locked this speakers file once, and a lock file left behind would keep
  // `create_directories` from putting a folder in its place.
  fs::remove(lock);
  fs::create_directories(lock);

  auto r = run({"--json", "people", "rename", "Ann", "Anna", "--confirm"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(json_of(r)["error"], "cannot_write");
  // The answer has to name the meeting that failed, so that the user knows where to look.
  EXPECT_NE(r.out.find(meetings[1].id()), std::string::npos) << r.out;
  EXPECT_EQ(test_support::slurp(meetings[0].speakers_path()), first_before);
  EXPECT_NE(test_support::slurp(meetings[0].dir() / "transcript.md").find("**Ann**"), std::string::npos);
  // The third meeting comes after the failing one and must still have the old name.
  EXPECT_EQ(speakers_of(meetings[2]).speakers["S1"].name, "Ann");
  EXPECT_EQ(test_support::slurp(session::Voiceprints::path(lib)), store_before);
  EXPECT_FALSE(fs::exists(enrol_dir("Anna")));
  EXPECT_TRUE(fs::exists(enrol_dir("Ann") / "m-u000001-mic.wav"));
}

// A meeting another process holds is left alone and reported.
TEST_F(PeopleRename, AMeetingInUseIsSkippedAndReported) {
  auto busy = named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}});
  auto free = named("20240102-1000-weekly-bbbb", {{"S1", "Ann"}});
  on_file({"Ann"});
  // This is the meeting's own lock, not the lock of its speakers file as in the test before. A
  // held meeting is passed over and the rename goes on with exit code 0, where a speakers file
  // that can't be locked undoes everything.
  auto held = core::contract::lock::acquire(busy.lock_path(), core::clock::system());
  ASSERT_TRUE(held.has_value());
  auto r = run({"people", "rename", "Ann", "Anna", "--confirm"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("20240101-1000-weekly-aaaa is being recorded or worked on right now, so its speakers are still "
                       "called Ann."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(speakers_of(busy).speakers["S1"].name, "Ann");
  EXPECT_EQ(speakers_of(free).speakers["S1"].name, "Anna");
}

// Each attempt carries `--confirm`, so it is the refusal and not a dry run that keeps the store as
// it was. The bytes are compared once, after all three.
TEST_F(PeopleRename, RefusalsChangeNothing) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Bo"}});
  on_file({"Ann", "Bo"});
  const auto before = test_support::slurp(session::Voiceprints::path(lib));
  // A merge needs the embedding model, which this app-data folder lacks.
  auto r = run({"--json", "people", "rename", "Ann", "Bo", "--confirm"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(json_of(r)["error"], "model_missing");
  r = run({"--json", "people", "rename", "Ann", "a/b", "--confirm"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r)["why"], "reserved");
  // Renaming someone to their own name is no error. The answer has no `renamed` key and counts no
  // meetings, though Ann is named in one.
  r = run({"--json", "people", "rename", "Ann", "Ann", "--confirm"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json_of(r), Json::parse(R"({"name":"Ann","new_name":"Ann","merge":false,"meetings":0})"));
  EXPECT_EQ(test_support::slurp(session::Voiceprints::path(lib)), before);
  EXPECT_TRUE(fs::exists(enrol_dir("Ann")));
  // The dry run of a merge says it cannot be undone.
  r = run({"people", "rename", "Ann", "Bo"});
  // The dry run gets this far in the same app-data folder, without the model that the confirmed
  // merge asked for.
  EXPECT_NE(r.out.find("This would merge \"Ann\" into \"Bo\"."), std::string::npos) << r.out;
}

// A merge works the kept person's voice out again from both folders of clips.
TEST_F(PeopleRename, AMergeJoinsTheClipsAndWorksTheVoiceOutAgain) {
  // A merge computes a new vector from sound, so it needs the models in the app-data folder.
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  auto meeting = named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Bo"}});
  on_file({"Ann", "Bo"});
  for (const auto& [who, words] : std::vector<std::pair<std::string, std::string>>{
           {"Ann", "a few words from ann about the weather"}, {"Bo", "and bo answers about the budget"}}) {
    // `on_file` wrote plain text as the clip, which can't be turned into a voice, so real speech
    // replaces it here. The parts are joined by `&&`, so a failure in any of them gives a nonzero
    // status. The raw file is removed because it would otherwise stay in the clip folder as
    // another .wav.
    const auto clip = enrol_dir(who) / "m-u000001-mic.wav";
    const std::string command = "espeak-ng -v en-us -s 150 -w '" + clip.string() + ".raw.wav' '" + words +
                                "' && sox '" + clip.string() + ".raw.wav' -r 16000 -c 1 -b 16 '" + clip.string() +
                                "' && rm '" + clip.string() + ".raw.wav'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Ann now has one clip whose name clashes with Bo's and one whose name doesn't, so the merge
  // meets both cases.
  test_support::spill(enrol_dir("Ann") / "m-u000002-mic.wav", test_support::slurp(enrol_dir("Ann") / "m-u000001-mic.wav"));
  const auto bo_before = store()->people["Bo"];
  const auto bo_clip = test_support::slurp(enrol_dir("Bo") / "m-u000001-mic.wav");
  auto r = run({"--json", "people", "rename", "Ann", "Bo", "--confirm"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"renamed":true,"name":"Ann","new_name":"Bo","merge":true,"meetings":1})"));
  const auto after = *store();
  EXPECT_FALSE(after.people.contains("Ann"));
  // The vector from `on_file` was a made-up pair of numbers; a different one shows that it was
  // worked out from the clips.
  EXPECT_NE(after.people.at("Bo").vector, bo_before.vector);
  EXPECT_FALSE(fs::exists(enrol_dir("Ann")));
  // Bo's own clip of the same file name stays his; Ann's other clip joined him.
  EXPECT_EQ(test_support::slurp(enrol_dir("Bo") / "m-u000001-mic.wav"), bo_clip);
  EXPECT_TRUE(fs::exists(enrol_dir("Bo") / "m-u000002-mic.wav"));
  auto sp = speakers_of(meeting);
  // Both labels now carry the same name. The labels themselves are not joined.
  EXPECT_EQ(sp.speakers["S1"].name, "Bo");
  EXPECT_EQ(sp.speakers["S2"].name, "Bo");
}

// The edit of one speakers.json, forward and back.
TEST(SpeakersEdit, MovesNamesAndTheLinesThatGaveThem) {
  session::Speakers sp;
  sp.speakers["S1"].name = "Ann";
  sp.speakers["S3"].name = "Ann";
  sp.speakers["S2"].name = "Bo";
  // Line u000002 is listed under both names, with different times, to show which entry wins when
  // the lists are joined.
  sp.named_by["Ann"] = {{"u000001", "2024-01-01T00:00:00Z", {}}, {"u000002", "2024-01-01T00:00:00Z", {}}};
  sp.named_by["Bo"] = {{"u000002", "2024-02-02T00:00:00Z", {}}};
  auto merged = sp;
  const auto labels = quorvel::people::gather_named_in_speakers(merged, "Ann", "Bo");
  // The returned labels are those that were changed, S1 and S3. S2 was Bo already and is left out.
  // The caller must keep this list, because after the merge the names alone no longer tell which
  // labels were Ann's.
  EXPECT_EQ(labels, (std::vector<std::string>{"S1", "S3"}));
  EXPECT_FALSE(merged.named_by.contains("Ann"));
  // Bo's one entry and Ann's two make three, less the shared line u000002, which leaves 2. Ann's
  // remaining line goes after Bo's own.
  ASSERT_EQ(merged.named_by["Bo"].size(), 2u);
  EXPECT_EQ(merged.named_by["Bo"][0].at, "2024-02-02T00:00:00Z");  // the one already there stays
  EXPECT_EQ(merged.named_by["Bo"][1].line, "u000001");
  // Back: the labels go back; Bo was already someone here, so the lines stay under Bo.
  quorvel::people::rename_in_speakers(merged, labels, "Ann", "Bo");
  EXPECT_EQ(merged.speakers["S1"].name, "Ann");
  EXPECT_EQ(merged.speakers["S2"].name, "Bo");
  EXPECT_TRUE(merged.named_by.contains("Bo"));

  // Only in named_by: nothing is relabelled and the list moves.
  session::Speakers only;
  only.named_by["Ann"] = {{"u000009", "t", {}}};
  EXPECT_TRUE(quorvel::people::gather_named_in_speakers(only, "Ann", "Anna").empty());
  EXPECT_TRUE(only.named_by.contains("Anna"));
  // The label list is empty, yet the call still has work to do: no speaker here is called Anna, so
  // the whole list of lines goes back to Ann.
  quorvel::people::rename_in_speakers(only, {}, "Ann", "Anna");
  EXPECT_TRUE(only.named_by.contains("Ann"));
  EXPECT_FALSE(only.named_by.contains("Anna"));
}

}  // namespace

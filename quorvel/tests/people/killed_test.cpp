// Commands that change people, killed with SIGKILL just before each of their
// renames and unlinks in turn: the same command run again must end the
// library exactly as one uninterrupted run does, with the same answer. A
// rename, a merge, and a label that takes a voice from the name it replaces.
#include <cstdlib>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "contract/session/voice_change.hpp"
#include "people_fixture.hpp"
#include "support/rename_trap.hpp"

namespace killed_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;
using people_fixture::People;
using Args = std::vector<std::string>;

// What a library holds of its people: the store, every clip, each meeting's
// names and notes, and whether a change is still pending.
struct Ending {
  std::map<std::string, std::string> people;  // name -> samples, seconds, vector
  std::map<std::string, std::string> clips;   // folder/file -> content
  std::map<std::string, std::string> names;   // meeting/label -> name, enrolled
  std::map<std::string, std::string> notes;   // meeting/file -> text
  bool pending = false;
  bool operator==(const Ending&) const = default;

  std::string text() const {
    std::ostringstream out;
    out << "people:";
    for (const auto& [n, p] : people) out << " " << n << "(" << p.substr(0, 40) << ")";
    out << "; clips:";
    for (const auto& [c, body] : clips) out << " " << c << "[" << body.size() << "]";
    out << "; names:";
    for (const auto& [where, n] : names) out << " " << where << "=" << n;
    out << "; notes:";
    for (const auto& [where, body] : notes) out << " " << where << "[" << body.size() << "]";
    out << (pending ? "; a change pending" : "");
    return out.str();
  }
};

class Killed : public People {
 protected:


  Ending ending() const {
    Ending e;
    if (auto s = store())
      for (const auto& [name, p] : s->people) {
        std::ostringstream v;
        v << p.samples << " " << p.enrolled_s;
        for (float f : p.vector) v << " " << f;
        e.people[name] = v.str();
      }
    std::error_code ec;
    for (const auto& person : fs::directory_iterator(lib / ".quorvel" / "enroll", ec))
      for (const auto& clip : fs::directory_iterator(person.path()))
        e.clips[person.path().filename().string() + "/" + clip.path().filename().string()] =
            test_support::slurp(clip.path());
    for (const auto& folder : fs::directory_iterator(lib)) {
      auto meeting = session::Session::new_from_path(folder.path());
      if (!meeting) continue;
      const std::string id = folder.path().filename().string();
      if (auto sp = meeting->read_speakers())
        for (const auto& [label, info] : sp->speakers)
          e.names[id + "/" + label] = info.name.value_or("-") + (info.enrolled ? (*info.enrolled ? " +" : " owed") : "");
      for (const auto* note : {"meeting.md", "transcript.md"})
        e.notes[id + "/" + note] = test_support::slurp(folder.path() / note);
    }
    e.pending = fs::exists(session::PendingChange::path(lib));
    return e;
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e{"HOME=" + scratch.home().string(), "QUORVEL_APP_DATA=" + scratch.app().string(),
                               "PATH=/usr/bin:/bin", "TZ=UTC", "LANG=en_US.UTF-8",
                               "QUORVEL_DEVICE_NAME=" + meeting_fixture::device};
    for (auto& s : test_support::sanitizer_options()) e.push_back(s);
    return e;
  }

  // The command from the kept start, uninterrupted, then killed before its
  // first, second, ... rename or unlink until a run gets through: after each
  // kill the same command again answers and ends as the uninterrupted run.
  void every_kill_point_ends_whole(const Args& command) {
    keep();
    auto whole = run(command);
    ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
    const Json answer = json_of(whole);
    const Ending expected = ending();
    ASSERT_FALSE(expected.pending);
    const char* bin = std::getenv("QUORVEL_BIN");
    ASSERT_NE(bin, nullptr);
    Args args{bin, "--library", lib.string()};
    args.insert(args.end(), command.begin(), command.end());
    int tried = 0, ended_whole = 0;
    for (unsigned nth = 1; nth < 400; ++nth) {
      restore();
      const auto trapped =
          test_support::run_killed_at(args, env(), test_support::KillAt::change, {}, std::chrono::seconds(180), nth);
      ASSERT_TRUE(trapped.failure.empty()) << trapped.failure;
      ASSERT_FALSE(trapped.timed_out);
      if (!trapped.killed_at_target) break;
      ++tried;
      // Killed after its last change (at its scratch folder): whole already.
      if (ending() == expected) {
        ++ended_whole;
        continue;
      }
      auto again = run(command);
      const Ending got = ending();
      const bool same_answer = again.code == 0 && json_of(again) == answer;
      if (same_answer && got == expected)
        ++ended_whole;
      else
        ADD_FAILURE() << "killed at step " << nth << ": the next run gave " << again.code << " " << again.out
                      << again.err << "\n  and ended " << got.text() << "\n  uninterrupted: " << expected.text();
    }
    RecordProperty("kill_points_tried", tried);
    RecordProperty("kill_points_whole", ended_whole);
    std::cout << "kill points whole: " << ended_whole << " of " << tried << "\n";
    EXPECT_GT(tried, 5);
    EXPECT_EQ(ended_whole, tried);
  }

};

TEST_F(Killed, ARenameEndsWholeAfterAKillAtAnyStep) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Bo"}});
  named("20240102-1000-weekly-bbbb", {{"S1", "Ann"}});
  on_file({"Ann", "Bo"});
  test_support::spill(enrol_dir("Ann") / "m-u000002-mic.wav", "second clip of Ann");
  // A folder no voiceprint names is someone's (a store to recompute), not
  // debris: only the folder the change itself leaves behind goes.
  test_support::spill(enrol_dir("Cy") / "m-u000001-mic.wav", "clip of someone not in the store");
  every_kill_point_ends_whole({"--json", "people", "rename", "Ann", "Anna", "--confirm"});
  EXPECT_FALSE(fs::exists(enrol_dir("Ann")));
  EXPECT_EQ(test_support::slurp(enrol_dir("Cy") / "m-u000001-mic.wav"), "clip of someone not in the store");
  EXPECT_TRUE(fs::exists(enrol_dir("Anna") / "m-u000002-mic.wav"));
}

TEST_F(Killed, AMergeEndsWholeAfterAKillAtAnyStep) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Bo"}});
  on_file({"Ann", "Bo"});
  speak(enrol_dir("Ann") / "m-u000001-mic.wav", "a few words from ann about the weather");
  speak(enrol_dir("Ann") / "m-u000002-mic.wav", "and ann again on the plans for the spring");
  speak(enrol_dir("Bo") / "m-u000001-mic.wav", "and bo answers about the budget", "en-gb+f3");
  // Someone with clips and no entry: the store of another model is worked
  // out again for the merge, and they come into it.
  speak(enrol_dir("Cy") / "m-u000001-mic.wav", "cy says a few words about the roadmap");
  every_kill_point_ends_whole({"--json", "people", "rename", "Ann", "Bo", "--confirm"});
  EXPECT_FALSE(store()->people.contains("Ann"));
  EXPECT_TRUE(store()->people.contains("Cy"));
  EXPECT_TRUE(fs::exists(enrol_dir("Cy") / "m-u000001-mic.wav"));
  EXPECT_TRUE(fs::exists(enrol_dir("Bo") / "m-u000002-mic.wav"));
}

// The speaker had a name whose voice came from this meeting: naming them
// again moves that voice to the new name, and the old name keeps none of it.
TEST_F(Killed, ALabelEndsWholeAfterAKillAtAnyStep) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  auto first = transcribed(two_voices(), "first");
  auto named_ann = run({"--json", "label", first.id(), "S1", "Ann"});
  ASSERT_EQ(named_ann.code, 0) << named_ann.out << named_ann.err;
  ASSERT_EQ(json_of(named_ann)["enrolment"], "done") << named_ann.out;
  every_kill_point_ends_whole({"--json", "label", first.id(), "S1", "Bob"});
  EXPECT_FALSE(store()->people.contains("Ann"));
  EXPECT_TRUE(store()->people.contains("Bob"));
  EXPECT_FALSE(fs::exists(enrol_dir("Ann")));
}

// Forgetting goes through the same record: killed at any of its file calls,
// the retry forgets the person whole, and no clip of theirs is left.
TEST_F(Killed, AForgetEndsWholeAfterAKillAtAnyStep) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Bo"}});
  on_file({"Ann", "Bo"});
  for (int i = 2; i <= 5; ++i)
    test_support::spill(enrol_dir("Ann") / ("m-u00000" + std::to_string(i) + "-mic.wav"), "another clip of Ann");
  every_kill_point_ends_whole({"--json", "people", "forget", "Ann", "--confirm"});
  EXPECT_FALSE(fs::exists(enrol_dir("Ann")));
  EXPECT_FALSE(store()->people.contains("Ann"));
  EXPECT_TRUE(store()->people.contains("Bo"));
}

// After a kill the person's clips never outlive them: forgetting the new
// name leaves no clip of theirs under any name.
TEST_F(Killed, ForgetAfterAKilledRenameLeavesNoClip) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}});
  on_file({"Ann"});
  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  // Killed as it takes the old folder away, after the store lost the old name.
  const auto trapped = test_support::run_killed_at(
      {bin, "--library", lib.string(), "people", "rename", "Ann", "Anna", "--confirm"}, env(),
      test_support::KillAt::unlink, enrol_dir("Ann") / "m-u000001-mic.wav", std::chrono::seconds(120));
  ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
  auto forgot = run({"--json", "people", "forget", "Anna", "--confirm"});
  ASSERT_EQ(forgot.code, 0) << forgot.out << forgot.err;
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(lib / ".quorvel" / "enroll", ec) || fs::is_empty(lib / ".quorvel" / "enroll", ec))
      << ending().text();
  EXPECT_TRUE(store()->people.empty()) << ending().text();
}

}  // namespace killed_test

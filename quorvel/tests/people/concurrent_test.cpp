// Two commands that change the voice store, started at the same moment as
// real processes, round after round: each round must end as one of the two
// orders, run one after the other, ends. Swapped merges, a label during a
// merge, and two labels of one speaker.
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "people_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using people_fixture::People;

constexpr int kRounds = 12;

using Args = std::vector<std::string>;

// What a round leaves: the exit codes in the order the commands are given,
// the people on file, the clips in each person's folder and each meeting's names.
struct Ending {
  std::pair<int, int> codes;
  std::set<std::string> people;
  std::map<std::string, std::set<std::string>> clips;
  std::map<std::string, std::string> names;  // "meeting/label" -> name
  bool operator==(const Ending&) const = default;

  std::string text() const {
    std::ostringstream out;
    out << "exits " << codes.first << "," << codes.second << "; people:";
    for (const auto& p : people) out << " " << p;
    for (const auto& [who, files] : clips) {
      out << "; folder " << who << ":";
      for (const auto& f : files) out << " " << f;
    }
    for (const auto& [where, name] : names) out << "; " << where << "=" << name;
    return out.str();
  }
};

class Concurrent : public People {
 protected:
  void SetUp() override {
    People::SetUp();
    ASSERT_TRUE(program_test::install_models(scratch.app()));
  }



  Args with_library(Args args) const {
    args.insert(args.begin(), {"--json", "--library", lib.string()});
    return args;
  }
  std::vector<std::string> env() const { return {"QUORVEL_DEVICE_NAME=" + meeting_fixture::device}; }

  Ending ending(std::pair<int, int> codes) const {
    Ending e;
    e.codes = codes;
    if (auto s = store())
      for (const auto& [name, person] : s->people) e.people.insert(name);
    std::error_code ec;
    for (const auto& person : fs::directory_iterator(lib / ".quorvel" / "enroll", ec)) {
      auto& files = e.clips[person.path().filename().string()];
      for (const auto& clip : fs::directory_iterator(person.path())) files.insert(clip.path().filename().string());
    }
    for (const auto& folder : fs::directory_iterator(lib)) {
      auto meeting = session::Session::new_from_path(folder.path());
      if (!meeting) continue;
      auto sp = meeting->read_speakers();
      if (!sp) continue;
      for (const auto& [label, info] : sp->speakers)
        if (info.name) e.names[folder.path().filename().string() + "/" + label] = *info.name;
    }
    return e;
  }

  Ending one_then_other(const Args& first, const Args& second, bool swapped) {
    restore();
    const int a = scratch.run(with_library(first), env()).code;
    const int b = scratch.run(with_library(second), env()).code;
    return ending(swapped ? std::pair{b, a} : std::pair{a, b});
  }

  Ending together(const Args& a, const Args& b) {
    restore();
    const pid_t pa = scratch.start(with_library(a), env());
    const pid_t pb = scratch.start(with_library(b), env());
    const int ca = scratch.wait(pa).code;
    const int cb = scratch.wait(pb).code;
    return ending({ca, cb});
  }

  // Every round at once ends as a then b, or b then a; the number that did is recorded.
  void each_round_ends_in_an_order(const Args& a, const Args& b) {
    const Ending ab = one_then_other(a, b, false);
    const Ending ba = one_then_other(b, a, true);
    int survived = 0;
    for (int round = 0; round < kRounds; ++round) {
      const Ending got = together(a, b);
      if (got == ab || got == ba)
        ++survived;
      else
        ADD_FAILURE() << "round " << round << " ended " << got.text() << "\n  a then b: " << ab.text()
                      << "\n  b then a: " << ba.text();
    }
    RecordProperty("rounds_survived", survived);
    EXPECT_EQ(survived, kRounds);
  }

};

// Bob into Cy and Cy into Bob: one person is left, named in both meetings,
// with both clips.
TEST_F(Concurrent, SwappedMergesEndAsOneAfterTheOther) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Bob"}});
  named("20240102-1000-weekly-bbbb", {{"S1", "Cy"}});
  on_file({"Bob", "Cy"});
  fs::remove_all(enrol_dir("Bob"));
  fs::remove_all(enrol_dir("Cy"));
  speak(enrol_dir("Bob") / "m-u000001-mic.wav", "a few words from bob about the weather");
  speak(enrol_dir("Cy") / "n-u000001-mic.wav", "and cy answers about the budget", "en-gb+f3");
  keep();
  each_round_ends_in_an_order({"people", "rename", "Bob", "Cy", "--confirm"},
                              {"people", "rename", "Cy", "Bob", "--confirm"});
}

// A meeting's speaker is Bob, enrolled from it; Bob merges into Cy while the
// speaker is named Dan: the meeting's clips end under Dan alone.
TEST_F(Concurrent, ALabelDuringAMergeEndsAsOneAfterTheOther) {
  auto meeting = transcribed(two_voices(), "first");
  ASSERT_EQ(run({"label", meeting.id(), "S1", "Bob"}).code, 0);
  ASSERT_TRUE(store() && store()->people.contains("Bob"));
  speak(enrol_dir("Bob") / "x-u000001-mic.wav", "a few words from bob about the weather");
  speak(enrol_dir("Cy") / "y-u000001-mic.wav", "and cy answers about the budget", "en-gb+f3");
  auto s = *store();
  s.people["Cy"] = s.people["Bob"];
  ASSERT_TRUE(session::Voiceprints::write(lib, s).has_value());
  keep();
  each_round_ends_in_an_order({"people", "rename", "Bob", "Cy", "--confirm"}, {"label", meeting.id(), "S1", "Dan"});
}

// One speaker named Ann and Dan at once: one of them is on file, the one the
// meeting names, with the meeting's clips.
TEST_F(Concurrent, TwoLabelsOfOneSpeakerEndAsOneAfterTheOther) {
  auto meeting = transcribed(two_voices(), "first");
  keep();
  each_round_ends_in_an_order({"label", meeting.id(), "S1", "Ann"}, {"label", meeting.id(), "S1", "Dan"});
}

}  // namespace

// Reading view.jsonl as it grows, and `status --follow` run as a process.
#include <csignal>
#include <memory>
#include <thread>

#include "follow/follow.hpp"
#include "follow/tail.hpp"
#include "meeting_fixture.hpp"
#include "support/poll.hpp"

namespace {

using namespace meeting_fixture;
using core::json::Json;
using quorvel::follow::ViewTail;
using namespace std::chrono_literals;

// The null name makes the screen fall back to the speaker, so S1 reads "Speaker 1". No newline is
// added: callers put it in themselves, which lets a test write half a line.
std::string show(const std::string& id, double t0, const std::string& text) {
  return Json{{"op", "show"}, {"id", id}, {"t0", t0}, {"t1", t0 + 1}, {"speaker", "S1"}, {"name", nullptr},
              {"text", text}}
             .dump();
}
// A meta line has no id, so ops() labels it by its state.
std::string meta(const std::string& state) { return Json{{"op", "meta"}, {"state", state}}.dump(); }

// Grows the file in place under the same inode. The stream closes on return, so the bytes are
// written out before the test reads again.
void append(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}
// A new file moved over the old one, as a snapshot is written.
void replace(const fs::path& p, std::string_view text) {
  // The rename puts a complete new file at the path in one step, so a reader finds the old content
  // or the new, not a part of it.
  spill(p.string() + ".new", text);
  fs::rename(p.string() + ".new", p);
}

// Turns each change into a short label, "show:a" for a line with an id and "meta:recording" for
// one with only a state, so order and kind compare in one go.
std::vector<std::string> ops(const std::vector<quorvel::follow::Op>& got) {
  std::vector<std::string> out;
  for (const auto& op : got) out.push_back(op.value("op", "") + ":" + op.value("id", op.value("state", "")));
  return out;
}

class Tail : public Library {
 protected:
  fs::path file = scratch.root() / "view.jsonl";
};

TEST_F(Tail, CompleteLinesOnlyEachOnce) {
  ViewTail tail(file);
  EXPECT_TRUE(tail.changes().empty());  // no file yet
  const std::string third = show("c", 3, "three");
  // The blank line and the one that isn't JSON must be skipped without stopping the read, and \r\n
  // must end a line as \n does. The third line lacks its last six bytes, hree"}, and its newline,
  // so it must not be given yet.
  spill(file, show("a", 0, "one") + "\n\nnot json\r\n" + show("b", 2, "two") + "\r\n" + meta("recording") + "\n" +
                 third.substr(0, third.size() - 6));
  EXPECT_EQ(ops(tail.changes()), (std::vector<std::string>{"show:a", "show:b", "meta:recording"}));
  EXPECT_TRUE(tail.changes().empty());
  // The rest arrives with its newline. The tail has to join it to the part read before: one change
  // with the whole text, neither lost nor given twice.
  append(file, third.substr(third.size() - 6) + "\n");
  const auto got = tail.changes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "three");
  EXPECT_TRUE(tail.changes().empty());
}

TEST_F(Tail, AReplacedFileGivesOnlyWhatChanged) {
  ViewTail tail(file);
  const std::string base = show("a", 5, "one") + "\n" + show("b", 1, "two") + "\n" + meta("recording") + "\n";
  spill(file, base);
  ASSERT_EQ(tail.changes().size(), 3u);
  replace(file, base);
  EXPECT_TRUE(tail.changes().empty());  // the same content again
  replace(file, show("a", 5, "one, revised") + "\n" + show("c", 0, "new") + "\n" + meta("finalizing") + "\n");
  // The new content is compared with what was applied before: b is missing, so it is hidden, and a
  // has another text, so it is shown again. The hide comes first, then the shows by start time: c
  // at 0 precedes a at 5 although the file has them the other way round.
  EXPECT_EQ(ops(tail.changes()), (std::vector<std::string>{"hide:b", "show:c", "show:a", "meta:finalizing"}));
  // Shorter under the same inode: read whole again.
  { std::ofstream out(file, std::ios::binary | std::ios::trunc); out << show("c", 0, "new") << "\n"; }
  // c is unchanged and gives nothing, a is gone and is hidden. The meta line is gone too, but that
  // gives no change.
  EXPECT_EQ(ops(tail.changes()), (std::vector<std::string>{"hide:a"}));
  EXPECT_EQ(tail.applied().lines.size(), 1u);
}

TEST(FollowLine, NamesAndSpeakers) {
  using quorvel::strings::Lang;
  // With an empty name and no speaker the name's place stays empty, leaving three spaces. 65.4
  // seconds show as 1:05, and a missing t0 counts as 0:00.
  EXPECT_EQ(quorvel::follow::line_of(Lang::en, Json{{"t0", 5}, {"name", ""}, {"text", "text"}}), "[0:05]   text");
  EXPECT_EQ(quorvel::follow::line_of(Lang::en, Json{{"t0", 65.4}, {"speaker", "?"}, {"text", "hi"}}),
            "[1:05] Unknown speaker  hi");
  EXPECT_EQ(quorvel::follow::line_of(Lang::en, Json{{"speaker", "S2"}, {"name", nullptr}, {"text", "x"}}),
            "[0:00] Speaker 2  x");
}

// A line read straight from its text gives what its tree gives, on the
// screen and as JSON.
TEST(FollowOp, TextAndTreeReadAlike) {
  using quorvel::follow::Op;
  using quorvel::strings::Lang;
  // Besides ordinary lines these hold fields of the wrong type, a number as large as 64 unsigned
  // bits allow, and an array in place of an object. No fixed result is expected, only that both
  // ways of reading agree.
  for (const char* line : {
           R"({"op":"show","id":"u1","t0":65,"t1":70.5,"speaker":"S2","name":null,"text":"hi \"there\"\u00e9"})",
           R"({"op":"show","id":"u2","t0":-0.0,"speaker":"?","name":"张伟","text":"x","extra":[1,{"a":null}]})",
           R"({"op":"summary","id":"s1","t0":0,"t1":300,"text":"t","background":[{"term":"a","text":"b","source":null},)"
           R"({"term":"c","text":"d","source":"meeting:x"}]})",
           R"({"op":"summary","id":"s2","background":[{"term":"a","text":"b","source":5}]})",
           R"({"op":"summary","id":"s3","background":[]})",
           R"({"op":"summary","id":"s4","background":[{"term":"a"}]})",
           R"({"op":"show","id":7,"t0":"5","t1":18446744073709551615,"text":null,"name":false})",
           R"({"op":"meta","state":"done","n":-5,"e":1E2})",
           R"([1,2])",
       }) {
    SCOPED_TRACE(line);
    const auto block = std::make_shared<const std::string>(line);
    const Op text = Op::of(core::contract::view::AppliedLine::in_block(block, *block));
    const Op tree(Json::parse(line));
    EXPECT_EQ(text.op, tree.op);
    EXPECT_EQ(text.id, tree.id);
    EXPECT_EQ(text.t0, tree.t0);
    EXPECT_EQ(text.t1, tree.t1);
    EXPECT_EQ(text.speaker, tree.speaker);
    EXPECT_EQ(text.name, tree.name);
    EXPECT_EQ(text.text, tree.text);
    EXPECT_EQ(text.background, tree.background);
    // Covers what the fields above can't: extra keys such as "e", and the sign of -0.0, which
    // compares equal to 0.0.
    EXPECT_EQ(text.json_text(), tree.json_text());
    EXPECT_EQ(quorvel::follow::line_of(Lang::en, text), quorvel::follow::line_of(Lang::en, tree));
  }
}

class Follow : public Library {};

TEST_F(Follow, AnEndedMeetingIsShownWholeAndTheFollowReturns) {
  State done = state(RunState::done);
  done.utterances = 1;
  done.recognised = 1;
  done.duration_s = 10;
  auto s = meeting("m", done);
  add_line(s, "l1", 1, 3, "hello there");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run({"status", "m", "--follow"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // a follow that does not see the end never returns
  ASSERT_EQ(r.code, 0) << r.err;
  // Position 0 means the transcript line is the very first thing printed.
  EXPECT_EQ(r.out.find("[0:01] Speaker 1  hello there\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("\nRecorded 10 seconds"), std::string::npos) << r.out;  // the closing line
}

TEST_F(Follow, LinesAppearOnceAndTheFollowEndsAfterTheMeeting) {
  // The test's own pid stands in for the recorder: a process sure to be alive for as long as the
  // follow runs.
  auto s = meeting("live", state(RunState::recording, static_cast<std::uint32_t>(::getpid()), Detail::capturing));
  spill(s.view_path(), show("a", 1, "first") + "\n" + meta("recording") + "\n");
  const pid_t kid = scratch.start({"--library", lib.string(), "status", "live", "--follow"},
                                  {"QUORVEL_DEVICE_NAME=" + device});
  const auto printed = [&](const std::string& text) {
    return test_support::wait_for([&] { return scratch.out_so_far().find(text) != std::string::npos; });
  };
  // The first text must be on screen before the file changes, or the follow might read a only in
  // its revised form.
  ASSERT_TRUE(printed("first"));
  // b starts before a but comes later, and is printed below it: lines already on screen are not
  // reordered. The revision of a is not printed either, it only leads to the closing note.
  append(s.view_path(), show("b", 0, "late") + "\n" + show("a", 1, "first, revised") + "\n");
  ASSERT_TRUE(printed("late"));
  State ended = state(RunState::done);
  ASSERT_TRUE(s.update_state([&](State& st) { st = ended; }));
  // The clock starts once the state is done, so the lower bound shows that the follow stays over
  // two seconds past the end before it returns.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = scratch.wait(kid);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 2s);
  EXPECT_LT(took, 30s);  // a follow that does not see the end never returns
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("[0:01] Speaker 1  first\n[0:00] Speaker 1  late\n"), 0u) << r.out;
  // The newline matters: the closing note also contains "revised", but not at the end of a line.
  EXPECT_EQ(r.out.find("revised\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nSome lines were revised after the meeting."), std::string::npos) << r.out;
}

TEST_F(Follow, CtrlCEndsFollowingAndLeavesTheRecordingRunning) {
  auto s = meeting("live", state(RunState::recording, static_cast<std::uint32_t>(::getpid()), Detail::capturing));
  spill(s.view_path(), show("a", 1, "first") + "\n");
  const pid_t kid = scratch.start({"--library", lib.string(), "status", "--follow"}, {"QUORVEL_DEVICE_NAME=" + device});
  // The signal is sent after a line was printed, so that it meets a follow already under way.
  test_support::wait_for([&] { return scratch.out_so_far().find("first") != std::string::npos; });
  ::kill(kid, SIGINT);
  auto r = scratch.wait(kid);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Stopped following this meeting. It's still being recorded. To stop recording, run quorvel "
                       "--library"),
            std::string::npos)
      << r.out;
  // Read back from disk: the interrupt ended the follow with code 0 and left the recording's state
  // alone.
  auto st = s.read_state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, RunState::recording);
}

}  // namespace

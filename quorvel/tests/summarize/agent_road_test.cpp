// The road of the user's own agent: `prompt` prints the whole prompt of a
// task, `submit` files the answer it wrote, refuses a wrong one with every
// problem and nothing written, and reports what a partly right one lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "../library/library_fixture.hpp"
#include "../support/program.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "json/strict.hpp"
#include "support/jobs.hpp"

namespace {

namespace fs = std::filesystem;
using core::contract::session::Kind;
using core::contract::session::Session;
using core::contract::session::State;
using core::json::Json;
using library_test::Env;
using library_test::slurp;
using library_test::spill;

// Settings for the library of this file's tests. In mode "skill" an agent writes the answer and
// submit files it, so no test here needs an endpoint, and filed minutes are marked as generated by
// skill.
const char* const skill = R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";

// Each test starts from a new library with one finished meeting that still owes its English
// minutes. The tests drive the built program through run(), then compare its exit code, its output
// and the meeting's files. Members are initialised in the order they are declared, and prompts_ is
// built from env_.root(), so env_ has to stay above it.
class AgentRoad : public ::testing::Test {
 protected:
  // The steps depend on each other: the meeting is made inside the library, and the transcript and
  // speakers are written into the meeting. The checks are EXPECT because a constructor cannot hold
  // the return statement that ASSERT expands to.
  AgentRoad() {
    lib_ = env_.library_with("lib", skill);
    State state = Env::done_state();
    // This owed job is what lets the filing test expect "cleared": true and an empty queue
    // afterwards.
    state.pending_intelligence = {test_support::job(Kind::minutes, "en")};
    meeting_.emplace(env_.meeting(lib_, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z",
                                  "2024-01-01T10:00:00Z", state));
    core::contract::session::TranscriptLine l;
    // The id is what the refs of an answer must name. An answer citing u000001 passes that check,
    // while one citing u90 does not.
    l.id = "u000001";
    l.t0 = 1;
    l.t1 = 2;
    l.speaker = "S1";
    l.text = "we ship friday";
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    EXPECT_TRUE(meeting_->append_transcript(l));
    core::contract::session::Speakers sp;
    // The seconds make S1 a speaker who was heard. The name turns {S1} into Ann in meeting.md and
    // leaves the names task with nobody to guess.
    sp.speakers["S1"].seconds = 1;
    sp.speakers["S1"].name = "Ann";
    EXPECT_TRUE(meeting_->lock_speakers()->write(sp));
    // The tests recognise a prompt by this first line, and look for the spoken words where
    // {{transcript}} stands.
    spill(prompts_ / "minutes.md", "Write the minutes.\n{{transcript}}");
  }

  // Puts --library in front of the command, and points the program at the test's own data folder
  // and templates through two environment variables.
  program_test::Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--library", lib_.string()});
    return program_.run(args, {"QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string()});
  }
  // Writes the text to a new file on each call, answer-0.json, then answer-1.json, so one test can
  // submit several answers without overwriting an earlier one.
  fs::path answer(const std::string& text) {
    const fs::path p = env_.root() / ("answer-" + std::to_string(answers_++) + ".json");
    spill(p, text);
    return p;
  }
  // The raw bytes of the state file. Comparing them before and after a command catches a change in
  // any field, not just in the queue.
  std::string state_text() const { return slurp(meeting_->dir() / ".quorvel" / "state.json"); }
  std::string dir() const { return meeting_->dir().string(); }

  Env env_;
  program_test::Scratch program_;
  fs::path lib_;
  fs::path prompts_ = env_.root() / "prompts";
  // Empty until the constructor has made the library the meeting belongs to. After that it holds a
  // value, so the tests dereference it directly.
  std::optional<Session> meeting_;
  int answers_ = 0;
};

// Parses without exceptions: text that is not JSON gives a discarded value, and the failed check
// shows the output itself.
Json json_of(const std::string& out) {
  auto parsed = Json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

}  // namespace

// Asks for the same prompt three ways, as plain text, as JSON and into a file, and holds the last
// two against the first. The state is compared after the last call, so it covers all three.
TEST_F(AgentRoad, PromptPrintsTheWholePromptAndChangesNothing) {
  const std::string before = state_text();
  auto plain = run({"--quiet", "prompt", dir(), "minutes"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("Write the minutes.\n")) << plain.out;
  EXPECT_NE(plain.out.find("we ship friday"), std::string::npos) << plain.out;

  // The language is accepted in capitals and answered as "en". The prompt member must equal the
  // plain output byte for byte, so a line break added when printing would show here.
  auto json = run({"--json", "prompt", dir(), "minutes", "--lang", "EN"});
  ASSERT_EQ(json.code, 0) << json.err;
  const Json got = json_of(json.out);
  EXPECT_EQ(got["task"], "minutes");
  EXPECT_EQ(got["lang"], "en");
  EXPECT_EQ(got["prompt"], plain.out);
  EXPECT_EQ(got["chars"], plain.out.size());

  const fs::path out = env_.root() / "prompt.txt";
  auto written = run({"prompt", dir(), "minutes", "--out", out.string()});
  ASSERT_EQ(written.code, 0) << written.err;
  // With --out the prompt goes to the file alone, and standard output holds one sentence naming
  // that file.
  EXPECT_EQ(slurp(out), plain.out);
  EXPECT_EQ(written.out, "The prompt is written to " + out.string() + ".\n");
  EXPECT_EQ(state_text(), before);
}

// Runs a table of refused requests, then one that succeeds with nothing to ask. Exit 2 answers a
// wrong argument, 3 a meeting that lacks what the task needs, and 1 an output that cannot be
// written.
TEST_F(AgentRoad, PromptRefusals) {
  // The args follow the meeting's folder on the command line. The first is the task and also
  // labels a failure, so the list must not be empty.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
  };
  // Task names are matched by case, so "Summary" is refused. "1:2" fails because minutes take no
  // range at all, "300:300" because the stretch is empty, and "+300:600" because of its sign.
  const std::vector<Case> cases{
      {{"Summary"}, 2, "bad_task"},
      {{"minutes", "--range", "1:2"}, 2, "bad_range"},
      {{"summary", "--range", "300:300"}, 2, "bad_range"},
      {{"summary", "--range", "+300:600"}, 2, "bad_range"},
      {{"minutes", "--lang", "fr"}, 2, "bad_lang"},
      // Minutes in the other language translate minutes that do not exist yet.
      {{"minutes", "--lang", "zh"}, 3, "no_minutes"},
      {{"minutes", "--out", "/nonexistent-folder/p.txt"}, 1, "cannot_write"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--json", "prompt", dir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = run(args);
    EXPECT_EQ(out.code, c.exit) << c.args[0] << out.out;
    EXPECT_EQ(json_of(out.out)["error"], c.code) << out.out;
  }
  // Everyone heard has a name: nobody to guess, whatever the templates.
  fs::remove_all(prompts_);
  // The template folder was just removed, so success here shows that the empty case does not
  // depend on a template. The whole object is compared, so a "prompt" member would fail it.
  auto names = run({"--json", "prompt", dir(), "names"});
  ASSERT_EQ(names.code, 0) << names.out;
  EXPECT_EQ(json_of(names.out), (Json{{"task", "names"}, {"lang", "en"}, {"chars", 0}, {"empty", true}}));
}

// --out takes a new name or a regular file, replaced whole: anything else is
// refused at once, and a link names the file it points at.
TEST_F(AgentRoad, PromptOutTakesANewNameOrARegularFile) {
  const fs::path fifo = env_.root() / "prompt.fifo";
  // Opening a FIFO for writing blocks until somebody reads it, and nobody does here. A program
  // that simply opened its output would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = env_.root() / "a-folder";
  fs::create_directories(folder);
  const fs::path dangling = env_.root() / "dangling.txt";
  fs::create_symlink(env_.root() / "nothing-here", dangling);
  // Turns such a hang into a failed check after twenty seconds.
  program_.set_deadline(std::chrono::seconds(20));
  for (const fs::path& refused : {fifo, folder, dangling}) {
    auto out = run({"--json", "prompt", dir(), "minutes", "--out", refused.string()});
    // Fatal, because a run that hit the deadline has no reply worth parsing below.
    ASSERT_FALSE(out.timed_out) << refused;
    EXPECT_EQ(out.code, 1) << refused << out.out;
    EXPECT_EQ(json_of(out.out)["error"], "cannot_write") << out.out;
    EXPECT_EQ(json_of(out.out)["which"], refused.string()) << out.out;
  }
  // A refusal must leave the target as it was: the FIFO is still a FIFO, the folder is empty, and
  // the dangling link has not had its missing target created.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(env_.root() / "nothing-here"));

  const fs::path file = env_.root() / "kept.txt";
  spill(file, "an older prompt");
  const fs::path link = env_.root() / "link.txt";
  fs::create_symlink(file, link);
  // Writing through a link must change kept.txt and keep link.txt a link. Putting a new file in
  // the link's place would leave the older prompt in kept.txt.
  auto wrote = run({"prompt", dir(), "minutes", "--out", link.string()});
  ASSERT_EQ(wrote.code, 0) << wrote.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(slurp(file).starts_with("Write the minutes.\n")) << slurp(file);
  // Nothing is left beside the files written.
  std::vector<std::string> names;
  // Looks directly in the root folder, where kept.txt and link.txt are, for names containing
  // ".tmp-".
  for (const auto& e : fs::directory_iterator(env_.root())) names.push_back(e.path().filename().string());
  for (const auto& n : names) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

// A disk too full for the new prompt leaves the file that was there whole.
TEST_F(AgentRoad, PromptOutOnAFullDiskKeepsTheFileThatWasThere) {
  const fs::path disk = env_.root() / "disk";
  fs::create_directories(disk);
  const std::string mount = "mount -t tmpfs -o size=64k tmpfs '" + disk.string() + "' 2>/dev/null";
  // Mounting usually needs privileges the test may not have, so a failed mount skips the test
  // instead of failing it.
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Unmounts on every way out of the test, including a failed ASSERT, which returns early. As a
  // local it is destroyed before the fixture and its folders.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount '" + at.string() + "'").c_str()); }
  } unmount{disk};
  // A prompt of several pages, larger than the one page the old file frees.
  spill(prompts_ / "minutes.md", "Write the minutes.\n" + std::string(20'000, 'x') + "\n{{transcript}}");
  // At 4096 bytes a page, the 20,000 filler characters alone need five pages, while the old prompt
  // takes one. Even a program that emptied the old file first could not fit the new one.
  const fs::path out = disk / "prompt.txt";
  spill(out, "the prompt of yesterday");
  {
    // Fill every page that is left.
    const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Whole blocks go first for speed. The loop ends when write() returns -1 because the disk is
    // full, and the single bytes below then use up what a block could not.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  auto full = run({"--json", "prompt", dir(), "minutes", "--out", out.string()});
  EXPECT_EQ(full.code, 1) << full.out;
  EXPECT_EQ(json_of(full.out)["error"], "cannot_write") << full.out;
  EXPECT_EQ(slurp(out), "the prompt of yesterday");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Sorted first, because a directory is listed in no fixed order. Exactly these two names means
  // no half-written file stayed on the disk.
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "prompt.txt"}));
}

TEST_F(AgentRoad, SubmittedMinutesAreFiledTheQueueClearedAndTheNotesRegenerated) {
  // An answer names a speaker by number in braces. The check on meeting.md below shows {S1}
  // replaced by Ann when the notes are made.
  const fs::path file = answer(R"({"corrections":[],"minutes":{"summary":"{S1} ships on friday","recap":[],"next_steps":[]}})");
  auto out = run({"--json", "submit", dir(), "minutes", file.string()});
  ASSERT_EQ(out.code, 0) << out.out << out.err;
  // The whole object is compared, so an unexpected "dropped" or "warnings" member would fail the
  // test too.
  EXPECT_EQ(json_of(out.out), (Json{{"task", "minutes"}, {"lang", "en"}, {"written", 1}, {"cleared", true}}));
  auto minutes = core::contract::minutes::read(meeting_->dir(), "en");
  // Two checks in one: the outer value says that reading worked, the inner one that there are
  // minutes for this language.
  ASSERT_TRUE(minutes && *minutes);
  EXPECT_EQ((*minutes)->generated_by.mode, core::contract::session::GeneratedBy::skill);
  EXPECT_TRUE(meeting_->read_state()->pending_intelligence.empty());
  EXPECT_NE(slurp(meeting_->dir() / "meeting.md").find("Ann ships on friday"), std::string::npos)
      << slurp(meeting_->dir() / "meeting.md");
}

TEST_F(AgentRoad, AWrongAnswerIsRefusedWithEveryProblemAndNothingWritten) {
  const std::string before = state_text();
  // Holds two faults, S1 without braces in the summary and again in the recap text. The ref is a
  // real line, so it adds no third problem.
  const fs::path file = answer(R"({"corrections":[],"minutes":{"summary":"S1 ships","recap":[{"text":"S1 agreed","refs":["u000001"]}],"next_steps":[]}})");
  auto plain = run({"submit", dir(), "minutes", file.string()});
  EXPECT_EQ(plain.code, 2);
  // Without --json the refusal goes to standard error and standard output stays empty. With
  // --json, below, it is read from standard output.
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("Nothing was saved and the meeting is unchanged. Fix it and submit again."),
            std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("A speaker number is written without braces"), std::string::npos) << plain.err;
  EXPECT_FALSE(fs::exists(core::contract::minutes::path(meeting_->dir(), "en")));
  EXPECT_EQ(state_text(), before);

  // The same file can be submitted again because the first refusal changed nothing.
  auto json = run({"--json", "submit", dir(), "minutes", file.string()});
  const Json got = json_of(json.out);
  EXPECT_EQ(got["error"], "bad_result");
  // The top-level "which" is the place of the first problem, written as a path into the answer.
  // The recap text then comes second in the list.
  EXPECT_EQ(got["which"], "/minutes/summary") << json.out;
  // Every problem is listed, each with its place.
  ASSERT_EQ(got["problems"].size(), 2u) << json.out;
  EXPECT_EQ(got["problems"][1]["which"], "/minutes/recap/0/text") << json.out;

}

// Each problem is placed in one walk of the answer: 200,000 faulty recap items
// are refused with the first twenty in order while a person waits, not for hours.
TEST_F(AgentRoad, AnAnswerOfVeryManyFaultyItemsIsRefusedAtOnce) {
  std::string text = R"({"corrections":[],"minutes":{"summary":"{S1} ships","recap":[)";
  // Builds items whose refs run u90, u91 and on to u9199999. The meeting's one line is u000001, so
  // each item has exactly one bad ref.
  for (int i = 0; i < 200'000; ++i) {
    if (i) text += ',';
    text += R"({"text":"an item","refs":["u9)" + std::to_string(i) + R"("]})";
  }
  text += R"(],"next_steps":[]}})";
  // Far more than one walk should need, yet short enough to catch work that grows with the square
  // of the number of items.
  program_.set_deadline(std::chrono::seconds(60));
  auto out = run({"--json", "submit", dir(), "minutes", answer(text).string()});
  ASSERT_FALSE(out.timed_out);
  EXPECT_EQ(out.code, 2) << out.err;
  const Json got = json_of(out.out);
  EXPECT_EQ(got["error"], "bad_result");
  EXPECT_EQ(got["which"], "/minutes/recap/0/refs/0") << out.out;
  // The list stops at twenty of the 200,000 problems. Index 19 being recap item 19 shows they are
  // the first ones, in order.
  ASSERT_EQ(got["problems"].size(), 20u) << out.out;
  EXPECT_EQ(got["problems"][19]["which"], "/minutes/recap/19/refs/0") << out.out;
}

TEST_F(AgentRoad, APartlyRightAnswerIsFiledAndSaysWhatWasLeftOut) {
  // One glossary term is acceptable and one, "A|B", is not. The bad term is left out while the
  // minutes are still filed with exit 0.
  const fs::path file = answer(
      R"({"corrections":[],"minutes":{"summary":"{S1} ships","recap":[],"next_steps":[]},)"
      R"("glossary":[{"spelling":"Acme"},{"spelling":"A|B"}]})");
  auto plain = run({"submit", dir(), "minutes", file.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("The minutes are saved.\n")) << plain.out;
  EXPECT_NE(plain.out.find("New terms not in the required form weren't added to the glossary.\n"), std::string::npos)
      << plain.out;
  // Submits the same text from a new file. Minutes that are already filed do not stop a second
  // submit.
  auto json = run({"--json", "submit", dir(), "minutes", answer(slurp(file)).string()});
  const Json got = json_of(json.out);
  ASSERT_TRUE(got.contains("dropped")) << json.out;
  EXPECT_EQ(got["dropped"][0]["part"], "glossary");
  // What was lost is reported under "dropped" and not repeated as a warning.
  EXPECT_FALSE(got.contains("warnings"));
}

// Notes in their form but past the meeting's bound: the bound is what is told.
TEST_F(AgentRoad, NotesLeftOutAtTheBoundAreToldSo) {
  // 9000 plain letters are well formed but exceed the 8000 bytes allowed, so length is the one
  // reason to leave them out.
  const fs::path file = answer(R"({"corrections":[],"minutes":{"summary":"{S1} ships","recap":[],"next_steps":[]},)"
                               R"("context":{"notes":")" + std::string(9000, 'x') + R"("}})");
  auto plain = run({"submit", dir(), "minutes", file.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("The notes found about the meeting weren't added to it, because its notes would then pass "
                           "8000 bytes.\n"),
            std::string::npos)
      << plain.out;
  // "required form" belongs to the other reason for dropping a part, and would send the agent
  // after the wrong cause.
  EXPECT_EQ(plain.out.find("required form"), std::string::npos) << plain.out;
}

TEST_F(AgentRoad, AnswersThatCannotBeReadAreRefused) {
  const fs::path bad = env_.root() / "bad.json";
  // The text before the first invalid byte, {"a":", is six bytes long, numbered 0 to 5. That is
  // why the detail below names byte 6.
  spill(bad, std::string("{\"a\":\"") + "\xff\xfe" + "\"}");
  const fs::path fifo = env_.root() / "answer.fifo";
  // Reading a FIFO nobody writes to would wait, so it has to be refused by its kind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string fix;
  };
  const std::vector<Case> cases{
      {bad.string(), "That file can't be read, or isn't text."},
      {fifo.string(), "That file can't be read, or isn't text."},
      {(env_.root() / "missing.json").string(), "That file can't be found."},
  };
  // The three cases share one exit code and one error, and "which" repeats the path as given. The
  // "fix" sentence tells a missing file from an unreadable one.
  for (const auto& c : cases) {
    auto out = run({"--json", "submit", dir(), "minutes", c.file});
    EXPECT_EQ(out.code, 2) << c.file;
    const Json got = json_of(out.out);
    EXPECT_EQ(got["error"], "input_missing");
    EXPECT_EQ(got["which"], c.file);
    EXPECT_EQ(got["fix"], c.fix);
  }
  auto detail = json_of(run({"--json", "submit", dir(), "minutes", bad.string()}).out)["detail"];
  EXPECT_EQ(detail, "not UTF-8 at byte 6");
  // --range belongs to summaries: refused before the answer is read.
  auto ranged = run({"--json", "submit", dir(), "minutes", fifo.string(), "--range", "1:2"});
  // The answer given is the FIFO, so reading it first would have brought input_missing or a wait
  // instead of bad_range.
  EXPECT_EQ(json_of(ranged.out)["error"], "bad_range");
}

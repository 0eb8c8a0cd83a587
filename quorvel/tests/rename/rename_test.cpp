// The rename command as a user runs it: the title in meta.json and the notes,
// the folder's name kept, and titles refused or found unchanged.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "support/rename_trap.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using meeting_fixture::RunState;
using test_support::slurp;

class Rename : public meeting_fixture::Library {
 protected:
  // Every file of the meeting but meta.json that holds the text.
  int files_holding(const fs::path& dir, const std::string& text) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename() != "meta.json" && slurp(e.path()).find(text) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(Rename, RetitlesTheMeetingAndItsNotesAndKeepsItsFolder) {
  auto s = meeting("m1", state(RunState::done), "Weekly");
  meeting_fixture::add_line(s, "l1", 0, 2, "hello there");
  auto r = run({"rename", "m1", "  Planning \xe5\x91\xa8\xe4\xbc\x9a \n", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, Json({{"session", "m1"}, {"title", "Planning 周会"}}).dump() + "\n") << r.out;
  EXPECT_EQ(s.read_meta()->title, "Planning 周会");
  EXPECT_TRUE(fs::is_directory(lib / "m1"));
  EXPECT_GE(files_holding(lib / "m1", "Planning 周会"), 1);  // the notes follow

  auto words = run({"rename", "m1", "Planning 周会 "});
  EXPECT_EQ(words.code, 0);
  EXPECT_NE(words.out.find("This meeting is already called \"Planning 周会\"."), std::string::npos) << words.out;
}

TEST_F(Rename, SaysRenamedFromTheOldTitle) {
  meeting("m1", state(RunState::done), "Weekly");
  auto r = run({"rename", "m1", "Retro"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Renamed \"Weekly\" to \"Retro\"."), std::string::npos) << r.out;
}

// The same title, typed decomposed or with blanks around it, writes nothing.
TEST_F(Rename, AnEqualTitleWritesNothing) {
  auto s = meeting("m1", state(RunState::done), "Caf\xc3\xa9");  // composed é
  const auto before = fs::last_write_time(s.meta_path());
  const std::string bytes = slurp(s.meta_path());
  for (const std::string typed : {"Cafe\xcc\x81", " Caf\xc3\xa9\t"}) {  // e + combining acute
    auto r = run({"rename", "m1", typed, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json_of(r)["title"], "Caf\xc3\xa9");
  }
  EXPECT_EQ(slurp(s.meta_path()), bytes);
  EXPECT_EQ(fs::last_write_time(s.meta_path()), before);
}

TEST_F(Rename, RefusesTitlesByTheirCharacters) {
  auto s = meeting("m1", state(RunState::done), "Weekly");
  std::string han200, han201;
  for (int i = 0; i < 200; ++i) han200 += "会";
  han201 = han200 + "会";
  struct Case {
    std::string title;
    int code;
    std::string which;
  } cases[] = {
      {" \t\u3000", 2, "TITLE"},  // ideographic space is white space too
      {han201, 2, han201},
      {han200, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    auto r = run({"rename", "m1", c.title, "--json"});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.code == 0) continue;
    const Json o = json_of(r);
    EXPECT_EQ(o["error"], "bad_title");
    EXPECT_EQ(o["which"], c.which);
  }
  EXPECT_EQ(s.read_meta()->title, han200);

  // A control character would break every note's heading across lines.
  for (const std::string title : {"Line one\nLine two", "Tab\there", "Bell\x07 ring", "Del\x7f end", "C1\xc2\x85 inside"}) {
    SCOPED_TRACE(title);
    auto r = run({"rename", "m1", title, "--json"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(json_of(r)["error"], "bad_title");
    EXPECT_EQ(json_of(r)["which"], title);
    EXPECT_NE(run({"rename", "m1", title}).err.find("A title can't hold line breaks or other control characters."),
              std::string::npos);
  }
  EXPECT_EQ(s.read_meta()->title, han200);
}

TEST_F(Rename, AnUnreadableMetaIsReported) {
  auto s = meeting("m1", state(RunState::done), "Weekly");
  test_support::spill(s.meta_path(), "{not json");
  auto r = run({"rename", "m1", "Retro", "--json"});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_EQ(json_of(r)["error"], "package_corrupt");
  EXPECT_EQ(slurp(s.meta_path()), "{not json");
}

// A record that does not read refuses the rename before the title is written:
// nothing in the meeting's folder changes, and the damage is told as the
// meeting's, naming the file, not as the disk's.
TEST_F(Rename, ADamagedRecordRefusesTheRenameAndChangesNothing) {
  struct Case {
    std::string file;
    std::string bytes;
  } cases[] = {
      {"transcript.jsonl", std::string("{\"id\":\"l2\",\"t0\":3,") + std::string(64, '\0') + "\n"},
      {"speakers.json", "{\"speakers\":{\"S1\":"},
      {"summaries.jsonl", std::string(16, '\0') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = "m-" + c.file.substr(0, c.file.find('.'));
    auto s = meeting(name, state(RunState::done), "Weekly");
    meeting_fixture::add_line(s, "l1", 0, 2, "hello there");
    ASSERT_EQ(run({"rename", name, "Interim"}).code, 0);  // the notes are written once
    test_support::spill(s.data() / c.file, c.bytes);
    const auto before = test_support::tree_bytes(s.dir());

    auto r = run({"rename", name, "Retro", "--json"});
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    const Json o = json_of(r);
    EXPECT_EQ(o["error"], "package_corrupt") << r.out;
    EXPECT_EQ(o["which"], name);
    EXPECT_TRUE(o.value("detail", "").starts_with(c.file + ":")) << r.out;
    EXPECT_EQ(test_support::tree_bytes(s.dir()), before);
    EXPECT_EQ(s.read_meta()->title, "Interim");
  }
}

// Killed after meta.json was written and before the notes: doctor, and
// renaming again to the same title, bring the notes in line.
TEST_F(Rename, AKilledRenameIsFinishedByDoctorAndByRenamingAgain) {
  auto s = meeting("m1", state(RunState::done), "Weekly");
  meeting_fixture::add_line(s, "l1", 0, 2, "hello there");
  ASSERT_EQ(run({"rename", "m1", "Interim"}).code, 0);
  const fs::path card = lib / "m1" / "meeting.md";
  ASSERT_NE(slurp(card).find("Interim"), std::string::npos);

  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  const std::vector<std::string> environment = program_environment();
  // Killed at the card's rename: meta.json has the title, no note has it.
  auto killed_renaming_to = [&](const std::string& title) {
    const auto trapped = test_support::run_killed_at({bin, "--library", lib.string(), "rename", "m1", title},
                                                     environment, test_support::KillAt::rename, card,
                                                     std::chrono::seconds(60));
    ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
    ASSERT_EQ(s.read_meta()->title, title);
    ASSERT_EQ(slurp(card).find(title), std::string::npos);
  };

  killed_renaming_to("Retro");
  auto checked = run({"doctor"});
  EXPECT_NE(checked.out.find("Brought the notes of m1 in line with their records."), std::string::npos) << checked.out;
  EXPECT_NE(slurp(card).find("Retro"), std::string::npos);
  EXPECT_EQ(slurp(card).find("Interim"), std::string::npos);
  EXPECT_EQ(run({"doctor"}).out.find("Brought the notes"), std::string::npos);
  // meta.json written again with the notes in line: nothing to say, then or later.
  ASSERT_TRUE(s.write_meta(*s.read_meta()));
  EXPECT_EQ(run({"doctor"}).out.find("Brought the notes"), std::string::npos);
  EXPECT_EQ(run({"doctor"}).out.find("Brought the notes"), std::string::npos);

  killed_renaming_to("Planning");
  auto again = run({"rename", "m1", "Planning"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("This meeting is already called \"Planning\"."), std::string::npos) << again.out;
  EXPECT_NE(slurp(card).find("Planning"), std::string::npos);
  EXPECT_EQ(slurp(card).find("Retro"), std::string::npos);
}

// Every rename of the command's own files is a point it can be killed at; at
// each, renaming again or doctor leaves the meeting whole: the title in
// meta.json, both notes and the view alike.
TEST_F(Rename, EveryKillPointIsMadeWholeByRenamingAgainOrByDoctor) {
  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  int n = 0;
  for (const std::string mend : {"rename", "doctor"}) {
    for (const std::string point : {"meta.json", "meeting.md", "transcript.md", "view.jsonl"}) {
      SCOPED_TRACE(mend + " after a kill at " + point);
      const std::string name = "m" + std::to_string(n++);
      auto s = meeting(name, state(RunState::done), "Weekly");
      meeting_fixture::add_line(s, "l1", 0, 2, "hello there");
      ASSERT_EQ(run({"rename", name, "Interim"}).code, 0);
      const fs::path at = point.ends_with(".md") ? s.dir() / point : s.data() / point;
      const auto trapped = test_support::run_killed_at({bin, "--library", lib.string(), "rename", name, "Retro"},
                                                       program_environment(), test_support::KillAt::rename, at,
                                                       std::chrono::seconds(60));
      ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
      if (mend == "rename")
        EXPECT_EQ(run({"rename", name, "Retro"}).code, 0);
      else
        (void)run({"doctor"});
      // Killed before meta.json was replaced, the meeting keeps its old title everywhere.
      const std::string title = s.read_meta()->title;
      EXPECT_EQ(title, mend == "rename" || point != "meta.json" ? "Retro" : "Interim");
      for (const fs::path& shown : {s.dir() / "meeting.md", s.dir() / "transcript.md", s.view_path()}) {
        EXPECT_NE(slurp(shown).find(title), std::string::npos) << shown;
        EXPECT_EQ(slurp(shown).find(title == "Retro" ? "Interim" : "Retro"), std::string::npos) << shown;
      }
    }
  }
}

}  // namespace

// The rename command as a user runs it: the title in meta.json and the notes,
// the folder's name kept, and titles refused or found unchanged.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"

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
}

TEST_F(Rename, AnUnreadableMetaIsReported) {
  auto s = meeting("m1", state(RunState::done), "Weekly");
  test_support::spill(s.meta_path(), "{not json");
  auto r = run({"rename", "m1", "Retro", "--json"});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_EQ(json_of(r)["error"], "package_corrupt");
  EXPECT_EQ(slurp(s.meta_path()), "{not json");
}

}  // namespace

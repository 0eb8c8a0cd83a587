/*
 * Checks how a job's finished windows are kept on disk so that it can go on after a stop. Opening
 * a checkpoint derives the file name from the meeting, the job and the language, and a key from
 * the input; saved windows are given back only when the key in the file matches. Each save adds a
 * window and rewrites what the next open will find. Opening also moves a damaged file aside and
 * sweeps out old ones. Each test uses a temporary app folder of its own, so no file carries over
 * between them.
 */
#include "intelligence/local/checkpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

using namespace core::intelligence::local;
namespace fs = std::filesystem;

// A window with a single point whose text is what, so windows made from different texts compare as
// unequal and their order can be checked.
minutes::Window window(const std::string& what) {
  minutes::Window w;
  w.notes.points.push_back({"topic", "kind", what, std::nullopt, {"u000001"}});
  return w;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LocalCheckpoint, NamedByMeetingJobAndPromptsKeyedByInput) {
  test_support::TempDir app;
  auto first = checkpoint::Checkpoint::open(app.path(), "/lib/m1", "minutes", "zh", "input one");
  EXPECT_EQ(first.path().parent_path(), app.path() / "run" / "local");
  // Sixteen characters and the five of ".json".
  EXPECT_EQ(first.path().filename().string().size(), 21u);
  EXPECT_EQ(first.key().size(), 64u);
  EXPECT_TRUE(first.done().empty());
  first.save(window("a"));
  first.save(window("b"));
  // Masking with all leaves only the nine permission bits, which must give the owner full access
  // and others none.
  EXPECT_EQ(fs::status(first.path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string text = slurp(first.path());
  EXPECT_TRUE(text.starts_with("{\n  \"key\": \"" + first.key() + "\",\n  \"done\": [\n")) << text;

  auto again = checkpoint::Checkpoint::open(app.path(), "/lib/m1", "minutes", "zh", "input one");
  ASSERT_EQ(again.done().size(), 2u);
  EXPECT_EQ(again.done()[1], window("b"));

  // Other input: the same file, not its content.
  auto changed = checkpoint::Checkpoint::open(app.path(), "/lib/m1", "minutes", "zh", "input two");
  EXPECT_EQ(changed.path(), first.path());
  EXPECT_TRUE(changed.done().empty());
  changed.save(window("c"));
  // One window and not three: the first save under the new key replaces the two kept for "input
  // one".
  EXPECT_EQ(checkpoint::Checkpoint::open(app.path(), "/lib/m1", "minutes", "zh", "input two").done().size(), 1u);
  EXPECT_NE(checkpoint::Checkpoint::open(app.path(), "/lib/m2", "minutes", "zh", "input two").path(), first.path());

  changed.remove();
  EXPECT_FALSE(fs::exists(first.path()));
}

TEST(LocalCheckpoint, DamagedFilesStartEmpty) {
  test_support::TempDir app;
  // Opened only to learn the path and the key, so that the cases can write files that match or
  // miss on purpose.
  const auto probe = checkpoint::Checkpoint::open(app.path(), "/m", "minutes", "zh", "in");
  const std::string key = probe.key();
  // An ofstream creates no folders, so without this the cases below would write nothing.
  fs::create_directories(probe.path().parent_path());
  const std::string good = "{\"key\": \"" + key + "\", \"done\": [{\"notes\": {}}]}";
  // A damaged file is set aside; one of another prompt is only not ours.
  struct Case { std::string text; std::size_t done; bool aside; };
  // Two objects in a row, a wrong type for done and a window without notes all count as damage. A
  // well-formed file with another key gives no windows but stays where it is, and an unknown
  // member such as "other" is ignored.
  const Case cases[] = {
      {good, 1, false},
      {"{}", 0, true},
      {"[]", 0, true},
      {"{\"key\": \"" + key + "\", \"done\": {}}", 0, true},
      {good + good, 0, true},
      {"{\"key\": \"" + key + "\", \"done\": [{\"corrected\": []}]}", 0, true},
      {"{\"key\": \"" + std::string(64, 'a') + "\", \"done\": [{\"notes\": {}}]}", 0, false},
      {"{\"key\": \"" + key + "\", \"done\": [{\"notes\": {}}], \"other\": 1}", 1, false},
  };
  const fs::path aside = probe.path().string() + ".damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // open reads it.
    std::ofstream(probe.path()) << c.text;
    EXPECT_EQ(checkpoint::Checkpoint::open(app.path(), "/m", "minutes", "zh", "in").done().size(), c.done);
    EXPECT_EQ(fs::exists(aside), c.aside);
    // The damaged file is moved and not copied, and opening alone writes no new one in its place.
    EXPECT_EQ(fs::exists(probe.path()), !c.aside);
    // Cleared so that a file set aside in one case cannot satisfy the check of the next.
    fs::remove(aside);
  }
  // The next window is saved over nothing: the job goes on from the start.
  std::ofstream(probe.path()) << "{\"key\": 3";
  auto started_over = checkpoint::Checkpoint::open(app.path(), "/m", "minutes", "zh", "in");
  started_over.save(window("a"));
  EXPECT_EQ(checkpoint::Checkpoint::open(app.path(), "/m", "minutes", "zh", "in").done().size(), 1u);
}

// The language is the name's third part: a Chinese and an English run of one
// meeting keep their windows apart, even on the same prompt.
TEST(LocalCheckpoint, EachLanguageHasItsOwnFile) {
  test_support::TempDir app;
  auto zh = checkpoint::Checkpoint::open(app.path(), "/lib/m1", "minutes", "zh", "same prompt");
  auto en = checkpoint::Checkpoint::open(app.path(), "/lib/m1", "minutes", "en", "same prompt");
  EXPECT_NE(zh.path(), en.path());
  // The key comes from the prompt alone, so it could not tell the two runs apart; the file name
  // has to.
  EXPECT_EQ(zh.key(), en.key());
  zh.save(window("zh"));
  EXPECT_TRUE(checkpoint::Checkpoint::open(app.path(), "/lib/m1", "minutes", "en", "same prompt").done().empty());
  EXPECT_EQ(checkpoint::file_name("/lib/m1", "minutes", "zh"), zh.path().filename().string());
}

TEST(LocalCheckpoint, OldFilesAreSweptAtAnyOpen) {
  test_support::TempDir app;
  const fs::path dir = checkpoint::folder(app.path());
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  std::ofstream(dir / "aaaaaaaaaaaaaaaa.json") << "{}";
  std::ofstream(dir / "bbbbbbbbbbbbbbbb.json") << "{}";
  // Times are set after the files are written, since writing would renew them. One file is a
  // second past the limit and is swept; the other is set right at it and stays. The open that
  // follows is for an unrelated meeting, so age decides and not the name.
  fs::last_write_time(dir / "aaaaaaaaaaaaaaaa.json", now - checkpoint::kept_for - std::chrono::seconds(1));
  fs::last_write_time(dir / "bbbbbbbbbbbbbbbb.json", now - checkpoint::kept_for);
  (void)checkpoint::Checkpoint::open(app.path(), "/another/meeting", "minutes", "zh", "in");
  EXPECT_FALSE(fs::exists(dir / "aaaaaaaaaaaaaaaa.json"));
  EXPECT_TRUE(fs::exists(dir / "bbbbbbbbbbbbbbbb.json"));
}

}  // namespace

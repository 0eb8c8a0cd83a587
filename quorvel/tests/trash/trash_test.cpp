// Moving into the Trash: the chosen folder, the freedesktop home Trash and a
// top folder's own Trash; a taken name is never replaced, not even by a
// mover racing us, and nothing is ever deleted.
#include "trash/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace trash_test {

namespace fs = std::filesystem;
using core::io::Kind;
using quorvel::trash::move_to_trash;
using test_support::slurp;
using test_support::spill;

// A folder that does not exist gives an empty set, since the error code form does not throw.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Eight movers at once, each with its own file of the same name: all eight
// land under eight names, each with its own bytes.
void race_same_name(const test_support::TempDir& tmp, const fs::path& files) {
  constexpr int movers = 8;
  std::vector<fs::path> made;
  for (int i = 0; i < movers; ++i) {
    // Each source sits in a folder of its own, from0 to from7, so the names clash only in the
    // Trash. The number in the bytes ties a landed file to its source.
    made.push_back(tmp / ("from" + std::to_string(i)) / "notes.md");
    spill(made.back(), "mover " + std::to_string(i));
  }
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A failed move leaves its path empty, which the check after the joins reports.
  std::vector<fs::path> landed(movers);
  std::vector<std::thread> threads;
  for (int i = 0; i < movers; ++i)
    threads.emplace_back([&, i] {
      auto moved = move_to_trash(made[i]);
      if (moved) landed[i] = *moved;
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct;
  for (int i = 0; i < movers; ++i) {
    ASSERT_FALSE(landed[i].empty()) << i;
    EXPECT_EQ(landed[i].parent_path(), files);
    EXPECT_EQ(slurp(landed[i]), "mover " + std::to_string(i));
    EXPECT_FALSE(fs::exists(made[i]));
    distinct.insert(landed[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(movers));
  // The folder holds the eight items and nothing else, so a placeholder left by a lost attempt at
  // a name would fail here.
  EXPECT_EQ(names_in(files).size(), static_cast<std::size_t>(movers));
}

// QUORVEL_TRASH_DIR names the folder that takes the items. The fixture does not create it or its
// parent, so the first move has to. `chosen` is built from `tmp` and must stay declared after it.
class ChosenFolder : public ::testing::Test {
 protected:
  test_support::TempDir tmp{"trash"};
  fs::path chosen = tmp / "chosen" / "deep";
  test_support::Env env;
  void SetUp() override { env.set("QUORVEL_TRASH_DIR", chosen.string()); }
};

TEST_F(ChosenFolder, TakesFilesFoldersAndTheLinkItself) {
  spill(tmp / "notes.md", "first");
  spill(tmp / "standup" / "inner.txt", "inside");
  fs::create_symlink(tmp / "standup", tmp / "link");

  EXPECT_EQ(move_to_trash(tmp / "notes.md").value(), chosen / "notes.md");
  // The trailing slash makes the path's own filename empty, yet the folder must still land under
  // its name.
  EXPECT_EQ(move_to_trash(tmp / "standup/").value(), chosen / "standup");
  // The link's target moved away one step earlier, so the link dangles by now. Following it would
  // find nothing; it has to be moved as an entry of its own.
  EXPECT_EQ(move_to_trash(tmp / "link").value(), chosen / "link");
  EXPECT_EQ(slurp(chosen / "standup" / "inner.txt"), "inside");
  EXPECT_TRUE(fs::is_symlink(chosen / "link"));
  EXPECT_FALSE(fs::exists(tmp / "notes.md") || fs::exists(tmp / "standup") || fs::is_symlink(tmp / "link"));

  // A name taken: the stem, the time of day to the millisecond, the extension.
  spill(tmp / "notes.md", "second");
  // The first notes.md still holds the plain name, so this one becomes, for example, "notes
  // 14-05-09-123.md" when moved at 14:05:09.123.
  const fs::path again = move_to_trash(tmp / "notes.md").value();
  EXPECT_TRUE(std::regex_match(again.filename().string(), std::regex(R"(notes \d\d-\d\d-\d\d-\d\d\d\.md)")))
      << again;
  EXPECT_EQ(slurp(chosen / "notes.md"), "first");
  EXPECT_EQ(slurp(again), "second");
}

// The chosen folder is missing when the threads start, so they race to create it as well as for
// the name.
TEST_F(ChosenFolder, MoversOfOneNameAtOnceNeverReplaceEachOther) { race_same_name(tmp, chosen); }

TEST_F(ChosenFolder, FailuresLeaveTheItemWhereItWas) {
  EXPECT_EQ(move_to_trash(tmp / "absent").error().kind(), Kind::not_found);
  // The root has no last component that could name an entry in the Trash.
  auto root = move_to_trash("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), Kind::invalid_input);
  EXPECT_EQ(root.error().message(), "a path with no name");

  // Another file system: no copy and delete, the item stays.
  struct stat shm {}, here {};
  // A rename fails only between different devices, so the rest needs /dev/shm to be one other than
  // the temp folder's. The checks above have run by the time this skips.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system";
  const fs::path far = fs::path("/dev/shm") / tmp.path().filename();
  spill(far / "f.txt", "far");
  auto crossed = move_to_trash(far / "f.txt");
  std::error_code ec;
  // Noted before the clean-up removes the file. The clean-up in turn comes before the assertions,
  // since a fatal one returns at once and would leave the folder in /dev/shm.
  const bool stayed = fs::exists(far / "f.txt");
  fs::remove_all(far, ec);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().kind(), Kind::crosses_devices);
  EXPECT_TRUE(stayed);
}

// With no chosen folder set, items go to the Trash under XDG_DATA_HOME, which points into the temp
// folder to keep the tester's own Trash out of it. An item there is a pair: the entry in `files`
// and, under the same name plus ".trashinfo", its record in `info`.
class UserTrash : public ::testing::Test {
 protected:
  test_support::TempDir tmp{"trash"};
  fs::path trash = tmp / "data" / "Trash";
  test_support::Env env;
  void SetUp() override {
    env.unset("QUORVEL_TRASH_DIR");
    env.set("XDG_DATA_HOME", (tmp / "data").string());
  }
  std::string info_of(const std::string& entry) { return slurp(trash / "info" / (entry + ".trashinfo")); }
};

TEST_F(UserTrash, WritesWhereItCameFromAndNeverTakesATakenName) {
  spill(tmp / "my notes.md", "mine");
  EXPECT_EQ(move_to_trash(tmp / "my notes.md").value(), trash / "files" / "my notes.md");
  // The recorded path is absolute, with links in the parent folders resolved and the space written
  // as %20.
  const std::string origin = fs::canonical(tmp.path()).string() + "/my%20notes.md";
  EXPECT_TRUE(std::regex_match(info_of("my notes.md"),
                               std::regex("\\[Trash Info\\]\nPath=" + origin +
                                          "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << info_of("my notes.md");

  // Someone else's info file without its item, and an item without its info:
  // both names are passed by, both left as they are.
  spill(trash / "info" / "a.txt.trashinfo", "someone else's");
  spill(trash / "files" / "b.txt", "stale");
  spill(tmp / "a.txt", "a");
  spill(tmp / "b.txt", "b");
  // A name counts as taken if either half of the pair exists. The info file alone blocks a.txt and
  // the item alone blocks b.txt, so both get " 2" before the extension.
  EXPECT_EQ(move_to_trash(tmp / "a.txt").value(), trash / "files" / "a 2.txt");
  EXPECT_EQ(move_to_trash(tmp / "b.txt").value(), trash / "files" / "b 2.txt");
  EXPECT_EQ(info_of("a.txt"), "someone else's");
  EXPECT_EQ(slurp(trash / "files" / "b.txt"), "stale");
  // The passed-by name must gain no info file, or the stale item would seem to come from the new
  // file's folder.
  EXPECT_FALSE(fs::exists(trash / "info" / "b.txt.trashinfo"));
  // The record keeps the original name, not the numbered one, so a restore can put back b.txt.
  EXPECT_NE(info_of("b 2.txt").find("/b.txt\n"), std::string::npos);
  EXPECT_EQ(slurp(trash / "files" / "b 2.txt"), "b");
}

TEST_F(UserTrash, MoversOfOneNameAtOnceNeverReplaceEachOther) {
  race_same_name(tmp, trash / "files");
  // Every item has the info file of its own origin.
  for (const auto& entry : names_in(trash / "files")) {
    // Skips the six characters of "mover ", so "mover 3" gives "3" and the info file must name
    // /from3/notes.md.
    const std::string from = slurp(trash / "files" / entry).substr(6);
    EXPECT_NE(info_of(entry).find("/from" + from + "/notes.md\n"), std::string::npos) << entry;
  }
  // One record for each item: a mover that lost a name left no info file behind.
  EXPECT_EQ(names_in(trash / "info").size(), 8u);
}

TEST_F(UserTrash, APathThatIsNotUtf8Stays) {
  // The byte e9 opens a three-byte sequence in UTF-8, but a dot follows, so the name is invalid
  // there. Linux file systems still accept it as plain bytes.
  const fs::path odd = tmp / "caf\xe9.txt";
  spill(odd, "x");
  auto moved = move_to_trash(odd);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), Kind::invalid_input);
  EXPECT_TRUE(fs::exists(odd));
}

// An item on another file system goes to that file system's own Trash.
TEST_F(UserTrash, AnotherFileSystemHasItsOwnTrashAtItsTop) {
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system";
  const std::string name = tmp.path().filename().string() + ".txt";
  // The file lies directly at the top of /dev/shm, so its path relative to that top is just its
  // name.
  const fs::path far = fs::path("/dev/shm") / name;
  spill(far, "far");
  const fs::path top_trash = fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
  auto moved = move_to_trash(far);
  std::string info;
  // Read before the clean-up below. Only this test's own two entries are removed, because the
  // folder is shared with whatever else the user has trashed there.
  if (moved) info = slurp(top_trash / "info" / (name + ".trashinfo"));
  std::error_code ec;
  fs::remove(top_trash / "files" / name, ec);
  fs::remove(top_trash / "info" / (name + ".trashinfo"), ec);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, top_trash / "files" / name);
  EXPECT_NE(info.find("\nPath=" + name + "\n"), std::string::npos) << info;  // relative to the top
  // Mode 0700: other users of the shared file system cannot look inside.
  EXPECT_EQ(fs::status(top_trash).permissions() & fs::perms::all, fs::perms::owner_all);
  // The home Trash is not even created when the item goes elsewhere.
  EXPECT_FALSE(fs::exists(trash));
}

// The desktop's own tool trashes into the same Trash: neither replaces the other.
TEST_F(UserTrash, SharesTheTrashWithTheDesktopTool) {
  if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
  spill(tmp / "ours" / "shared.txt", "ours");
  spill(tmp / "theirs" / "shared.txt", "theirs");
  spill(tmp / "later" / "shared.txt", "later");
  // The tool gets a bare environment with the same XDG_DATA_HOME as the test, so both sides
  // resolve to one Trash.
  const std::string gio = "env -i PATH=/usr/bin:/bin HOME=" + tmp.path().string() + " XDG_DATA_HOME=" +
                          (tmp / "data").string() + " gio trash ";
  // The order makes each side meet a name the other has used: the tool takes shared.txt first, our
  // move has to avoid it, then the tool comes again with both in place.
  ASSERT_EQ(std::system((gio + (tmp / "theirs" / "shared.txt").string()).c_str()), 0);
  const fs::path ours = move_to_trash(tmp / "ours" / "shared.txt").value();
  ASSERT_EQ(std::system((gio + (tmp / "later" / "shared.txt").string()).c_str()), 0);
  EXPECT_EQ(slurp(trash / "files" / "shared.txt"), "theirs");
  EXPECT_EQ(slurp(ours), "ours");
  EXPECT_NE(info_of(ours.filename().string()).find("/ours/shared.txt\n"), std::string::npos);
  // Three items and three records: nothing was overwritten and no half of a pair is missing.
  EXPECT_EQ(names_in(trash / "files").size(), 3u);
  EXPECT_EQ(names_in(trash / "info").size(), 3u);
}

}  // namespace trash_test

// The app-data folder an earlier version kept under ~/Library/Application
// Support, as the program moves it to the XDG data folder at its first start:
// by a rename, by a copy across file systems (killed in the middle, then
// finished), left where it is while a process works in it, and uninstalled
// from either place without leaving the folders around the old one.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/poll.hpp"
#include "../support/program.hpp"

namespace {

namespace fs = std::filesystem;
using program_test::Scratch;
using test_support::slurp;
using test_support::spill;

struct Folders {
  const Scratch& s;
  fs::path data;  // XDG_DATA_HOME
  fs::path earlier() const { return s.home() / "Library" / "Application Support" / "Quorvel"; }
  fs::path here() const { return data / "quorvel"; }
  std::vector<std::string> env() const { return {"QUORVEL_APP_DATA=", "XDG_DATA_HOME=" + data.string()}; }
};

// What an earlier version left: settings, a model file, a link, a log.
void leave_earlier(const fs::path& folder, std::size_t model_bytes) {
  fs::create_directories(folder / "models" / "speech");
  spill(folder / "config.json", R"({"library": "/nowhere"})");
  spill(folder / "models" / "speech" / "model.bin", std::string(model_bytes, 'm'));
  fs::create_symlink("speech/model.bin", folder / "models" / "current");
}

void expect_complete(const fs::path& folder, std::size_t model_bytes) {
  EXPECT_EQ(slurp(folder / "config.json"), R"({"library": "/nowhere"})") << folder;
  EXPECT_EQ(fs::file_size(folder / "models" / "speech" / "model.bin"), model_bytes) << folder;
  EXPECT_EQ(fs::read_symlink(folder / "models" / "current"), "speech/model.bin") << folder;
}

bool exists_own(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(AppDataMove, OnTheSameFileSystemTheFolderIsRenamedAndTheOldPlaceLeft) {
  Scratch s;
  Folders f{s, s.root() / "data"};
  leave_earlier(f.earlier(), 1000);
  const auto ran = s.run({"status"}, f.env());
  EXPECT_FALSE(ran.timed_out);
  expect_complete(f.here(), 1000);
  EXPECT_FALSE(exists_own(f.earlier()));
  // The folders the earlier version made around it go once empty; the home stays.
  EXPECT_FALSE(exists_own(s.home() / "Library"));
  EXPECT_TRUE(fs::is_directory(s.home()));
  EXPECT_NE(slurp(f.here() / "logs" / "quorvel.log").find("how=renamed"), std::string::npos);

  // Once moved, a later start finds nothing to do and a new folder at the old place is not taken.
  fs::create_directories(f.earlier());
  spill(f.earlier() / "config.json", "{}");
  (void)s.run({"status"}, f.env());
  EXPECT_EQ(slurp(f.earlier() / "config.json"), "{}");
  expect_complete(f.here(), 1000);
}

TEST(AppDataMove, WithoutAnEarlierFolderTheXdgOneIsMadeAndUsed) {
  Scratch s;
  Folders f{s, s.root() / "data"};
  (void)s.run({"status"}, f.env());
  EXPECT_TRUE(fs::exists(f.here() / "logs" / "quorvel.log"));
  EXPECT_FALSE(exists_own(s.home() / "Library"));
  // Without XDG_DATA_HOME: ~/.local/share/quorvel.
  (void)s.run({"status"}, {"QUORVEL_APP_DATA="});
  EXPECT_TRUE(fs::exists(s.home() / ".local" / "share" / "quorvel" / "logs" / "quorvel.log"));
}

// Another file system than the home's for the XDG folder, when the machine has one.
std::optional<fs::path> other_file_system(const fs::path& than) {
  struct stat a{}, b{};
  if (::stat(than.c_str(), &a) != 0) return std::nullopt;
  for (const char* candidate : {"/dev/shm", "/run/user", "/tmp"}) {
    if (::stat(candidate, &b) != 0 || b.st_dev == a.st_dev || ::access(candidate, W_OK) != 0) continue;
    return fs::path(candidate);
  }
  return std::nullopt;
}

// A folder of the test's own there, removed with everything in it.
struct Far {
  fs::path path;
  explicit Far(const fs::path& base) {
    std::string name = (base / "quorvel-xdg-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path = name;
  }
  ~Far() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(AppDataMove, AcrossFileSystemsAKillMidCopyLeavesTheOldFolderInUseAndTheNextStartFinishes) {
  Scratch s;
  const auto other = other_file_system(s.root());
  if (!other) GTEST_SKIP() << "no second file system to copy across";
  const Far far(*other);
  Folders f{s, far.path / "data"};
  constexpr std::size_t big = 256u << 20;
  leave_earlier(f.earlier(), big);

  // Killed while the copy is in its staging folder beside the target.
  const fs::path staging = f.data / ".quorvel-moving";
  const pid_t kid = s.start({"status"}, f.env());
  const bool caught = test_support::wait_for([&] { return exists_own(staging / "models"); }, std::chrono::seconds(60),
                                             std::chrono::milliseconds(1));
  ::kill(kid, SIGKILL);
  ::waitpid(kid, nullptr, 0);
  ASSERT_TRUE(caught);
  ASSERT_FALSE(exists_own(f.here()));
  expect_complete(f.earlier(), big);

  // The next start takes the cut copy away and makes a whole one.
  const auto ran = s.run({"status"}, f.env());
  EXPECT_FALSE(ran.timed_out);
  expect_complete(f.here(), big);
  EXPECT_FALSE(exists_own(f.earlier()));
  EXPECT_FALSE(exists_own(staging));
  EXPECT_FALSE(exists_own(f.here() / ".quorvel-moved-from"));
  EXPECT_FALSE(exists_own(f.here() / ".quorvel-staging"));
  EXPECT_NE(slurp(f.here() / "logs" / "quorvel.log").find("how=copied"), std::string::npos);
}

// Whatever stands at the new place, the old folder's settings stay in force:
// moved over what holds nothing, else used where it is, unless the new place
// has settings of its own; doctor says which.
TEST(AppDataMove, WhatStandsAtTheNewPlaceNeverHidesTheOldFolder) {
  enum class Then { moved, stays, beside };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Then then;
  };
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path& p) { fs::create_directories(p); }, Then::moved},
      {"link to nothing", [](const fs::path& p) { fs::create_directory_symlink(p.parent_path() / "gone", p); },
       Then::moved},
      {"file", [](const fs::path& p) { spill(p, "mine"); }, Then::stays},
      {"folder of something else", [](const fs::path& p) { spill(p / "notes.txt", "mine"); }, Then::stays},
      {"folder with settings of its own", [](const fs::path& p) { spill(p / "config.json", R"({"library": "/own"})"); },
       Then::beside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    Folders f{s, s.root() / "data"};
    leave_earlier(f.earlier(), 10);
    fs::create_directories(f.data);
    c.make(f.here());
    const auto ran = s.run({"--json", "doctor"}, f.env());
    EXPECT_FALSE(ran.timed_out);
    // The old settings name a library that is gone: doctor says so of that library, not of a fresh install.
    const bool old_in_force = ran.out.find("/nowhere") != std::string::npos;
    switch (c.then) {
      case Then::moved:
        expect_complete(f.here(), 10);
        EXPECT_FALSE(exists_own(f.earlier()));
        EXPECT_TRUE(old_in_force) << ran.out;
        break;
      case Then::stays:
        expect_complete(f.earlier(), 10);
        EXPECT_TRUE(fs::exists(f.earlier() / "logs" / "quorvel.log"));
        EXPECT_FALSE(exists_own(f.here() / "logs"));
        EXPECT_TRUE(old_in_force) << ran.out;
        EXPECT_NE(ran.out.find("because " + f.here().string() + " is in the way"), std::string::npos) << ran.out;
        break;
      case Then::beside:
        expect_complete(f.earlier(), 10);
        EXPECT_EQ(slurp(f.here() / "config.json"), R"({"library": "/own"})");
        EXPECT_TRUE(fs::exists(f.here() / "logs" / "quorvel.log"));
        EXPECT_FALSE(exists_own(f.earlier() / "logs"));
        EXPECT_NE(ran.out.find("/own"), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find("The folder an earlier version left, " + f.earlier().string() + ", is no longer used"),
                  std::string::npos)
            << ran.out;
        break;
    }
  }
}

TEST(AppDataMove, AKillAfterTheCopyBecameTheFolderLeavesTheOldOneToTheNextStart) {
  Scratch s;
  Folders f{s, s.root() / "data"};
  // As a copy leaves it when killed between its last rename and removing the old folder.
  leave_earlier(f.earlier(), 10);
  leave_earlier(f.here(), 10);
  spill(f.here() / ".quorvel-moved-from", f.earlier().string() + "\n");
  (void)s.run({"status"}, f.env());
  expect_complete(f.here(), 10);
  EXPECT_FALSE(exists_own(f.earlier()));
  EXPECT_FALSE(exists_own(f.here() / ".quorvel-moved-from"));
  EXPECT_FALSE(exists_own(s.home() / "Library"));
}

TEST(AppDataMove, AFolderAProcessWorksInIsUsedWhereItIsUntilItIsFree) {
  Scratch s;
  Folders f{s, s.root() / "data"};
  leave_earlier(f.earlier(), 10);
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (::chdir(f.earlier().c_str()) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(test_support::wait_for(
      [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(holder) + "/cwd", ec) == f.earlier();
      },
      std::chrono::seconds(10)));
  (void)s.run({"status"}, f.env());
  EXPECT_FALSE(exists_own(f.here()));
  EXPECT_TRUE(fs::exists(f.earlier() / "logs" / "quorvel.log"));
  expect_complete(f.earlier(), 10);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  (void)s.run({"status"}, f.env());
  expect_complete(f.here(), 10);
  EXPECT_FALSE(exists_own(f.earlier()));
}

TEST(AppDataMove, UninstallTakesTheOldFolderAndTheEmptyFoldersAroundItOnly) {
  Scratch s;
  Folders f{s, s.root() / "data"};
  leave_earlier(f.earlier(), 10);
  // Kept where it is: a copy failed there before.
  spill(f.earlier() / ".quorvel-stays", "no room\n");
  std::vector<std::string> env = f.env();
  env.push_back("QUORVEL_TRASH_DIR=" + (s.root() / "trash").string());
  const auto ran = s.run({"uninstall", "--confirm"}, env);
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_FALSE(exists_own(f.earlier()));
  EXPECT_FALSE(exists_own(s.home() / "Library"));
  EXPECT_FALSE(exists_own(f.here()));
  EXPECT_TRUE(fs::is_directory(s.home()));
}

}  // namespace

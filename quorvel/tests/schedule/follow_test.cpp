// A moved library taken along by its schedules, and put back when the move fails later.
#include "schedule/follow.hpp"

#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "schedule/agents.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::schedule;
using schedule_test::FakeRunner;
using test_support::slurp;
using test_support::spill;

// Checks that moving a library folder carries its schedules along, in schedules.json and in the
// systemd service files, and that the step can be reversed. The fixture gives each test its own
// home, app folder and library folders; add() writes a store entry and installs the matching timer
// through FakeRunner, so the two start out in agreement. The tests then call follow_library and
// read both places back. Its result carries the list of moved timers and a one-shot undo() for
// when a later step fails.
class ScheduleFollow : public ::testing::Test {
 protected:
  ScheduleFollow() {
    // HOME moves into the temporary folder, and XDG_CONFIG_HOME is cleared so that a value
    // inherited from the shell can't send user configuration elsewhere.
    env.set("HOME", (dir / "home").string());
    env.unset("XDG_CONFIG_HOME");
    fs::create_directories(old_lib);
  }
  // Schedule `id` into `library`, with its timer installed.
  void add(std::uint32_t id, const fs::path& library, const fs::path& program = "/opt/q&a/quorvel") {
    // Reads the store afresh on each call, so entries pile up in call order and schedules[n] is
    // the n-th one added. A store not yet written reads as empty, which lets the first call work.
    auto s = read_store(app).value();
    s.schedules.push_back(entry_of(id, Schedule{{0}, 600, 9, 0}, std::nullopt, library.string(), "t"));
    s.next_id = id + 1;
    ASSERT_TRUE(write_store(app, s));
    ASSERT_TRUE(install(runner, program, Schedule{{0}, 600, 9, 0}, library, LaunchAgent{label_for(app, id), std::nullopt, id}));
  }
  std::string service(std::uint32_t id) { return slurp(agent_path_of(label_for(app, id))->service); }

  // Declared first because members are initialised in order of declaration: app, old_lib and
  // new_lib below are built from it.
  test_support::TempDir dir{"follow"};
  test_support::Env env;
  FakeRunner runner;
  fs::path app = dir / "app";
  fs::path old_lib = dir / "old";
  fs::path new_lib = dir / "new";
};

TEST_F(ScheduleFollow, RewritesTheStoreAndTheServicesOfTheOldLibraryOnly) {
  add(1, old_lib);
  add(2, dir / "elsewhere");
  add(3, old_lib);
  // The untouched service is kept as text, so the later comparison catches even a rewrite that
  // changes nothing of meaning.
  const std::string other_before = service(2);
  auto followed = follow_library(app, old_lib, new_lib);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->moved.size(), 2u);
  const auto s = read_store(app).value();
  EXPECT_EQ(s.schedules[0].library, new_lib.string());
  EXPECT_EQ(s.schedules[1].library, (dir / "elsewhere").string());
  EXPECT_EQ(s.schedules[2].library, new_lib.string());
  for (std::uint32_t id : {1u, 3u}) {
    EXPECT_NE(service(id).find("\"--library\" \"" + new_lib.string() + "\""), std::string::npos) << id;
    EXPECT_NE(service(id).find("ExecStart=\"/opt/q&a/quorvel\" "), std::string::npos) << "same program";
  }
  EXPECT_EQ(service(2), other_before);
  // The six calls come from the three installs in add(), two each; follow_library isn't handed the
  // runner at all.
  EXPECT_TRUE(runner.calls.size() == 6u) << "no service manager call while following";
}

TEST_F(ScheduleFollow, MatchesThroughLinksAndAFolderAlreadyGone) {
  fs::create_symlink(old_lib, dir / "link");
  add(1, dir / "link");
  add(2, dir / "gone");
  ASSERT_EQ(follow_library(app, old_lib, new_lib)->moved.size(), 1u) << "the link resolves to the old folder";
  // The first call already took schedule 1 to new_lib, so this one finds just schedule 2, whose
  // folder was never created and can't be resolved.
  EXPECT_EQ(follow_library(app, dir / "gone", new_lib)->moved.size(), 1u) << "an unresolved path compares as it is";
  EXPECT_EQ(read_store(app)->schedules[1].library, new_lib.string());
}

TEST_F(ScheduleFollow, NothingToFollowWritesNothingAndAMissingTimerIsNotMade) {
  auto none = follow_library(app, old_lib, new_lib);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->moved.empty());
  EXPECT_FALSE(fs::exists(store_path(app)));
  // undo() is called on an rvalue: it uses the result up, so it can run once per follow.
  std::move(*none).undo();
  EXPECT_EQ(read_store(app).value(), (Stored{1, {}})) << "undo writes the old store even so";

  add(1, old_lib);
  const auto paths = *agent_path_of(label_for(app, 1));
  fs::remove(paths.service);
  fs::remove(paths.timer);
  auto followed = follow_library(app, old_lib, new_lib);
  ASSERT_TRUE(followed);
  // `moved` counts rewritten timers, not store entries: the entry's library changes below, yet the
  // list stays empty because no service file was there.
  EXPECT_TRUE(followed->moved.empty());
  EXPECT_EQ(read_store(app)->schedules[0].library, new_lib.string());
  EXPECT_FALSE(fs::exists(paths.service));
}

TEST_F(ScheduleFollow, AFailureOnTheSecondTimerPutsTheStoreAndTheFirstBack) {
  add(1, old_lib);
  add(2, old_lib);
  const std::string first_before = service(1);
  // The second schedule's `at` no longer reads.
  auto s = read_store(app).value();
  // Just the store entry is spoiled; both service files stay intact. Schedule 1 can be followed,
  // and the failure arises at schedule 2.
  s.schedules[1].at = "nine";
  ASSERT_TRUE(write_store(app, s));
  const std::string store_broken = slurp(store_path(app));
  auto failed = follow_library(app, old_lib, new_lib);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, agent_path_of(label_for(app, 2))->service);
  EXPECT_EQ(failed.error().error.message(), "the schedule in schedules.json does not read");
  // Rolling back restores the exact bytes found at the start, the unreadable "nine" included,
  // rather than a repaired store.
  EXPECT_EQ(slurp(store_path(app)), store_broken);
  EXPECT_EQ(service(1), first_before);

  // Undo after a later step of the move failed.
  s.schedules[1].at = "09:00";
  // `s` was read before the failed follow and still names old_lib in both entries, so this write
  // sets the stage for a follow that succeeds.
  ASSERT_TRUE(write_store(app, s));
  auto followed = follow_library(app, old_lib, new_lib);
  ASSERT_TRUE(followed);
  std::move(*followed).undo();
  EXPECT_EQ(read_store(app)->schedules[0].library, old_lib.string());
  EXPECT_EQ(service(1), first_before);
}

}  // namespace

/*
 * Tests the platform layer against the real system: folders and the device id under a temporary
 * home, process questions against forked children and copies of a sleep program, CPU and I/O
 * priority in a child. The PlatformTest fixture points HOME and QUORVEL_APP_DATA into its
 * temporary folder before each test, and a test then changes the variables it is about. Priorities
 * are changed only in a child, because the change would otherwise last for the tests that follow.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/fixture.hpp"
#include "support/children.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace core::platform;
using platform_test::Env;
using platform_test::in_child;
using platform_test::TempDir;
using test_support::slurp;
using test_support::spill;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no set order, so the names are sorted before anyone
  // compares them.
  std::ranges::sort(names);
  return names;
}

// Checks only the layout 8-4-4-4-12 in lowercase hex, with dashes at indexes 8, 13, 18 and 23. The
// version and variant digits are not looked at.
bool uuid_shaped(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Home folder from the user database, which HOME does not influence; empty when the user has no
// entry.
std::string user_db_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// A child running `program` (a copy of a real sleep program), killed when it ends.
struct Sleeper {
  pid_t pid = -1;
  ~Sleeper() { stop(); }
  void stop() {
    // A pid of 0 or less must not reach kill, where 0 means the whole process group and -1 every
    // process this user may signal. Resetting pid at the end makes a second stop, such as the
    // destructor's after an explicit one, do nothing.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts the program and waits until the child runs it.
pid_t start(Sleeper& s, const fs::path& program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Right after the fork the child still runs this test program, so its path is polled until the
  // exec has taken effect: 500 tries of 2 ms, about a second. When the tries run out the pid is
  // returned all the same.
  for (int i = 0; i < 500; ++i) {
    auto p = pid_path(pid);
    if (p && p->filename() == program.filename() && p->parent_path() == program.parent_path()) break;
    ::usleep(2000);
  }
  // From here the Sleeper owns the child and ends it with its scope.
  s.pid = pid;
  return pid;
}

// The path is made canonical because pid_path gives the resolved one: where /bin is a link to
// /usr/bin, a plain /bin/sleep would not compare equal. Empty means that neither place has the
// program, and the tests then skip.
fs::path sleep_program() {
  for (const char* p : {"/bin/sleep", "/usr/bin/sleep"})
    if (fs::exists(p)) return fs::canonical(p);
  return {};
}

class PlatformTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declared after tmp and so destroyed before it: the variables are restored while the folder
  // still exists.
  Env env;
  // Neither folder is created here, so a test can see whether a call creates one.
  void SetUp() override {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("QUORVEL_APP_DATA", (tmp.path() / "app").string());
  }
  fs::path app() const { return tmp.path() / "app"; }
};

}  // namespace

// ---- folders ----

TEST_F(PlatformTest, AppDataFolderComesFromTheEnvironmentEachCall) {
  // XDG_DATA_HOME may be set on the machine running the tests and would win over the folder below
  // HOME.
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(app_data_dir(), app());
  EXPECT_EQ(models_dir(), app() / "models");
  EXPECT_EQ(audio_dir(), app() / "audio");

  // An empty QUORVEL_APP_DATA counts as unset, and the default below HOME takes over.
  env.set("QUORVEL_APP_DATA", "");
  const fs::path fallback = tmp.path() / "home" / ".local" / "share" / "quorvel";
  EXPECT_EQ(default_app_data_dir(), fallback);
  EXPECT_EQ(app_data_dir(), fallback);
  EXPECT_EQ(models_dir(), fallback / "models");

  env.unset("QUORVEL_APP_DATA");
  EXPECT_EQ(app_data_dir(), fallback);
  // HOME changes between two calls; an answer cached at the first one would show here.
  env.set("HOME", (tmp.path() / "other").string());
  EXPECT_EQ(audio_dir(), tmp.path() / "other" / ".local" / "share" / "quorvel" / "audio");
  // XDG_DATA_HOME when it is absolute; a relative one is ignored.
  env.set("XDG_DATA_HOME", (tmp.path() / "data").string());
  EXPECT_EQ(app_data_dir(), tmp.path() / "data" / "quorvel");
  env.set("XDG_DATA_HOME", "data");
  EXPECT_EQ(app_data_dir(), tmp.path() / "other" / ".local" / "share" / "quorvel");
  EXPECT_EQ(legacy_app_data_dir(), tmp.path() / "other" / "Library" / "Application Support" / "Quorvel");

  // Asking never creates anything.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
}

TEST_F(PlatformTest, AnEarlierVersionsFolderIsUsedUntilThisPlatformsHoldsOneOfItsOwn) {
  env.unset("QUORVEL_APP_DATA");
  env.unset("XDG_DATA_HOME");
  const fs::path earlier = tmp.path() / "home" / "Library" / "Application Support" / "Quorvel";
  const fs::path here = tmp.path() / "home" / ".local" / "share" / "quorvel";
  fs::create_directories(earlier.parent_path());
  // A plain file at the earlier path is no data folder, so the new place remains the answer.
  spill(earlier, "not a folder");
  EXPECT_EQ(app_data_dir(), here);
  fs::remove(earlier);
  fs::create_directories(earlier);
  EXPECT_EQ(app_data_dir(), earlier);
  EXPECT_EQ(default_app_data_dir(), here);

  // Each case builds one state at the new place and names its class. Only `own` moves app_data_dir
  // there; with the others the earlier folder stays in use.
  struct Case {
    const char* name;
    std::function<void()> make;
    NewPlace place;
  };
  // Links are judged differently from what they lead to: an empty folder is vacant, but a link to
  // an empty folder is in the way. A link to nothing is vacant.
  const std::vector<Case> cases = {
      {"empty folder", [&] { fs::create_directories(here); }, NewPlace::vacant},
      {"link to nothing", [&] { fs::create_directory_symlink(tmp.path() / "gone", here); }, NewPlace::vacant},
      {"file", [&] { spill(here, "x"); }, NewPlace::in_the_way},
      {"folder without settings", [&] { spill(here / "notes.txt", "x"); }, NewPlace::in_the_way},
      {"link to an empty folder", [&] {
         fs::create_directories(tmp.path() / "empty");
         fs::create_directory_symlink(tmp.path() / "empty", here);
       }, NewPlace::in_the_way},
      {"settings of its own", [&] { spill(here / "config.json", "{}"); }, NewPlace::own},
      {"the copy of the earlier one", [&] { spill(here / ".quorvel-moved-from", "x"); }, NewPlace::own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a symlink does not create its parent folders, so they must exist before a case is
    // built.
    fs::create_directories(here.parent_path());
    c.make();
    EXPECT_EQ(new_place(here), c.place);
    EXPECT_EQ(app_data_dir(), c.place == NewPlace::own ? here : earlier);
    // On a link this removes the link and not its target. Each case thus leaves `here` absent for
    // the next one, and the check after the loop finds it free.
    fs::remove_all(here);
  }
  EXPECT_EQ(new_place(here), NewPlace::free);
}

TEST_F(PlatformTest, WithoutHomeTheUserDatabaseGivesTheHomeFolder) {
  const std::string db = user_db_home();
  ASSERT_FALSE(db.empty());
  env.unset("XDG_DATA_HOME");
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    if (unset) env.unset("HOME");
    else env.set("HOME", "");
    EXPECT_EQ(home_dir(), fs::path(db));
    // An empty HOME taken literally would give the relative path .local/share/quorvel, which
    // depends on the working folder.
    EXPECT_TRUE(default_app_data_dir().is_absolute());
    EXPECT_EQ(default_app_data_dir(), fs::path(db) / ".local" / "share" / "quorvel");
  }
}

// ---- device id ----

TEST_F(PlatformTest, DeviceIdIsCreatedOnceAndKept) {
  // None of the three nested folders exists yet, so the first call has to make the whole chain.
  env.set("QUORVEL_APP_DATA", (tmp.path() / "deep" / "er" / "app").string());
  const fs::path dir = tmp.path() / "deep" / "er" / "app";
  auto id = device_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(uuid_shaped(*id)) << *id;
  // Compact, one key, no newline at the end; no temporary left beside it.
  EXPECT_EQ(slurp(dir / "device.json"), "{\"id\":\"" + *id + "\"}");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"device.json"});
  EXPECT_EQ(device_id(), id);
}

TEST_F(PlatformTest, DeviceIdsDifferBetweenMachines) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // A new app data folder plays a new machine: no id is stored there, so one has to be made. Any
    // repeat would leave the set smaller than 20.
    env.set("QUORVEL_APP_DATA", (tmp.path() / std::to_string(i)).string());
    auto id = device_id();
    ASSERT_TRUE(id);
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(PlatformTest, StoredIdIsReadAndOtherKeysIgnored) {
  fs::create_directories(app());
  // The extra key, the spacing and the id that is no UUID must all survive. A stored file is read
  // as it stands and not rewritten in the compact form.
  const std::string text = "{\n  \"made\": 1,\n  \"id\": \"not-a-uuid-but-ours\"\n}\n";
  spill(app() / "device.json", text);
  EXPECT_EQ(device_id(), "not-a-uuid-but-ours");
  EXPECT_EQ(slurp(app() / "device.json"), text);
}

TEST_F(PlatformTest, UnusableDeviceFileGivesNoIdAndIsNeverReplaced) {
  // Covers an empty id, a wrong type at the top or under the key, a missing key, text that does
  // not parse, an object cut short and an empty file.
  for (std::string text : {"{\"id\":\"\"}", "[]", "[\"id\"]", "{\"id\":5}", "{\"id\":null}", "{}", "not json",
                           "{\"id\":\"a\"", ""}) {
    SCOPED_TRACE(text);
    fs::remove_all(app());
    fs::create_directories(app());
    spill(app() / "device.json", text);
    EXPECT_EQ(device_id(), std::nullopt);
    // Asked twice, because a first call that quietly repaired the file would make the second one
    // succeed.
    EXPECT_EQ(device_id(), std::nullopt);
    EXPECT_EQ(slurp(app() / "device.json"), text);
    EXPECT_EQ(names_in(app()), std::vector<std::string>{"device.json"});
  }
}

TEST_F(PlatformTest, NoIdWhenTheAppDataFolderCannotBeMade) {
  // A plain file stands where a parent folder is needed, so creating the folder fails even for
  // root.
  spill(tmp.path() / "file", "x");
  env.set("QUORVEL_APP_DATA", (tmp.path() / "file" / "app").string());
  EXPECT_EQ(device_id(), std::nullopt);
}

// Eight children wait on one shared pipe and are released together, then each sends its id back
// through a pipe of its own. A single distinct answer shows that the children which lost the race
// took over the stored id instead of reporting their own.
TEST_F(PlatformTest, ProcessesCreatingTheIdAtOnceAllGetTheWinner) {
  constexpr int kids = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kids; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    // The child has to drop its copy of go[1] as well: one write end left open in any process
    // would keep the waiting reads from ending.
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)::read(go[0], &c, 1);  // released all at once when the parent closes its end
      auto id = device_id();
      std::string text = id.value_or("<none>");
      ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(out[1]);
    // With the parent's write end closed, reading this pipe ends when the child exits, and
    // children forked later do not inherit that end.
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::set<std::string> ids;
  for (auto [pid, fd] : children) {
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ids.insert(text);
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(uuid_shaped(*ids.begin())) << *ids.begin();
  EXPECT_EQ(device_id(), *ids.begin());
  // Losing the race must not leave a temporary file behind either.
  EXPECT_EQ(names_in(app()), std::vector<std::string>{"device.json"});
}

// ---- this device ----

TEST(ThisDeviceTest, IsMatchesTheNameOrAnOtherNameExactly) {
  const ThisDevice d{"Office Mac", {"office.local", "old-name"}, std::nullopt};
  EXPECT_TRUE(d.is("Office Mac"));
  EXPECT_TRUE(d.is("office.local"));
  EXPECT_TRUE(d.is("old-name"));
  EXPECT_FALSE(d.is("office mac"));
  EXPECT_FALSE(d.is("Office Mac "));
  EXPECT_FALSE(d.is(""));
  // Even a device whose own name is empty does not match an empty name, since an empty name
  // identifies nobody.
  EXPECT_FALSE((ThisDevice{"", {""}, std::nullopt}.is("")));
}

TEST(ThisDeviceTest, WithIdStoresAnEmptyIdAsAbsent) {
  const ThisDevice d{"a", {"b"}, std::string("old")};
  auto set = d.with_id(std::string("new"));
  EXPECT_EQ(set.id, "new");
  EXPECT_EQ(set.name, "a");
  EXPECT_EQ(set.other_names, std::vector<std::string>{"b"});
  EXPECT_EQ(d.with_id(std::string("")).id, std::nullopt);
  EXPECT_EQ(d.with_id(std::nullopt).id, std::nullopt);
  // with_id answers with a changed copy; the original keeps its id.
  EXPECT_EQ(d.id, "old");
}

// Names are asked only when one side lacks an id. With ids on both sides, equal names do not help,
// as two machines can bear the same name, and different names do no harm, as a machine can be
// renamed. An empty recorded id counts as none, and with no recorded name either the answer is no.
TEST(ThisDeviceTest, RecordedLetsIdsDecideWhenBothSidesHaveOne) {
  using O = std::optional<std::string>;
  const ThisDevice with{"mac", {"mac.local"}, std::string("id-1")};
  const ThisDevice without{"mac", {"mac.local"}, std::nullopt};
  struct Case {
    const ThisDevice* device;
    O name, id;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {&with, "elsewhere", "id-1", true, "ids match, names differ"},
      {&with, "mac", "id-2", false, "ids differ, names match"},
      {&without, "mac", "id-2", true, "no id here: names decide"},
      {&without, "mac.local", std::nullopt, true, "other name"},
      {&with, "mac", std::nullopt, true, "no recorded id: names decide"},
      {&with, "mac", "", true, "empty recorded id: names decide"},
      {&with, "", "", false, "both recorded values empty"},
      {&with, std::nullopt, std::nullopt, false, "both recorded values absent"},
      {&without, std::nullopt, std::nullopt, false, "both absent, no id here"},
      {&without, "pc", std::nullopt, false, "other machine's name"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.device->recorded(c.name, c.id), c.want) << c.why;
}

TEST_F(PlatformTest, ThisDeviceAsTheCommandLineMakesItKnowsItsOwnMeetings) {
  ThisDevice d{"Desk", {"desk-host"}, std::nullopt};
  d = d.with_id(device_id());
  ASSERT_TRUE(d.id);
  EXPECT_TRUE(d.recorded("Somewhere", device_id()));
  // The name matches, but both sides have an id and the ids differ.
  EXPECT_FALSE(d.recorded("Desk", std::string("00000000-0000-0000-0000-000000000000")));
}

// ---- processes ----

TEST(ProcessTest, PidAliveByProcessTable) {
  // A child that has ended but was not waited for still has an entry in the process table, so
  // finding the entry is not proof of life.
  const pid_t dead = test_support::zombie();
  ASSERT_GT(dead, 0);
  // The start time tells a process from a later one given the same id; *mine + 1 plays that later
  // one.
  const auto mine = process_start(::getpid());
  ASSERT_TRUE(mine);
  struct Case {
    const char* name;
    std::int32_t pid;
    std::optional<std::uint64_t> started;
    bool alive;
  };
  const Case cases[] = {
      {"this process", ::getpid(), std::nullopt, true},
      {"this process, started when it did", ::getpid(), *mine, true},
      {"a reused id: started at another time", ::getpid(), *mine + 1, false},
      {"ended, its parent has not reaped it", dead, std::nullopt, false},
      {"no id", 0, std::nullopt, false},
      {"a negative id", -5, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pid_alive(c.pid, c.started), c.alive) << c.name;
  ::waitpid(dead, nullptr, 0);
  // Once waited for, the id has left the table, and each question answers no instead of failing.
  EXPECT_FALSE(pid_alive(dead));
  EXPECT_FALSE(pid_path(dead));
  EXPECT_FALSE(runs(dead, "/proc/self/exe"));
  EXPECT_FALSE(ours(dead));
}

TEST(ProcessTest, PathRunsAndOursOfThisProcess) {
  TempDir tmp;
  const fs::path me = fs::canonical("/proc/self/exe");
  EXPECT_EQ(pid_path(::getpid()), me);
  EXPECT_FALSE(pid_path(0));
  EXPECT_FALSE(pid_path(-1));

  // The program path is made canonical before comparing.
  fs::create_symlink(me, tmp.path() / "link");
  EXPECT_TRUE(runs(::getpid(), tmp.path() / "link"));
  EXPECT_TRUE(runs(::getpid(), me.parent_path() / "." / me.filename()));
  EXPECT_FALSE(runs(::getpid(), me.parent_path()));
  // The right file name in a folder that does not exist is not enough.
  EXPECT_FALSE(runs(::getpid(), tmp.path() / "missing" / me.filename()));
  EXPECT_TRUE(ours(::getpid()));
  EXPECT_FALSE(ours(0));
}

TEST(ProcessTest, OursComparesOnlyTheProgramsFileName) {
  const fs::path sleep = sleep_program();
  if (sleep.empty()) GTEST_SKIP() << "no sleep program";
  TempDir tmp;
  const fs::path me = fs::canonical("/proc/self/exe");
  // A forked child runs this same program.
  Sleeper twin;
  twin.pid = ::fork();
  // The child must leave through _exit: going on would run the rest of the tests twice, and the
  // destructors would delete the folder the parent still uses.
  if (twin.pid == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(ours(twin.pid));
  EXPECT_TRUE(runs(twin.pid, me));
  twin.stop();

  // A different program under our program's name, elsewhere, counts as ours.
  fs::copy_file(sleep, tmp.path() / me.filename());
  Sleeper namesake, other;
  start(namesake, tmp.path() / me.filename());
  // The copy shares the file name but not the folder: `ours` compares the name alone and accepts
  // it, while `runs` compares whole paths and accepts only the copy's own.
  EXPECT_TRUE(ours(namesake.pid));
  EXPECT_TRUE(runs(namesake.pid, tmp.path() / me.filename()));
  EXPECT_FALSE(runs(namesake.pid, me));

  start(other, sleep);
  EXPECT_FALSE(ours(other.pid));
  EXPECT_TRUE(runs(other.pid, sleep));
}

TEST(ProcessTest, AProgramRemovedWhileRunningKeepsItsPath) {
  const fs::path sleep = sleep_program();
  if (sleep.empty()) GTEST_SKIP() << "no sleep program";
  TempDir tmp;
  const fs::path copy = tmp.path() / "recorder";
  fs::copy_file(sleep, copy);
  Sleeper recorder;
  pid_t pid = start(recorder, copy);
  // Confirms that the exec has happened before the file is taken away.
  ASSERT_EQ(pid_path(pid), copy);
  // Linux adds " (deleted)" to the exe link of a process whose file is gone; the path has to come
  // back without it.
  fs::remove(copy);
  EXPECT_EQ(pid_path(pid), copy);
  // `runs` must match here although the path can no longer be looked up on disk.
  EXPECT_TRUE(runs(pid, copy));
}

TEST(ProcessTest, AppRunningRecognisesTheBundledExecutable) {
  const fs::path sleep = sleep_program();
  if (sleep.empty()) GTEST_SKIP() << "no sleep program";
  // Assumes that the app itself is not running on the machine that does the tests.
  EXPECT_FALSE(app_running());
  TempDir tmp;
  // Same file name and same inner folders as in a bundle, but the outer folder does not end in
  // .app.
  const fs::path not_bundle = tmp.path() / "Quorvel.folder" / "Contents" / "MacOS";
  fs::create_directories(not_bundle);
  fs::copy_file(sleep, not_bundle / "Quorvel");
  Sleeper stray, app;
  start(stray, not_bundle / "Quorvel");
  EXPECT_FALSE(app_running());

  const fs::path bundle = tmp.path() / "Quorvel.app" / "Contents" / "MacOS";
  fs::create_directories(bundle);
  fs::copy_file(sleep, bundle / "Quorvel");
  ASSERT_EQ(pid_path(start(app, bundle / "Quorvel")), bundle / "Quorvel");
  EXPECT_TRUE(app_running());
  app.stop();
  // The stray copy still runs at this point, so the answer changed because of the bundled one
  // alone.
  EXPECT_FALSE(app_running());
}

TEST(ProcessTest, PidInName) {
  // Only the plain decimal form of a positive 32-bit number is accepted: no sign, space or leading
  // zero. 4294967295 is 2^32 - 1; one more is refused instead of wrapping to 0. The last entry
  // below has full-width digits, which are not ASCII.
  EXPECT_EQ(pid_in_name("123"), 123u);
  EXPECT_EQ(pid_in_name("1"), 1u);
  EXPECT_EQ(pid_in_name("4294967295"), 4294967295u);
  for (const char* bad : {"0", "0123", "007", "+12", "-1", "12a", " 12", "12 ", "", "4294967296",
                          "99999999999999999999", "１２"}) {
    EXPECT_EQ(pid_in_name(bad), std::nullopt) << bad;
  }
}

// ---- machine state ----

namespace {

// Spins until the process has used that much more CPU time. The measure is CPU time and not the
// clock, so a busy machine cannot cut the work short. The volatile variable keeps the loop from
// being optimised away.
void burn(double seconds) {
  auto start = core::platform::cpu_seconds()->first;
  volatile std::uint64_t x = 0;
  while (core::platform::cpu_seconds()->first - start < seconds)
    for (int i = 0; i < 100000; ++i) x = x + static_cast<std::uint64_t>(i);
}

}  // namespace

TEST(MachineTest, CpuSecondsGrowAndNothingIsBackgroundAtFirst) {
  auto a = cpu_seconds();
  ASSERT_TRUE(a);
  burn(0.05);
  auto b = cpu_seconds();
  ASSERT_TRUE(b);
  EXPECT_GE(b->first, a->first + 0.05);
  // The second value is the CPU time spent in the background, which stays exactly zero while this
  // process has not made way.
  EXPECT_EQ(b->second, 0.0);
  EXPECT_FALSE(running_hot());
}

TEST(MachineTest, MakeWayMovesEveryThreadToTheBackground) {
  // An ordinary user may raise the nice value but normally not lower it again, so the way back is
  // tested for root only.
  const bool root = ::geteuid() == 0;
  std::string got = in_child([root] {
    std::string out;
    // A thread started before the change must be moved too.
    std::mutex mu;
    std::condition_variable cv;
    // The worker exists before make_way is called and waits for `check`, so it reads its priority
    // after the change. `done` tells the main thread that both values are ready. Both flags are
    // guarded by mu.
    bool check = false, done = false;
    // Outside the nice range of -20 to 19, so a value that was never read stands out.
    int worker_nice = -100;
    long worker_io = -1;
    std::thread worker([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return check; });
      errno = 0;
      // With id 0 both calls answer for the calling thread on Linux, so the worker has to ask for
      // itself.
      worker_nice = ::getpriority(PRIO_PROCESS, 0);
      worker_io = ::syscall(SYS_ioprio_get, 1, 0);
      done = true;
      cv.notify_all();
    });
    out += make_way(true) ? "on " : "on-failed ";
    {
      std::unique_lock lock(mu);
      check = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    }
    worker.join();
    out += "nice=" + std::to_string(::getpriority(PRIO_PROCESS, 0));
    out += " worker=" + std::to_string(worker_nice);
    // The class sits above the low 13 bits: idle with priority data 0 is 3 << 13 = 24576, and the
    // shift gives 3 back.
    out += " io=" + std::to_string(::syscall(SYS_ioprio_get, 1, 0) >> 13);
    out += " worker_io=" + std::to_string(worker_io >> 13);

    burn(0.05);
    auto bg = cpu_seconds()->second;
    out += bg >= 0.05 ? " counted" : " not-counted";
    if (root) {
      out += make_way(false) ? " off" : " off-failed";
      out += " nice=" + std::to_string(::getpriority(PRIO_PROCESS, 0));
      out += " io=" + std::to_string(::syscall(SYS_ioprio_get, 1, 0) >> 13);
      // Exact equality is meant below: once the process is back in front, further CPU time must
      // not raise the background count at all.
      auto before = cpu_seconds()->second;
      burn(0.05);
      auto after = cpu_seconds();
      out += after->second == before ? " stopped" : " still-counting";
      out += after->second <= after->first ? "" : " more-than-total";
    }
    return out;
  });
  // I/O class 3 is idle; after the way is made back the class is 0 (none: follows the CPU priority).
  std::string want = "on nice=19 worker=19 io=3 worker_io=3 counted";
  // nice=0 presumes that the tests themselves were started at nice 0.
  if (root) want += " off nice=0 io=0 stopped";
  EXPECT_EQ(got, want);
}

TEST(MachineTest, UnlockReleasesTheFlock) {
  TempDir tmp;
  const fs::path file = tmp.path() / "x.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto try_lock = [&] {
    // A flock belongs to the open file description, so the child opens the file anew. Through the
    // inherited fd it would share the parent's lock and succeed even while the file is held.
    return in_child([&] {
      int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      return std::string(::flock(other, LOCK_EX | LOCK_NB) == 0 ? "took" : "held");
    });
  };
  EXPECT_EQ(try_lock(), "held");
  // fd stays open, so it is the unlock and not a close that frees the file.
  unlock(fd);
  EXPECT_EQ(try_lock(), "took");
  ::close(fd);
}

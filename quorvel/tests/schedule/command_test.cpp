// `schedule add|list|remove|off` in process, with the service manager
// replaced by the recording stand-in: what each prints, the store and unit
// files it leaves, and its refusals.
#include "cli/manage/schedule.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <set>

#include <gtest/gtest.h>

#include "../support/capture.hpp"
#include "../support/program.hpp"
#include "contract/render/zone.hpp"
#include "fake_runner.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/library.hpp"
#include "support/rename_trap.hpp"
#include "support/temp_home.hpp"
#include "trail/trail.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::cli::Json;
using quorvel::cli::OutputContext;
using quorvel::cli::commands::ScheduleAction;
using quorvel::strings::Lang;
using schedule_test::FakeRunner;
using test_support::slurp;
using test_support::spill;

// Runs the command function in this process against a home, a library, a clock and a service
// manager of the test's own. The members keep their state through one test, so later calls see the
// entries, unit files and recorded manager calls that earlier ones left.
class ScheduleCommand : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME gone the unit folder is the one under the test home, which units() relies
  // on.
  ScheduleCommand() {
    home.env().unset("XDG_CONFIG_HOME");
    library = home / "meetings";
    spill(library / ".quorvel" / "config.json", test_support::library_settings("en"));
  }

  // The exit code and the captured output of one call. json() parses standard output, so it is
  // meant for runs made with json on; the sentences of a plain run are compared as text.
  struct Ran {
    int code;
    capture::Printed printed;
    Json json() const { return Json::parse(printed.out); }
  };
  // Each call prints into a file with a number of its own, so no result can contain the output of
  // an earlier call. The code starts at -1, which none of the tests expects, so a command that
  // never ran is noticed.
  Ran run(ScheduleAction::Variant action, bool json = true) {
    const OutputContext ctx{json, false, Lang::en, false, false};
    int code = -1;
    auto printed = capture::printed(
        [&] {
          // exit_of is called inside the capture as well, so whatever it prints while turning the
          // result into an exit code is caught too. The action is moved out here, so this body can
          // run only once.
          code = quorvel::cli::exit_of(ctx, quorvel::cli::manage::schedule_command(
                                                     library.string(), ScheduleAction{std::move(action)}, ctx, clock,
                                                     runner));
        },
        home / ("print-" + std::to_string(prints++)));
    return {code, printed};
  }
  // spec holds the words typed after add: a time alone, or weekdays and then a time, with an
  // optional length after the plus sign.
  Ran add(std::vector<std::string> spec, std::optional<std::string> title = std::nullopt, bool json = true) {
    return run(ScheduleAction::Add{std::move(spec), std::move(title)}, json);
  }
  fs::path units() const { return home.home() / ".config" / "systemd" / "user"; }
  fs::path store() const { return home.app() / "schedules.json"; }

  const quorvel::trail::Scope trail;
  test_support::TempHome home{"schedule"};
  fs::path library;
  // 2026-06-01 is a Monday; the tests' local zone is UTC.
  test_support::FixedClock clock{"2026-06-01T08:00:00Z"};
  FakeRunner runner;
  int prints = 0;
};

TEST_F(ScheduleCommand, AddWritesTheEntryAndTheTimerForEachSpecForm) {
  // A null want marks a spec that must be refused; the other cases give the whole JSON answer and
  // lines the timer must contain.
  struct Case {
    std::vector<std::string> spec;
    std::optional<std::string> title;
    Json want;
    std::string timer_line;
  };
  // The clock stands at Monday 08:00, so 09:30 and 09:05 are still to come that day, while
  // Saturday is 6 June. Without a plus part the length is 3600 seconds, and +90m gives 5400. 9:05
  // comes back as 09:05, and the title loses its outer spaces. 2200000h is 7,920,000,000 seconds,
  // more than 32 bits can hold, and must be refused rather than wrapped.
  const std::vector<Case> cases = {
      {{"09:30"}, std::nullopt,
       {{"id", 1}, {"at", "09:30"}, {"weekdays", Json::array()}, {"seconds", 3600}, {"next", "2026-06-01T09:30:00Z"}},
       "OnCalendar=*-*-* 09:30:00\n"},
      {{"mon,thu", "9:05+90m"}, std::string("  Stand-up  "),
       {{"id", 2}, {"at", "09:05"}, {"weekdays", {"mon", "thu"}}, {"seconds", 5400}, {"next", "2026-06-01T09:05:00Z"},
        {"title", "Stand-up"}},
       "OnCalendar=Mon *-*-* 09:05:00\nOnCalendar=Thu *-*-* 09:05:00\n"},
      {{"weekdays-are-not-a-word"}, std::nullopt, nullptr, ""},
      {{"10:00+2200000h"}, std::nullopt, nullptr, ""},
      {{"sat,sun", "07:00+30m"}, std::nullopt,
       {{"id", 3}, {"at", "07:00"}, {"weekdays", {"sat", "sun"}}, {"seconds", 1800}, {"next", "2026-06-06T07:00:00Z"}},
       "OnCalendar=Sat *-*-* 07:00:00\nOnCalendar=Sun *-*-* 07:00:00\n"},
  };
  for (const auto& c : cases) {
    const Ran ran = add(c.spec, c.title);
    // Both refused specs sit between accepted ones, so the id 3 of the last case shows that a
    // refusal uses up no id.
    if (c.want.is_null()) {
      EXPECT_EQ(ran.code, 2);
      EXPECT_EQ(ran.json()["error"], "bad_schedule");
      continue;
    }
    ASSERT_EQ(ran.code, 0) << ran.printed.out << ran.printed.err;
    EXPECT_EQ(ran.json(), c.want);
    const std::string unit = quorvel::schedule::label_for(home.app(), c.want["id"].get<std::uint32_t>());
    EXPECT_NE(slurp(units() / (unit + ".timer")).find(c.timer_line), std::string::npos) << unit;
    EXPECT_NE(slurp(units() / (unit + ".service")).find("\"--library\" \"" + library.string() + "\""), std::string::npos);
    // Enabling is the last thing the manager is asked for, after the unit files are in place and
    // reloaded.
    EXPECT_EQ(runner.calls.back(), "enable --now " + unit + ".timer");
  }
  // Three of the five cases were accepted, so there are three entries and the next id is 4. The
  // title is stored trimmed, and the creation time comes from the fixed clock.
  auto stored = quorvel::schedule::read_store(home.app()).value();
  ASSERT_EQ(stored.schedules.size(), 3u);
  EXPECT_EQ(stored.next_id, 4u);
  EXPECT_EQ(stored.schedules[1].title, "Stand-up");
  EXPECT_EQ(stored.schedules[0].created_at, "2026-06-01T08:00:00Z");
  EXPECT_EQ(stored.schedules[0].library, library.string());

  // The same command without JSON answers in a sentence, with the length in words and the next
  // start in local time.
  const Ran sentences = add({"10:00"}, std::nullopt, false);
  EXPECT_EQ(sentences.printed.out, "Schedule 4 is added: 10:00 every day, for 1 hour. The next one is Monday 2026-06-01 10:00.\n");
}

// In a zone far from UTC the next start is said in local time, moved into the zone once.
TEST_F(ScheduleCommand, TheNextStartIsSaidInTheLocalZoneOnce) {
  // The entry is added in this process, but the list below comes from the program itself, run in a
  // zone 14 hours ahead of UTC. There 09:30 on Monday is 19:30 on Sunday in UTC, so a start not
  // moved into the zone would show Sunday 19:30, and one moved twice Monday 23:30.
  ASSERT_EQ(add({"mon", "09:30"}).code, 0);
  const fs::path out = home / "listed.txt";
  // env -i clears the environment, so everything the program needs is named here. HOME and
  // QUORVEL_APP_DATA must be those of the fixture, or it would list another store.
  std::string command = "env -i PATH=/usr/bin:/bin HOME='" + home.home().string() + "' QUORVEL_APP_DATA='" +
                        home.app().string() + "' TZ=Pacific/Kiritimati LANG=en_US.UTF-8";
  // The sanitizer settings would be lost with the rest of the environment, so they are handed over
  // again.
  for (const auto& e : test_support::sanitizer_options()) command += " '" + e + "'";
  // QUORVEL_BIN must be set to the built program before the tests start. Its errors go into the
  // same file as the list, so a failure shows them.
  command += std::string(" '") + std::getenv("QUORVEL_BIN") + "' schedule list > '" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << slurp(out);
  const std::string listed = slurp(out);
  // The program uses the real clock, so the date changes from run to run; only the weekday before
  // it and the time after it are checked.
  EXPECT_NE(listed.find("09:30 on Monday, for 1 hour · next Monday "), std::string::npos) << listed;
  EXPECT_NE(listed.find(" 09:30\n"), std::string::npos) << listed;
}

TEST_F(ScheduleCommand, ListShowsTheNextStartsAndRemoveAndOffUndoAdd) {
  EXPECT_EQ(run(ScheduleAction::List{}, false).printed.out, "There are no recording schedules on this computer.\n");
  ASSERT_EQ(add({"mon", "09:30"}, std::string("Weekly")).code, 0);
  ASSERT_EQ(add({"18:00+2h"}).code, 0);
  ASSERT_EQ(add({"fri", "12:00"}).code, 0);
  const Ran listed = run(ScheduleAction::List{});
  ASSERT_EQ(listed.code, 0);
  const Json list = listed.json()["schedules"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["title"], "Weekly");
  EXPECT_EQ(list[0]["next"], "2026-06-01T09:30:00Z");
  EXPECT_EQ(list[1]["library"], library.string());
  // A title appears between the id and the time only when there is one. Entries come in the order
  // they were added, not in the order of their next starts.
  EXPECT_EQ(run(ScheduleAction::List{}, false).printed.out,
            "1 · Weekly · 09:30 on Monday, for 1 hour · next Monday 2026-06-01 09:30\n"
            "2 · 18:00 every day, for 2 hours · next Monday 2026-06-01 18:00\n"
            "3 · 12:00 on Friday, for 1 hour · next Friday 2026-06-05 12:00\n");

  // A word that is no number is treated like an unknown id: it is given back as typed, and the
  // advice lists the ids that do exist.
  const Ran missing = run(ScheduleAction::Remove{"two"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.json()["error"], "no_such_schedule");
  EXPECT_EQ(missing.json()["which"], "two");
  EXPECT_EQ(missing.json()["fix"], "There is no schedule two. Existing schedules: 1, 2, 3.");

  const auto label2 = quorvel::schedule::label_for(home.app(), 2);
  ASSERT_TRUE(fs::exists(units() / (label2 + ".timer")));
  runner.calls.clear();
  // Spaces around the id and a plus sign before it are accepted, so this means schedule 2.
  const Ran removed = run(ScheduleAction::Remove{" +2 "});
  ASSERT_EQ(removed.code, 0);
  EXPECT_EQ(removed.json(), (Json{{"id", 2}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(units() / (label2 + ".timer")));
  EXPECT_FALSE(fs::exists(units() / (label2 + ".service")));
  // The timer is disabled before anything else is asked of the manager.
  EXPECT_EQ(runner.calls.front(), "disable --now " + label2 + ".timer");

  // Ids 1 and 3 are left at this point, but the freed 2 is not filled: the counter in the store
  // goes on to 4.
  ASSERT_EQ(add({"07:00"}).json()["id"], 4) << "ids are never given again";
  const Ran off = run(ScheduleAction::Off{}, false);
  EXPECT_EQ(off.printed.out, "All 3 recording schedules are removed.\n");
  EXPECT_TRUE(fs::is_empty(units()));
  // Turning all off removes 1, 3 and 4 but keeps the counter at 5, so even an emptied store does
  // not start again at 1.
  EXPECT_EQ(quorvel::schedule::read_store(home.app()).value(), (quorvel::schedule::Stored{5, {}}));
  // Off with nothing to remove succeeds and gives an empty list, unlike remove, which refuses an
  // id it cannot find.
  const Ran none = run(ScheduleAction::Off{});
  EXPECT_EQ(none.json(), (Json{{"removed", Json::array()}}));
  EXPECT_EQ(run(ScheduleAction::Remove{"4"}, true).json()["fix"],
            "There is no schedule 4; this computer has no schedules at all.");
}

TEST_F(ScheduleCommand, AStoredTimeThatIsNoTimeOfDayIsListedWithoutANextStart) {
  ASSERT_EQ(add({"09:30"}).code, 0);
  ASSERT_EQ(add({"fri", "12:00"}, std::string("Review")).code, 0);
  // The time is written straight into the store, because add would have to accept it first. The
  // list must still show such an entry, so that its id can be seen and removed.
  auto stored = quorvel::schedule::read_store(home.app()).value();
  for (auto& e : stored.schedules) e.at = "24:00";
  ASSERT_TRUE(quorvel::schedule::write_store(home.app(), stored));
  EXPECT_EQ(run(ScheduleAction::List{}, false).printed.out,
            "1 · 24:00 every day, for 1 hour · next none\n"
            "2 · Review · 24:00 on Friday, for 1 hour · next none\n");
  // In JSON the field is left out altogether rather than set to null or to the word none.
  EXPECT_FALSE(run(ScheduleAction::List{}).json()["schedules"][0].contains("next"));
}

TEST_F(ScheduleCommand, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::vector<std::string> spec;
    std::optional<std::string> title;
    int code;
    const char* error;
  };
  // A title is measured after trimming, so three spaces count as empty, and 201 characters are one
  // over the limit. The line break would put a second ExecStart line into the unit file.
  for (const Case& c : std::vector<Case>{
           {"empty title", {"09:30"}, std::string("   "), 2, "bad_title"},
           {"long title", {"09:30"}, std::string(201, 'x'), 2, "bad_title"},
           {"line break in title", {"09:30"}, std::string("a\nExecStart=/bin/evil"), 2, "bad_title"},
       }) {
    const Ran ran = add(c.spec, c.title);
    EXPECT_EQ(ran.code, c.code) << c.what;
    EXPECT_EQ(ran.json()["error"], c.error) << c.what;
  }
  // This add succeeds and leaves an entry and unit files, which is why both folders are cleared
  // next; otherwise the checks below would find its traces.
  EXPECT_EQ(add({"09:30"}, std::string(200, 'x')).code, 0) << "200 characters fit";
  fs::remove_all(home.home() / ".config");
  fs::remove_all(home.app());
  fs::create_directories(home.app());
  runner.calls.clear();

  // No service manager, or one that refuses the timer: never reported as
  // done, the time typed not blamed, and no folder of ours left behind.
  for (const char* refused : {"daemon-reload", "enable"}) {
    // Exit code 1 stands for a computer that cannot do it, while a mistake in what was typed gives
    // 2. For the same reason the answer has no "which", the field that names a faulty word.
    runner.refused = {refused};
    const Ran down = add({"09:30"});
    EXPECT_EQ(down.code, 1) << refused;
    EXPECT_EQ(down.json()["error"], "cannot_schedule");
    EXPECT_FALSE(down.json().contains("which")) << down.printed.out;
    EXPECT_NE(down.json()["fix"].get<std::string>().find("service manager"), std::string::npos);
    // Neither the store nor the .config folder existed before the add, so the folders it made on
    // the way must go as well as the files.
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_FALSE(fs::exists(home.home() / ".config")) << refused;
  }
  // A unit folder that was there already stays, with what else it holds.
  fs::create_directories(units());
  spill(units() / "other.timer", "[Timer]\n");
  EXPECT_EQ(add({"09:30"}).code, 1);
  EXPECT_EQ(slurp(units() / "other.timer"), "[Timer]\n");
  fs::remove_all(home.home() / ".config");
  // The manager works again from here on, so the refusals that follow can only come from HOME.
  runner.refused.clear();
  fs::remove_all(home.app());
  fs::create_directories(home.app());

  // No usable home: nothing written anywhere, the store and its lock included.
  for (const char* bad : {"relative/home", ""}) {
    home.env().set("HOME", bad);
    // The three actions that change something are each tried. Even remove and off, which have
    // nothing to undo here, must refuse before they touch the data folder.
    for (auto action : std::vector<ScheduleAction::Variant>{ScheduleAction::Add{{"09:30"}, std::nullopt},
                                                            ScheduleAction::Remove{"1"}, ScheduleAction::Off{}}) {
      const Ran ran = run(action);
      EXPECT_EQ(ran.code, 1) << bad;
      EXPECT_EQ(ran.json()["error"], "cannot_schedule");
      EXPECT_NE(ran.json()["fix"].get<std::string>().find("HOME"), std::string::npos);
    }
    // The folder was made empty above, so anything found in it was written by a refused command,
    // and its path is reported.
    for (const auto& e : fs::recursive_directory_iterator(home.app())) ADD_FAILURE() << e.path();
  }
}

TEST_F(ScheduleCommand, AStoreThatCannotBeWrittenTakesTheTimerBack) {
  // A folder at the file's path blocks the writing even for root, whom missing permissions would
  // not stop.
  fs::create_directories(store());  // a folder where the file goes
  const Ran ran = add({"09:30"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.json()["error"], "cannot_schedule");
  // Either outcome will do, with the unit folder gone or left empty, as long as no unit file stays
  // in it.
  EXPECT_TRUE(!fs::exists(units()) || fs::is_empty(units())) << "no timer runs without its entry";
}

TEST_F(ScheduleCommand, TwoAddsAtOnceLoseNeither) {
  // Two processes add eight schedules each to one store. Every add reads the store, takes the next
  // id and writes it back, so without a lock across processes one would overwrite an entry of the
  // other or take the same id.
  constexpr int per_child = 8;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    const pid_t kid = ::fork();
    if (kid == 0) {
      // The child's output is thrown away so that it does not mix with the report of the tests.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      FakeRunner own;
      const OutputContext ctx{true, true, Lang::en, false, false};
      int failures = 0;
      for (int i = 0; i < per_child; ++i)
        failures += quorvel::cli::exit_of(ctx, quorvel::cli::manage::schedule_command(
                                                   library.string(), ScheduleAction{ScheduleAction::Add{{"09:30"}, std::nullopt}},
                                                   ctx, clock, own)) != 0;
      ::_exit(failures);
    }
    kids.push_back(kid);
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    // A child killed by a signal has no exit status, so a normal exit is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Sixteen entries and a next id of 17 show that no write was lost; sixteen different ids show
  // that none was given twice.
  auto stored = quorvel::schedule::read_store(home.app()).value();
  EXPECT_EQ(stored.schedules.size(), 2u * per_child);
  EXPECT_EQ(stored.next_id, 2u * per_child + 1);
  std::set<std::uint32_t> ids;
  for (const auto& e : stored.schedules) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 2u * per_child);
}

// The program itself, with no user session to install into (the tests' clean
// environment names no runtime folder or bus, so no real manager is reached).
TEST(ScheduleProgram, WithoutAServiceManagerAddFailsAndLeavesNoSchedule) {
  program_test::Scratch scratch;
  const fs::path library = scratch.root() / "meetings";
  spill(library / ".quorvel" / "config.json", test_support::library_settings("en"));
  const auto down = scratch.run({"schedule", "add", "mon,thu", "09:30+90m", "--library", library.string()});
  EXPECT_EQ(down.code, 1) << down.out << down.err;
  // Without --json the refusal goes to standard error, and standard output stays empty.
  EXPECT_EQ(down.out, "");
  EXPECT_NE(down.err.find("service manager"), std::string::npos) << down.err;
  // What to do about it, in both languages: keep a user manager running.
  EXPECT_NE(down.err.find("run loginctl enable-linger or log in to a desktop session"), std::string::npos) << down.err;
  EXPECT_EQ(down.err.find("09:30"), std::string::npos) << "the time typed is no fault: " << down.err;
  // Only the library differs from the run above, so it is the language in its settings that makes
  // the message Chinese.
  const fs::path zh_library = scratch.root() / "会议";
  spill(zh_library / ".quorvel" / "config.json", test_support::library_settings("zh"));
  const auto chinese = scratch.run({"schedule", "add", "mon,thu", "09:30+90m", "--library", zh_library.string()});
  EXPECT_EQ(chinese.code, 1);
  EXPECT_NE(chinese.err.find("请执行 loginctl enable-linger，或者登录桌面会话"), std::string::npos) << chinese.err;
  // Checked after both failed runs: no entry is stored, and the systemd folder does not stay
  // behind.
  EXPECT_FALSE(fs::exists(scratch.app() / "schedules.json"));
  EXPECT_FALSE(fs::exists(scratch.home() / ".config" / "systemd"));

  // With --json the refusal is printed on standard output, where a calling program can parse it.
  const auto homeless = scratch.run({"--json", "schedule", "add", "09:30", "--library", library.string()},
                                    {"HOME=relative"});
  EXPECT_EQ(homeless.code, 1);
  EXPECT_EQ(Json::parse(homeless.out)["error"], "cannot_schedule");
  // The list works without a service manager and confirms that none of the three failed adds was
  // recorded.
  EXPECT_EQ(scratch.run({"schedule", "list"}).out, "There are no recording schedules on this computer.\n");
}

// Killed at the very moment its service file would come into place, `add`
// leaves no unit file at all, never a part of one.
TEST(ScheduleProgram, AnAddKilledWhileWritingLeavesNoPartOfAUnit) {
  program_test::Scratch scratch;
  const fs::path library = scratch.root() / "meetings";
  spill(library / ".quorvel" / "config.json", test_support::library_settings("en"));
  const fs::path units = scratch.home() / ".config" / "systemd" / "user";
  // The trap needs the exact target path beforehand. The first add to a fresh store gets id 1, so
  // the label can be worked out here, provided the program is given the same data folder.
  const fs::path service = units / (quorvel::schedule::label_for(scratch.app(), 1) + ".service");
  const auto trapped = test_support::run_killed_at_rename(
      {std::getenv("QUORVEL_BIN"), "schedule", "add", "09:30", "--library", library.string()},
      {"PATH=/usr/bin:/bin", "HOME=" + scratch.home().string(), "QUORVEL_APP_DATA=" + scratch.app().string(), "TZ=UTC"},
      service, std::chrono::seconds(20));
  // If the program finished or failed before it reached that rename, the checks below would say
  // nothing about a kill, so the test stops here.
  ASSERT_TRUE(trapped.killed_at_target);
  EXPECT_FALSE(fs::exists(service));
  // The unit folder exists by now, and what it may hold is a temporary, whose name has .tmp- in it
  // and so does not end as a unit name would.
  for (const auto& e : fs::directory_iterator(units))
    EXPECT_NE(e.path().filename().string().find(".tmp-"), std::string::npos) << "only a temporary: " << e.path();
  // The entry is stored only after the units are installed, so a kill this early leaves no
  // schedule without a timer.
  EXPECT_FALSE(fs::exists(scratch.app() / "schedules.json"));
}

}  // namespace

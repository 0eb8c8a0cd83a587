// The schedules' timers: unit names and folders, the unit files with every
// value escaped or refused, installing and removing through the service
// manager (a recording stand-in), turning all off, and the OnCalendar lines
// as systemd itself reads them.
#include "schedule/agents.hpp"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "platform/child.hpp"
#include "schedule/store.hpp"
#include "fake_runner.hpp"
#include "platform.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::schedule;
using schedule_test::FakeRunner;
using test_support::slurp;
using test_support::spill;

// A home of the test's own: HOME and XDG_CONFIG_HOME point into it.
struct Home {
  // XDG_CONFIG_HOME is removed, not set, so the unit folder has to be found through HOME; that is
  // what makes units() below the expected answer. A test that wants the other route sets the
  // variable itself.
  Home() {
    env.set("HOME", (dir / "home").string());
    env.unset("XDG_CONFIG_HOME");
    env.set("QUORVEL_APP_DATA", app().string());
  }
  fs::path app() const { return dir / "app"; }
  fs::path units() const { return dir / "home" / ".config" / "systemd" / "user"; }
  // env is declared after dir and so is destroyed first, while the folder its values name is still
  // there.
  test_support::TempDir dir{"agents"};
  test_support::Env env;
};

TEST(ScheduleAgents, UnitFilesEscapeEveryValue) {
  Home home;
  // The Schedule fields are weekdays, length in seconds, hour and minute. Day 0 is Monday and 6 is
  // Sunday, as the timer text below shows, so this one is Monday and Sunday at 09:05 for 5400
  // seconds.
  auto texts = unit_texts("/opt/my \"q\"/50%/quorvel", Schedule{{0, 6}, 5400, 9, 5}, "/m/R&D $HOME\\x",
                          LaunchAgent{"quorvel-1", std::string("100% 'done'"), 1});
  ASSERT_TRUE(texts);
  // Inside the quoted ExecStart words a double quote and a backslash gain a backslash, while % and
  // $ are doubled, because systemd would otherwise expand them as specifiers and variables. So 50%
  // becomes 50%% and $HOME becomes $$HOME, while & and single quotes stay as they are.
  EXPECT_EQ(texts->service,
            "[Unit]\nDescription=Quorvel recording schedule 1\n\n[Service]\nType=oneshot\n"
            "# The recorder that start leaves running is not stopped with it.\nKillMode=process\n"
            "ExecStart=\"/opt/my \\\"q\\\"/50%%/quorvel\" \"start\" \"--library\" \"/m/R&D $$HOME\\\\x\" \"--until\" "
            "\"+5400s\" \"--title\" \"100%% 'done'\" \"--schedule\" \"1\"\n");
  // Each weekday gets its own OnCalendar line; systemd adds such lines together, so the timer
  // fires on either day. Persistent=false means a start missed while the machine was off is not
  // made up later.
  EXPECT_EQ(texts->timer,
            "[Unit]\nDescription=Quorvel recording schedule 1\n\n[Timer]\nOnCalendar=Mon *-*-* 09:05:00\n"
            "OnCalendar=Sun *-*-* 09:05:00\nPersistent=false\nUnit=quorvel-1.service\n\n[Install]\nWantedBy=timers.target\n");
  // program_in goes the other way: it takes the first ExecStart word and undoes the escapes, so
  // the path comes back as it was passed in.
  EXPECT_EQ(program_in(texts->service), fs::path("/opt/my \"q\"/50%/quorvel"));

  // A default Schedule has no weekdays, lasts 3600 seconds and starts at 00:00. No weekdays means
  // every day, written without a day name.
  auto untitled = unit_texts("/q", Schedule{}, "/l", LaunchAgent{"quorvel-2", std::nullopt, 2});
  ASSERT_TRUE(untitled);
  // Finding --until and --schedule side by side also proves that a missing title leaves out
  // --title altogether, not an empty argument.
  EXPECT_NE(untitled->service.find("\"--until\" \"+3600s\" \"--schedule\" \"2\"\n"), std::string::npos);
  EXPECT_NE(untitled->timer.find("OnCalendar=*-*-* 00:00:00\nPersistent"), std::string::npos);

  // Control characters are refused, not escaped: a line break could end the value and begin a new
  // directive. The last value is U+0085 in UTF-8, two bytes that a check for ASCII control
  // characters alone would let through. Library and title are tried separately, since both end up
  // in the unit text.
  for (const char* broken : {"line\nbreak", "tab\there", "esc\x1b[0m", "c1\xc2\x85"}) {
    auto refused = unit_texts("/q", Schedule{}, broken, LaunchAgent{"quorvel-3", std::nullopt, 3});
    ASSERT_FALSE(refused) << broken;
    EXPECT_EQ(refused.error().kind, AgentError::Kind::files);
    refused = unit_texts("/q", Schedule{}, "/l", LaunchAgent{"quorvel-3", std::string(broken), 3});
    EXPECT_FALSE(refused) << broken;
  }
}

TEST(ScheduleAgents, LabelsAndTheUnitFolder) {
  Home home;
  EXPECT_EQ(label_of(core::platform::default_app_data_dir()), "quorvel");
  // A data folder other than the default one gets eight hex digits derived from its path, so two
  // folders can have timers side by side in one unit folder. The same path must give the same
  // label again, because uninstalling finds the unit by that name.
  const std::string other = label_of("/srv/app-data");
  EXPECT_TRUE(std::regex_match(other, std::regex("quorvel-[0-9a-f]{8}"))) << other;
  EXPECT_EQ(other, label_of("/srv/app-data"));
  EXPECT_NE(other, label_of("/srv/app-data2"));
  EXPECT_EQ(label_for("/srv/app-data", 3), other + "-3");

  EXPECT_EQ(units_dir().value(), home.units());
  home.env.set("XDG_CONFIG_HOME", (home.dir / "cfg").string());
  EXPECT_EQ(units_dir().value(), home.dir / "cfg" / "systemd" / "user");
  // A relative XDG_CONFIG_HOME counts as not set, and the folder falls back to the one under HOME.
  home.env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(units_dir().value(), home.units());
  // XDG_CONFIG_HOME is still the ignored relative value here, so an empty or relative HOME leaves
  // nothing to fall back on, and the result is an error instead of a guessed folder.
  for (const char* bad : {"", "home/me"}) {
    home.env.set("HOME", bad);
    ASSERT_FALSE(units_dir()) << bad;
    EXPECT_EQ(units_dir().error().kind, AgentError::Kind::no_home);
  }
  home.env.unset("HOME");
  EXPECT_FALSE(units_dir());
}

TEST(ScheduleAgents, InstallWritesLoadsAndEnablesOrTakesItAllBack) {
  Home home;
  FakeRunner runner;
  const LaunchAgent agent{"quorvel-7", std::nullopt, 7};
  auto done = install(runner, "/q", Schedule{}, "/l", agent);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->timer, home.units() / "quorvel-7.timer");
  EXPECT_EQ(slurp(done->timer), unit_texts("/q", Schedule{}, "/l", agent)->timer);
  // The order matters: the manager must reread its unit files before it can enable a timer that
  // was just written.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"daemon-reload", "enable --now quorvel-7.timer"}));
  for (const auto& e : fs::directory_iterator(home.units()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary left";

  // The refusal comes once before the timer is enabled and once at the enabling itself; both unit
  // files must be gone after either.
  for (const char* refusing : {"daemon-reload", "enable"}) {
    FakeRunner down;
    down.refused.insert(refusing);
    auto failed = install(down, "/q", Schedule{}, "/l", LaunchAgent{"quorvel-8", std::nullopt, 8});
    ASSERT_FALSE(failed) << refusing;
    EXPECT_EQ(failed.error().kind, AgentError::Kind::manager);
    EXPECT_NE(failed.error().error.message().find("Failed to connect to bus"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.units() / "quorvel-8.timer")) << refusing;
    EXPECT_FALSE(fs::exists(home.units() / "quorvel-8.service")) << refusing;
  }
}

TEST(ScheduleAgents, UninstallAndOff) {
  Home home;
  FakeRunner runner;
  // Uninstalling a unit that does not exist is no error. The value is false, and the manager is
  // still told to disable the timer and to reload.
  EXPECT_EQ(uninstall(runner, "quorvel-9").value(), false);
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"disable --now quorvel-9.timer", "daemon-reload"}));

  const fs::path app = home.app();
  Stored s;
  s.next_id = 5;
  for (std::uint32_t id : {2u, 4u}) {
    s.schedules.push_back(entry_of(id, Schedule{}, std::nullopt, "/l", "t"));
    ASSERT_TRUE(install(runner, "/q", Schedule{}, "/l", LaunchAgent{label_for(app, id), std::nullopt, id}));
  }
  ASSERT_TRUE(write_store(app, s));
  // A timer named with the label alone, without an id, belongs to the folder too. It brings the
  // count to 3 next to the entries 2 and 4, and off reports it through bare, not in ids.
  spill(home.units() / (label_of(app) + ".timer"), "[Timer]\n");
  EXPECT_EQ(count(app), 3u);
  runner.calls.clear();
  auto off_all = off(runner, app);
  ASSERT_TRUE(off_all);
  EXPECT_EQ(off_all->ids, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_TRUE(off_all->bare);
  // Off empties the list but keeps next_id at 5, so an id used before is not handed out again.
  EXPECT_EQ(read_store(app).value(), (Stored{5, {}}));
  EXPECT_TRUE(fs::is_empty(home.units()));
  EXPECT_EQ(runner.calls.front(), "disable --now " + label_for(app, 2) + ".timer");
  EXPECT_EQ(count(app), 0u);

  auto again = off(runner, app);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ids.empty());
  EXPECT_FALSE(again->bare);
  // With a store that does not parse, count answers 0 while off returns an error, so a caller
  // cannot tell an unreadable store from an empty one by count alone.
  spill(store_path(app), "{");
  EXPECT_EQ(count(app), 0u);
  EXPECT_EQ(off(runner, app).error().kind, AgentError::Kind::store);
}

TEST(ScheduleAgents, TheLinkOnThePathIsRunOnlyWhenItLeadsHere) {
  test_support::TempDir dir("program");
  const fs::path real = dir / "bundle" / "quorvel";
  spill(real, "#!");
  spill(dir / "other-bin" / "elsewhere", "#!");
  fs::create_directories(dir / "plain");
  spill(dir / "plain" / "quorvel", "#!");
  fs::create_directories(dir / "wrong");
  fs::create_symlink(dir / "other-bin" / "elsewhere", dir / "wrong" / "quorvel");
  fs::create_directories(dir / "bin");
  fs::create_symlink(real, dir / "bin" / "quorvel");
  // The folders are searched in order: a plain file named quorvel, a link to another program, an
  // empty entry, and last a link to the real program. Only the last qualifies, and the answer is
  // the link itself, not its target.
  const std::string path = (dir / "plain").string() + ":" + (dir / "wrong").string() + "::" + (dir / "bin").string();
  EXPECT_EQ(program_for_schedule(real, path), dir / "bin" / "quorvel");
  EXPECT_EQ(program_for_schedule(real, (dir / "plain").string()), real);
  // A program that does not exist matches no link, so its own path is returned unchanged.
  EXPECT_EQ(program_for_schedule(dir / "missing", path), dir / "missing");
}

// What systemd-analyze says is the next elapse of a calendar line after `base`.
std::optional<std::chrono::sys_seconds> systemd_next(const std::string& line, std::chrono::sys_seconds base) {
  auto ran = core::platform::child::run(
      "/usr/bin/systemd-analyze",
      {"calendar", "--base-time=@" + std::to_string(base.time_since_epoch().count()), line}, {std::chrono::seconds(10)});
  if (!ran || !ran->exited_zero()) return std::nullopt;
  std::smatch m;
  // In UTC itself systemd prints no separate "(in UTC)" line.
  const std::string stamp = R"((\w+) (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) UTC)";
  // The UTC line is looked for first, because in other zones the "Next elapse" line carries local
  // time. The second pattern still demands UTC at the end, so a local stamp cannot be taken for
  // one.
  if (!std::regex_search(ran->out, m, std::regex(R"(\(in UTC\): )" + stamp)) &&
      !std::regex_search(ran->out, m, std::regex("Next elapse: " + stamp)))
    return std::nullopt;
  using namespace std::chrono;
  // Group 1 is the weekday name, so the index is shifted by one: n(1) is the year in group 2 and
  // n(6) the seconds in group 7.
  auto n = [&](int i) { return std::stoi(m[i + 1].str()); };
  return sys_days{year{n(1)} / month{static_cast<unsigned>(n(2))} / day{static_cast<unsigned>(n(3))}} + hours{n(4)} +
         minutes{n(5)} + seconds{n(6)};
}

TEST(ScheduleAgents, SystemdReadsEveryCalendarLineAsTheNextStartWeCompute) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup installs it)";
  using namespace std::chrono;
  test_support::Env env;
  const std::vector<Schedule> schedules = {
      {{}, 3600, 2, 30}, {{}, 3600, 9, 0}, {{0, 6}, 3600, 2, 30}, {{2}, 3600, 23, 59}, {{5}, 3600, 0, 0}};
  // In Berlin the clock skips 02:00 to 03:00 on 29 March, so that day has no 02:30. On 25 October
  // 00:30 UTC is the first of two 02:30s, and 1 June 07:00 UTC is exactly 09:00, so both bases
  // also test a start that falls on the base itself.
  const sys_seconds bases[] = {
      sys_days{2026y / 3 / 28} + 23h + 0min, sys_days{2026y / 3 / 29} + 0h + 30min + 7s,  // Berlin jumps ahead
      sys_days{2026y / 10 / 24} + 22h + 30min, sys_days{2026y / 10 / 25} + 0h + 30min,    // Berlin falls back
      sys_days{2026y / 6 / 1} + 7h + 0min,                                              // an ordinary Monday
  };
  for (const char* zone : {"Europe/Berlin", "Asia/Shanghai", "UTC"}) {
    // TZ has to be set before of_process reads the zone of this process.
    env.set("TZ", zone);
    const auto here = core::contract::render::Zone::of_process();
    for (const auto& s : schedules)
      for (const auto base : bases) {
        // A schedule with several weekdays has several calendar lines; the timer fires at the
        // earliest of them, which is what next_after must return.
        std::optional<sys_seconds> earliest;
        for (const auto& line : on_calendar(s)) {
          auto next = systemd_next(line, base);
          ASSERT_TRUE(next) << "systemd-analyze does not read " << line;
          if (!earliest || *next < *earliest) earliest = next;
        }
        EXPECT_EQ(next_after(s, core::clock::Time(base), here), earliest)
            << zone << " " << on_calendar(s).front() << " after " << base.time_since_epoch().count();
      }
  }
}

}  // namespace

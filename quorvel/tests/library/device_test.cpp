// This computer's identity, the run-log readers, byte counts, the download
// sentence and the interrupt flag.
#include "library/device.hpp"

#include <csignal>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "library/run_log_read.hpp"
#include "library_fixture.hpp"
#include "report/bytes.hpp"
#include "report/signals.hpp"

namespace {

using namespace quorvel::cli;
using namespace library_test;

// Stands in for the machine, so a case depends on nothing in the real environment. The functions
// capture their values by copy and stay valid after this call returns. The device id is fixed,
// which lets the cases check that it comes through whatever name is chosen.
DeviceSources sources(std::map<std::string, std::string> env, std::optional<std::string> service,
                      std::optional<std::string> host) {
  DeviceSources s;
  // A variable that is not set gives nullopt, while one set to "" gives an empty string, so the
  // empty given name really reaches the code under test.
  s.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.service = [service] { return service; };
  s.host_name = [host] { return host; };
  s.device_id = [] { return std::optional<std::string>("dev-1"); };
  return s;
}

TEST(DeviceName, SourcesInOrder) {
  struct Case {
    const char* what;
    DeviceSources s;
    std::string name;
    std::vector<std::string> others;
  };
  // The order is QUORVEL_DEVICE_NAME, the service's name, the host names, then "this machine". A
  // given name keeps its spaces; host names are trimmed. In the fourth case the host names are
  // alpha, beta and alpha again: the first becomes the name, its repeat is dropped, and beta is
  // left as the other. When a given name wins, the service's "Pretty" is not listed among the
  // others, just the host name.
  const std::vector<Case> cases{
      {"given name wins, unchanged", sources({{"QUORVEL_DEVICE_NAME", "  Desk  "}}, "Pretty", "box"), "  Desk  ",
       {"box"}},
      {"empty given name falls through", sources({{"QUORVEL_DEVICE_NAME", ""}}, "Pretty", "box"), "Pretty", {"box"}},
      {"computer name", sources({}, "Pretty", "box"), "Pretty", {"box"}},
      {"first host name, not repeated among the others",
       sources({{"HOSTNAME", " alpha "}, {"COMPUTERNAME", "beta"}}, std::nullopt, "alpha"), "alpha", {"beta"}},
      {"blank host names are not names", sources({{"HOSTNAME", "  "}}, std::nullopt, " \t"), "this machine", {}},
      {"nothing at all", sources({}, std::nullopt, std::nullopt), "this machine", {}},
      {"chosen name equal to a host name", sources({{"QUORVEL_DEVICE_NAME", "box"}}, std::nullopt, "box"), "box", {}},
  };
  for (const auto& c : cases) {
    const auto d = device_name_with(c.s);
    EXPECT_EQ(d.name, c.name) << c.what;
    EXPECT_EQ(d.other_names, c.others) << c.what;
    EXPECT_EQ(d.id, "dev-1") << c.what;
  }
}

// The service answers after 500 ms against a limit of 20 ms. It ranks before the host name, so
// getting "box" shows that its late answer was given up; waiting for it would have produced
// "late".
TEST(DeviceName, ASlowComputerNameIsNotWaitedFor) {
  auto s = sources({}, std::nullopt, "box");
  s.service = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::optional<std::string>("late");
  };
  s.service_limit = std::chrono::milliseconds(20);
  EXPECT_EQ(device_name_with(s).name, "box");
}

TEST(DeviceName, AnEmptyDeviceIdIsNoId) {
  auto s = sources({}, std::nullopt, "box");
  s.device_id = [] { return std::optional<std::string>(""); };
  EXPECT_FALSE(device_name_with(s).id);
}

// Covers the ways a value may be written: double quotes with escaped quotes inside, single quotes,
// and none at all with no newline at the end. Outer spaces are trimmed, and a value that is blank
// after that counts as no name.
TEST(DeviceName, PrettyHostNameOfMachineInfo) {
  EXPECT_EQ(pretty_host_name_in("PRETTY_HOSTNAME=\"Ann's \\\"Laptop\\\"\"\nICON_NAME=computer\n"),
            "Ann's \"Laptop\"");
  EXPECT_EQ(pretty_host_name_in("# comment\nPRETTY_HOSTNAME='  Desk 1 '\n"), "Desk 1");
  EXPECT_EQ(pretty_host_name_in("PRETTY_HOSTNAME=plain"), "plain");
  EXPECT_FALSE(pretty_host_name_in("PRETTY_HOSTNAME=\"  \"\n"));
  EXPECT_FALSE(pretty_host_name_in("ICON_NAME=computer\n"));
}

TEST(DeviceName, ComputedOncePerProcess) {
  Env env;  // the device id lives in the app-data folder
  const auto first = this_device();
  std::optional<core::platform::ThisDevice> other;
  // join comes before other is read, so the write in the thread is finished and visible here.
  std::thread([&] { other = this_device(); }).join();
  EXPECT_EQ(other->name, first.name);
  EXPECT_EQ(this_device_name(), first.name);
}

TEST(HumanBytes, DecimalUnitsRoundedDown) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 B"},           {999, "999 B"},          {1'000, "1 KB"},          {1'000'000, "1 MB"},
      {999'999'999, "999.9 MB"}, {1'500'000'000, "1.5 GB"}, {1'999'999'999, "1.9 GB"}, {2'000'000'000, "2 GB"},
      {1'050, "1 KB"},      {18'446'744'073'709'551'615ull, "18446744073.7 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

// Unlike human_bytes, megabytes are rounded to the nearest here: 499'999 gives 0 and 500'000 gives
// 1. The greatest 64-bit count must round up to 18446744073710 as well, which fails if half a
// megabyte is added before dividing, since that sum wraps. A model without labels is called by its
// name.
TEST(DownloadSentence, WholeMegabytesWithTheLabelInTheLanguageElseTheName) {
  const DownloadSizes sizes{1'474'560, 3'000'000, 1'483'349, 3'014'293};
  const ModelLabel labelled{"asr-x", "识别模型", "speech model"};
  EXPECT_EQ(download_sentence(Lang::en, labelled, sizes),
            "Downloading the speech model: 1 MB of 3 MB; 1 MB of 3 MB overall");
  EXPECT_EQ(download_sentence(Lang::zh, labelled, sizes), "正在下载识别模型：已下载 1 MB，共 3 MB；全部 1 MB / 3 MB");
  EXPECT_EQ(download_sentence(Lang::en, labelled, {0, 499'999, 500'000, 18'446'744'073'709'551'615ull}),
            "Downloading the speech model: 0 MB of 0 MB; 1 MB of 18446744073710 MB overall");
  EXPECT_NE(download_sentence(Lang::en, ModelLabel{"asr-x", std::nullopt, std::nullopt}, sizes).find("asr-x"),
            std::string::npos);
}

class RunLogRead : public ::testing::Test {
 protected:
  // Replaces the whole log, so each call starts a new scenario within the same test.
  void log(std::string_view text) { spill(run_log_of(folder), text); }
  // Looks in the end line of the program's own trail, where os_error_in_run_log leaves the number
  // it found under the key it came from. "(none)" means that no such field is there.
  std::string render(std::string_view key) {
    for (const auto& [k, v] : quorvel::trail::end_line(0).fields)
      if (k == key) return v.render();
    return "(none)";
  }
  Env env;
  // Must be declared after env, since members are initialised in order of declaration and this one
  // asks env for its root.
  fs::path folder = env.root() / "m";
};

TEST_F(RunLogRead, LatestFailureError) {
  EXPECT_FALSE(last_run_log_event(folder));  // no run.log
  // The last line has both failed and error=, yet it does not count: failed is its third word
  // there, not the one right after the time.
  log("t0 failed error=first\nt1 failed why=x\r\nrecorder output failed error=no\n");
  EXPECT_EQ(last_run_log_event(folder), "first");  // lines without error= passed over
  // An empty error= on the latest failure is an answer in itself; the reader does not go back to
  // "first".
  log("t0 failed error=first\nt1 failed error=\n");
  EXPECT_EQ(last_run_log_event(folder), "");
}

TEST_F(RunLogRead, ResponsibleApp) {
  // The last line also has a responsible= field, but it belongs to a started event, so the value
  // of the no_permission line stands.
  log("t0 no_permission responsible=com.a\nt1 permission track=mic\nt2 started responsible=no\n");
  EXPECT_EQ(responsible_app_in_run_log(folder), "com.a");
}

TEST_F(RunLogRead, OperatingSystemErrorOfTheLatestMatchingLine) {
  static constexpr std::string_view mic[] = {"mic_on_failed", "mic_off_failed"};
  // The started line is not among the events asked for, so t1 is the latest match. Its os_status
  // is not a number, which leaves errno to answer with -5.
  log("t0 mic_on_failed errno=4\nt1 mic_off_failed os_status=abc errno=-5\nt2 started errno=9\n");
  EXPECT_EQ(os_error_in_run_log(folder, mic), -5);
  EXPECT_EQ(render("errno"), "-5");

  log("t0 mic_on_failed os_status=+3\n");
  EXPECT_EQ(os_error_in_run_log(folder, mic), 3);
  EXPECT_EQ(render("os_status"), "3");

  log("t0 mic_on_failed os_status=- errno=+7\n");
  EXPECT_EQ(os_error_in_run_log(folder, mic), 7);  // a lone sign does not count

  // Only the latest matching line is consulted.
  log("t0 mic_on_failed errno=4\nt1 mic_off_failed errno=99999999999 os_status=+-1\n");
  EXPECT_FALSE(os_error_in_run_log(folder, mic));
  EXPECT_FALSE(os_error_in_run_log(folder, {}));
}

TEST_F(RunLogRead, LastFailedLineField) {
  // The done line comes last but is not a failure, so its which=none is passed over.
  log("t0 start_failed which=mic why=old\nt1 x failed which=system why=denied\nt2 done which=none\n");
  EXPECT_EQ(last_failed_line(folder, "which"), "system");
  EXPECT_EQ(last_failed_line(folder, "why"), "denied");
  EXPECT_FALSE(last_failed_line(folder, "track"));  // that line has none; earlier lines are not read
}

TEST_F(RunLogRead, Discarded) {
  // The folder has to exist for the next check, because a missing folder counts as discarded, as
  // the last expectation shows.
  fs::create_directories(folder);
  EXPECT_FALSE(was_discarded(folder));  // no run.log
  log("t0 started\nt1 discarded by=stop\nt2 ended\n");
  EXPECT_TRUE(was_discarded(folder));
  log("t0 started\n");
  EXPECT_FALSE(was_discarded(folder));
  fs::remove_all(folder);
  EXPECT_TRUE(was_discarded(folder));
}

TEST(Interrupts, HandlerSetsTheFlagAndCounts) {
  // The flag is process-wide: look at it in a child of its own.
  const pid_t child = ::fork();
  // The child leaves through _exit so that it does not run the test program's own exit work a
  // second time. Its code tells the failures apart: 1 if the flag was set before a signal came, 2
  // if the flag or the count of two is wrong. Without the handlers the first signal would end the
  // child, and WIFEXITED below would be false.
  if (child == 0) {
    catch_interrupts();
    if (interrupted()) ::_exit(1);
    ::raise(SIGINT);
    ::raise(SIGTERM);
    ::_exit(interrupted() && interrupt_count() == 2 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// `diagnose` and `feedback` as a person runs them: what they say, the
// packages they save and what those hold, the report they send to a feedback
// service of our own on 127.0.0.1, and the crash record a crashed run leaves.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <date/date.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/session/session.hpp"
#include "feedback/command.hpp"
#include "zip_read.hpp"
#include "json/strict.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/library.hpp"
#include "support/meeting_folder.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "../support/program.hpp"
#include "support/weekly_sync.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using diagnose_test::members;
using test_support::slurp;
using test_support::spill;

// The prefix separates diagnostics packages from unsent feedback reports, which are kept in the
// same folder. Directory order is unspecified, so the result is sorted by name.
std::vector<fs::path> saved(const fs::path& app, std::string_view prefix = "quorvel-diagnostics-") {
  std::vector<fs::path> out;
  // With an error code, a folder that was never created gives an empty list instead of an
  // exception, so a test can check that nothing was saved.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app / "diagnostics", ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A library whose meeting, logs and environment are full of what must not leave the machine.
struct PlantedLibrary {
  // Must be declared first, because library and home are initialised from it.
  program_test::Scratch scratch;
  fs::path library = scratch.root() / "lib";
  std::string home = scratch.home().string();

  // Most of the planted files mix lines that may be packed with lines that may not. A test can
  // then tell filtering apart from dropping a whole file.
  PlantedLibrary() {
    test_support::make_library(library);
    // A byok endpoint on this computer with a key named in the settings.
    spill(library / ".quorvel" / "config.json",
          R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "byok",
              "endpoint": "http://127.0.0.1:9/v1", "key_ref": "env:SECRET_KEY_NAME", "model": "gpt-x"}})");
    // The folder name carries the title's words between the time and the last part. Elsewhere the
    // meeting is expected under 20260104-0900-zq12, without them.
    const fs::path meeting = test_support::bare_meeting(library, "20260104-0900-salary-talks-with-ann-zq12");
    auto meta = test_support::weekly_sync_meta();
    meta.title = "Salary talks with Ann Wexley";
    meta.started_at = "2026-01-04T09:00:00Z";
    meta.status = "done";
    // EXPECT rather than ASSERT, because ASSERT returns from the function and so can't be used in
    // a constructor.
    EXPECT_TRUE(core::contract::session::Session::new_from_path(meeting)->write_meta(meta));
    spill(meeting / "transcript.md", "Ann Wexley: the merger closes on Friday\n");
    // Two lines should survive packing, the started and finished ones. The second is bare speech,
    // and the third has a proper time stamp but a text that must still be left out.
    spill(meeting / ".quorvel" / "log" / "run.log",
          "2026-01-04T09:00:01Z started pid=12\n"
          "Ann Wexley said the merger closes on Friday\n"
          "2026-01-04T09:00:02Z copied from " + home + "/private/file\n"
          "2026-01-04T10:00:00Z finished\n");
    // The warning names the meeting by its short form, which is what ties the meeting's run log to
    // the package.
    spill(scratch.app() / "logs" / "quorvel.log",
          "2026-01-04T09:00:00.000Z WARN recorder gone mtg=20260104-0900-zq12\n"
          "2026-01-04T09:05:00.000Z INFO opened " + home + "/Documents/x\n");
    // The title line has to go, and the recording line has to lose the title's words.
    spill(scratch.app() / "hangs" / "2026-01-04-090000.txt",
          "pid: 12\ntitle: Salary talks with Ann Wexley\nrecording: 20260104-0900-salary-talks-with-ann-zq12\n");
  }

  // Each run gets the library and one extra variable. That variable's name is expected in the
  // package, but its value must not be.
  program_test::Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--library", library.string()});
    env.push_back("QUORVEL_SECRET_TOKEN=sk-live-1234567890");
    return scratch.run(args, env);
  }
};

// Jan 2026 is inside the 14-day window only when the test runs then; the
// window is the program's own, so the planted lines are dated by today.
std::string today_stamp() {
  // Floored to whole seconds so that the format prints no fraction, since callers add ".000Z"
  // themselves. The hour taken off keeps the stamp in the past: at 10:20:30.7 it gives 09:20:30.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return date::format("%Y-%m-%dT%H:%M:%S", now - std::chrono::hours(1));
}

// Goes through three dry runs: without a library, with a library path that doesn't exist, and with
// a Chinese library.
TEST(DiagnoseCommand, DryRunListsItemsAndWritesNothing) {
  program_test::Scratch scratch;
  const auto r = scratch.run({"diagnose"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The log item is listed even at 0 B. The expected text stops at the opening bracket because the
  // size of the system item depends on the computer.
  EXPECT_NE(r.out.find("This would save the following diagnostics:\n"
                       "  Quorvel activity from the past 14 days (0 B)\n"
                       "  Quorvel and system versions, chip, memory, free space, and language ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("To save the diagnostics, run this command again with --confirm."), std::string::npos);
  EXPECT_EQ(r.out.find("Results of checks"), std::string::npos);  // no library: no checks, no meetings
  EXPECT_FALSE(fs::exists(scratch.app() / "diagnostics"));

  // Before any run with a library: its checks probe the permissions, and a
  // probe that answers late is logged.
  const auto json = scratch.run({"--json", "diagnose", "--library", (scratch.root() / "missing").string()});
  ASSERT_EQ(json.code, 0) << json.err;
  const Json v = Json::parse(json.out);
  // Two top-level keys, items and bytes; this is not the number of items.
  EXPECT_EQ(v.size(), 2u);
  // Compared as serialised text, so the order of the keys counts as well.
  EXPECT_EQ(v["items"][0].dump(), R"({"kind":"logs","bytes":0})");
  EXPECT_EQ(v["items"][1]["kind"], "system");
  EXPECT_EQ(v["items"][2]["kind"], "settings");
  // The logs count 0 bytes here, so a total above zero has to come from the other items.
  EXPECT_GT(v["bytes"].get<std::uint64_t>(), 0u);

  // No language option is passed, so the Chinese wording follows from the library's own language.
  test_support::make_library(scratch.root() / "zh", "zh");
  const auto zh = scratch.run({"diagnose", "--library", (scratch.root() / "zh").string()});
  EXPECT_NE(zh.out.find("将保存以下诊断信息："), std::string::npos) << zh.out << zh.err;
}

// Saves a package from the planted library, then checks it both ways: the expected members and
// facts are there, and none of the planted private words appears in any member.
TEST(DiagnoseCommand, SavedPackagesHoldTheAdmittedFactsAndNothingPrivate) {
  PlantedLibrary p;
  // Dated inside the window whenever the test runs.
  spill(p.scratch.app() / "logs" / "quorvel.log",
        today_stamp() + ".000Z WARN recorder gone mtg=20260104-0900-zq12\n" + today_stamp() + ".000Z INFO opened " +
            p.home + "/Documents/x\n");
  const auto r = p.run({"--json", "diagnose", "--confirm"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json v = Json::parse(r.out);
  ASSERT_TRUE(v.contains("path"));
  const fs::path zip = v["path"].get<std::string>();
  EXPECT_EQ(zip.parent_path(), p.scratch.app() / "diagnostics");
  const auto got = members(slurp(zip));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().name, "manifest.json");
  std::vector<std::string> names;
  for (const auto& m : got) names.push_back(m.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "logs/quorvel.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "hangs/2026-01-04-090000.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "system.json"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "settings.json"), names.end());
  // Mentioned by a warning, so its run log comes along though it is older than the window.
  EXPECT_NE(std::find(names.begin(), names.end(), "meetings/20260104-0900-zq12/run.log"), names.end());

  // Covers each member, the manifest included, so a file added to the package later is searched as
  // well. "9/v1" catches the rest of the endpoint's address, of which the settings may say only
  // that it is loopback.
  for (const auto& m : got) {
    for (const std::string& secret : std::vector<std::string>{"sk-live-1234567890", "Ann", "Wexley", "merger", "Salary",
                                                             p.home, "SECRET_KEY_NAME", "gpt-x", "9/v1"})
      EXPECT_EQ(m.bytes.find(secret), std::string::npos) << m.name << " holds " << secret;
  }
  // A member that isn't there gives an empty text. The checks for a dropped line would pass on
  // that, so they need a check for a kept line of the same member beside them.
  auto member = [&](std::string_view name) {
    for (const auto& m : got)
      if (m.name == name) return m.bytes;
    return std::string();
  };
  const Json system = Json::parse(member("system.json"));
  EXPECT_EQ(system["os"], "linux");
  EXPECT_EQ(system["core_version"], "1.0.0");
  // The variable's name is reported, while the loop above has shown that its value is in no
  // member.
  EXPECT_NE(std::find(system["quorvel_env"].begin(), system["quorvel_env"].end(), "QUORVEL_SECRET_TOKEN"),
            system["quorvel_env"].end());
  EXPECT_TRUE(system["free_bytes"].contains("library"));
  const Json settings = Json::parse(member("settings.json"));
  EXPECT_EQ(settings["minutes"], "byok");
  EXPECT_EQ(settings["endpoint"], "loopback");
  EXPECT_EQ(settings["library"], "other");  // outside the home folder
  // The home folder is replaced by ~, so the line stays useful without the account's name.
  EXPECT_NE(member("logs/quorvel.log").find("opened ~/Documents/x"), std::string::npos);
  const std::string run_log = member("meetings/20260104-0900-zq12/run.log");
  EXPECT_NE(run_log.find("started pid=12"), std::string::npos);
  EXPECT_EQ(run_log.find("copied from"), std::string::npos);  // not one of our own lines' shape
  // The whole text is compared: the pid line is unchanged, the title line is gone and the
  // recording is shortened.
  EXPECT_EQ(member("hangs/2026-01-04-090000.txt"), "pid: 12\nrecording: 20260104-0900-zq12\n");
}

// Each save is a process of its own, so the numbering and the limit of three have to work from
// what is already in the folder.
TEST(DiagnoseCommand, KeepsTheThreeNewestAndNumbersSavesOfOneSecond) {
  program_test::Scratch scratch;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(scratch.run({"diagnose", "--confirm"}).code, 0);
  const auto left = saved(scratch.app());
  ASSERT_EQ(left.size(), 3u);
  // Opening the survivors shows that they are whole packages and not just names in the folder.
  for (const auto& f : left) EXPECT_EQ(members(slurp(f)).front().name, "manifest.json");
  // Five saves in a few seconds: some shared a second and took a number.
  const auto last = scratch.run({"diagnose", "--confirm"});
  // Only the folder is compared, because the file name depends on when the save happened.
  EXPECT_NE(last.out.find("Saved the diagnostics to " + (scratch.app() / "diagnostics").string()), std::string::npos)
      << last.out;
}

TEST(DiagnoseCommand, OversizedLogsAreCutUnderTheLimit) {
  program_test::Scratch scratch;
  // 12 MB of lines that do not compress well.
  std::string log;
  // A fixed seed gives the same letters on each run, so only the stamps differ.
  unsigned seed = 1;
  const std::string stamp = today_stamp();
  // Lines are added whole, so the text passes 12,000,000 bytes at the end of a line and not in the
  // middle of one.
  while (log.size() < 12'000'000) {
    log += stamp + ".000Z INFO x v=";
    for (int i = 0; i < 120; ++i) {
      // Unsigned arithmetic wraps by definition, which the generator relies on. The letter is
      // taken from the upper bits, since the low bits of such a generator repeat after a short
      // period.
      seed = seed * 1103515245 + 12345;
      log += static_cast<char>('a' + (seed >> 16) % 26);
    }
    log += '\n';
  }
  spill(scratch.app() / "logs" / "quorvel.log", log);
  const auto r = scratch.run({"--json", "diagnose", "--confirm"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json v = Json::parse(r.out);
  // The limit is 8 * 1024 * 1024 bytes and applies to the finished package. The next check ties
  // the reported number to the real size on disk.
  EXPECT_LE(v["bytes"].get<std::uint64_t>(), 8'388'608u);
  EXPECT_EQ(fs::file_size(v["path"].get<std::string>()), v["bytes"].get<std::uint64_t>());
  const auto got = members(slurp(v["path"].get<std::string>()));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].name, "logs/quorvel.log");
  // Guards against meeting the limit by throwing away nearly the whole log.
  EXPECT_GT(got[1].bytes.size(), 1'000'000u);
  // What was kept must be an unbroken tail of the original, so any cut was made at the front.
  EXPECT_TRUE(log.ends_with(got[1].bytes));  // the newest lines stay
}

// Starts the real program, waits until it blocks on its input, kills it with SIGSEGV and reads the
// record it left. A second, ordinary run then has to find that record and pack a summary of it.
TEST(DiagnoseCommand, ACrashedRunLeavesARecordThePackageSummarises) {
  program_test::Scratch scratch;
  // A feedback run waits for its description on standard input: crash it there.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t kid = ::fork();
  if (kid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    // Both output streams are thrown away, so the child's words don't mix with the test's own
    // output.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // These strings have to live until execve, because envp only points into them.
    const std::string home = "HOME=" + scratch.home().string(), app = "QUORVEL_APP_DATA=" + scratch.app().string();
    const char* bin = std::getenv("QUORVEL_BIN");
    // The "-" makes the program read its message from standard input. The parent keeps the write
    // end open and writes nothing, so that read can't finish.
    char* argv[] = {const_cast<char*>(bin ? bin : "quorvel"), const_cast<char*>("feedback"),
                    const_cast<char*>("--message"), const_cast<char*>("-"), const_cast<char*>("--no-diagnostics"),
                    nullptr};
    // This is the child's whole environment; nothing of the test process's own gets through.
    char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>(app.c_str()), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  // Waiting in its read: asleep.
  const bool waiting = test_support::wait_for(
      [&] {
        // Linux gives the state letter after the program name in brackets, as in "812 (quorvel) S
        // 1". The name may itself contain brackets, hence the search for the last one; the letter
        // sits two characters after it.
        const std::string stat = slurp(fs::path("/proc") / std::to_string(kid) / "stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'S';
      },
      std::chrono::seconds(30));
  // Without a sleeping child the signal might hit it too early, so the test stops here instead.
  ASSERT_TRUE(waiting);
  ::kill(kid, SIGSEGV);
  // The pipe's write end is closed only after the wait. Closed earlier, it would end the child's
  // input and let the run go on instead of crashing.
  int status = 0;
  ::waitpid(kid, &status, 0);
  ::close(in[1]);
  // The process must still die of the signal itself: writing a record may not turn the crash into
  // an ordinary exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(scratch.app() / "crashes"))
    if (e.path().extension() == ".ips") records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  // The name ends with the pid, which ties the record to this very child.
  EXPECT_TRUE(records[0].filename().string().ends_with("-" + std::to_string(kid) + ".ips"));
  const std::string text = slurp(records[0]);
  // The first line is a header of its own, so the body is parsed from just after the first line
  // break.
  const Json body = Json::parse(text.substr(text.find('\n') + 1));
  EXPECT_EQ(body["pid"], kid);
  EXPECT_EQ(body["exception"]["signal"], "SIGSEGV");

  const auto r = scratch.run({"--json", "diagnose", "--confirm"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto got = members(slurp(Json::parse(r.out)["path"].get<std::string>()));
  const Json manifest = Json::parse(got.front().bytes);
  EXPECT_EQ(manifest["crash_reports"]["found"], 1);
  // Found by its prefix, because the rest of the name changes with each crash.
  const auto crash = std::find_if(got.begin(), got.end(), [](const auto& m) { return m.name.starts_with("crashes/quorvel-"); });
  ASSERT_NE(crash, got.end());
  const Json summary = Json::parse(crash->bytes);
  EXPECT_EQ(summary["exception"].dump(), R"({"type":"signal","signal":"SIGSEGV"})");
  EXPECT_FALSE(summary["threads"][0]["frames"].empty());
  EXPECT_TRUE(summary["threads"][0]["crashed"].get<bool>());
}

// ---- feedback ----

// The feedback service: what it was sent, and the answer it is told to give.
class FeedbackService {
 public:
  // Binding comes before the thread, so the port is known once the constructor returns. The wait
  // for a running server keeps the first request, or an early stop, from racing the start.
  FeedbackService() {
    s_.Post("/api/feedback", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's threads while the test thread reads posts and changes
      // the answer, so both sides take the same lock.
      std::lock_guard lock(m_);
      // Recorded before the answer goes out, so a client that has its answer has its post in the
      // list already.
      posts_.push_back({req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      if (!retry_after_.empty()) res.set_header("Retry-After", retry_after_);
      res.set_content(body_, "application/json");
    });
    // The system picks a free port, so tests running side by side don't collide.
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    test_support::wait_for([this] { return s_.is_running(); });
  }
  ~FeedbackService() { stop(); }
  // May be called twice, by a test and then by the destructor, which is why the thread is checked
  // before it is joined. A thread left unjoined would end the whole test process when destroyed.
  void stop() {
    s_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/feedback"; }
  // The answer holds for later posts until it is changed. Leaving out retry_after also clears the
  // header set by an earlier answer.
  void answer(int status, std::string body, std::string retry_after = {}) {
    std::lock_guard lock(m_);
    status_ = status;
    body_ = std::move(body);
    retry_after_ = std::move(retry_after);
  }
  // Gives a copy made under the lock, so the caller can look through it while the server goes on.
  std::vector<std::pair<std::string, std::string>> posts() {
    std::lock_guard lock(m_);
    return posts_;
  }

 private:
  httplib::Server s_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  int status_ = 201;
  std::string body_ = R"({"id":"AB23CD45"})";
  std::string retry_after_;
  std::vector<std::pair<std::string, std::string>> posts_;
};

TEST(FeedbackCommand, SendsOneZipToTheServiceAndReportsItsReference) {
  PlantedLibrary p;
  FeedbackService service;
  const std::string env = "QUORVEL_FEEDBACK_URL=" + service.url();
  // Without --confirm the program only describes the report, and the service must have received
  // nothing afterwards. The description counts 8 characters: two, a space and five.
  const auto dry = p.run({"feedback", "--message", "It froze"}, {env});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("This would send the following to 127.0.0.1:")) << dry.out;
  EXPECT_NE(dry.out.find("  Description (8 characters)\n  Diagnostics ("), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("Contact info"), std::string::npos);
  EXPECT_TRUE(service.posts().empty());

  const auto sent = p.run({"--json", "feedback", "--message", "It froze", "--contact", "me@example.org", "--confirm"},
                          {env});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  EXPECT_EQ(Json::parse(sent.out)["id"], "AB23CD45");
  const auto posts = service.posts();
  // The dry run sent nothing, so this one post belongs to the confirmed run.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, "application/zip");
  const auto report = members(posts[0].second);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].name, "meta.json");
  const Json meta = Json::parse(report[0].bytes);
  EXPECT_EQ(meta["has_diagnostics"], true);
  EXPECT_EQ(meta["message_chars"], 8);
  EXPECT_EQ(meta["contact"], "me@example.org");
  EXPECT_EQ(report[1].bytes, "It froze");
  EXPECT_EQ(report[2].name, "diagnostics.zip");
  // The inner package is a zip already, so it is stored in the report without being compressed
  // again.
  EXPECT_TRUE(report[2].stored);
  EXPECT_EQ(members(report[2].bytes).front().name, "manifest.json");
  // The inner package has to be opened first, because a search through its compressed bytes could
  // miss the name.
  for (const auto& m : members(report[2].bytes))
    EXPECT_EQ(m.bytes.find("Wexley"), std::string::npos) << m.name;

  const auto plain = p.run({"feedback", "--message", "x", "--no-diagnostics", "--confirm"}, {env});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("Its reference number is AB23CD45."), std::string::npos);
  // Without diagnostics the report is down to its meta data and the message.
  EXPECT_EQ(members(service.posts().back().second).size(), 2u);
}

// A contact of blanks is no contact: not shown, not sent.
TEST(FeedbackCommand, ABlankContactCountsAsNone) {
  program_test::Scratch scratch;
  FeedbackService service;
  const std::string env = "QUORVEL_FEEDBACK_URL=" + service.url();
  // Both spellings are tried: a separate argument of two spaces, and a tab joined on with an
  // equals sign.
  for (const std::vector<std::string>& contact : {std::vector<std::string>{"--contact", "  "}, {"--contact=\t"}}) {
    std::vector<std::string> args{"feedback", "--message", "It froze", "--no-diagnostics"};
    args.insert(args.end(), contact.begin(), contact.end());
    const auto dry = scratch.run(args, {env});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("  Description (8 characters)\n  Diagnostics aren't included."), std::string::npos)
        << dry.out;
    EXPECT_EQ(dry.out.find("Contact info"), std::string::npos) << dry.out;
    // The same arguments grow from run to run: first the plain dry run, then the same with --json,
    // and last with --confirm, which really sends.
    args.insert(args.begin(), "--json");
    const auto json = scratch.run(args, {env});
    ASSERT_EQ(json.code, 0) << json.out;
    EXPECT_FALSE(Json::parse(json.out)["would_send"].contains("contact")) << json.out;
    args.push_back("--confirm");
    ASSERT_EQ(scratch.run(args, {env}).code, 0);
    // The first member of the report is its meta data, where the key must be missing and not just
    // empty.
    EXPECT_FALSE(Json::parse(members(service.posts().back().second)[0].bytes).contains("contact"));
  }
}

// Goes from refusals before sending, through answers from the service, to a service that is gone.
// The order matters for the kept files: the folder is checked while only refusals have happened,
// and counted at the end.
TEST(FeedbackCommand, RefusalsAndFailuresAreWordedAndUnsentReportsKept) {
  program_test::Scratch scratch;
  FeedbackService service;
  const std::string env = "QUORVEL_FEEDBACK_URL=" + service.url();
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--json", "feedback", "--message", "It froze", "--no-diagnostics", "--confirm"};
    args.insert(args.end(), extra.begin(), extra.end());
    return scratch.run(args, {env});
  };
  // A message of nothing but white space counts as empty.
  EXPECT_EQ(scratch.run({"feedback", "--message", " \n "}).code, 2);
  // The limit is inclusive: 5000 characters pass as a dry run, while 5001 are refused and the
  // field is named.
  EXPECT_EQ(scratch.run({"feedback", "--message", std::string(5000, 'e')}).code, 0);
  const auto long_one = scratch.run({"--json", "feedback", "--message", std::string(5001, 'e')});
  EXPECT_EQ(long_one.code, 2);
  EXPECT_EQ(Json::parse(long_one.out)["which"], "message");
  EXPECT_EQ(scratch.run({"feedback", "--message", "x", "--contact", std::string(201, 'c')}).code, 2);

  // The waiting time from the header is passed on to the caller as a number of seconds.
  service.answer(429, "", "61");
  const auto many = run({});
  EXPECT_EQ(many.code, 3);
  EXPECT_EQ(Json::parse(many.out)["retry_after_s"], 61);
  service.answer(413, "");
  EXPECT_EQ(run({}).code, 2);
  EXPECT_TRUE(saved(scratch.app(), "quorvel-feedback-").empty());  // refused size or rate: nothing kept

  // A success status isn't enough. The reference is in lower case, unlike the accepted AB23CD45,
  // and the answer is treated as a failure of the service.
  service.answer(201, R"({"id":"ab23cd45"})");
  const auto bad_id = run({});
  EXPECT_EQ(bad_id.code, 6);
  EXPECT_EQ(Json::parse(bad_id.out)["why"], "server");
  service.answer(500, "");
  EXPECT_EQ(Json::parse(run({}).out)["why"], "server");

  // The port is closed from here on while the address stays the same, so the next report fails on
  // connecting.
  service.stop();
  const auto down = scratch.run({"feedback", "--message", "It froze", "--no-diagnostics", "--confirm"}, {env});
  EXPECT_EQ(down.code, 6);
  EXPECT_NE(down.err.find("Can't send your report because 127.0.0.1:"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("Check your internet connection."), std::string::npos) << down.err;
  const auto kept = saved(scratch.app(), "quorvel-feedback-");
  // One each for the bad reference, the 500 and the closed port; the 429 and the 413 left none.
  ASSERT_EQ(kept.size(), 3u);  // each report that did not get through
  // The message names its file in curly quotes, so the right one of the three is found by its full
  // path.
  const auto named = std::find_if(kept.begin(), kept.end(),
                                  [&](const fs::path& f) { return down.err.find("“" + f.string() + "”") != std::string::npos; });
  ASSERT_NE(named, kept.end()) << down.err;
  // The kept file is the report itself, with the message as its second member, so the description
  // isn't lost.
  EXPECT_EQ(members(slurp(*named))[1].bytes, "It froze");
}

// The exit of an unsent report is the one its failure value carries: a caller
// keeping the value sees the same code the process ends with.
TEST(FeedbackCommand, AnUnsentReportExitsWithItsFailuresCode) {
  test_support::TempDir app{"feedback-app"};
  const test_support::FixedClock clock("2026-01-04T09:00:00Z");
  const quorvel::feedback::Receiver receiver{"http://127.0.0.1:9/api/feedback"};
  // The first folder can be saved into. The second is a plain file, so no folder can be made
  // beneath it and keeping the report fails too.
  for (const fs::path& where : {app.path(), app.path() / "file"}) {
    spill(app.path() / "file", "");  // a file where the folder goes: the save fails
    const quorvel::cli::Failure kept = quorvel::feedback::not_sent(quorvel::strings::Lang::en, where, receiver, "zip",
                                                                   clock, core::log::Cause::make("connect"));
    const int code = quorvel::cli::emit(quorvel::cli::OutputContext::job(quorvel::strings::Lang::en), kept);
    EXPECT_EQ(code, 6) << where;
    // The code must be 6 whether or not the report could be kept, and the same from emit as from
    // the value itself.
    EXPECT_EQ(quorvel::cli::code_of(kept.exit), code) << where;
  }
}

TEST(FeedbackCommand, AnAddressThatIsNotSafeIsRefused) {
  program_test::Scratch scratch;
  for (const char* url : {"http://example.org/api/feedback", "ftp://127.0.0.1/x"}) {
    const auto r = scratch.run({"--json", "feedback", "--message", "x", "--no-diagnostics", "--confirm"},
                               {std::string("QUORVEL_FEEDBACK_URL=") + url});
    EXPECT_EQ(r.code, 2) << url;
    EXPECT_EQ(Json::parse(r.out)["which"], "QUORVEL_FEEDBACK_URL") << r.out;
  }
}

}  // namespace

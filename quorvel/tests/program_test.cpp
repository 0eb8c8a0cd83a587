// The built program run as a process, with its own home, app-data folder and
// library: what it prints, how it exits and the one end line it logs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/library.hpp"
#include "support/models.hpp"
#include "support/program.hpp"

#include "cli/dispatch.hpp"
#include "cli/grammar/parser.hpp"
#include "cli/run.hpp"
#include "clock.hpp"
#include "json/strict.hpp"
#include "library/library.hpp"
#include "log/machine.hpp"

namespace fs = std::filesystem;

namespace {

using program_test::Outcome;
using program_test::slurp;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.root();
    // Debug lines on, so that read-only end lines are written too.
    (void)core::log::machine::set_debug_until(app(), core::clock::system().now() + std::chrono::hours(1));
  }

  fs::path app() const { return scratch_.app(); }

  // Runs the program with a clean environment plus `env` ("NAME=value").
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return scratch_.run(args, env);
  }

  std::vector<std::string> end_lines() const {
    std::ifstream in(app() / "logs" / "quorvel.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.find(" end cmd=") != std::string::npos) lines.push_back(line);
    return lines;
  }

  // A library whose settings say it was written by a newer build.
  fs::path newer_library() {
    const fs::path lib = root_ / "newer";
    fs::create_directories(lib / ".quorvel");
    std::ofstream(lib / ".quorvel" / "config.json")
        << R"({"library_version": 3, "default_lang": "en", "intelligence": {"mode": "skill"}})" << "\n";
    return lib;
  }

  program_test::Scratch scratch_;
  fs::path root_;
};

// Exactly one line on standard output, and it is a JSON object.
std::optional<core::json::Json> one_json_object(const std::string& out) {
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return std::nullopt;
  auto value = core::json::parse(out);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

TEST_F(Program, NoCommandPrintsTheRootHelpAndExits2) {
  auto r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("Usage: quorvel"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Program, HelpAndVersionExit0) {
  auto version = run({"-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quorvel 1.0.0\n");
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: quorvel"), std::string::npos);
  // Only showing help changes nothing: the end line is a debug line.
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_NE(l.find(" DEBUG "), std::string::npos) << l;
}

// The decoder's, the speech engines' and the sound client's libraries cost
// most of a start: only the commands that decode, recognise or capture open
// them. The loader names every library it opens.
TEST_F(Program, ReadingCommandsStartWithoutTheEngineLibraries) {
  const fs::path lib = root_ / "lib";
  test_support::make_library(lib);
  const std::vector<std::vector<std::string>> commands = {{"--version"}, {"--library", lib.string(), "status", "--all"}};
  for (const auto& args : commands) {
    auto r = run(args, {"LD_DEBUG=files"});
    EXPECT_EQ(r.code, 0) << args.back() << "\n" << r.err;
    ASSERT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "no loader lines:\n" << r.err;
    for (const char* heavy : {"libavformat", "libavcodec", "libswresample", "libsherpa-onnx", "libonnxruntime", "libpulse"})
      EXPECT_EQ(r.err.find(heavy), std::string::npos) << heavy << " opened by " << args.back();
  }
}

TEST_F(Program, HelpIsNotACommand) {
  auto r = run({"help"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("There is no help command."), std::string::npos) << r.err;
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("code=usage"), std::string::npos) << lines[0];
}

TEST_F(Program, JsonAnywhereGivesOneObjectForEveryOutcome) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--json", "help"}, 2, "usage"},
      {{"help", "--json"}, 2, "usage"},
      {{"start", "--sorce", "mic", "--json"}, 2, "usage"},
      {{"start", "--title", "", "--json"}, 2, "value_missing"},
      {{"export", "--to", "md", "--", "--json"}, 1, "no_library"},
      // A newer library is still read: the meeting is looked for.
      {{"--json", "export", "nosuch", "--to", "md", "--library", newer_library().string()}, 2, "no_such_session"},
      {{"--json", "start", "--library", newer_library().string()}, 1, "library_too_new"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << shown;
    auto object = one_json_object(r.out);
    ASSERT_TRUE(object) << shown << " printed: " << r.out;
    EXPECT_EQ(object->value("error", ""), c.error) << shown;
    EXPECT_TRUE(object->contains("fix")) << shown;
  }
}

// Nothing to run: the help that is missing, with --json as without it.
TEST_F(Program, ACommandLineWithoutACommandShowsItsHelpInEveryMode) {
  const std::vector<std::vector<std::string>> lines = {{}, {"audio"}, {"models"}, {"audio", "--library", root_.string()}};
  for (const auto& args : lines) {
    std::string shown;
    for (const auto& a : args) shown += " [" + a + "]";
    auto json = args;
    json.insert(json.begin(), "--json");
    const auto words = run(args);
    const auto object = run(json);
    EXPECT_EQ(words.code, 2) << shown;
    EXPECT_NE(words.out.find("Usage: quorvel"), std::string::npos) << shown << words.out;
    EXPECT_EQ(object.code, words.code) << shown;
    EXPECT_EQ(object.out, words.out) << shown;
  }
  EXPECT_NE(run({"--json", "audio"}).out.find("Usage: quorvel audio"), std::string::npos);
}

TEST_F(Program, EveryProcessWritesExactlyOneEndLine) {
  const std::vector<std::vector<std::string>> runs = {
      {}, {"-V"}, {"help"}, {"export", "nosuch", "--to", "md"}, {"start", "--title", ""}, {"--json", "config"}, {"_owed"}};
  for (const auto& args : runs) run(args);
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), runs.size());
  std::vector<std::string> pids;
  for (const auto& l : lines) {
    auto open = l.find('[');
    pids.push_back(l.substr(open, l.find(']') - open));
  }
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
  EXPECT_NE(lines[3].find("export end cmd=export exit=1 code=no_library"), std::string::npos) << lines[3];
  EXPECT_NE(lines[6].find(" owed["), std::string::npos) << lines[6];
}

TEST_F(Program, TheFirstRunOnAMachineKeepsItsEndLine) {
  fs::remove_all(app());
  const auto r = run({"export", "nosuch", "--to", "md"});
  EXPECT_EQ(r.code, 1);
  const auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("code=no_library"), std::string::npos) << lines[0];
}

TEST_F(Program, ChineseFollowsTheLocale) {
  const std::vector<std::string> zh = {"LANG=zh_CN.UTF-8"};
  auto unknown = run({"help"}, zh);
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("没有 help 这个命令。"), std::string::npos) << unknown.err;
  auto no_library = run({"export", "nosuch", "--to", "md"}, zh);
  EXPECT_EQ(no_library.err, "还没有会议库。选一个文件夹建立：quorvel setup --library <文件夹>；也可以用 --library 临时指定一个。\n");
  auto help = run({}, zh);
  EXPECT_NE(help.out.find("用法："), std::string::npos) << help.out;
}

TEST_F(Program, TheLibrarySettingChoosesTheLanguage) {
  const fs::path lib = root_ / "lib";
  test_support::make_library(lib, "zh");
  EXPECT_TRUE(run({"--library", lib.string(), "export", "nosuch", "--to", "md"}).err.starts_with("这个会议库里找不到会议「nosuch」。"));
  // A broken config makes the run speak the system language.
  std::ofstream(lib / ".quorvel" / "config.json") << "{broken";
  EXPECT_TRUE(run({"--library", lib.string(), "export", "nosuch", "--to", "md"})
                  .err.starts_with("This library's settings can't be read."));
}

TEST_F(Program, ANewerLibraryIsReadOnly) {
  const std::string lib = newer_library().string();
  auto start = run({"--library", lib, "start"});
  EXPECT_EQ(start.code, 1);
  EXPECT_NE(start.err.find("newer version of Quorvel"), std::string::npos) << start.err;
  // Commands that only read go on to their handlers.
  auto exported = run({"--library", lib, "export", "nosuch", "--to", "md"});
  EXPECT_TRUE(exported.err.starts_with("The meeting \"nosuch\" can't be found in this library.")) << exported.err;
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("code=library_too_new"), std::string::npos) << lines[0];
}

TEST_F(Program, BackgroundJobsPrintNothing) {
  auto r = run({"_owed", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Without a library the job ends at once: nothing reported, nothing logged
  // beyond its end line.
  EXPECT_NE(lines[0].find("_owed end cmd=_owed exit=1"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("code="), std::string::npos) << lines[0];
}

// The driver's crash guard, run in a child process of this test: a probe that
// throws stands for any failure that unwinds out of a command.
int run_in_child(const std::vector<std::string>& args, const fs::path& app, const fs::path& err_file,
                 const quorvel::cli::Services& services) {
  const pid_t kid = ::fork();
  if (kid == 0) {
    ::setenv("QUORVEL_APP_DATA", app.c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int n = ::open("/dev/null", O_WRONLY);
    ::dup2(e, 2);
    ::dup2(n, 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::_exit(quorvel::cli::run(static_cast<int>(copy.size()), argv.data(), services));
  }
  int status = 0;
  ::waitpid(kid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `_permission system` crashes as `crash` does.
quorvel::cli::Services crashing(std::function<void()> crash) {
  quorvel::cli::Services services;
  services.permission.standing = [crash](bool) -> std::string {
    crash();
    return "granted";
  };
  services.permission.read_delay = [](bool) { return std::optional<std::chrono::milliseconds>{}; };
  return services;
}

TEST_F(Program, ACrashEndsWith101AndTheNotice) {
  const auto err = root_ / "crash-err";
  const auto throwing = crashing([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(run_in_child({"quorvel", "_permission", "system"}, app(), err, throwing), 101);
  EXPECT_EQ(slurp(err), "Quorvel quit unexpectedly. To report the problem, run quorvel feedback --message <message>.\n");

  const auto terminating = crashing([] { std::terminate(); });
  EXPECT_EQ(run_in_child({"quorvel", "_permission", "system"}, app(), err, terminating), 101);
  EXPECT_NE(slurp(err).find("Quorvel quit unexpectedly."), std::string::npos);

  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find(" ERROR "), std::string::npos) << l;
    EXPECT_NE(l.find("cmd=_permission exit=101 code=panic"), std::string::npos) << l;
  }
}

std::vector<std::string> log_lines_with(const fs::path& app, std::string_view what) {
  std::ifstream in(app / "logs" / "quorvel.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) lines.push_back(line);
  return lines;
}

}  // namespace

// Named outside any anonymous namespace, so that a panic line's frames would name it.
namespace crash_test {

[[gnu::noinline]] void use_up_memory() {
  // No address space to grow into: the next large allocations fail.
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  std::ifstream status("/proc/self/statm");
  std::size_t pages = 0;
  status >> pages;
  limit.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{2} << 20);
  ::setrlimit(RLIMIT_AS, &limit);
  std::vector<std::unique_ptr<char[]>> held;
  for (;;) {
    held.emplace_back(new char[std::size_t{1} << 20]);
    held.back()[0] = 1;
  }
}

}  // namespace crash_test

namespace {

// Memory running out is no crash of the program: the command ends saying so,
// with the cause in its end line and no panic line, however it ran out: on the
// command's thread, on a thread of its own, or in the engines of a real run
// under a limit on its address space.
TEST_F(Program, RunningOutOfMemoryIsToldAsSuch) {
  const auto err = root_ / "crash-err";
  const std::vector<std::pair<const char*, std::function<void()>>> crashes = {
      {"thrown", [] { throw std::bad_alloc(); }},
      {"exhausted", [] { crash_test::use_up_memory(); }},
      {"on a thread", [] { std::thread([] { throw std::bad_alloc(); }).join(); }},
      {"the engine's words", [] { throw std::runtime_error("Exception during initialization: std::bad_alloc"); }},
  };
  for (const auto& [name, crash] : crashes) {
    SCOPED_TRACE(name);
    fs::remove_all(app() / "logs");
    EXPECT_EQ(run_in_child({"quorvel", "_permission", "system"}, app(), err, crashing(crash)), 1);
    EXPECT_EQ(slurp(err).find("quit unexpectedly"), std::string::npos) << slurp(err);
    EXPECT_TRUE(log_lines_with(app(), " panic ").empty());
    const auto ends = log_lines_with(app(), " end cmd=");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find("exit=1 code=out_of_memory"), std::string::npos) << ends[0];
  }

  // The real program under `ulimit -v`. How much a run needs depends on the
  // machine (its threads, its cores), so a limit may also be enough: then the
  // run succeeds. Any other end is a fault, and the smallest limits run out.
  if (!test_support::sanitizer_options().empty()) GTEST_SKIP() << "the sanitizers reserve more than any such limit";
  ASSERT_TRUE(program_test::install_models(app()));
  const fs::path lib = root_ / "lib";
  ASSERT_EQ(run({"--json", "setup", "--library", lib.string(), "--accept-terms"}).code, 0);
  const fs::path spoken = root_ / "spoken.wav", call = root_ / "call.wav";
  const std::string make = "espeak-ng -v en-us -s 150 -w '" + spoken.string() +
                           "' 'good morning everyone and welcome to the plan' && sox '" + spoken.string() +
                           "' -r 16000 -c 1 -b 16 '" + call.string() + "' pad 0.3 0.5";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const auto made = run({"--json", "--library", lib.string(), "transcribe", call.string()});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string id = core::json::Json::parse(made.out)["session"];
  const std::string sentence =
      "Quorvel ran out of memory before it could finish. Close some other programs, then try again.";
  struct Road {
    const char* name;
    std::vector<std::string> args;
    std::size_t mb;
  };
  const std::vector<Road> roads = {
      {"transcribe", {"transcribe", call.string()}, 200},
      {"transcribe", {"transcribe", call.string()}, 250},
      {"transcribe", {"transcribe", call.string()}, 400},
      {"retranscribe", {"retranscribe", id}, 200},
      {"retranscribe", {"retranscribe", id}, 400},
  };
  int told = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(std::string(road.name) + " " + std::to_string(road.mb) + " MB");
    std::vector<std::string> args{"--json", "--library", lib.string()};
    args.insert(args.end(), road.args.begin(), road.args.end());
    auto folders = [&] { return std::distance(fs::directory_iterator(lib), fs::directory_iterator()); };
    const auto before = folders();
    scratch_.limit_address_space(road.mb << 20);
    const auto r = run(args);
    scratch_.limit_address_space(0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err.find("quit unexpectedly"), std::string::npos) << r.err;
    // Nothing of the run log reaches the terminal.
    EXPECT_EQ(r.err.find("diarizer_error"), std::string::npos) << r.err;
    if (r.code == 0) continue;
    const auto said = core::json::Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(said.is_object()) << r.out << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(said.value("error", ""), "out_of_memory") << r.out;
    EXPECT_EQ(said.value("fix", ""), sentence);
    ++told;
    // A file that came to nothing leaves no meeting behind.
    EXPECT_EQ(folders(), before);
  }
  EXPECT_GE(told, 2);
  // Before the command is known, with the unwinder not yet loaded: still said, in the system's language.
  scratch_.limit_address_space(std::size_t{50} << 20);
  const auto at_start = run({"--library", lib.string(), "status"});
  scratch_.limit_address_space(0);
  EXPECT_EQ(at_start.code, 1) << at_start.err;
  EXPECT_EQ(at_start.err, sentence + "\n");
  // Memory that ran out in a helper trying an engine says nothing of the model.
  EXPECT_TRUE(log_lines_with(app(), "model_broken").empty());
}

// A result that cannot be written is a failure, whether standard output is full or closed.
TEST_F(Program, AResultThatCannotBeWrittenFails) {
  using To = program_test::Scratch::Stdout;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    To to;
  };
  const auto lib = (root_ / "lib").string();
  const std::vector<Case> cases = {
      {"full", {"--json", "setup", "--library", lib, "--accept-terms"}, To::full_device},
      {"closed", {"--json", "setup", "--library", lib, "--accept-terms"}, To::closed},
      {"version full", {"--version"}, To::full_device},
      {"version closed", {"--version"}, To::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app() / "logs");
    const auto r = scratch_.run(c.args, {}, c.to);
    EXPECT_EQ(r.code, 1);
    const auto ends = end_lines();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find("exit=1 code=cannot_write"), std::string::npos) << ends[0];
    // With standard output closed, the result lands in no file the program opened.
    EXPECT_EQ(slurp(app() / "logs" / "quorvel.log").find("terms_accepted"), std::string::npos);
  }
  EXPECT_EQ(run({"--version"}).code, 0);
}

TEST_F(Program, PermissionProbeAnswersOneLine) {
  // No sound server to ask: the standing cannot be read in advance.
  auto r = run({"_permission", "mic", "--json"}, {"PULSE_SERVER=unix:/nonexistent/quorvel-no-server"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "cannot_check\n");
  EXPECT_EQ(r.err, "");
  // A replay answers from its entries, and hands its setting on to whatever the program starts.
  const std::string replay = "QUORVEL_CAPTURE_REPLAY=a.wav#permission=denied,b.wav#permission=not_asked";
  EXPECT_EQ(run({"_permission", "mic"}, {replay}).out, "denied\n");
  EXPECT_EQ(run({"_permission", "system", "--ask"}, {replay}).out, "not_asked\n");
}

TEST_F(Program, RecorderRefusesAPaceOtherThanRealtime) {
  auto r = run({"_run", (root_ / "lib" / "20250601-0930-x-ab12").string(), "--source", "mic", "--pace", "fast"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out + r.err, "");
  auto lines = end_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("code=bad_pace"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mtg=20250601-0930-ab12"), std::string::npos) << lines[0];
}

}  // namespace

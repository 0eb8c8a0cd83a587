// `setup --move-library`: the checks before a move, the dry run, a confirmed
// move checked file by file, and a move killed at every one of its writes in
// turn and then run again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "contract/relocate/targets.hpp"
#include "support/env.hpp"
#include "support/rename_trap.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using meeting_fixture::Detail;
using meeting_fixture::RunState;
using test_support::slurp;
using test_support::spill;

// Every file and link under a folder, relative, with its contents.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) out[it->path().lexically_relative(root).string()] = slurp(it->path());
  return out;
}

class MoveLibrary : public meeting_fixture::Library {
 protected:
  fs::path trash = scratch.root() / "trash";
  fs::path target = scratch.root() / "new place" / "meetings";

  void SetUp() override {
    Library::SetUp();
    spill(lib / "glossary.md", "# Glossary\n");
    spill(lib / "notes.txt", "the user's own");
    for (const char* m : {"20240501-a", "20240502-b", "20240503-c"}) {
      auto s = meeting(m, state(RunState::done), m);
      spill(s.dir() / ".quorvel" / "audio" / "mic-000.wav", std::string(4096, 'w'));
    }
    remember(lib);
  }

  void remember(const fs::path& library) {
    spill(scratch.app() / "config.json",
          Json{{"library", library.string()}, {"terms_accepted", "2024-05-01T09:30:00Z"}}.dump());
  }

  std::vector<std::string> env() const {
    return {"QUORVEL_DEVICE_NAME=" + meeting_fixture::device, "QUORVEL_TRASH_DIR=" + trash.string()};
  }

  program_test::Outcome move(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--json", "setup", "--move-library", target.string()};
    args.insert(args.end(), more.begin(), more.end());
    return scratch.run(args, env());
  }

  // start.lock held as a starting recorder holds it; released when the guard goes.
  std::shared_ptr<int> quorvel_start_lock() const {
    fs::create_directories(scratch.app() / "run");
    const int fd = ::open((scratch.app() / "run" / "start.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return std::shared_ptr<int>(new int(fd), [](int* f) {
      ::close(*f);
      delete f;
    });
  }

  std::string remembered() const { return Json::parse(slurp(scratch.app() / "config.json")).value("library", ""); }
};

TEST_F(MoveLibrary, ADryRunSaysWhatWouldMoveAndTouchesNothing) {
  const auto before = tree(lib);
  const auto r = scratch.run({"setup", "--move-library", target.string()}, env());
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("This would move the notes and transcripts of 3 meetings"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Recordings stay where they are on this computer."), std::string::npos);
  EXPECT_NE(r.out.find("quorvel setup --move-library '" + target.string() + "' --confirm"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(target.parent_path()));
  EXPECT_EQ(tree(lib), before);

  const auto j = move();
  ASSERT_EQ(j.code, 0);
  const Json o = Json::parse(j.out);
  EXPECT_EQ(o["would_move"], true);
  EXPECT_EQ(o["sessions"], 3);
  EXPECT_EQ(o["from"], lib.string());
  EXPECT_EQ(o["to"], target.string());
}

// A library named after the command word, and terms never agreed, stop the move
// before anything moves; agreeing with the move records the agreement first.
TEST_F(MoveLibrary, TheSetupChecksComeBeforeTheMove) {
  const auto before = tree(lib);
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"setup", "--library", lib.string(), "--move-library", target.string(), "--confirm"};
    if (json) args.insert(args.begin(), "--json");
    const auto r = scratch.run(args, env());
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    const std::string said = "--move-library can't be used together with --library. See quorvel setup --help.";
    if (json) {
      const Json o = Json::parse(r.out);
      EXPECT_EQ(o["error"], "usage");
      EXPECT_EQ(o["which"], "--library");
      EXPECT_EQ(o["fix"], said);
    } else {
      EXPECT_EQ(r.err, said + "\n");
    }
  }
  spill(scratch.app() / "config.json", Json{{"library", lib.string()}}.dump());
  const auto unagreed = move({"--confirm"});
  EXPECT_EQ(unagreed.code, 4) << unagreed.out;
  EXPECT_EQ(Json::parse(unagreed.out)["error"], "terms_not_accepted");
  EXPECT_EQ(tree(lib), before);
  EXPECT_FALSE(fs::exists(target));

  const auto dry = move({"--accept-terms"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_EQ(Json::parse(dry.out)["would_move"], true);
  const Json app = Json::parse(slurp(scratch.app() / "config.json"));
  EXPECT_FALSE(app.value("terms_accepted", "").empty()) << app.dump();
  EXPECT_EQ(tree(lib), before);

  Json config = Json::parse(slurp(lib / ".quorvel" / "config.json"));
  config["default_lang"] = "zh";
  spill(lib / ".quorvel" / "config.json", config.dump());
  auto chinese = env();
  chinese.push_back("LANG=zh_CN.UTF-8");
  const auto zh = scratch.run({"setup", "--library", lib.string(), "--move-library", target.string()}, chinese);
  EXPECT_EQ(zh.code, 2);
  EXPECT_EQ(zh.err, "--move-library 不能与 --library 同时使用。见 quorvel setup --help。\n");
}

TEST_F(MoveLibrary, BadTargetsAreRefusedBeforeAnythingHappens) {
  struct Case {
    fs::path to;
    int code;
    std::string machine;
    std::string why;
  };
  spill(scratch.root() / "a-file", "");
  test_support::make_library(scratch.root() / "other");
  fs::create_directories(scratch.root() / "clash" / "20240502-b");
  const std::vector<Case> cases{
      {lib / "inside", 2, "target_in_library", ""},
      {lib, 2, "target_in_library", ""},
      {scratch.root() / "a-file", 2, "not_a_directory", ""},
      {scratch.root() / "other", 2, "target_not_empty", "library"},
      {scratch.root() / "clash", 2, "target_not_empty", "files"},
  };
  const auto before = tree(lib);
  for (const auto& c : cases) {
    const auto r = scratch.run({"--json", "setup", "--move-library", c.to.string(), "--confirm"}, env());
    EXPECT_EQ(r.code, c.code) << c.to << r.out;
    const Json o = Json::parse(r.out);
    EXPECT_EQ(o["error"], c.machine) << c.to;
    if (!c.why.empty()) {
      EXPECT_EQ(o["why"], c.why) << c.to;
    }
  }
  EXPECT_EQ(tree(lib), before);
  EXPECT_EQ(remembered(), lib.string());
}

TEST_F(MoveLibrary, AMoveWhileARecordingRunsIsRefused) {
  meeting("20240504-live", state(RunState::recording, std::nullopt, Detail::preparing), "Live");
  for (bool confirm : {false, true}) {
    const auto r = confirm ? move({"--confirm"}) : move();
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(Json::parse(r.out)["error"], "still_running");
    EXPECT_EQ(Json::parse(r.out)["which"], "20240504-live");
  }
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(MoveLibrary, AConfirmedMoveCarriesEveryFileAndTheRememberedLibrary) {
  const auto before = tree(lib);
  const auto r = move({"--confirm"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const Json o = Json::parse(r.out);
  EXPECT_EQ(o["moved"], true);
  EXPECT_EQ(o["sessions"], 3);

  auto expected = before;
  expected.erase("notes.txt");
  EXPECT_EQ(tree(target), expected);
  EXPECT_EQ(tree(lib), (std::map<std::string, std::string>{{"notes.txt", "the user's own"}}));
  EXPECT_EQ(remembered(), fs::canonical(target).string());
  EXPECT_FALSE(fs::exists(target / core::contract::relocate::journal_name));

  // Commands now find the meetings in the new place.
  const auto status = scratch.run({"--json", "status", "20240502-b"}, env());
  EXPECT_EQ(status.code, 0) << status.out << status.err;
}

TEST_F(MoveLibrary, AnotherLibraryThanTheRememberedOneMovesWithoutTakingTheAppConfig) {
  const fs::path other = scratch.root() / "elsewhere";
  test_support::make_library(other);
  remember(other);
  const auto dry = scratch.run({"--library", lib.string(), "setup", "--move-library", target.string()}, env());
  ASSERT_EQ(dry.code, 0) << dry.out;
  EXPECT_NE(dry.out.find("quorvel --library " + lib.string() + " setup --move-library"), std::string::npos) << dry.out;
  const auto r = scratch.run({"--json", "--library", lib.string(), "setup", "--move-library", target.string(), "--confirm"}, env());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(remembered(), other.string());
  EXPECT_TRUE(fs::exists(target / "20240501-a" / ".quorvel" / "meta.json"));
}

TEST_F(MoveLibrary, WithNoAppConfigTheMoveWritesOne) {
  fs::remove(scratch.app() / "config.json");
  const auto r = scratch.run(
      {"--json", "--library", lib.string(), "setup", "--move-library", target.string(), "--confirm", "--accept-terms"},
      env());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(remembered(), fs::canonical(target).string());
}

TEST_F(MoveLibrary, KilledAtEveryWriteInTurnTheLibraryEndsWholeInOnePlace) {
  const auto before = tree(lib);
  auto expected = before;
  expected.erase("notes.txt");
  // Every copy ends in a rename onto its own name in the target, the settings
  // last; the switch ends in the rename onto the app config. Past the switch
  // the old files are unlinked one by one, and the journal last: the last of
  // these runs on a library of its own files only, so that the clear takes
  // the old folder whole.
  struct Moment {
    test_support::KillAt at;
    fs::path path;
    bool switched = false;
    bool user_file = true;
  };
  std::vector<Moment> moments;
  for (const auto& [rel, text] : before)
    if (rel != "notes.txt") moments.push_back({test_support::KillAt::rename, target / rel});
  moments.push_back({test_support::KillAt::rename, scratch.app() / "config.json"});
  moments.push_back({test_support::KillAt::unlink, lib / "20240502-b" / ".quorvel" / "audio" / "mic-000.wav", true});
  moments.push_back({test_support::KillAt::unlink, target / core::contract::relocate::journal_name, true});
  moments.push_back({test_support::KillAt::unlink, target / core::contract::relocate::journal_name, true, false});

  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  std::vector<std::string> environment{"HOME=" + scratch.home().string(), "QUORVEL_APP_DATA=" + scratch.app().string(),
                                       "PATH=/usr/bin:/bin"};
  for (auto& e : env()) environment.push_back(e);
  for (auto& e : test_support::sanitizer_options()) environment.push_back(e);

  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.path.string() + (moment.at == test_support::KillAt::unlink ? " unlinked" : " renamed onto") +
                 (moment.user_file ? "" : ", no file of the user's"));
    if (!moment.user_file) fs::remove(lib / "notes.txt");
    const auto start = tree(lib);
    const auto trapped = test_support::run_killed_at(
        {bin, "--json", "setup", "--move-library", target.string(), "--confirm"}, environment, moment.at, moment.path,
        std::chrono::seconds(60));
    ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
    if (!moment.switched) {
      // Killed before the switch: the old library is whole and still the one in use.
      EXPECT_EQ(tree(lib), start);
      EXPECT_EQ(remembered(), lib.string());
    } else {
      // Killed past it: the new place is in use and whole; the old one holds no file the new one lacks.
      EXPECT_EQ(remembered(), fs::canonical(target).string());
      auto copied = tree(target);
      copied.erase(std::string(core::contract::relocate::journal_name));
      EXPECT_EQ(copied, expected);
    }

    const auto again = move({"--confirm"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(tree(target), expected);
    const auto left = moment.user_file ? std::map<std::string, std::string>{{"notes.txt", "the user's own"}}
                                       : std::map<std::string, std::string>{};
    EXPECT_EQ(tree(lib), left);
    EXPECT_EQ(remembered(), fs::canonical(target).string());

    // Back to the start for the next moment.
    fs::remove_all(lib);
    fs::rename(target, lib);
    spill(lib / "notes.txt", "the user's own");
    remember(lib);
    ASSERT_EQ(tree(lib), before);
  }
}

// The journal is written whole or not at all: killed at each of its writes in
// turn (the first, one per name the move makes, the switch), the move run
// again finds what the killed one made and ends whole in the new place.
TEST_F(MoveLibrary, KilledAtEveryJournalWriteTheMoveRunsAgainWhole) {
  const auto before = tree(lib);
  auto expected = before;
  expected.erase("notes.txt");
  const fs::path journal = target / core::contract::relocate::journal_name;
  std::vector<std::string> environment{"HOME=" + scratch.home().string(), "QUORVEL_APP_DATA=" + scratch.app().string(),
                                       "PATH=/usr/bin:/bin"};
  for (auto& e : env()) environment.push_back(e);
  for (auto& e : test_support::sanitizer_options()) environment.push_back(e);

  unsigned writes = 0;
  for (unsigned nth = 1; nth < 50; ++nth) {
    SCOPED_TRACE("journal write " + std::to_string(nth));
    const auto trapped = test_support::run_killed_at(
        {std::getenv("QUORVEL_BIN"), "--json", "setup", "--move-library", target.string(), "--confirm"}, environment,
        test_support::KillAt::rename, journal, std::chrono::seconds(60), nth);
    ASSERT_TRUE(trapped.failure.empty()) << trapped.failure;
    ASSERT_FALSE(trapped.timed_out);
    if (!trapped.killed_at_target) {
      // Past the last write: this run moved the library itself.
      ASSERT_TRUE(WIFEXITED(trapped.status) && WEXITSTATUS(trapped.status) == 0);
      EXPECT_EQ(tree(target), expected);
      break;
    }
    writes = nth;
    // Killed before the switch: the old library is whole and still the one in use.
    EXPECT_EQ(tree(lib), before);
    EXPECT_EQ(remembered(), lib.string());

    const auto again = move({"--confirm"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(tree(target), expected);
    EXPECT_EQ(tree(lib), (std::map<std::string, std::string>{{"notes.txt", "the user's own"}}));
    EXPECT_EQ(remembered(), fs::canonical(target).string());

    fs::remove_all(lib);
    fs::rename(target, lib);
    spill(lib / "notes.txt", "the user's own");
    remember(lib);
    ASSERT_EQ(tree(lib), before);
  }
  // The first write, one for each of the five names the library has, and the switch.
  EXPECT_GE(writes, 7u);
}

// Killed while clearing the old folder just after a meeting's meta.json went:
// that folder is no meeting any more, but it is still the move's to clear.
// Until the move is run again, doctor and status --all say it is unfinished
// and how to finish it; the run again clears it and names what stays.
TEST_F(MoveLibrary, KilledWhileClearingAMeetingTheMoveIsToldUnfinishedAndFinished) {
  auto expected = tree(lib);
  expected.erase("notes.txt");
  const fs::path half = lib / "20240501-a";
  ASSERT_TRUE(fs::exists(half / ".quorvel" / "state.json"));
  std::vector<std::string> environment{"HOME=" + scratch.home().string(), "QUORVEL_APP_DATA=" + scratch.app().string(),
                                       "PATH=/usr/bin:/bin"};
  for (auto& e : env()) environment.push_back(e);
  for (auto& e : test_support::sanitizer_options()) environment.push_back(e);
  const auto trapped = test_support::run_killed_at(
      {std::getenv("QUORVEL_BIN"), "--json", "setup", "--move-library", target.string(), "--confirm"}, environment,
      test_support::KillAt::unlink, half / ".quorvel" / "state.json", std::chrono::seconds(60));
  ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
  ASSERT_FALSE(fs::exists(half / ".quorvel" / "meta.json"));
  ASSERT_TRUE(fs::exists(half / ".quorvel" / "state.json"));
  const std::string moved_to = fs::canonical(target).string();
  ASSERT_EQ(remembered(), moved_to);
  // A job wrote into the old folder after the switch: that file has no copy and stays.
  spill(half / "late.txt", "written after the switch");

  // The folder has a space in its name: the command quotes it.
  const std::string finish = "quorvel setup --move-library '" + moved_to + "' --confirm";
  auto doctor = scratch.run({"--json", "doctor"}, env());
  const Json checks = Json::parse(doctor.out)["checks"];
  const auto library_row = std::find_if(checks.begin(), checks.end(), [](const Json& c) { return c["name"] == "library"; });
  ASSERT_NE(library_row, checks.end()) << doctor.out;
  EXPECT_FALSE((*library_row)["ok"].get<bool>()) << doctor.out;
  EXPECT_NE((*library_row)["fix"].get<std::string>().find(finish), std::string::npos) << doctor.out;
  auto status = scratch.run({"status", "--all"}, env());
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("still in the old folder “" + lib.string() + "”. They weren't moved. To go ahead, run " +
                            finish + "."),
            std::string::npos)
      << status.out;
  auto status_json = scratch.run({"--json", "status", "--all"}, env());
  EXPECT_EQ(Json::parse(status_json.out)["unfinished_move"]["from"], lib.string()) << status_json.out;

  const auto again = scratch.run({"--json", "setup", "--move-library", moved_to, "--confirm"}, env());
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  const Json answer = Json::parse(again.out);
  EXPECT_EQ(answer["moved"], true);
  EXPECT_EQ(answer["left"], Json::array({(half / "late.txt").string()})) << again.out;
  // doctor and status read the moved library in between: the views they write and their lock
  // files are no part of the move.
  auto moved = tree(target);
  std::erase_if(moved, [](const auto& file) {
    return file.first.ends_with(".lock") || file.first.ends_with("/.quorvel/view.jsonl");
  });
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(tree(lib), (std::map<std::string, std::string>{{"20240501-a/late.txt", "written after the switch"},
                                                           {"notes.txt", "the user's own"}}));
  doctor = scratch.run({"--json", "doctor"}, env());
  for (const auto& c : Json::parse(doctor.out)["checks"])
    if (c["name"] == "library") {
      EXPECT_TRUE(c["ok"].get<bool>()) << doctor.out;
    }
  status_json = scratch.run({"--json", "status", "--all"}, env());
  EXPECT_FALSE(Json::parse(status_json.out).contains("unfinished_move")) << status_json.out;
}

TEST_F(MoveLibrary, NewRecordingsWaitWhileAMoveHoldsThem) {
  // A move holds start.lock while it copies its last changes and switches:
  // here the lock is held by the test, so the move waits for it at most 20 s.
  auto held = quorvel_start_lock();
  const auto started = std::chrono::steady_clock::now();
  const auto r = move({"--confirm"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(19));
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(Json::parse(r.out)["error"], "still_running");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(remembered(), lib.string());
}

}  // namespace

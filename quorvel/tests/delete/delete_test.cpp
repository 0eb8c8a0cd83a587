// The delete command as a user runs it: what a dry run says would go, the
// meetings and their recordings moved into the Trash, and busy meetings
// named, or left and named when their work cannot be ended.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/session/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using meeting_fixture::Detail;
using meeting_fixture::RunState;
using test_support::slurp;
using test_support::spill;

class Delete : public meeting_fixture::Library {
 protected:
  fs::path trash = scratch.root() / "trash";
  program_test::Outcome del(std::vector<std::string> args) {
    args.insert(args.begin(), "delete");
    args.push_back("--json");
    return run(args, {"QUORVEL_TRASH_DIR=" + trash.string()});
  }
  // The meeting's session lock, held by a live holder on another computer.
  void held_elsewhere(const meeting_fixture::Session& s) {
    core::contract::lock::LockFile holder{4242, "another-box", core::clock::iso(core::clock::system().now())};
    spill(s.lock_path(), holder.to_json());
  }
};

TEST_F(Delete, ADryRunCountsEachMeetingOnceAndMovesNothing) {
  auto weekly = meeting("weekly", state(RunState::done), "Weekly");
  auto retro = meeting("retro", state(RunState::done), "Retro");
  spill(scratch.app() / "audio" / "retro" / "mic-1.wav", std::string(1000, 'a'));
  // A recorder that is starting the meeting: busy, listed, and still counted.
  auto starting = meeting("starting", state(RunState::recording, std::nullopt, Detail::preparing), "Starting");

  auto plain = del({"weekly", "retro", "starting"});
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  const std::uint64_t text = json_of(plain)["text_bytes"];

  // An agent's run folder is not the meeting's; the meeting named by title and path counts once.
  spill(weekly.dir() / "run-claude-17" / "scratch.txt", std::string(5000, 'x'));
  auto r = del({"Weekly", (lib / "weekly").string(), "retro", "starting"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json o = json_of(r);
  EXPECT_EQ(o["sessions"], Json::parse(R"(["weekly","retro","starting"])"));
  EXPECT_EQ(o["text_bytes"], text);
  EXPECT_EQ(o["audio_bytes"], 1000);
  EXPECT_EQ(o["would_remove"], true);
  EXPECT_EQ(o["busy"], Json::parse(R"([{"session":"starting","why":"recording"}])"));
  EXPECT_EQ(o["skipped"], Json::array());
  EXPECT_TRUE(fs::exists(lib / "weekly") && fs::exists(lib / "retro") && fs::exists(scratch.app() / "audio" / "retro"));
  EXPECT_FALSE(fs::exists(trash));

  auto words = run({"delete", "weekly", "starting"});
  const auto summary = words.out.find("This would move 2 meetings to the Trash");
  const auto busy = words.out.find("\"Starting\" is still recording.");
  EXPECT_NE(summary, std::string::npos) << words.out;
  EXPECT_NE(busy, std::string::npos) << words.out;
  EXPECT_LT(summary, busy);
  EXPECT_NE(words.out.find("delete weekly starting --confirm"), std::string::npos) << words.out;
}

TEST_F(Delete, ConfirmedMovesTheMeetingsAndTheirRecordingsIntoTheTrash) {
  meeting("weekly", state(RunState::done), "Weekly");
  meeting("Team sync", state(RunState::done), "Team sync");
  spill(scratch.app() / "audio" / "weekly" / "mic-1.wav", "abc");
  auto dry = run({"delete", "weekly", "Team sync"});
  EXPECT_NE(dry.out.find("delete weekly 'Team sync' --confirm"), std::string::npos) << dry.out;

  auto r = del({"weekly", "Team sync", "--confirm"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json o = json_of(r);
  EXPECT_EQ(o["sessions"], Json::parse(R"(["weekly","Team sync"])"));
  EXPECT_EQ(o["audio_bytes"], 3);
  EXPECT_EQ(o["removed"], true);
  EXPECT_FALSE(fs::exists(lib / "weekly") || fs::exists(lib / "Team sync"));
  EXPECT_FALSE(fs::exists(scratch.app() / "audio" / "weekly"));
  EXPECT_TRUE(fs::exists(trash / "weekly" / ".quorvel" / "meta.json"));
  EXPECT_TRUE(fs::exists(trash / "Team sync" / ".quorvel" / "meta.json"));
  // The audio folder went whole, under a timed name beside the meeting of the same name.
  int audio_folders = 0;
  for (const auto& e : fs::directory_iterator(trash))
    if (e.path().filename().string().starts_with("weekly ")) audio_folders += slurp(e.path() / "mic-1.wav") == "abc";
  EXPECT_EQ(audio_folders, 1);
}

TEST_F(Delete, AMeetingThatCannotBeFreedIsLeftAndNamed) {
  auto held = meeting("held", state(RunState::done), "Held");
  meeting("free", state(RunState::done), "Free");
  held_elsewhere(held);

  // With another meeting moved, the skipped one is named and the run succeeds.
  auto some = del({"held", "free", "--confirm"});
  ASSERT_EQ(some.code, 0) << some.out << some.err;
  EXPECT_EQ(json_of(some)["skipped"], Json::parse(R"([{"session":"held","why":"finishing"}])"));
  EXPECT_FALSE(fs::exists(lib / "free"));
  EXPECT_TRUE(fs::exists(lib / "held"));

  // Every meeting skipped: nothing went, and that is not a success.
  auto none = del({"held", "--confirm"});
  EXPECT_NE(none.code, 0) << none.out << none.err;
  const Json o = json_of(none);
  EXPECT_EQ(o["error"], "still_running");
  EXPECT_EQ(o["skipped"], Json::parse(R"([{"session":"held","why":"finishing"}])"));
  EXPECT_TRUE(fs::exists(lib / "held" / ".quorvel" / "meta.json"));
  auto words = run({"delete", "held", "--confirm"}, {"QUORVEL_TRASH_DIR=" + trash.string()});
  EXPECT_NE(words.err.find("\"Held\" couldn't be stopped and wasn't deleted."), std::string::npos) << words.err;
}

// An agent at work in one of the meeting's run folders keeps it; the folder
// of an agent that is gone is cleared away and the meeting goes.
TEST_F(Delete, AnAgentAtWorkKeepsTheMeeting) {
  auto busy = meeting("busy", state(RunState::done), "Busy");
  // Another computer's agent, heard from a minute ago, still works there.
  spill(busy.data() / "run-otherbox-77" / "task.md", "t");
  auto dry = del({"busy"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_EQ(json_of(dry)["busy"], Json::parse(R"([{"session":"busy","why":"intelligence_running"}])"));
  auto confirmed = del({"busy", "--confirm"});
  EXPECT_EQ(confirmed.code, 7) << confirmed.out << confirmed.err;
  EXPECT_EQ(json_of(confirmed)["skipped"], Json::parse(R"([{"session":"busy","why":"intelligence_running"}])"));
  EXPECT_TRUE(fs::exists(lib / "busy" / ".quorvel" / "meta.json"));

  // Two hours without a sign: gone, its folder swept, the meeting deleted.
  fs::last_write_time(busy.data() / "run-otherbox-77", fs::file_time_type::clock::now() - std::chrono::hours(2));
  auto gone = del({"busy", "--confirm"});
  ASSERT_EQ(gone.code, 0) << gone.out << gone.err;
  EXPECT_FALSE(fs::exists(lib / "busy"));
  EXPECT_FALSE(fs::exists(trash / "busy" / ".quorvel" / "run-otherbox-77"));
}

// Recordings kept inside the meeting: only the files directly in its audio
// folder count as recording, and never the manifest's own files.
TEST_F(Delete, RecordingsKeptInsideTheMeetingAreCountedByTheirPlace) {
  auto s = meeting("inline", state(RunState::done), "Inline");
  core::contract::session::AudioManifest manifest;
  manifest.root = core::contract::session::ManifestRoot::inline_;
  ASSERT_TRUE(s.write_manifest(manifest));
  auto before = del({"inline"});
  ASSERT_EQ(before.code, 0) << before.out << before.err;
  EXPECT_EQ(json_of(before)["audio_bytes"], 0);
  const std::uint64_t text = json_of(before)["text_bytes"];

  spill(s.audio_dir() / "mic-1.wav", std::string(100, 'a'));
  spill(s.audio_dir() / "system-2.wav.partial", std::string(10, 'b'));
  spill(s.audio_dir() / "manifest.json.tmp", std::string(7, 'c'));
  spill(s.audio_dir() / "old" / "mic-9.wav", std::string(50, 'd'));
  auto r = del({"inline"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r)["audio_bytes"], 110);
  EXPECT_EQ(json_of(r)["text_bytes"], text + 57);
}

// A recorder that starts the meeting but never claims it is waited for, then left.
TEST_F(Delete, ARecorderStillStartingIsWaitedForThenLeft) {
  meeting("starting", state(RunState::recording, std::nullopt, Detail::preparing), "Starting");
  const auto began = std::chrono::steady_clock::now();
  auto r = del({"starting", "--confirm"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r)["skipped"], Json::parse(R"([{"session":"starting","why":"recording"}])"));
  EXPECT_TRUE(fs::exists(lib / "starting"));
}

}  // namespace

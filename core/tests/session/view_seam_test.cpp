/*
 * Exercises Session::update_state_and_view, which edits a meeting's state and rewrites its view in
 * one step, against a fake filler. The fixture creates a meeting in a temporary home and registers
 * the filler with view_seam::install, which has to happen before an edit can succeed. During an
 * edit the seam hands the edited package to derive, then asks the returned Snapshot for the view's
 * text; both note in the shared Seen which locks were held and what was on disk. Tests compare
 * those notes with the files left behind. The last two fork, so that separate processes compete
 * for the locks.
 */
#include "contract/session/view_seam.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/atomic.hpp"
#include "contract/render/here.hpp"
#include "contract/session/package.hpp"
#include "contract/session/queries.hpp"
#include "support/file_stamp.hpp"
#include "support/files.hpp"
#include "support/lock_probe.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::contract::render::View;
using session::Json;
using session::Package;
using session::Session;
using session::State;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

constexpr std::string_view kMeeting = "20240501-0930-weekly-sync-ab12";

using test_support::held;
using test_support::same_stamp;
using test_support::stamp;

// A view operation as the notes side would give one.
struct FakeOp {
  // Handed back unchanged by to_json. Keys come out in insertion order, which is why body_for can
  // expect title ahead of state.
  Json v;
  Json to_json() const { return v; }
};

// What the fake filler saw, for the tests to look at.
struct Seen {
  // Counts calls of derive; 0 shows that the edit never asked for a view.
  int derived = 0;
  std::optional<State> state;  // the package's state
  core::contract::render::Zone zone;
  // The three lock flags start as the opposite of what the lock order demands, so a filler that
  // never ran cannot pass for one that saw the right locks.
  bool state_lock_held_deriving = false;
  bool view_lock_held_deriving = true;
  bool view_lock_held_writing = false;
  std::string stored_state_when_writing;
};

// A stand-in for the meeting view: the snapshot names the state's run state and utterances.
class FakeFiller : public session::view_seam::Filler {
 public:
  // Keeps a reference to its filler, so the filler must outlive it; the fixture owns the filler
  // for the whole test.
  class Snapshot : public session::view_seam::Derived {
   public:
    Snapshot(const FakeFiller& owner, Json meta) : owner_(owner), meta_(std::move(meta)) {}
    std::string snapshot_body() const override {
      auto& seen = owner_.seen;
      seen.view_lock_held_writing = held(owner_.dir / ".quorvel" / "view.jsonl.lock");
      // Read while the view's text is being built. Finding the old state here is what proves that
      // the view comes before the state.
      seen.stored_state_when_writing = slurp(owner_.dir / ".quorvel" / "state.json");
      std::vector<FakeOp> ops = {{meta_}, {Json{{"op", "show"}, {"id", "u000001"}}}};
      return session::view_body(ops);
    }

   private:
    const FakeFiller& owner_;
    Json meta_;
  };

  session::MinutesByLang all_minutes(const Session&) const override { return {}; }
  std::unique_ptr<session::view_seam::Derived> derive(Package package, const View& view) const override {
    seen.derived++;
    // Copied out because the package is a by-value parameter and is gone once derive returns.
    seen.state = package.state;
    seen.zone = view.zone;
    seen.state_lock_held_deriving = held(dir / ".quorvel" / "state.json.lock");
    seen.view_lock_held_deriving = held(dir / ".quorvel" / "view.jsonl.lock");
    Json meta = {{"op", "meta"}, {"title", package.meta.title}};
    // Without a state the meta line would carry the title alone.
    if (package.state) {
      // Taken from the JSON form to get the run state as its stored word, such as "done", and not
      // as an enum value.
      meta["state"] = package.state->to_json()["state"];
      meta["utterances"] = package.state->utterances;
    }
    return std::make_unique<Snapshot>(*this, std::move(meta));
  }

  // Set in SetUp from the created meeting; the lock probes build their paths from it, so it must
  // be right before the first edit.
  fs::path dir;
  // Mutable because derive and snapshot_body are const yet have to record what they saw.
  mutable Seen seen;
};

// The exact view text the fake filler should yield for the title set in SetUp. body_for("done", 7)
// gives a meta line ending in "state":"done","utterances":7} and then the fixed show line; doubled
// braces are fmt's escape for single ones.
std::string body_for(std::string_view state, std::uint64_t utterances) {
  return fmt::format(
      "{{\"op\":\"meta\",\"title\":\"Weekly\",\"state\":\"{}\",\"utterances\":{}}}\n"
      "{{\"op\":\"show\",\"id\":\"u000001\"}}\n",
      state, utterances);
}

class StateAndView : public ::testing::Test {
 protected:
  void SetUp() override {

    session::Meta meta;
    meta.title = "Weekly";
    meta.started_at = "2024-05-01T09:30:00Z";
    meta.sources = {session::Source::mic};
    meta.status = "recording";
    State state;
    state.state = session::RunState::recording;
    state.since = "2024-05-01T09:30:00Z";
    auto made = Session::create(root_ / "library", kMeeting, meta, state);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    meeting_.emplace(std::move(*made));
    filler_.dir = meeting_->dir();
    // Comes last, once the filler knows the meeting's folder.
    session::view_seam::install(&filler_);
  }
  void TearDown() override {
    // The installed pointer refers to a member of this fixture, so it is cleared before the
    // fixture is destroyed.
    session::view_seam::install(nullptr);
  }

  const Session& meeting() const { return *meeting_; }

  // Declared first because root_ is initialised from it; members are destroyed in reverse, so the
  // session goes before the temporary home does.
  test_support::TempHome tmp_{"view-seam"};
  fs::path root_ = tmp_.path();
  std::optional<Session> meeting_;
  FakeFiller filler_;
};

TEST_F(StateAndView, TheViewIsWrittenFromTheEditedStateBeforeTheStateIsStored) {
  const std::string stored_before = slurp(meeting().state_path());
  auto view = core::contract::render::here();
  view.zone = core::contract::render::Zone::fixed(std::chrono::hours{1});
  meeting_->set_view(view);

  auto result = meeting().update_state_and_view([](State& s) {
    s.state = session::RunState::done;
    s.utterances = 7;
    // The edit's own return value travels back inside the result.
    return 42;
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, 42);

  EXPECT_EQ(slurp(meeting().view_path()), body_for("done", 7));
  EXPECT_EQ(meeting().read_state()->state, session::RunState::done);

  const Seen& seen = filler_.seen;
  EXPECT_EQ(seen.derived, 1);
  ASSERT_TRUE(seen.state.has_value());
  // The filler was given the edited state: 7, where the stored one still had 0.
  EXPECT_EQ(seen.state->utterances, 7u);
  EXPECT_EQ(seen.zone, core::contract::render::Zone::fixed(std::chrono::hours{1}));  // the session's own rendering context
  // Lock order: state.json.lock all along, view.jsonl.lock only for the write.
  EXPECT_TRUE(seen.state_lock_held_deriving);
  EXPECT_FALSE(seen.view_lock_held_deriving);
  EXPECT_TRUE(seen.view_lock_held_writing);
  EXPECT_EQ(seen.stored_state_when_writing, stored_before);
  EXPECT_FALSE(held(meeting().state_lock_path()));
  EXPECT_FALSE(held(meeting().view_lock_path()));
}

TEST_F(StateAndView, AnEditThatChangesNothingStillRewritesTheView) {
  // An unknown key survives: the state file is not rewritten at all.
  auto text = slurp(meeting().state_path());
  // Position 1 is just past the opening brace, so the new key becomes the first member of the
  // object.
  text.insert(1, "\n  \"from_a_newer_build\": true,");
  spill(meeting().state_path(), text);
  // Taken after the test's own write, so only a write by the edit could change it.
  const auto before = stamp(meeting().state_path());

  auto result = meeting().update_state_and_view([](State&) {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(slurp(meeting().view_path()), body_for("recording", 0));
  // Comparing text alone would miss a rewrite with identical bytes; the stamp catches that.
  EXPECT_TRUE(same_stamp(stamp(meeting().state_path()), before));
  EXPECT_EQ(slurp(meeting().state_path()), text);
}

TEST_F(StateAndView, AMeetingWithoutAReadableMetaKeepsItsViewAndGetsItsState) {
  // The empty text stands for a missing meta.json, the other for one cut off in the middle.
  for (const char* meta_text : {"", "{\"title\": "}) {
    SCOPED_TRACE(meta_text);
    spill(meeting().view_path(), "old view\n");
    if (*meta_text)
      spill(meeting().meta_path(), meta_text);
    else
      fs::remove(meeting().meta_path());
    filler_.seen = {};

    auto result = meeting().update_state_and_view([](State& s) { s.utterances += 1; });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(slurp(meeting().view_path()), "old view\n");
    EXPECT_EQ(filler_.seen.derived, 0);
  }
  // One from each round: the state was stored both times although the view was left alone.
  EXPECT_EQ(meeting().read_state()->utterances, 2u);
}

TEST_F(StateAndView, AViewThatCannotBeWrittenIsDropped) {
  fs::create_directories(meeting().view_path() / "in-the-way");  // a folder cannot be renamed over
  auto result = meeting().update_state_and_view([](State& s) { s.state = session::RunState::failed; });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The filler did run, so it is the write that failed; the result is still a success and the
  // state is stored.
  EXPECT_EQ(filler_.seen.derived, 1);
  EXPECT_EQ(meeting().read_state()->state, session::RunState::failed);
  EXPECT_TRUE(fs::is_directory(meeting().view_path()));
}

TEST_F(StateAndView, AnUnreadableStateFailsBeforeTheEdit) {
  // The first round removes state.json, the second writes one whose run state is not a known word.
  for (const char* state_text : {"", "{\"state\": \"asleep\"}"}) {
    SCOPED_TRACE(state_text);
    if (*state_text)
      spill(meeting().state_path(), state_text);
    else
      fs::remove(meeting().state_path());
    bool ran = false;
    auto result = meeting().update_state_and_view([&](State&) { ran = true; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(named_file(result.error()), "state.json");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(meeting().view_path()));
    EXPECT_FALSE(held(meeting().state_lock_path()));
  }
}

// A process that never installed its filler is told so at the first edit, and nothing changes.
TEST_F(StateAndView, WithoutAFillerTheEditFailsAndNothingChanges) {
  session::view_seam::install(nullptr);
  const std::string stored_before = slurp(meeting().state_path());
  bool ran = false;
  auto result = meeting().update_state_and_view([&](State& s) {
    ran = true;
    s.utterances = 3;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("no view filler is installed"), std::string::npos)
      << result.error().message();
  // The missing filler is noticed before the edit is called, not when the view is due.
  EXPECT_FALSE(ran);
  EXPECT_EQ(slurp(meeting().state_path()), stored_before);
  EXPECT_FALSE(fs::exists(meeting().view_path()));
  EXPECT_FALSE(held(meeting().state_lock_path()));

  // Installed afterwards, the same edit goes through.
  session::view_seam::install(&filler_);
  ASSERT_TRUE(meeting().update_state_and_view([](State& s) { s.utterances = 3; }).has_value());
  EXPECT_EQ(meeting().read_state()->utterances, 3u);
  EXPECT_EQ(filler_.seen.derived, 1);
}

// Another process holds view.jsonl.lock: the edit waits for it, holding
// state.json.lock while it waits, and writes the view once it is free.
TEST_F(StateAndView, WaitsForAViewLockHeldByAnotherProcess) {
  // Lets the child tell the parent that it holds the lock, so the edit cannot start too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Taken after the fork, so the lock belongs to the child alone.
    auto guard = core::contract::atomic::FileLock::take(meeting().view_lock_path());
    if (!guard) _exit(5);
    (void)::write(ready[1], "x", 1);
    // Gives the parent time to enter its edit, take state.json.lock and block on the view lock
    // before the child looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool parent_holds_state = held(meeting().state_lock_path());
    const bool view_untouched = !fs::exists(meeting().view_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // _exit skips destructors, so the child does not tear down the fixture it shares with the
    // parent; the lock goes when the process ends.
    _exit(parent_holds_state && view_untouched ? 0 : 1);
  }
  ::close(ready[1]);
  char c;
  // Blocks until the child has the lock. With the parent's write end closed, a child that gave up
  // with status 5 makes this return 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  const auto start = std::chrono::steady_clock::now();
  auto result = meeting().update_state_and_view([](State& s) { s.state = session::RunState::done; });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error().message();

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "state.json.lock was not held while waiting, or the view was written early";
  // The child keeps the lock for 300 + 200 = 500 ms after its signal; the 100 ms of slack covers a
  // parent that starts its clock late.
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_EQ(slurp(meeting().view_path()), body_for("done", 0));
}

TEST_F(StateAndView, EditsFromTwoProcessesLoseNothing) {
  constexpr int kEach = 40;
  pid_t children[2];
  for (auto& child : children) {
    // The child inherits the open session and the installed filler, so it can edit at once; its
    // notes in Seen stay in its own memory.
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto done = meeting().update_state_and_view([](State& s) { s.utterances += 1; });
        if (!done) _exit(1);
      }
      // Ends the child here, or it would go on with the outer loop and fork children of its own.
      _exit(0);
    }
  }
  for (auto child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // 2 * 40 = 80. Two edits that read the same old state would leave the count lower.
  EXPECT_EQ(meeting().read_state()->utterances, 2u * kEach);
  // The view of the last edit is the one that stays.
  EXPECT_EQ(slurp(meeting().view_path()), body_for("recording", 2 * kEach));
}

}  // namespace

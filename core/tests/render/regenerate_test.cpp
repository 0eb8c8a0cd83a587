// Regenerating a meeting's notes and view log: after each kind of change only
// the files whose text changed are replaced, stale cards go, view.jsonl.lock
// is held while it works unless a live recorder owns the meeting, and the
// filler plugs the same snapshot into the session store.
#include "contract/view/regenerate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/atomic.hpp"
#include "contract/minutes/record.hpp"
#include "contract/render/card_words.hpp"
#include "contract/session/package.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/view_seam.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/filler.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/env.hpp"
#include "support/lock_probe.hpp"
#include "support/temp_home.hpp"
#include "support/weekly_sync.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using test_support::mic_line;
namespace view = core::contract::view;
namespace minutes = core::contract::minutes;
using session::Session;
using test_support::slurp;
using test_support::spill;
using namespace std::chrono_literals;

// What a file holds and which file it is: a replaced file has a new inode.
struct Stamp {
  std::string text;
  ino_t ino = 0;
  timespec mtime{};
};

using Stamps = std::map<std::string, Stamp>;

bool same(const Stamp& a, const Stamp& b) {
  return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// The regular files of the meeting folder, plus the view log.
Stamps stamps(const Session& s) {
  Stamps out;
  auto take = [&](const fs::path& p, std::string key) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    out[key] = {slurp(p), st.st_ino, st.st_mtim};
  };
  for (const auto& e : fs::directory_iterator(s.dir())) take(e.path(), e.path().filename().string());
  take(s.view_path(), "view.jsonl");
  return out;
}

// The files that were replaced, made or removed. Checks on the way that a
// file was replaced exactly when its text changed.
std::set<std::string> touched(const Stamps& before, const Stamps& after) {
  std::set<std::string> out;
  for (const auto& [name, a] : after) {
    auto b = before.find(name);
    if (b == before.end()) {
      out.insert(name);
      continue;
    }
    EXPECT_EQ(b->second.text == a.text, same(b->second, a)) << name << " replaced without a change, or changed in place";
    if (!same(b->second, a)) out.insert(name);
  }
  for (const auto& [name, b] : before)
    if (!after.contains(name)) out.insert(name);
  return out;
}

minutes::Minutes minutes_in(std::string lang, std::string summary) {
  minutes::Minutes m;
  m.lang = std::move(lang);
  m.at = "2024-05-01T10:30:00Z";
  m.summary = std::move(summary);
  m.recap = {{"We agreed on the plan.", {"u000001"}}};
  return m;
}

using test_support::held;

// A child process that holds the flock of `lock_file` until it is stopped.
class Holder {
 public:
  explicit Holder(const fs::path& lock_file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto lock = core::contract::atomic::FileLock::take(lock_file);
      char c = lock ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~Holder() { release(); }
  bool ok() const { return ok_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The exit code of a child once it ends within `limit`, or nothing.
std::optional<int> ended_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (got < 0) return -1;  // already reaped
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class Regenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "library");
    view::install_filler();

    auto meta = test_support::weekly_sync_meta();
    meta.ended_at = "2024-05-01T09:31:00Z";
    meta.sources = {session::Source::mic};
    meta.status = "done";
    session::State state;
    state.state = session::RunState::done;
    state.duration_s = 60.0;
    auto made = Session::create(tmp_ / "library", test_support::weekly_sync_folder, meta, state);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    meeting_.emplace(std::move(*made));
    test_support::show_placeholders(*meeting_);
    ASSERT_TRUE(meeting_->append_transcript(mic_line("u000001", 1.0, "Good morning everyone.")));
    ASSERT_TRUE(meeting_->append_transcript(mic_line("u000002", 4.0, "Let us begin.", "S2")));
  }
  void TearDown() override { session::view_seam::install(nullptr); }

  const Session& s() const { return *meeting_; }
  fs::path in_dir(std::string_view name) const { return s().dir() / name; }

  // Regenerates in `lang` and gives the files it touched.
  std::set<std::string> regenerate(std::string_view lang = "en") {
    Stamps before = stamps(s());
    // Keep apart replacements made within one clock tick of the last look.
    std::this_thread::sleep_for(5ms);
    auto done = s().regenerate(lang);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return touched(before, stamps(s()));
  }

  test_support::TempHome tmp_{"regen"};
  std::optional<Session> meeting_;
};

using Names = std::set<std::string>;

TEST_F(Regenerate, FirstRunWritesTheNotesAndTheViewThenNothingWhileNothingChanges) {
  EXPECT_EQ(regenerate(), (Names{"meeting.md", "transcript.md", "view.jsonl"}));
  EXPECT_FALSE(fs::exists(in_dir("summaries.md")));
  EXPECT_EQ(slurp(s().view_path()), session::view_body(view::snapshot(*s().meeting_view(), view::hold_none)));
  EXPECT_EQ(regenerate(), Names{});
  // Atomic replacement leaves no temporary file behind.
  for (const auto& e : fs::directory_iterator(s().dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Regenerate, EachKindOfChangeReplacesOnlyWhatChanged) {
  regenerate();

  // A new line.
  ASSERT_TRUE(s().append_transcript(mic_line("u000003", 8.0, "First item: the budget.")));
  auto after_line = regenerate();
  EXPECT_TRUE(after_line.contains("transcript.md"));
  EXPECT_TRUE(after_line.contains("view.jsonl"));
  EXPECT_NE(slurp(in_dir("transcript.md")).find("the budget"), std::string::npos);

  // A revised line: the final pass replaces the live text of u000002.
  auto revised = mic_line("u000002", 4.0, "Let us start.", "S2");
  revised.src = session::Src::final;
  revised.rev = 2;
  ASSERT_TRUE(s().append_transcript(revised));
  auto after_revision = regenerate();
  EXPECT_TRUE(after_revision.contains("transcript.md"));
  EXPECT_TRUE(after_revision.contains("view.jsonl"));
  EXPECT_NE(slurp(in_dir("transcript.md")).find("Let us start."), std::string::npos);
  EXPECT_EQ(slurp(in_dir("transcript.md")).find("Let us begin."), std::string::npos);

  // A speaker named.
  {
    auto file = s().lock_speakers();
    ASSERT_TRUE(file.has_value());
    auto speakers = file->read();
    ASSERT_TRUE(speakers.has_value());
    speakers->rebuild_from(*s().transcript_view());
    speakers->speakers["S2"].name = "Mira Tanaka";
    ASSERT_TRUE(file->write(*speakers));
  }
  auto after_naming = regenerate();
  EXPECT_TRUE(after_naming.contains("transcript.md"));
  EXPECT_NE(slurp(in_dir("transcript.md")).find("Mira Tanaka"), std::string::npos);

  // Minutes written in a further language: its card appears, the transcript stays.
  ASSERT_TRUE(minutes::write(s().dir(), minutes_in("zh", "会议确定了计划。")));
  auto after_minutes = regenerate();
  EXPECT_TRUE(after_minutes.contains("meeting.zh.md"));
  EXPECT_TRUE(after_minutes.contains("view.jsonl"));
  EXPECT_FALSE(after_minutes.contains("transcript.md"));

  // And the run after all that touches nothing.
  EXPECT_EQ(regenerate(), Names{});
}

TEST_F(Regenerate, CardsFollowTheMinutesLanguages) {
  ASSERT_TRUE(minutes::write(s().dir(), minutes_in("en", "The plan was agreed.")));
  ASSERT_TRUE(minutes::write(s().dir(), minutes_in("zh", "会议确定了计划。")));
  auto notes = s().render_notes("en");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->langs, (std::vector<std::string>{"en", "zh"}));
  std::vector<fs::path> paths;
  for (const auto& n : notes->notes) paths.push_back(n.path);
  EXPECT_EQ(paths, (std::vector<fs::path>{in_dir("meeting.md"), in_dir("meeting.zh.md"), in_dir("transcript.md")}));
  // render_notes writes nothing.
  EXPECT_FALSE(fs::exists(in_dir("meeting.md")));

  regenerate("en");
  EXPECT_TRUE(fs::exists(in_dir("meeting.zh.md")));

  // Main language zh with minutes only in zh: both further cards are stale,
  // including the card in the main language's own code. Other names stay.
  spill(in_dir("meeting.en.md"), "old\n");
  spill(in_dir("meeting.fr.md"), "kept\n");
  spill(in_dir("meetings.en.md"), "kept\n");
  ASSERT_TRUE(fs::remove(s().data() / "minutes.en.json"));
  auto touched_zh = regenerate("zh");
  EXPECT_TRUE(touched_zh.contains("meeting.en.md"));
  EXPECT_TRUE(touched_zh.contains("meeting.zh.md"));
  EXPECT_FALSE(fs::exists(in_dir("meeting.en.md")));
  EXPECT_FALSE(fs::exists(in_dir("meeting.zh.md")));
  EXPECT_TRUE(fs::exists(in_dir("meeting.fr.md")));
  EXPECT_TRUE(fs::exists(in_dir("meetings.en.md")));
}

TEST_F(Regenerate, SummariesNoteComesAndGoesWithTheSummaries) {
  session::SummaryLine sum;
  sum.id = "s000001";
  sum.t0 = 0.0;
  sum.t1 = 60.0;
  sum.lang = "en";
  sum.text = "They opened the meeting.";
  sum.at = "2024-05-01T09:31:00Z";
  ASSERT_TRUE(s().append_summary(sum));
  auto notes = s().render_notes("en");
  ASSERT_TRUE(notes.has_value());
  ASSERT_EQ(notes->notes.size(), 3u);
  EXPECT_EQ(notes->notes[1].path, in_dir("summaries.md"));

  EXPECT_TRUE(regenerate().contains("summaries.md"));
  EXPECT_NE(slurp(in_dir("summaries.md")).find("They opened the meeting."), std::string::npos);
  ASSERT_TRUE(fs::remove(s().summaries_path()));
  EXPECT_TRUE(regenerate().contains("summaries.md"));
  EXPECT_FALSE(fs::exists(in_dir("summaries.md")));
}

TEST_F(Regenerate, AllMinutesTakesOnlyWellNamedFilesThatRead) {
  ASSERT_TRUE(minutes::write(s().dir(), minutes_in("zh", "会议确定了计划。")));
  spill(s().data() / "minutes.en.json", minutes::file_text(minutes_in("zh", "mislabelled")));
  spill(s().data() / "minutes.eng.json", minutes::file_text(minutes_in("en", "long name")));
  spill(s().data() / "minutes.EN.json", minutes::file_text(minutes_in("en", "upper case")));
  auto all = s().all_minutes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "zh");

  spill(s().data() / "minutes.zh.json", "{ not json");
  EXPECT_TRUE(s().all_minutes().empty());

  // A meeting whose data folder cannot be listed has none.
  fs::remove_all(s().data());
  EXPECT_TRUE(s().all_minutes().empty());
}

TEST_F(Regenerate, HoldsTheViewLockWhileItWorks) {
  regenerate();
  ASSERT_TRUE(s().append_transcript(mic_line("u000003", 8.0, "Late words.")));
  Stamps before = stamps(s());
  Holder holder(s().view_lock_path());
  ASSERT_TRUE(holder.ok());

  pid_t child = ::fork();
  if (child == 0) _exit(s().regenerate("en") ? 0 : 1);
  // It waits for the lock and has touched nothing meanwhile.
  EXPECT_FALSE(ended_within(child, 300ms).has_value());
  EXPECT_EQ(touched(before, stamps(s())), Names{});
  holder.release();
  auto code = ended_within(child, 60s * test_support::slowdown());
  if (!code) reap(child);
  EXPECT_EQ(code, 0);
  auto after = touched(before, stamps(s()));
  EXPECT_TRUE(after.contains("transcript.md"));
  EXPECT_TRUE(after.contains("view.jsonl"));
  EXPECT_FALSE(held(s().view_lock_path()));
}

TEST_F(Regenerate, LiveRecorderKeepsItsViewAndNoLockIsTaken) {
  regenerate();
  ASSERT_TRUE(s().append_transcript(mic_line("u000003", 8.0, "Words while recording.")));
  auto live = s();
  auto ctx = live.view();
  ctx.recorder = render::Liveness::alive;
  live.set_view(ctx);
  Stamps before = stamps(s());
  Holder holder(s().view_lock_path());
  ASSERT_TRUE(holder.ok());

  pid_t child = ::fork();
  if (child == 0) _exit(live.regenerate("en") ? 0 : 1);
  auto code = ended_within(child, 60s * test_support::slowdown());
  if (!code) reap(child);
  EXPECT_EQ(code, 0);
  auto after = touched(before, stamps(s()));
  EXPECT_TRUE(after.contains("transcript.md"));
  EXPECT_FALSE(after.contains("view.jsonl"));

  ASSERT_TRUE(fs::remove(s().view_path()));
  auto wrote = live.write_view_if_missing();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(fs::exists(s().view_path()));
}

TEST_F(Regenerate, WriteViewIfMissing) {
  auto wrote = s().write_view_if_missing();
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(slurp(s().view_path()), session::view_body(view::snapshot(*s().meeting_view(), view::hold_none)));
  // The notes are not its business.
  EXPECT_FALSE(fs::exists(in_dir("transcript.md")));

  Stamps before = stamps(s());
  wrote = s().write_view_if_missing();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(touched(before, stamps(s())), Names{});
}

TEST_F(Regenerate, WriteViewIfMissingLeavesAViewWrittenWhileItWaited) {
  Holder holder(s().view_lock_path());
  ASSERT_TRUE(holder.ok());
  pid_t child = ::fork();
  if (child == 0) {
    auto wrote = s().write_view_if_missing();
    _exit(!wrote ? 2 : *wrote ? 1 : 0);
  }
  EXPECT_FALSE(ended_within(child, 200ms).has_value());
  // Another writer's view arrives while the child waits.
  spill(s().view_path(), "{\"op\":\"meta\"}\n");
  holder.release();
  auto code = ended_within(child, 60s * test_support::slowdown());
  if (!code) reap(child);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(s().view_path()), "{\"op\":\"meta\"}\n");
}

TEST_F(Regenerate, ANoteThatFailsStopsEverythingAfterIt) {
  ASSERT_TRUE(minutes::write(s().dir(), minutes_in("zh", "会议确定了计划。")));
  // transcript.md, the last note, cannot be replaced: a folder holds its name.
  fs::create_directories(in_dir("transcript.md") / "inside");
  spill(in_dir("meeting.en.md"), "stale\n");
  auto done = s().regenerate("en");
  EXPECT_FALSE(done.has_value());
  // The notes before it were written; no stale card went; the view is untouched.
  EXPECT_TRUE(fs::exists(in_dir("meeting.md")));
  EXPECT_TRUE(fs::exists(in_dir("meeting.zh.md")));
  EXPECT_TRUE(fs::exists(in_dir("meeting.en.md")));
  EXPECT_FALSE(fs::exists(s().view_path()));
  EXPECT_FALSE(held(s().view_lock_path()));
}

TEST_F(Regenerate, FillerGivesPackagesTheirMinutesAndStateEditsTheSameSnapshot) {
  ASSERT_TRUE(minutes::write(s().dir(), minutes_in("en", "The plan was agreed.")));
  auto package = s().read_package();
  ASSERT_TRUE(package.has_value());
  ASSERT_EQ(package->minutes.size(), 1u);
  EXPECT_EQ(package->minutes.begin()->second->summary, "The plan was agreed.");

  regenerate();
  std::string regenerated = slurp(s().view_path());
  ASSERT_TRUE(fs::remove(s().view_path()));
  ASSERT_TRUE(s().update_state_and_view([](session::State&) {}));
  EXPECT_EQ(slurp(s().view_path()), regenerated);

  // An edit that changes the state shows in the view it writes.
  ASSERT_TRUE(s().update_state_and_view([](session::State& st) { st.state = session::RunState::failed; }));
  EXPECT_NE(slurp(s().view_path()), regenerated);
  auto shown = s().meeting_view();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(slurp(s().view_path()), session::view_body(view::snapshot(*shown, view::hold_none)));
}

}  // namespace

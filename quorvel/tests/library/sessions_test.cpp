// Session lookup and the judgements about a meeting's recorder.
#include "library/sessions.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "contract/lock.hpp"
#include "contract/render/times.hpp"
#include "contract/session/queue.hpp"
#include "library_fixture.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "support/jobs.hpp"

namespace {

using namespace quorvel::cli;
using namespace library_test;
using core::contract::session::Config;
using core::contract::session::Detail;
using core::contract::session::RunState;
using quorvel::strings::Cmd;
using quorvel::strings::table::text_by_id;
namespace sentence = quorvel::strings::sentence;
namespace say = quorvel::strings::table::say;

// Starts from a finished meeting's state and replaces just these three fields. Leaving out `pid`
// clears it, which is how the tests write a state that no process claims.
State state_of(RunState run, std::optional<std::uint32_t> pid = std::nullopt,
               std::optional<Detail> detail = std::nullopt) {
  State s = Env::done_state();
  s.state = run;
  s.pid = pid;
  s.detail = detail;
  return s;
}

// This process's own id: a pid that is certain to be alive while the tests run, the counterpart of
// dead_pid().
const std::uint32_t me = static_cast<std::uint32_t>(::getpid());

// Holds one library per test and two helpers: find() runs the lookup and prints its refusal as a
// command would, and names() cuts paths down to folder names for comparing.
class Sessions : public ::testing::Test {
 protected:
  Env env;
  fs::path lib = env.library();
  // A refusal is emitted through `ctx` and comes back as the exit code emit() returned, so a test
  // can check the number here and the printed text through `out`. The default Cmd() means hints
  // without a library of their own.
  std::expected<FoundSession, int> find(std::optional<std::string> name, Printed* out = nullptr,
                                        OutputContext ctx = json_mode()) {
    // -1 is a placeholder; both branches of the lambda replace it.
    std::expected<FoundSession, int> got = std::unexpected(-1);
    auto p = env.run([&] {
      auto found = find_session(lib, name, Cmd(), ctx.lang);
      if (found) got = std::move(*found);
      else got = std::unexpected(emit(ctx, found.error()));
    });
    if (out) *out = p;
    return got;
  }
  std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
  }
};

// By text "10:00:00+02:00" would come after "09:00:00Z", but it is 08:00 UTC, so `a` goes before
// `b`. The folder with unreadable meta is still listed, and comes first; the one without a
// .quorvel folder isn't listed at all.
TEST_F(Sessions, ListedByTheInstantOfCreationNotItsText) {
  env.meeting(lib, "b", "B", "2024-01-01T09:30:00Z", "2024-01-01T09:00:00Z");
  env.meeting(lib, "a", "A", "2024-01-01T08:00:00Z", "2024-01-01T10:00:00+02:00");  // 08:00 UTC
  env.meeting(lib, "c", "C", "2024-01-01T11:00:00Z");                              // no created_at
  spill(lib / "broken" / ".quorvel" / "meta.json", "{");
  spill(lib / "not-a-meeting" / "x", "");
  EXPECT_EQ(names(sessions(lib)), (std::vector<std::string>{"broken", "a", "b", "c"}));
  // A library that doesn't exist gives an empty list, not an exception.
  EXPECT_TRUE(sessions(env.root() / "nowhere").empty());
}

// `new` at 12:00+02:00 and `tie` at 10:00Z are the same instant, and `tie` goes first. `old`
// follows at 09:00. "yesterday" can't be read as a time, so `bad` is last, and `broken`, whose
// meta can't be parsed, is left out.
TEST_F(Sessions, ByMeetingTimeNewestFirstUnreadableLast) {
  env.meeting(lib, "old", "T", "2024-01-01T09:00:00Z");
  env.meeting(lib, "bad", "T", "yesterday");
  env.meeting(lib, "new", "T", "2024-01-01T12:00:00+02:00");  // 10:00 UTC
  env.meeting(lib, "tie", "T", "2024-01-01T10:00:00Z", "2024-01-01T10:05:00Z");
  spill(lib / "broken" / ".quorvel" / "meta.json", "{");
  std::vector<std::string> order;
  for (const auto& [session, meta] : by_meeting_time(lib)) order.push_back(session.id());
  EXPECT_EQ(order, (std::vector<std::string>{"tie", "new", "old", "bad"}));
}

TEST_F(Sessions, ByFolderNamePathOrTitle) {
  env.meeting(lib, "m1", "Weekly", "2024-01-01T09:00:00Z");
  // Its folder name is the other meeting's title, so looking up "Weekly" fits both and shows which
  // one wins.
  env.meeting(lib, "Weekly", "Other", "2024-01-02T09:00:00Z");
  env.meeting(lib, "m3", "Caf\u00e9", "2024-01-03T09:00:00Z");

  auto by_name = find(std::string("Weekly"));  // the folder wins over the title
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->session.id(), "Weekly");
  EXPECT_FALSE(by_name->chosen_without_name);
  EXPECT_TRUE(fs::exists(by_name->session.view_path()));  // a missing view is written

  auto by_path = find((lib / "m1").string());
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->session.id(), "m1");

  auto by_title = find(std::string("Other"));
  ASSERT_TRUE(by_title);
  EXPECT_EQ(by_title->session.id(), "Weekly");

  auto accented = find(std::string("Cafe\u0301"));  // combining accent matches the precomposed title
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->session.id(), "m3");

  Printed p;
  // Titles are matched by case: "Other" finds a meeting above, "other" finds none and is refused
  // with exit 2.
  auto wrong_case = find(std::string("other"), &p);
  EXPECT_EQ(wrong_case.error(), 2);
  EXPECT_EQ(p.json()["error"], "no_such_session");
  EXPECT_EQ(p.json()["which"], "other");
  EXPECT_EQ(p.json()["fix"], say::session_not_found(Lang::en, "other", "quorvel status"));
}

// Calls find_session() directly, because the fixture's find() passes the default Cmd(). The hint
// has to contain the command as Cmd::of(lib) spells it, so that it can be used for this library.
TEST_F(Sessions, TheHintCarriesALibraryThatIsNotTheDefault) {
  std::expected<FoundSession, Failure> got = std::unexpected(Failure{});
  auto p = env.run([&] {
    got = find_session(lib, std::string("x"), Cmd::of(lib), Lang::en);
    if (!got) (void)emit(json_mode(), got.error());
  });
  EXPECT_EQ(got.error().exit, Exit::usage);
  EXPECT_NE(p.json()["fix"].get<std::string>().find(Cmd::of(lib).say("status")), std::string::npos);
}

// One title on three meetings is refused with exit 2 and a list of the matches, newest first, with
// the undated one last. The same lookup is then repeated for the sentence output.
TEST_F(Sessions, TwoMeetingsOfOneTitleAreAmbiguous) {
  env.meeting(lib, "first", "Standup", "2024-01-01T09:00:00Z");
  env.meeting(lib, "second", "Standup", "2024-01-02T09:00:00Z");
  env.meeting(lib, "undated", "Standup", "soon");

  Printed p;
  auto got = find(std::string("Standup"), &p);
  EXPECT_EQ(got.error(), 2);
  const Json j = p.json();
  EXPECT_EQ(j["error"], "ambiguous_session");
  EXPECT_EQ(j["which"], "Standup");
  EXPECT_EQ(j["fix"], say::session_ambiguous(Lang::en, std::uint64_t{3}, "Standup"));
  ASSERT_EQ(j["matches"].size(), 3u);
  // Comparing the dump fixes the whole row: an added, missing or renamed key fails here, not just
  // a wrong value.
  EXPECT_EQ(j["matches"][0].dump(),
            Json({{"session", "second"}, {"path", (lib / "second").string()}, {"started_at", "2024-01-02T09:00:00Z"}})
                .dump());
  EXPECT_EQ(j["matches"][1]["session"], "first");
  EXPECT_EQ(j["matches"][2]["session"], "undated");

  auto text = find(std::string("Standup"), &p, sentences());
  EXPECT_EQ(text.error(), 2);
  // The printed time is in the machine's own zone, so the expected row is worked out with the same
  // zone; a fixed text would fail on machines set to another one.
  const core::contract::render::Zone zone = core::contract::render::local_zone();
  const std::string second_row = say::session_ambiguous_row(
      Lang::en, core::contract::render::local_stamp("2024-01-02T09:00:00Z", zone), "second");
  const std::string undated_row =
      say::session_ambiguous_row(Lang::en, text_by_id(Lang::en, sentence::status_date_unknown), "undated");
  // A missing row gives npos, the largest value. If `second_row` is missing this fails by itself,
  // but a missing `undated_row` would pass, which is why the next check is needed.
  EXPECT_LT(p.err.find(second_row), p.err.find(undated_row));
  EXPECT_NE(p.err.find(undated_row), std::string::npos);
}

// The dates run against the expected order: the live meeting is the oldest and the finished one
// the newest. Picking by date alone would fail the first two lookups.
TEST_F(Sessions, WithoutANameTheLiveThenTheLeftBehindThenTheNewest) {
  env.meeting(lib, "1-live", "A", "2024-01-01T09:00:00Z", "2024-01-01T09:00:00Z", state_of(RunState::recording, me));
  env.meeting(lib, "2-crashed", "B", "2024-01-02T09:00:00Z", "2024-01-02T09:00:00Z",
              state_of(RunState::recording, dead_pid()));
  env.meeting(lib, "3-done", "C", "2024-01-03T09:00:00Z", "2024-01-03T09:00:00Z");
  auto got = find(std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session.id(), "1-live");
  EXPECT_TRUE(got->chosen_without_name);

  // With the live one gone, two are left behind: a dead recorder from 2024 and a finalizing one
  // without a pid from 2023. The later of them is chosen, still ahead of the newer finished
  // meeting.
  fs::remove_all(lib / "1-live");
  env.meeting(lib, "0-stuck", "D", "2023-01-01T09:00:00Z", "2023-01-01T09:00:00Z",
              state_of(RunState::finalizing));
  EXPECT_EQ(find(std::nullopt)->session.id(), "2-crashed");  // the newest one left behind

  fs::remove_all(lib / "2-crashed");
  fs::remove_all(lib / "0-stuck");
  EXPECT_EQ(find(std::nullopt)->session.id(), "3-done");
}

// As text `y` looks later, 10:00 against 09:00, but it was created an hour before `x`.
TEST_F(Sessions, WithoutANameTheNewestByTheInstantOfCreation) {
  env.meeting(lib, "x", "A", "2024-01-01T09:00:00Z", "2024-01-01T09:00:00Z");
  // Written later as text, but created at 08:00 UTC.
  env.meeting(lib, "y", "B", "2024-01-01T08:00:00Z", "2024-01-01T10:00:00+02:00");
  EXPECT_EQ(find(std::nullopt)->session.id(), "x");
}

// With no name an empty library is exit 1. A name that can't be found is exit 2, even when the
// library folder isn't there.
TEST_F(Sessions, NoMeetingsAtAll) {
  Printed p;
  EXPECT_EQ(find(std::nullopt, &p).error(), 1);
  EXPECT_EQ(p.json()["error"], "no_session");
  EXPECT_EQ(p.json()["fix"], text_by_id(Lang::en, sentence::no_meetings_yet));

  // find() reads the fixture's `lib`, so changing it sends the next two lookups to a folder that
  // was never made.
  lib = env.root() / "unlistable";
  EXPECT_EQ(find(std::nullopt, &p).error(), 1);
  EXPECT_EQ(find(std::string("x"), &p).error(), 2);
}

// `live` and `file` have the same state and the same live pid and differ only in their sources, so
// it is the meta that tells a recording from a transcription.
TEST_F(Sessions, LiveAndRecording) {
  auto live = env.meeting(lib, "live", "A", "2024-01-01T09:00:00Z", std::nullopt, state_of(RunState::recording, me));
  auto dead = env.meeting(lib, "dead", "A", "2024-01-01T09:00:00Z", std::nullopt,
                          state_of(RunState::recording, dead_pid()));
  auto file = env.meeting(lib, "file", "A", "2024-01-01T09:00:00Z", std::nullopt, state_of(RunState::recording, me));
  // The whole meta is read, changed and written back, so the rest of it stays as env.meeting()
  // made it.
  Meta meta = *file.read_meta();
  meta.sources = {core::contract::session::Source::file};
  ASSERT_TRUE(file.write_meta(meta));

  EXPECT_TRUE(session_is_live(live.dir()));
  EXPECT_FALSE(session_is_live(dead.dir()));
  EXPECT_TRUE(meeting_is_recording(live.dir()));
  EXPECT_FALSE(meeting_is_recording(file.dir()));  // a transcription of an audio file
  // Breaks the meta of the meeting that just counted as recording, so the answer now has to come
  // without its sources.
  spill(live.meta_path(), "{");
  EXPECT_TRUE(meeting_is_recording(live.dir()));  // meta unreadable: still a recording
}

// A true result means the caller may go on. The lock file is rewritten between the checks while
// the meeting stays the same, so each check depends on the steps before it.
TEST_F(Sessions, LockStateLetsOwedJobsThrough) {
  auto s = env.meeting(lib, "m", "A", "2024-01-01T09:00:00Z");
  const auto& clock = core::clock::system();
  // Writes a lock as a process on this host would, with the pid and time of the test's choosing,
  // over whatever lock was there.
  auto lock_by = [&](std::uint32_t pid, const std::string& at) {
    spill(s.lock_path(), core::contract::lock::LockFile{pid, core::contract::lock::host_name(), at}.to_json());
  };
  EXPECT_TRUE(lock_state(s, clock));  // no lock file

  lock_by(me, clock.now_iso());
  EXPECT_FALSE(lock_state(s, clock));  // a live holder that runs no owed item

  // The lock file isn't touched here. The one change is a minutes job claimed by the same pid that
  // holds the lock, and that turns the refusal above into a pass.
  ASSERT_TRUE(s.update_state([&](State& st) {
    st.pending_intelligence.push_back(
        test_support::claimed(test_support::job(core::contract::session::Kind::minutes, "en"), me, clock.now_iso()));
  }));
  EXPECT_TRUE(lock_state(s, clock));  // the holder works on one of the meeting's owed items

  // The time is fresh, so it is the dead holder that lets this one through and not its age.
  lock_by(dead_pid(), clock.now_iso());
  EXPECT_TRUE(lock_state(s, clock));
  lock_by(me + 1000000, "2000-01-01T00:00:00Z");
  EXPECT_TRUE(lock_state(s, clock));  // expired
}

// A listening socket in place of a recorder's control socket.
class FakeRecorder {
 public:
  // Once listen() returns, a client can connect and send without anyone accepting; the connection
  // waits in the backlog until received() picks it up. That lets a test run the client and the
  // recorder in one thread.
  explicit FakeRecorder(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds, so the zeroed `addr` supplies the closing null.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~FakeRecorder() { ::close(fd_); }
  // What the first client sent, or nothing when none came.
  std::string received() {
    // A timeout of 0 doesn't wait: it only sees a client that has already connected. Call this
    // after the code under test has returned, or the answer is empty.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return "";
    int client = ::accept(fd_, nullptr, nullptr);
    char buf[256] = {};
    // Reads once, up to 255 bytes, which is enough for the one short line the tests expect. It
    // keeps a byte free at the end of `buf`.
    const ssize_t got = ::recv(client, buf, sizeof buf - 1, 0);
    ::close(client);
    // Zero, a client that closed without sending, and a negative error both come back as an empty
    // string.
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : "";
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The pid is alive, so the view belongs to the recorder: the refresh leaves that file as it is,
// writes meeting.md itself and asks over the socket for a new view.
TEST_F(Sessions, RefreshUnderALiveFinalizingRecorderLeavesItsViewAlone) {
  const fs::path socket = env.root() / "rec.sock";
  FakeRecorder recorder(socket);
  State st = state_of(RunState::finalizing, me);
  st.control_socket = socket.string();
  auto s = env.meeting(lib, "m", "A", "2024-01-01T09:00:00Z", std::nullopt, st);
  spill(s.view_path(), "owned by the recorder\n");

  EXPECT_EQ(liveness_for_refresh(s, core::clock::system()), Liveness::alive);
  ASSERT_TRUE(refresh_view(s, "en", core::clock::system()));
  EXPECT_EQ(slurp(s.view_path()), "owned by the recorder\n");
  EXPECT_TRUE(fs::exists(s.dir() / "meeting.md"));
  EXPECT_EQ(recorder.received(), "{\"do\":\"view\"}\n");
}

// The same setup with a dead pid. The socket still listens, so an empty received() shows that
// nothing was sent, not that nothing could be.
TEST_F(Sessions, RefreshAfterACrashRewritesTheView) {
  const fs::path socket = env.root() / "rec.sock";
  FakeRecorder recorder(socket);
  State st = state_of(RunState::recording, dead_pid());
  st.control_socket = socket.string();
  auto s = env.meeting(lib, "m", "A", "2024-01-01T09:00:00Z", std::nullopt, st);
  spill(s.view_path(), "stale\n");
  EXPECT_EQ(liveness_for_refresh(s, core::clock::system()), Liveness::gone);
  ASSERT_TRUE(refresh_view(s, "en", core::clock::system()));
  EXPECT_NE(slurp(s.view_path()), "stale\n");
  EXPECT_EQ(recorder.received(), "");  // nobody to tell
}

// Runs each state through both judgements. They agree except for a finished meeting whose pid is
// still alive: a refresh sees no recorder there, while a missing view still counts it as alive.
TEST_F(Sessions, LivenessByState) {
  const auto& clock = core::clock::system();
  struct Case {
    const char* what;
    State state;
    Liveness refresh;
    Liveness missing;
  };
  // Small differences decide the rows without a pid: recording is gone, recording while preparing
  // is none, and finalizing is left behind.
  const std::vector<Case> cases{
      {"recording live", state_of(RunState::recording, me), Liveness::alive, Liveness::alive},
      {"recording dead", state_of(RunState::recording, dead_pid()), Liveness::gone, Liveness::gone},
      {"starting", state_of(RunState::recording, std::nullopt, Detail::preparing), Liveness::none, Liveness::none},
      {"recording no pid", state_of(RunState::recording), Liveness::gone, Liveness::gone},
      {"finalizing left behind", state_of(RunState::finalizing), Liveness::left_behind, Liveness::left_behind},
      {"done with live pid", state_of(RunState::done, me), Liveness::none, Liveness::alive},
  };
  // Numbers the folders m0, m1 and so on, so that each case has a meeting of its own in the shared
  // library.
  int n = 0;
  for (const auto& c : cases) {
    auto s = env.meeting(lib, "m" + std::to_string(n++), "A", "2024-01-01T09:00:00Z", std::nullopt, c.state);
    EXPECT_EQ(liveness_for_refresh(s, clock), c.refresh) << c.what;
    EXPECT_EQ(liveness_for_missing_view(s, clock), c.missing) << c.what;
  }
  auto unreadable = env.meeting(lib, "u", "A", "2024-01-01T09:00:00Z");
  // A state that can't be parsed is judged as none, not as gone.
  spill(unreadable.state_path(), "{");
  EXPECT_EQ(liveness_for_refresh(unreadable, clock), Liveness::none);
}

// `written` is the state with the recorder's claim on it and `snapshot` the one with the final
// figures. The call clears the claim, takes over the figures and the error, and leaves the state
// at finalizing, although the snapshot says done.
TEST_F(Sessions, ReleasingTheRecordersClaim) {
  auto s = env.meeting(lib, "m", "A", "2024-01-01T09:00:00Z");
  State written = state_of(RunState::recording, me);
  written.control_socket = "/x";
  written.mic_on_resume = true;
  // One entry waiting, so that the empty list below shows it was cleared.
  written.pending_transcription.resize(1);
  State snapshot = state_of(RunState::done);
  snapshot.utterances = 4;
  snapshot.recognised = 3;
  snapshot.speakers = 2;
  snapshot.duration_s = 61.5;
  snapshot.error = "boom";
  int owed = 0;
  const Config config;
  // The callback only counts. It is called once here, because a config is given; the later call
  // passes nullptr and the count has to stay at 1.
  release_recorder_claim(written, snapshot, &config, s, [&](State&, const Config&, const Session&) { ++owed; });
  EXPECT_EQ(written.state, RunState::finalizing);
  // One check for all three parts of the claim; any of them left set makes it fail.
  EXPECT_FALSE(written.pid || written.control_socket || written.mic_on_resume);
  EXPECT_EQ(written.utterances, 4u);
  EXPECT_EQ(written.speakers, 2u);
  EXPECT_EQ(written.duration_s, 61.5);
  EXPECT_FALSE(written.transcribed_s);
  EXPECT_TRUE(written.pending_transcription.empty());
  EXPECT_EQ(written.error, "boom");
  EXPECT_EQ(owed, 1);
  release_recorder_claim(written, snapshot, nullptr, s, [&](State&, const Config&, const Session&) { ++owed; });
  EXPECT_EQ(owed, 1);  // no config: nothing owed
}

// A transcript with content keeps the folder even though the callback answers true at once. An
// empty transcript file counts as none, and that folder is removed.
TEST_F(Sessions, FailedStartIsCleanedUpUnlessItHasATranscript) {
  auto kept = env.meeting(lib, "kept", "A", "2024-01-01T09:00:00Z");
  spill(kept.transcript_path(), "{}\n");
  EXPECT_FALSE(remove_failed_start(kept.dir(), [] { return true; }));
  EXPECT_TRUE(fs::exists(kept.dir()));

  auto gone = env.meeting(lib, "gone", "A", "2024-01-01T09:00:00Z");
  spill(gone.transcript_path(), "");
  int polls = 0;
  // The count is raised before it is compared, so the callback answers false three times and true
  // on the fourth call.
  EXPECT_TRUE(remove_failed_start(gone.dir(), [&] { return ++polls > 3; }));
  EXPECT_FALSE(fs::exists(gone.dir()));
}

// The third argument decides which refusal comes out: without an error the meeting is locked, exit
// 7, and with an I/O error it is cannot_write, exit 1.
TEST_F(Sessions, Locked) {
  auto s = env.meeting(lib, "m", "A", "2024-01-01T09:00:00Z");
  int code = 0;
  auto j = env.run([&] { code = emit(json_mode(), locked_failure(Lang::en, s, std::nullopt)); }).json();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(j["error"], "locked");
  EXPECT_EQ(j["which"], "m");
  EXPECT_EQ(j["fix"], text_by_id(Lang::en, sentence::processed_elsewhere_wait));
  j = env.run([&] {
         code = emit(json_mode(), locked_failure(Lang::en, s, core::io::Error::make(core::io::Kind::other, "x")));
       }).json();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(j["error"], "cannot_write");
}

}  // namespace

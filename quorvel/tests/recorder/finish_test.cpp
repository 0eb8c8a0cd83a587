/*
 * Closes a live recording through finish_live and checks the records it leaves: metadata, state,
 * manifest, run log and notes. The fixture creates a meeting whose state looks like that of a
 * running recorder, and each test adds spoken lines with say, fills a LiveEnd with how the
 * recording ended, and passes both on through a Finishing. What is still owed to the intelligence
 * step is tested directly on owe_intelligence, with a fresh state for each case. The last test
 * fixes the words that name a stop reason in the log.
 */
#include "run/finish.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/filler.hpp"
#include "support/standup.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Kind;
using namespace std::chrono_literals;

// Passes on the real time, so a time in the records that equals a fixed text must have come from
// the LiveEnd and not from this clock.
class Now : public core::clock::Clock {
 public:
  core::clock::Time now() const override { return core::clock::system().now(); }
};

class Finish : public ::testing::Test {
 protected:
  void SetUp() override {
    core::contract::view::install_filler();
    scratch_.share_home();
    auto meta = test_support::standup_meta();
    meta.sources = {session::Source::mic};
    session::State state;
    // The state starts as a recorder at work leaves it, with a process number and a control
    // socket, so that a test can see the finish clear both. The number is this test's own, a
    // process that is alive.
    state.state = session::RunState::recording;
    state.pid = static_cast<std::uint32_t>(::getpid());
    state.control_socket = "/run/x.sock";
    auto made = session::Session::create(scratch_.root() / "library", test_support::standup_folder, meta, state);
    ASSERT_TRUE(made) << made.error().message();
    session_.emplace(std::move(*made));
    auto log = core::log::RunLog::open(session_->dir());
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
    config_.intelligence.mode = session::IntelligenceMode::skill;  // nothing is spawned
    config_.default_lang = "en";
  }
  // Appends one line, numbered from 1 because the counter goes up before its first use: the first
  // is u000001 from 1.0 to 1.5 s, the second u000002 from 2.0 to 2.5 s. The fixed zeros keep the
  // id at six digits up to nine lines.
  void say(std::string text, std::string speaker = "S1") {
    session::TranscriptLine line;
    line.id = "u00000" + std::to_string(++lines_);
    line.t0 = lines_;
    line.t1 = lines_ + 0.5;
    line.speaker = std::move(speaker);
    line.text = std::move(text);
    line.lang = "en";
    ASSERT_TRUE(session_->append_transcript(line));
  }
  std::string run_log() const { return program_test::slurp(log_->path()); }
  // Reduces the owed work to kind and language, in the stored order, so that a comparison checks
  // the order as well.
  std::vector<std::pair<Kind, std::string>> owed(const session::State& st) const {
    std::vector<std::pair<Kind, std::string>> out;
    for (const auto& p : st.pending_intelligence) out.emplace_back(p.kind, p.lang);
    return out;
  }

  program_test::Scratch scratch_;
  std::optional<session::Session> session_;
  std::optional<core::log::RunLog> log_;
  session::Config config_;
  Now clock_;
  int lines_ = 0;
};

// A stopped recording is sealed, finalised and closed as done.
TEST_F(Finish, ClosesAStoppedRecordingAsDone) {
  say("we agreed on the budget");
  quorvel::run::LiveEnd end;
  end.outcome.utterances = 1;
  end.outcome.recognised = 1;
  end.outcome.speakers = 1;
  // Three decimals on purpose: the state and the sealed log line must both show 12.35, rounded to
  // two places.
  end.outcome.audio_s = 12.345;
  end.position_s = 12.345;
  end.stopped_at = *core::clock::parse_rfc3339("2024-05-01T10:00:12Z");
  end.reason = session::StopReason::user;
  // The last two values are the route by which the stop came and its signal number. They end up in
  // the sealed line, where 0 is written as sig=- and, in a later test, 15 as sig=15.
  const quorvel::run::Finishing f{*session_, config_, clock_, &*log_, quorvel::strings::Lang::en, nullptr, {}, "socket",
                                  0};
  auto done = quorvel::run::finish_live(f, end);
  ASSERT_TRUE(done) << static_cast<int>(done.error().kind);

  const auto meta = session_->read_meta().value();
  EXPECT_EQ(meta.status, "done");
  EXPECT_EQ(meta.ended_at, "2024-05-01T10:00:12Z");
  EXPECT_EQ(meta.stop_reason, session::StopReason::user);
  const auto state = session_->read_state().value();
  EXPECT_EQ(state.state, session::RunState::done);
  EXPECT_FALSE(state.detail);
  EXPECT_FALSE(state.pid);
  EXPECT_FALSE(state.control_socket);
  EXPECT_EQ(state.audio_s, 12.35);
  EXPECT_FALSE(fs::exists(session_->lock_path()));
  const auto log = run_log();
  EXPECT_NE(log.find("finalized tried=0"), std::string::npos) << log;
  EXPECT_NE(log.find(" sealed utterances=1 recognised=1 speakers=1 audio_s=12.35 duration_s=12.35 stopped_by=stop "
                     "route=socket sig=- segments=0\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(session_->read_manifest().value()) << "the manifest is sealed";
}

// The notes are written once, from the closed records: never a card of a
// meeting still finalizing first.
TEST_F(Finish, WritesTheNotesOnceAsThoseOfAnEndedMeeting) {
  say("we agreed on the budget");
  // Non-blocking, so the reading loop below ends when the queue is empty instead of waiting for
  // another event.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch must stand before finish_live runs, since earlier writes are not reported. The two
  // events cover both ways a file can appear: renamed into place, or written directly and closed.
  ASSERT_GE(::inotify_add_watch(watch, session_->dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  quorvel::run::LiveEnd end;
  end.outcome.utterances = 1;
  end.stopped_at = *core::clock::parse_rfc3339("2024-05-01T10:00:12Z");
  const quorvel::run::Finishing f{*session_, config_, clock_, &*log_, quorvel::strings::Lang::en, nullptr, {}, "-",
                                  0};
  ASSERT_TRUE(quorvel::run::finish_live(f, end));
  int card_writes = 0;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && std::string_view(e->name) == "meeting.md") ++card_writes;
      // Records differ in size: a fixed header, then len bytes of padded name. Stepping by the
      // header alone would land inside the name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  ::close(watch);
  EXPECT_EQ(card_writes, 1);
  EXPECT_EQ(session_->read_meta().value().status, "done");
}

// No line is said and no reason is set, so the log gives end-of-input as the stop word even though
// the route is a signal: reason and route are logged independently.
TEST_F(Finish, AMeetingWithNothingSpokenOwesNothing) {
  quorvel::run::LiveEnd end;
  end.stopped_at = clock_.now();
  const quorvel::run::Finishing f{*session_, config_, clock_, &*log_, quorvel::strings::Lang::en, nullptr, {},
                                  "signal", 15};
  ASSERT_TRUE(quorvel::run::finish_live(f, end));
  const auto state = session_->read_state().value();
  EXPECT_EQ(state.state, session::RunState::done);
  EXPECT_TRUE(state.pending_intelligence.empty());
  EXPECT_NE(run_log().find(" stopped_by=end-of-input route=signal sig=15 "), std::string::npos) << run_log();
}

TEST_F(Finish, OwesTheMinutesByTheLibrarysSettings) {
  say("the travel costs are too high", "S1");
  session::State st;
  // With en as the default language, asking for both means minutes in en and then a translation to
  // zh. The setting stays on for the cases below, which share config_.
  config_.minutes_both_langs = true;
  quorvel::run::owe_intelligence(st, config_, *session_);
  // Someone heard without a name: the names come first.
  EXPECT_EQ(owed(st), (std::vector<std::pair<Kind, std::string>>{{Kind::names, "en"}, {Kind::minutes, "en"}, {Kind::translate, "zh"}}));

  session::State hosted;
  config_.intelligence.mode = session::IntelligenceMode::hosted;
  // An endpoint of spaces counts as none, and hosted mode without an endpoint owes nothing.
  config_.intelligence.endpoint = "  ";
  quorvel::run::owe_intelligence(hosted, config_, *session_);
  EXPECT_TRUE(hosted.pending_intelligence.empty());

  session::State waiting;
  config_.intelligence.mode = session::IntelligenceMode::byok;
  // One gap in the transcription is enough to hold back all intelligence work.
  waiting.pending_transcription.push_back({session::TranscriptionGap::model_missing, 0, std::nullopt});
  quorvel::run::owe_intelligence(waiting, config_, *session_);
  EXPECT_TRUE(waiting.pending_intelligence.empty()) << "the transcript comes first";
}

TEST(StopWords, ByReason) {
  using R = session::StopReason;
  // A missing reason has a word of its own, so the stopped_by field is filled even when nobody
  // asked for the stop.
  EXPECT_EQ(quorvel::run::stop_word(std::nullopt), "end-of-input");
  EXPECT_EQ(quorvel::run::stop_word(R::user), "stop");
  EXPECT_EQ(quorvel::run::stop_word(R::scheduled), "until");
  EXPECT_EQ(quorvel::run::stop_word(R::capture_lost), "capture_lost");
}

}  // namespace

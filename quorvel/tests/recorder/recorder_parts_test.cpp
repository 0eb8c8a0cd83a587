/*
 * Checks the recorder's smaller parts by calling them directly in the test process: reading a
 * source, recording who asked for a stop, reading a deadline, and editing the meeting's state. No
 * program is started here; where a Recorder appears, it only supplies a meeting on disk whose
 * state file the edits change and the test reads back.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "meeting/state_edits.hpp"
#include "recorder_fixture.hpp"
#include "run/failure.hpp"
#include "run/live.hpp"
#include "run/session.hpp"
#include "run/stop.hpp"
#include "strings/sentence.hpp"

namespace recorder_parts_test {

using namespace recorder_test;
using quorvel::run::Source;

TEST(RecorderSource, ReadsExactlyTheFourForms) {
  // `live` holds the microphone and system flags, `file` the path; a case with neither must be
  // refused.
  struct Case {
    std::string text;
    std::optional<std::pair<bool, bool>> live;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"mic", std::pair{true, false}, {}},   {"system", std::pair{false, true}, {}},
      {"both", std::pair{true, true}, {}},   {"file:/a b.m4a", {}, "/a b.m4a"},
      {"file:", {}, {}},                     {"MIC", {}, {}},
      {"mic,system", {}, {}},                {"", {}, {}},
      {" mic", {}, {}},
  };
  for (const auto& c : cases) {
    auto s = Source::parse(c.text);
    if (!c.live && !c.file) {
      EXPECT_FALSE(s) << c.text;
      continue;
    }
    ASSERT_TRUE(s) << c.text;
    // Checked for the live forms too, which must carry no path.
    EXPECT_EQ(s->file, c.file);
    if (c.live) {
      EXPECT_EQ(std::pair(s->mic, s->system), *c.live);
    }
  }
  EXPECT_EQ(Source::parse("system")->sources(), std::vector{session::Source::system});
  // The word names the kind of source only and leaves the path out.
  EXPECT_EQ(Source::parse("file:x")->word(), "file");
}

TEST(RecorderStop, TheFirstRouteAndSignalWin) {
  using quorvel::run::Route;
  quorvel::run::StopState by_signal;
  by_signal.by_signal(SIGTERM);
  by_signal.by_socket();
  // A later signal replaces neither the route nor the signal number: SIGTERM stays.
  by_signal.by_signal(SIGINT);
  EXPECT_TRUE(by_signal.requested().load());
  EXPECT_EQ(by_signal.route(), Route::signal);
  EXPECT_EQ(by_signal.signal(), static_cast<std::uint32_t>(SIGTERM));
  quorvel::run::StopState by_socket;
  EXPECT_FALSE(by_socket.requested().load());
  by_socket.by_socket();
  by_socket.by_signal(SIGTERM);
  EXPECT_EQ(by_socket.route(), Route::socket);
  // Route and signal are kept apart: the socket came first and stays the route, yet the first
  // signal after it is still noted.
  EXPECT_EQ(by_socket.signal(), static_cast<std::uint32_t>(SIGTERM));
}

TEST(RecorderDeadline, RefusesWhatDoesNotReadOrHasPassed) {
  const auto now = core::clock::parse_rfc3339("2026-03-01T10:00:00Z").value();
  auto later = quorvel::run::deadline("+90m", now);
  ASSERT_TRUE(std::holds_alternative<core::clock::Time>(later));
  // 10:00 and 90 minutes make 11:30, counted from the `now` passed in and not from the real clock.
  EXPECT_EQ(std::get<core::clock::Time>(later) - now, std::chrono::minutes(90));
  namespace sentence = quorvel::strings::sentence;
  using quorvel::strings::table::Sentence;
  EXPECT_EQ(std::get<Sentence>(quorvel::run::deadline("soon", now)), sentence::until_bad_form);
  // A negative offset does read, so it is refused as past and not as badly formed.
  EXPECT_EQ(std::get<Sentence>(quorvel::run::deadline("-5m", now)), sentence::until_in_the_past);
  // A deadline equal to `now` already counts as past.
  EXPECT_EQ(std::get<Sentence>(quorvel::run::deadline("2026-03-01T10:00:00Z", now)), sentence::until_in_the_past);
}

TEST(RecorderStateEdits, ChangeOnlyWhatTheyOwn) {
  Recorder r;
  const auto& s = r.meeting_session();
  const auto state_file = s.state_path();
  // Sets by hand what a recording with an interrupted capture looks like, as the edits below
  // depend on it.
  ASSERT_TRUE(s.update_state([](session::State& st) {
    st.state = session::RunState::recording;
    st.detail = session::Detail::interrupted;
  }));
  // Pausing while the capture is being opened again keeps its detail.
  ASSERT_TRUE(quorvel::run::update_state_on_event(s, {{1.0, std::nullopt}}, true, true));
  EXPECT_EQ(r.state()->detail, session::Detail::interrupted);
  EXPECT_EQ(r.state()->mic_on_resume, true);
  ASSERT_TRUE(quorvel::run::update_state_add_silent_track(s, session::Track::mic));
  // The second, identical call must not write the file again, which its unchanged modification
  // time shows; the track is listed once.
  const auto written = fs::last_write_time(state_file);
  ASSERT_TRUE(quorvel::run::update_state_add_silent_track(s, session::Track::mic));
  EXPECT_EQ(fs::last_write_time(state_file), written);
  EXPECT_EQ(r.state()->silent_tracks.size(), 1u);
  ASSERT_TRUE(quorvel::run::update_state_control_socket(s, fs::path("/run/x.sock")));
  ASSERT_TRUE(quorvel::run::update_state_control_socket(s, std::nullopt));
  // Searches the raw text, as a cleared socket must leave no key at all, not even an empty one.
  EXPECT_EQ(program_test::slurp(state_file).find("control_socket"), std::string::npos);
  // Once the meeting left recording, neither interruptions nor "stopping" are written.
  ASSERT_TRUE(s.update_state([](session::State& st) { st.state = session::RunState::finalizing; }));
  ASSERT_TRUE(quorvel::run::add_interruption(s, 3.456, "slept"));
  ASSERT_TRUE(quorvel::run::update_state_detail_stopping(s));
  // Both edits report success though they change nothing: a meeting that moved on is no error.
  EXPECT_TRUE(r.state()->interruptions.empty());
  EXPECT_EQ(r.state()->detail, session::Detail::interrupted);
}

TEST(RecorderStateEdits, MeetingTimeIsNeverNegativeAndStretchesNeverEndEarly) {
  const auto start = core::clock::parse_rfc3339("2026-03-01T10:00:00Z").value();
  // Five seconds before the start would be -5 and is held at 0.
  EXPECT_EQ(quorvel::run::at_s(start, start - std::chrono::seconds(5)), 0.0);
  // Rounded to hundredths: 12.345 s becomes 12.35.
  EXPECT_EQ(quorvel::run::at_s(start, start + std::chrono::milliseconds(12345)), 12.35);
  session::MicOff stretch{4.0, std::nullopt};
  quorvel::run::close_stretch(stretch, 2.0);
  // Closed at 2.0 although it began at 4.0, the stretch ends where it began, with no length
  // instead of a negative one.
  EXPECT_EQ(stretch.to_s, 4.0);
}

}  // namespace recorder_parts_test

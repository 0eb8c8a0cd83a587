/*
 * Judges whether a recording process is alive, gone or on another computer, from its pid and the
 * device name noted with it. The first test hands both values straight in; the second stores a
 * meeting and lets the device come from its meta. The live cases use the test's own pid, the dead
 * one a child that has exited but not been reaped.
 */
#include "contract/session/recorder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "contract/session/session.hpp"
#include "support/children.hpp"
#include "support/temp_home.hpp"

namespace {

namespace session = core::contract::session;
using core::platform::ThisDevice;
using session::Recorder;

TEST(RecorderOf, OneAnswerFromPidAndDevice) {
  const ThisDevice here{"Desk", {"desk-host"}, std::nullopt};
  // Reaped only after the table has run: until then the kernel keeps the pid taken, so no new
  // process can get the number and look alive.
  const pid_t dead = test_support::zombie();
  ASSERT_GT(dead, 0);
  const auto me = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
    const char* recorded_on;
    Recorder want;
  };
  const Case cases[] = {
      {"alive here", me, "Desk", Recorder::alive},
      {"alive under another name of this computer", me, "desk-host", Recorder::alive},
      {"no device recorded: counted as here", me, "", Recorder::alive},
      {"killed, not yet reaped", static_cast<std::uint32_t>(dead), "Desk", Recorder::gone},
      {"no pid", std::nullopt, "Desk", Recorder::gone},
      {"a pid beyond the signed range", 0x80000001u, "Desk", Recorder::gone},
      {"another computer: its pid says nothing here", me, "Laptop", Recorder::elsewhere},
      {"another computer, no pid", std::nullopt, "Laptop", Recorder::elsewhere},
  };
  for (const auto& c : cases) EXPECT_EQ(session::recorder_of(c.pid, c.recorded_on, here), c.want) << c.name;
  ::waitpid(dead, nullptr, 0);
}

TEST(RecorderOf, ReadsTheDeviceFromTheMeeting) {
  test_support::TempHome home{"recorder-of"};
  session::Meta meta;
  meta.title = "Weekly";
  meta.started_at = "2024-05-01T09:30:00Z";
  meta.device.name = "Laptop";
  session::State state;
  state.state = session::RunState::recording;
  state.pid = static_cast<std::uint32_t>(::getpid());
  auto made = session::Session::create(home.path() / "library", "m1", meta, state);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The pid is alive in both calls, so only the device name stored in the meta can turn the answer
  // from elsewhere to alive.
  EXPECT_EQ(session::recorder_of(*made, state, ThisDevice{"Desk", {}, std::nullopt}), Recorder::elsewhere);
  EXPECT_EQ(session::recorder_of(*made, state, ThisDevice{"Laptop", {}, std::nullopt}), Recorder::alive);
}

}  // namespace

/*
 * Gives each test its own scratch root with a library inside, fills it with meetings and runs the
 * program on it as a separate process. A test builds a State, passes it to meeting() to create the
 * session on disk, may add transcript lines, then calls run() and checks the outcome. What the
 * test writes and what the program reads meet only in those files, and the device name is shared
 * by both sides.
 */
#pragma once
// Meetings in every state, written with the core's own writers into a
// library under a temporary root, and the built program run against it.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "json/strict.hpp"
#include "support/children.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/recorded_on.hpp"

namespace meeting_fixture {

namespace fs = std::filesystem;
using core::contract::session::Detail;
using core::contract::session::Meta;
using core::contract::session::RunState;
using core::contract::session::Session;
using core::contract::session::Source;
using core::contract::session::State;
using program_test::Outcome;

using test_support::dead_pid;
using test_support::spill;

// Goes into a meeting's meta by default and into the program's environment, so the two agree. Pass
// another machine to meeting() for a recording made elsewhere.
inline const std::string device = "test-box";

// A line of S1 added to the meeting's transcript.
inline void add_line(const Session& s, const std::string& id, double t0, double t1, const std::string& text) {
  // Returns void because ASSERT_TRUE needs that; a failed append leaves this helper, not the
  // calling test.
  core::contract::session::TranscriptLine l;
  l.id = id;
  l.t0 = t0;
  l.t1 = t1;
  l.speaker = "S1";
  l.text = text;
  ASSERT_TRUE(s.append_transcript(l).has_value());
}

class Library : public ::testing::Test {
 protected:
  // Must stay declared before lib, whose initial value is taken from its root.
  program_test::Scratch scratch;
  fs::path lib = scratch.root() / "lib";

  void SetUp() override {
    test_support::make_library(lib);
  }

  // Without a pid or detail the state names no recorder, as suits an ended meeting.
  static State state(RunState run, std::optional<std::uint32_t> pid = std::nullopt,
                     std::optional<Detail> detail = std::nullopt) {
    State s;
    s.state = run;
    s.pid = pid;
    s.detail = detail;
    s.since = "2024-01-01T10:00:00Z";
    return s;
  }

  Session meeting(const std::string& name, State st, const std::string& title = "Weekly",
                  const std::string& started_at = "2024-01-01T10:00:00Z",
                  std::vector<Source> sources = {Source::mic, Source::system}, std::string machine = device) {
    Meta meta;
    meta.title = title;
    meta.started_at = started_at;
    meta.sources = std::move(sources);
    meta.device = test_support::recorded_on(std::move(machine));
    // Only done is written as "done"; any other state, failed included, gets "recording" here.
    meta.status = st.state == RunState::done ? "done" : "recording";
    auto made = Session::create(lib, name, meta, st);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return *made;
  }

  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The option goes in front of the command: {"status", "m"} runs as --library, the path,
    // status, m.
    args.insert(args.begin(), {"--library", lib.string()});
    env.push_back("QUORVEL_DEVICE_NAME=" + device);
    return scratch.run(args, env);
  }

  // The environment `run` gives the program, for a run the test starts by itself (one killed midway).
  std::vector<std::string> program_environment() const {
    // This is a whole environment, not additions to one. Time zone and language are fixed so that
    // printed times and words don't depend on the computer.
    std::vector<std::string> environment{"HOME=" + scratch.home().string(),
                                         "QUORVEL_APP_DATA=" + scratch.app().string(),
                                         "PATH=/usr/bin:/bin",
                                         "TZ=UTC",
                                         "LANG=en_US.UTF-8",
                                         "QUORVEL_DEVICE_NAME=" + device};
    for (auto& e : test_support::sanitizer_options()) environment.push_back(e);
    return environment;
  }

  static core::json::Json json_of(const Outcome& r) { return core::json::Json::parse(r.out); }
};

}  // namespace meeting_fixture

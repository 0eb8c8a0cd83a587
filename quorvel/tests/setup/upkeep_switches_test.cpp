// `logs debug` and the permission commands run as a person would: the debug
// window opened, shortened and closed; the two permissions and the tone
// check on a private sound server, with a track missing and with no server.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "../support/program.hpp"
#include "capture/sound_server.hpp"
#include "cli/manage/logs.hpp"
#include "clock.hpp"
#include "json/strict.hpp"

namespace upkeep_switches_test {

using program_test::Scratch;
using program_test::slurp;
namespace fs = std::filesystem;
using Json = core::json::Json;

Json json_of(const std::string& out) {
  auto v = Json::parse(out, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << out;
  return v.is_discarded() ? Json() : v;
}

TEST(DebugSwitch, LengthsAreReadAsTyped) {
  using quorvel::cli::manage::debug_length;
  using std::chrono::minutes;
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"30m", 30}, {" 2h ", 120}, {"1440m", 1440}, {"24h", 1440}, {"1m", 1}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(debug_length(text), minutes(want));
  }
  for (const std::string bad : {"25h", "0m", "1441m", "+5m", "-5m", "5", "5s", "5 m", "1.5h", "m", "",
                                "99999999999h", "4294967295h", "5\xd0\xbc"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(debug_length(bad));
  }
}

TEST(DebugSwitch, OnForALengthThenOff) {
  Scratch s;
  const fs::path until_file = s.app() / "logs" / "debug-until";
  const auto before = core::clock::system().now();
  auto r = s.run({"--json", "logs", "debug", "on"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto until = core::clock::parse_rfc3339(json_of(r.out).value("debug_until", ""));
  ASSERT_TRUE(until) << r.out;
  EXPECT_NEAR(std::chrono::duration<double>(*until - before).count(), 3600.0, 30.0);
  EXPECT_TRUE(fs::exists(until_file));

  // A second `on` replaces the expiry, also with a shorter one.
  r = s.run({"logs", "debug", "on", "--for", "30m"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Detailed logging is on until "), std::string::npos) << r.out;

  r = s.run({"--json", "logs", "debug", "on", "--for", "25h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r.out).value("error", ""), "bad_duration");
  EXPECT_EQ(json_of(r.out).value("which", ""), "--for");

  r = s.run({"--json", "logs", "debug", "off", "--for", "5m"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r.out).value("error", ""), "usage");
  EXPECT_TRUE(fs::exists(until_file));

  r = s.run({"logs", "debug", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Logging is back to normal.\n");
  EXPECT_FALSE(fs::exists(until_file));
  // Off when it is off already is no error.
  EXPECT_EQ(s.run({"logs", "debug", "off"}).code, 0);
}

TEST(DebugSwitch, AnExpiryPastMidnightSaysTomorrow) {
  // A zone where it is now 23:xx, so an hour later is tomorrow there.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  if (utc.tm_min >= 58) GTEST_SKIP() << "too close to the hour to pin the zone";
  int east = ((23 - utc.tm_hour) % 24 + 24) % 24;  // hours ahead of UTC, within a real zone's range
  if (east > 12) east -= 24;
  Scratch s;
  // POSIX zones count hours west of UTC.
  const auto r = s.run({"logs", "debug", "on", "--for", "1h"}, {"TZ=QQQ" + std::to_string(-east)});
  const std::time_t later = std::time(nullptr);
  ASSERT_EQ(r.code, 0) << r.err;
  // The program read the clock between the two readings here: on a slow run,
  // a minute later than the first.
  bool said = false;
  for (std::time_t t = now - now % 60; t <= later; t += 60) {
    std::tm at{};
    ::gmtime_r(&t, &at);
    char minute[3];
    std::snprintf(minute, sizeof minute, "%02d", at.tm_min);
    said = said || r.out.find(std::string("until tomorrow at 00:") + minute) != std::string::npos;
  }
  EXPECT_TRUE(said) << r.out;
}

std::vector<std::string> sound_env() {
  std::vector<std::string> env;
  for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Each probe child has one second to answer; a slow start (a loaded machine,
// a sanitized build) turns an answer into "cannot_check". Ask again, within a
// deadline, until the tracks the server has answer "granted".
program_test::Outcome permissions_once_answered(Scratch& s, bool mic_too) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * test_support::slowdown();
  for (;;) {
    auto r = s.run({"--json", "permissions"}, sound_env());
    const auto rows = json_of(r.out)["permissions"];
    if (r.code != 0 || (rows.is_array() && rows.size() == 2 && rows[1]["why"] == "granted" &&
         (!mic_too || rows[0]["why"] == "granted")) ||
        std::chrono::steady_clock::now() > deadline)
      return r;
  }
}

TEST(Permissions, OnAPrivateSoundServer) {
  test_support::SoundServer server;
  ASSERT_TRUE(server.up());
  Scratch s;
  auto r = permissions_once_answered(s, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r.out), Json::parse(R"({"permissions":[{"which":"mic","why":"granted"},{"which":"system","why":"granted"}]})"));
  r = s.run({"permissions"}, sound_env());
  EXPECT_EQ(r.out, "Microphone: allowed.\nSystem audio: allowed.\n");

  // Asking shows no dialog here and answers the same.
  r = s.run({"--json", "permissions", "ask"}, sound_env());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r.out)["permissions"][1]["why"], "granted");

  // The tone is heard on the system track.
  r = s.run({"_hear-tone"}, sound_env());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const auto heard = json_of(r.out);
  EXPECT_EQ(heard.value("why", ""), "granted");
  EXPECT_EQ(heard.value("played", 0.0), 0.001);
  EXPECT_TRUE(heard.contains("heard")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(Permissions, AMissingMicrophoneAndNoServer) {
  test_support::SoundServer server;
  ASSERT_TRUE(server.up());
  Scratch s;
  server.pactl({"set-default-source", "nothing-here"});
  server.pactl({"unload-module", server.module_with("source_name=mic ")});
  server.pactl({"unload-module", server.module_with("source_name=mic2")});
  auto r = permissions_once_answered(s, false);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = json_of(r.out)["permissions"];
  EXPECT_NE(rows[0]["why"], "granted") << r.out;
  EXPECT_EQ(rows[1]["why"], "granted") << r.out;
  // The server answers: the missing device is said, with the sound settings
  // to look at, in both languages, asked or read; nothing sends anyone to macOS.
  struct Said {
    std::string lang, mic;
  } said[] = {
      {"LANG=en_US.UTF-8", "Microphone: the sound server has no such device now. A track is allowed while the sound "
                           "server answers and its device is there: connect one or choose it in the sound settings, or "
                           "run pavucontrol --tab=4.\n"},
      {"LANG=zh_CN.UTF-8", "麦克风：声音服务器现在没有这个设备。只要声音服务器应答、设备存在，就可以录：请接上设备，或在「声音设置」中选好它，"
                           "或运行：pavucontrol --tab=4\n"},
  };
  for (const auto& c : said)
    for (const auto& args : std::vector<std::vector<std::string>>{{"permissions"}, {"permissions", "ask"}}) {
      auto env = sound_env();
      env.push_back(c.lang);
      r = s.run(args, env);
      EXPECT_TRUE(r.out.starts_with(c.mic)) << c.lang << " " << args.back() << "\n" << r.out;
      for (const char* wrong : {"System Settings", "macOS", "x-apple", "系统设置", "first time you record", "第一次录音"})
        EXPECT_EQ(r.out.find(wrong), std::string::npos) << wrong << "\n" << r.out;
    }

  server.stop();
  r = s.run({"--json", "permissions"}, sound_env());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r.out), Json::parse(R"({"permissions":[{"which":"mic","why":"cannot_check"},{"which":"system","why":"cannot_check"}]})"));
  r = s.run({"permissions"}, sound_env());
  EXPECT_NE(r.out.find("System audio: can't be checked, because no sound server answers."), std::string::npos) << r.out;
  // Without system audio the tone check starts no child and says why.
  r = s.run({"_hear-tone"}, sound_env());
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "{\"why\":\"cannot_check\"}\n");
}

// No sound server at all: both commands say so in either language, and
// neither gives the advice meant for a system that keeps permissions.
TEST(Permissions, NoSoundServerAnswers) {
  Scratch s;
  struct Case {
    std::string lang, mic, system;
  } cases[] = {
      {"LANG=en_US.UTF-8", "Microphone: can't be checked, because no sound server answers. Start the sound server "
                           "(PulseAudio, or PipeWire's pulse server), then run this again.",
       "System audio: can't be checked, because no sound server answers."},
      {"LANG=zh_CN.UTF-8", "没有声音服务器应答，无法检查。请先启动声音服务器（PulseAudio，或 PipeWire 的 pulse 服务），再运行一次。",
       "没有声音服务器应答"},
  };
  for (const auto& c : cases) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"permissions"}, {"permissions", "ask"}}) {
      SCOPED_TRACE(c.lang + " " + args.back());
      const auto r = s.run(args, {"PULSE_SERVER=unix:/nonexistent/quorvel-no-server", c.lang});
      ASSERT_EQ(r.code, 0) << r.err;
      const auto lines = r.out.substr(0, r.out.find('\n'));
      EXPECT_NE(lines.find(c.mic), std::string::npos) << r.out;
      EXPECT_NE(r.out.substr(lines.size()).find(c.system), std::string::npos) << r.out;
      for (const char* wrong : {"System Settings", "macOS", "系统设置", "first time you record", "第一次录音"})
        EXPECT_EQ(r.out.find(wrong), std::string::npos) << wrong << "\n" << r.out;
    }
  }
  const auto r = s.run({"--json", "permissions", "ask"}, {"PULSE_SERVER=unix:/nonexistent/quorvel-no-server"});
  EXPECT_EQ(json_of(r.out), Json::parse(R"({"permissions":[{"which":"mic","why":"cannot_check"},{"which":"system","why":"cannot_check"}]})"));

  // doctor says the same, as checks that need attention.
  const auto doctor = s.run({"doctor"}, {"PULSE_SERVER=unix:/nonexistent/quorvel-no-server", "LANG=en_US.UTF-8"});
  EXPECT_EQ(doctor.out.find("first time you record"), std::string::npos) << doctor.out;
  const auto rows = json_of(s.run({"--json", "doctor"}, {"PULSE_SERVER=unix:/nonexistent/quorvel-no-server"}).out)["checks"];
  std::vector<std::string> fixes;
  for (const auto& row : rows)
    if (row["name"] == "permission") {
      EXPECT_FALSE(row["ok"].get<bool>()) << row.dump();
      fixes.push_back(row.value("fix", ""));
    }
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[0], cases[0].mic);
  EXPECT_TRUE(fixes[1].starts_with(cases[0].system)) << fixes[1];
}

TEST(Permissions, StandingsAsTheProbeReportsThem) {
  Scratch s;
  const std::string replay = "QUORVEL_CAPTURE_REPLAY=a.wav#permission=denied,b.wav#permission=not_asked";
  const auto r = s.run({"permissions"}, {replay});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Microphone: refused. Turn it on in the sound settings, or run pavucontrol --tab=4."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("System audio: not checked yet. Nothing asks on this computer"), std::string::npos) << r.out;
  EXPECT_EQ(s.run({"_hear-tone"}, {replay}).out, "{\"why\":\"not_asked\"}\n");
}

}  // namespace upkeep_switches_test

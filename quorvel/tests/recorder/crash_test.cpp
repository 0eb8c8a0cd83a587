// A recorder killed with SIGKILL in the middle of a recording, then its
// meeting's unsealed segments recovered: nothing it had written is lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "audio/recover.hpp"
#include "audio/wav.hpp"
#include "contract/session/manifest.hpp"
#include "../support/models.hpp"
#include "support/env.hpp"
#include "support/log_text.hpp"
#include "recorder_fixture.hpp"

namespace {

using namespace recorder_test;

using test_support::count_of;

// Samples in a segment file as the disk holds it, header or not.
std::uint64_t samples_on_disk(const fs::path& file) {
  std::error_code ec;
  const auto bytes = fs::file_size(file, ec);
  return ec || bytes <= 44 ? 0 : (bytes - 44) / 2;
}

TEST(RecorderCrash, EverySampleWrittenBeforeAKillIsRecovered) {
  Recorder r;
  // With the speech models, so that lines are in the transcript by the kill.
  ASSERT_TRUE(program_test::install_models(r.app()));
  // Segments cut every second, so the kill finds sealed ones and open ones.
  r.start(r.replay(30, "#segment=1", "#segment=1"));
  // Loading the speech models comes first, and takes longer on a busy machine.
  auto capturing = [&] {
    auto s = r.state();
    return s && s->pid && s->control_socket && s->detail == core::contract::session::Detail::capturing;
  };
  ASSERT_TRUE(wait_for(capturing, std::chrono::seconds(40))) << r.output() << r.log_text();
  const fs::path audio = r.app() / "audio" / r.meeting().filename();
  // Mid-recording: both tracks have sealed segments and are writing their next.
  auto writing = [&] {
    if (program_test::slurp(r.meeting_session().transcript_path()).empty()) return false;
    const std::string log = r.log_text();
    if (count_of(log, "segment_sealed file=mic-") < 2 || count_of(log, "segment_sealed file=system-") < 2) return false;
    auto manifest = r.meeting_session().read_manifest();
    if (!manifest || !*manifest) return false;
    std::set<std::string> listed;
    for (const auto& s : (*manifest)->segments) listed.insert(s.file);
    int open_with_audio = 0;
    for (const auto& e : fs::directory_iterator(audio))
      if (!listed.contains(e.path().filename().string()) && samples_on_disk(e.path()) > 0) ++open_with_audio;
    return open_with_audio == 2;
  };
  ASSERT_TRUE(wait_for(writing, std::chrono::seconds(20))) << r.log_text();
  ASSERT_EQ(::kill(r.pid(), SIGKILL), 0);
  EXPECT_EQ(r.wait_exit(), 128 + SIGKILL);

  // What the killed recorder left: its manifest, its files, its transcript.
  auto before = r.meeting_session().read_manifest();
  ASSERT_TRUE(before && *before);
  const auto listed_before = (*before)->segments;
  // A file cut just before the kill may hold no sample yet: recovery drops it.
  std::map<std::string, std::uint64_t> on_disk;
  for (const auto& e : fs::directory_iterator(audio))
    if (const auto n = samples_on_disk(e.path()); n > 0) on_disk[e.path().filename().string()] = n;
  std::set<std::string> unlisted;
  for (const auto& [name, n] : on_disk)
    if (std::none_of(listed_before.begin(), listed_before.end(), [&](const auto& s) { return s.file == name; }))
      unlisted.insert(name);
  EXPECT_GE(unlisted.size(), 1u);
  const std::string transcript_before = program_test::slurp(r.meeting_session().transcript_path());
  EXPECT_FALSE(transcript_before.empty());

  test_support::Env env;
  env.set("QUORVEL_APP_DATA", r.app().string());
  auto log = core::log::RunLog::open(r.meeting());
  ASSERT_TRUE(log);
  const auto recovered = core::audio::recover::recover_unsealed(r.meeting_session(), {device, std::nullopt}, &*log,
                                                                core::clock::system());
  EXPECT_EQ(std::set<std::string>(recovered.added.begin(), recovered.added.end()), unlisted);
  EXPECT_TRUE(recovered.set_aside.empty());

  auto after = r.meeting_session().read_manifest();
  ASSERT_TRUE(after && *after);
  const auto& segments = (*after)->segments;
  // Nothing the manifest listed is gone, and every file is listed now.
  for (const auto& s : listed_before)
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [&](const auto& a) { return a == s; })) << s.file;
  EXPECT_EQ(segments.size(), on_disk.size());
  // The transcript keeps every line already appended.
  EXPECT_TRUE(program_test::slurp(r.meeting_session().transcript_path()).starts_with(transcript_before));

  // Each track's segments, in order, hold the replayed audio from its first
  // sample on, and at least every sample the files held at the kill.
  for (const auto& [word, source] : {std::pair{"mic", r.root() / "mic.wav"}, std::pair{"system", r.root() / "system.wav"}}) {
    auto played = core::audio::read_wav(source);
    ASSERT_TRUE(played);
    std::vector<const session::Segment*> mine;
    for (const auto& s : segments)
      if (session::word(s.track) == word) mine.push_back(&s);
    std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->t0_samples < b->t0_samples; });
    std::vector<float> kept;
    std::uint64_t at_kill = 0;
    for (const auto* s : mine) {
      auto pcm = core::audio::read_wav(audio / s->file);
      ASSERT_TRUE(pcm) << s->file;
      EXPECT_EQ(pcm->samples.size(), on_disk[s->file]) << s->file;
      EXPECT_NEAR(s->duration_s, static_cast<double>(pcm->samples.size()) / 16000.0, 0.005) << s->file;
      at_kill += on_disk[s->file];
      kept.insert(kept.end(), pcm->samples.begin(), pcm->samples.end());
    }
    ASSERT_EQ(kept.size(), at_kill) << word;
    ASSERT_LE(kept.size(), played->samples.size()) << word;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (std::fabs(kept[i] - played->samples[i]) > 1.5f / 32768.0f) ++differ;
    EXPECT_EQ(differ, 0u) << word << ": " << kept.size() << " samples";
  }
}


// A segment is placed where the run log says it opened, whatever its file's
// time says; one whose opening never reached the run log is kept aside whole.
TEST(RecorderCrash, RecoveryPlacesSegmentsByTheirOpeningAndKeepsUnopenedOnesAside) {
  Recorder r;
  // Segments cut every six seconds; the system track starts three seconds
  // later, so its cuts fall between the microphone's, with room on either side
  // for a busy machine between the test's steps.
  r.start(r.replay(30, "#segment=6", "#segment=6#hands-over-nothing=0-3"));
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
  const fs::path audio = r.app() / "audio" / r.meeting().filename();
  ASSERT_TRUE(wait_for([&] { return r.log_text().find("segment_opened file=system-3.wav ") != std::string::npos; }))
      << r.log_text();
  // From here on nothing reaches the run log, as if the recorder died before
  // it logged the opening of the microphone's next segment.
  const fs::path kept = r.run_log().string() + ".kept";
  fs::rename(r.run_log(), kept);
  fs::create_directory(r.run_log());
  ASSERT_EQ(program_test::slurp(kept).find("segment_opened file=mic-4.wav"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return samples_on_disk(audio / "mic-4.wav") > 0; }));
  ASSERT_EQ(::kill(r.pid(), SIGKILL), 0);
  EXPECT_EQ(r.wait_exit(), 128 + SIGKILL);
  fs::remove(r.run_log());
  fs::rename(kept, r.run_log());

  auto before = r.meeting_session().read_manifest();
  ASSERT_TRUE(before && *before);
  auto listed = [](const session::AudioManifest& m, const std::string& name) {
    return std::find_if(m.segments.begin(), m.segments.end(), [&](const auto& s) { return s.file == name; });
  };
  const std::string mic_bytes = program_test::slurp(audio / "mic-4.wav");
  // File times that say otherwise: an hour after the start.
  const auto meta = r.meta();
  ASSERT_TRUE(meta);
  const auto started = core::clock::parse_rfc3339(meta->started_at);
  ASSERT_TRUE(started);
  for (const auto& e : fs::directory_iterator(audio)) {
    if (listed(**before, e.path().filename().string()) != (*before)->segments.end()) continue;
    const auto t = std::chrono::duration_cast<std::chrono::seconds>((*started + std::chrono::hours(1)).time_since_epoch());
    const timespec ts{static_cast<time_t>(t.count()), 0};
    const timespec both[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), both, 0), 0);
  }

  test_support::Env env;
  env.set("QUORVEL_APP_DATA", r.app().string());
  auto log = core::log::RunLog::open(r.meeting());
  ASSERT_TRUE(log);
  const auto recovered = core::audio::recover::recover_unsealed(r.meeting_session(), {device, std::nullopt}, &*log,
                                                                core::clock::system());
  auto after = r.meeting_session().read_manifest();
  ASSERT_TRUE(after && *after);
  const std::string text = r.log_text();

  // The system track's open segment begins where its previous one ended, as its opening said.
  EXPECT_NE(std::find(recovered.added.begin(), recovered.added.end(), "system-3.wav"), recovered.added.end());
  const auto three = listed(**after, "system-3.wav");
  const auto two = listed(**after, "system-2.wav");
  ASSERT_NE(three, (*after)->segments.end());
  ASSERT_NE(two, (*after)->segments.end());
  auto two_audio = core::audio::read_wav(audio / "system-2.wav");
  ASSERT_TRUE(two_audio);
  ASSERT_TRUE(three->t0_samples && two->t0_samples);
  EXPECT_EQ(*three->t0_samples, *two->t0_samples + two_audio->samples.size());
  EXPECT_NE(text.find("segment_opened file=system-3.wav at_samples=" + std::to_string(*three->t0_samples) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(three->t0_wall, core::clock::iso(*started + std::chrono::milliseconds(*three->t0_samples / 16)));

  // The microphone's is kept aside whole, and told.
  EXPECT_NE(std::find(recovered.set_aside.begin(), recovered.set_aside.end(), "mic-4.wav"), recovered.set_aside.end());
  EXPECT_EQ(listed(**after, "mic-4.wav"), (*after)->segments.end());
  EXPECT_FALSE(fs::exists(audio / "mic-4.wav"));
  EXPECT_EQ(program_test::slurp(audio / "mic-4.wav.partial"), mic_bytes);
  EXPECT_NE(text.find("partial_segment_kept file=mic-4.wav\n"), std::string::npos) << text;
}

// Killed while the first person is still speaking, before the transcript has
// a line: sealing hears the recovered audio all the same, and the meeting is
// done with its lines.
TEST(RecorderCrash, AKillBeforeTheFirstLineStillGivesATranscript) {
  Recorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  // One long run of speech with no pause in it, so that no line ends before the kill.
  const auto mic = speech_wav(r.root(), "mic",
                              "we are going to talk about the budget for the next quarter and the plan for hiring new "
                              "people in the spring and then the travel costs that keep going up every single month",
                              "en-us", 20);
  const fs::path quiet = r.root() / "quiet.wav";
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 '" + quiet.string() + "' trim 0 20").c_str()), 0);
  r.start(mic.string() + "," + quiet.string());
  ASSERT_TRUE(wait_for([&] { return r.state() && r.state()->detail == session::Detail::capturing; },
                       std::chrono::seconds(40)))
      << r.output() << r.log_text();
  ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 3.0; })) << r.log_text();
  ASSERT_EQ(::kill(r.pid(), SIGKILL), 0);
  EXPECT_EQ(r.wait_exit(), 128 + SIGKILL);
  ASSERT_EQ(program_test::slurp(r.meeting_session().transcript_path()), "") << "a line came before the kill";

  auto [code, out] = r.command({"stop"});
  EXPECT_EQ(code, 0) << out << r.log_text();
  const auto lines = r.meeting_session().transcript_view();
  ASSERT_TRUE(lines);
  EXPECT_FALSE(lines->empty()) << r.log_text();
  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, session::RunState::done) << r.log_text();
  EXPECT_GT(state->recognised, 0u);
  EXPECT_EQ(r.meta()->status, "done");
  EXPECT_EQ(r.log_text().find("why=no_transcript"), std::string::npos) << r.log_text();
}

}  // namespace

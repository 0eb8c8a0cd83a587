// `transcribe` run as a process: its refusals before anything is made, and
// recordings of espeak-ng speech in the forms people have (wav, m4a, mp3)
// turned into done meetings with the generated models installed.
#include <tuple>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "../support/models.hpp"
#include "../support/terminal.hpp"
#include "meeting_fixture.hpp"

namespace {

using namespace meeting_fixture;
using core::json::Json;

class Transcribe : public Library {
 protected:
  // Two voices, one after the other, in `ext` made by ffmpeg.
  fs::path speech(const std::string& ext) {
    const fs::path dir = scratch.root() / "voices";
    fs::create_directories(dir);
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string();
    const fs::path wav = dir / "call.wav";
    std::string command = "espeak-ng -v en-us -s 150 -w '" + a + "' 'good morning everyone and welcome' && " +
                          "espeak-ng -v en-gb -s 140 -w '" + b + "' 'thank you let us begin with the plan' && " +
                          "sox '" + a + "' '" + b + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' pad 0.3 0.5";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    if (ext == "wav") return wav;
    const fs::path out = dir / ("call." + ext);
    command = "ffmpeg -loglevel error -y -i '" + wav.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  // Utterances at known times in digital silence: each espeak-ng utterance
  // trimmed by sox to where it sounds, `gaps[i]` seconds of silence before
  // utterance i and the last gap after the last. Also the times of each.
  std::pair<fs::path, std::vector<std::pair<double, double>>> spaced(const std::string& name,
                                                                     const std::vector<std::string>& said,
                                                                     const std::vector<double>& gaps) {
    const fs::path dir = scratch.root() / name;
    fs::create_directories(dir);
    std::string parts;
    std::vector<std::pair<double, double>> times;
    double at = 0.0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      const std::string gap = (dir / ("gap" + std::to_string(i) + ".wav")).string();
      std::string command = "sox -n -r 16000 -c 1 -b 16 '" + gap + "' trim 0 " + std::to_string(gaps[i]);
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      parts += " '" + gap + "'";
      at += gaps[i];
      if (i == said.size()) break;
      const std::string raw = (dir / ("raw" + std::to_string(i) + ".wav")).string();
      const std::string cut = (dir / ("cut" + std::to_string(i) + ".wav")).string();
      command = "espeak-ng -v en-us -s 150 -w '" + raw + "' '" + said[i] + "' && sox '" + raw +
                "' -r 16000 -c 1 -b 16 '" + cut + "' silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      parts += " '" + cut + "'";
      const double length = seconds_of(cut);
      times.emplace_back(at, at + length);
      at += length;
    }
    const fs::path out = dir / (name + ".wav");
    const std::string command = "sox" + parts + " '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return {out, times};
  }

  static double seconds_of(const std::string& file) {
    const std::string command = "soxi -D '" + file + "'";
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return 0.0;
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    return read ? std::strtod(buf, nullptr) : 0.0;
  }

  std::vector<fs::path> meetings() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(lib))
      if (e.is_directory() && e.path().filename() != ".quorvel") out.push_back(e.path());
    return out;
  }
};

TEST_F(Transcribe, RefusalsComeBeforeAnythingIsMade) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const fs::path dir = scratch.root() / "files";
  spill(dir / "report.m4a", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n");
  spill(dir / "empty.wav", "");
  fs::create_directories(dir / "folder.wav");
  // A WAV header of 16 kHz mono 16 bit with no samples.
  std::string header("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
                     "data\x00\x00\x00\x00", 44);
  spill(dir / "silent.wav", header);
  fs::create_symlink("loop.wav", dir / "loop.wav");
  const std::string good = speech("wav").string();
  // Sound the decoder doesn't take: refused before any meeting is named.
  const std::string flac = speech("flac").string(), ogg = speech("ogg").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string code;
    std::string sentence;
  } cases[] = {
      {{(dir / "report.m4a").string()}, {}, "not_media", "That isn't a recording; it is a PDF."},
      {{(dir / "empty.wav").string()}, {}, "unreadable_audio", "That file is empty."},
      {{(dir / "folder.wav").string()}, {}, "not_a_file", "That is a folder, not a recording."},
      // The sentence's full stop does not name ".": the blame line does.
      {{"."}, {}, "not_a_file", "That is a folder, not a recording.\nThe problem is with \".\"."},
      {{(dir / "missing.wav").string()}, {}, "input_missing", "That file can't be found."},
      {{(dir / "loop.wav").string()}, {}, "not_a_file", "That path is a loop of symbolic links"},
      {{(dir / "silent.wav").string()}, {}, "no_audio_track", "There is no sound data in that file at all."},
      {{good, "--out", "a/b"}, {}, "bad_session_name", "--out is a folder name inside the library, not a path."},
      {{good, "--out", ".."}, {}, "bad_session_name", "--out is a folder name inside the library, not a path."},
      {{good, "--participants", "0"}, {}, "bad_participants", "The number of people has to be between 1 and 50."},
      {{good}, {"QUORVEL_CLOUD_WAIT_S=abc"}, "bad_cloud_wait", "QUORVEL_CLOUD_WAIT_S has to be a whole number"},
      {{flac}, {}, "unreadable_audio", "That file can't be opened. Supported formats: "},
      {{ogg}, {}, "unreadable_audio", "That file can't be opened. Supported formats: "},
      {{good, "--title", "x\ny"}, {}, "bad_title", "A title can't hold line breaks or other control characters."},
      {{good, "--title", "Plan \x1b[2J"}, {}, "bad_title", "A title can't hold line breaks or other control characters."},
      {{good, "--title", std::string(201, 'x')}, {}, "bad_title", "Titles can be up to 200 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.args[0]);
    std::vector<std::string> args{"transcribe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args, c.env);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.sentence), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "no meeting is announced";
    args.push_back("--json");
    r = run(args, c.env);
    EXPECT_EQ(json_of(r)["error"], c.code) << r.out;
    EXPECT_EQ(r.err.find("\"session\""), std::string::npos) << r.err;
    EXPECT_TRUE(meetings().empty());
  }
}

TEST_F(Transcribe, WithoutTheModelsNothingIsMade) {
  auto r = run({"transcribe", speech("wav").string(), "--json"});
  EXPECT_EQ(r.code, 5) << r.out << r.err;
  EXPECT_EQ(json_of(r)["error"], "model_missing");
  EXPECT_TRUE(meetings().empty());
}

// One model missing of the four: the refusal names it by its label and says
// what `models get` fetches, in both languages.
TEST_F(Transcribe, OnlyTheDiarizerMissingIsNamed) {
  ASSERT_TRUE(program_test::install_models_but(scratch.app(), "nemotron-3-diarization-onnx-quantized"));
  const std::string wav = speech("wav").string();
  // The library's language comes before the locale's: each case sets both.
  for (const auto& [code, lang, words] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"en", "LANG=en_US.UTF-8", "The speaker separation model isn't downloaded. Run quorvel models get to download the "
                                      "speaker separation model (about 120.8 MB)."},
           {"zh", "LANG=zh_CN.UTF-8", "说话人分辨模型还没有下载。运行 quorvel models get 下载说话人分辨模型（约 120.8 MB）。"}}) {
    SCOPED_TRACE(lang);
    test_support::make_library(lib, code);
    auto r = run({"transcribe", wav}, {lang});
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("speech recognition model"), std::string::npos) << r.err;
  }
  auto r = run({"transcribe", wav, "--json"});
  EXPECT_EQ(json_of(r)["error"], "model_missing");
  EXPECT_TRUE(meetings().empty());
}

// Each form becomes a done meeting with lines, notes and the source untouched.
TEST_F(Transcribe, EachFormBecomesADoneMeeting) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  for (const std::string ext : {"wav", "m4a", "mp3"}) {
    SCOPED_TRACE(ext);
    const auto file = speech(ext);
    const auto before = program_test::slurp(file);
    auto r = run({"transcribe", file.string(), "--title", "Call " + ext, "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Standard output is one JSON document, the result.
    const auto said = core::json::parse(r.out);
    ASSERT_TRUE(said && said->is_object()) << r.out;
    const std::string name = (*said)["session"];
    const fs::path meeting = lib / name;
    EXPECT_EQ((*said)["state"], "done");
    EXPECT_GT((*said)["recognised"].get<int>(), 0) << r.out;
    // Standard error named the meeting first, once it existed.
    const auto early = core::json::parse(r.err.substr(0, r.err.find('\n')));
    ASSERT_TRUE(early && early->is_object()) << r.err;
    EXPECT_EQ(*early, Json({{"session", name}})) << r.err;
    auto s = Session::new_from_path(meeting);
    ASSERT_TRUE(s);
    auto lines = s->transcript_view();
    ASSERT_TRUE(lines && !lines->empty());
    for (const auto& l : *lines) EXPECT_LT(l.t0, l.t1);
    EXPECT_TRUE(fs::exists(meeting / "meeting.md"));
    auto meta = s->read_meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, "done");
    EXPECT_EQ(meta->title, "Call " + ext);
    EXPECT_EQ(program_test::slurp(file), before);
  }
}

// Each engine is tried in a helper once for its model files: a second
// transcription with the same files starts no trial and rewrites no verdict.
TEST_F(Transcribe, EnginesAreTriedOnceForTheSameModelFiles) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const auto file = speech("wav");
  auto first = run({"transcribe", file.string()});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const fs::path verdicts = scratch.app() / "engines-tried.json";
  const Json kept = Json::parse(program_test::slurp(verdicts));
  for (const std::string engine : {"recognizer"}) {
    bool found = false;
    for (const auto& [key, files] : kept.items()) found = found || key.starts_with(engine + "\n");
    EXPECT_TRUE(found) << engine << "\n" << kept.dump();
  }
  struct stat before{};
  ASSERT_EQ(::stat(verdicts.c_str(), &before), 0);
  auto second = run({"transcribe", file.string()});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  struct stat after{};
  ASSERT_EQ(::stat(verdicts.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the verdicts were written again";
  // The helper itself: a text that describes no trial is refused.
  EXPECT_EQ(run({"_trial", "not a trial"}).code, 2);
}

// A data length the file does not hold: the length streaming writers leave
// (0xFFFFFFFF) and a file cut in half. The meeting is as long as the samples
// there are, and no line lies past them.
TEST_F(Transcribe, AHeaderLongerThanTheFileIsNotTrusted) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const std::string whole = program_test::slurp(speech("wav"));
  const std::size_t data = whole.find("data") + 8;
  ASSERT_GT(data, 8u);
  const std::string streaming = whole.substr(0, data - 4) + std::string(4, '\xff') + whole.substr(data);
  const std::size_t half = (whole.size() - data) / 4 * 2;
  const struct {
    std::string name, bytes;
    double seconds;
  } cases[] = {
      {"streaming.wav", streaming, static_cast<double>(whole.size() - data) / 32000.0},
      {"half.wav", whole.substr(0, data + half), static_cast<double>(half) / 32000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch.root() / "files" / c.name;
    spill(file, c.bytes);
    auto r = run({"transcribe", file.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto said = core::json::parse(r.out);
    ASSERT_TRUE(said && said->is_object()) << r.out;
    const std::string name = (*said)["session"];
    auto s = Session::new_from_path(lib / name);
    ASSERT_TRUE(s);
    auto st = s->read_state();
    ASSERT_TRUE(st && st->audio_s);
    EXPECT_NEAR(*st->audio_s, c.seconds, 0.01);
    auto lines = s->transcript_view();
    ASSERT_TRUE(lines && !lines->empty());
    for (const auto& l : *lines) EXPECT_LE(l.t1, c.seconds + 0.01) << l.text;
  }
}

// The final lines of a file keep the times of its speech; a file of digital
// silence gets none.
TEST_F(Transcribe, FinalLinesKeepTheTimesOfTheSpeech) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  struct Case {
    std::string name;
    std::vector<std::string> said;
    std::vector<double> gaps;
  } cases[] = {
      {"two", {"good morning everyone and welcome", "thank you let us begin with the plan"}, {2.0, 3.4, 2.4}},
      {"silent", {}, {6.0}},
  };
  for (const auto& c : cases) {
    const auto [file, speech] = spaced(c.name, c.said, c.gaps);
    SCOPED_TRACE(file.string());
    auto r = run({"transcribe", file.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto said = core::json::parse(r.out);
    ASSERT_TRUE(said && said->is_object()) << r.out;
    EXPECT_EQ((*said)["state"], "done");
    auto s = Session::new_from_path(lib / (*said)["session"].get<std::string>());
    ASSERT_TRUE(s);
    auto lines = s->transcript_view();
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*lines)[i].src, core::contract::session::Src::final);
      EXPECT_NEAR((*lines)[i].t0, speech[i].first, 0.3);
      EXPECT_NEAR((*lines)[i].t1, speech[i].second, 0.3);
    }
  }
}

TEST_F(Transcribe, RealtimeShowsProgressOnStandardError) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const auto file = speech("wav");
  auto r = run({"transcribe", file.string(), "--realtime", "--title", "Plan"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Transcribing into meeting ")) << r.out;
  EXPECT_NE(r.out.find("This meeting is at "), std::string::npos) << r.out;
  // Not a terminal: the first progress line comes after two seconds, then one
  // every ten; which phase it shows depends on how fast the models load.
  EXPECT_TRUE(r.err.find("Transcribing") != std::string::npos ||
              r.err.find("Getting this recording ready") != std::string::npos)
      << r.err;
}

// On a terminal the position follows the file as it is read, through a
// silence after the last words too, where the transcript's end stays put.
TEST_F(Transcribe, RealtimePositionFollowsTheAudioRead) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const auto [file, spoken] = spaced("quiet-end", {"good morning everyone"}, {0.5, 9.0});
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + scratch.home().string(),
                                  "QUORVEL_APP_DATA=" + scratch.app().string(), "TZ=UTC", "LANG=en_US.UTF-8",
                                  "QUORVEL_DEVICE_NAME=" + device};
  for (auto& e : test_support::sanitizer_options()) env.push_back(std::move(e));
  program_test::Terminal terminal(scratch.root(), env, std::getenv("QUORVEL_BIN"),
                                  {"--library", lib.string(), "transcribe", file.string(), "--realtime"});
  // Well past the words' end at about 0:02, and before the file's at 0:11.
  EXPECT_TRUE(test_support::wait_for(
      [&] { return std::regex_search(terminal.screen(), std::regex(R"(Transcribing[^\n]* 0:0[6-9] / 0:1[01])")); },
      std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << terminal.screen();
  EXPECT_EQ(terminal.exit_code(std::chrono::seconds(60)), 0) << terminal.screen();
}

// A recorder killed while it feeds the file: the command seals what it left
// and reports the crash with what was kept.
TEST_F(Transcribe, ARecorderKilledUnderItIsSealed) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  const auto file = speech("wav");
  const auto before = program_test::slurp(file);
  const pid_t command = scratch.start({"--library", lib.string(), "transcribe", file.string(), "--realtime", "--json"},
                                      {"QUORVEL_DEVICE_NAME=" + device});
  // The recorder's pid, once it has claimed the meeting and hears the file.
  std::optional<std::uint32_t> recorder;
  fs::path folder;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60) * test_support::slowdown();
  while (!recorder && std::chrono::steady_clock::now() < until) {
    for (const auto& m : meetings()) {
      auto s = Session::new_from_path(m);
      if (!s) continue;
      auto st = s->read_state();
      if (st && st->pid && st->state == RunState::recording && st->detail == Detail::capturing) {
        recorder = st->pid;
        folder = m;
      }
    }
    if (!recorder) ::usleep(20'000);
  }
  ASSERT_TRUE(recorder) << "the recorder never claimed the meeting";
  ASSERT_EQ(::kill(static_cast<pid_t>(*recorder), SIGKILL), 0);
  auto r = scratch.wait(command);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const auto said = core::json::parse(r.out);
  ASSERT_TRUE(said && said->is_object()) << r.out;
  EXPECT_EQ((*said)["error"], "recorder_crashed") << r.out;
  auto s = Session::new_from_path(folder);
  ASSERT_TRUE(s);
  auto st = s->read_state();
  ASSERT_TRUE(st);
  EXPECT_NE(st->state, RunState::recording);
  EXPECT_FALSE(st->pid);
  auto meta = s->read_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->stop_reason, core::contract::session::StopReason::crash);
  EXPECT_EQ(program_test::slurp(file), before);
}

}  // namespace

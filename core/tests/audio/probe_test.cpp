/*
 * Checks how an audio file is judged: by its first bytes, by the log fields that describe it, and
 * by the answer of an outside tool. The fixture writes small files and shell scripts into a
 * temporary folder; a case hands the scripts to probe_with through Tools and looks at which
 * alternative comes back. The last case runs the real ffmpeg and ffprobe instead, so it needs both
 * installed.
 */
#include "audio/probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::audio;
using namespace core::audio::probe;
using namespace std::string_literals;

namespace {

class Probing : public ::testing::Test {
 protected:
  // Some cases move into the temporary folder and change PATH: the next case
  // in this process finds both as they were.
  ~Probing() override { fs::current_path(cwd_); }
  fs::path file(const std::string& name, const std::string& bytes) {
    test_support::spill(tmp_ / name, bytes);
    return tmp_ / name;
  }
  // A stand-in tool: records its arguments, prints `out` and exits with `code`.
  fs::path tool(const std::string& name, int code, const std::string& out = "") {
    const fs::path p = tmp_ / "bin" / name;
    // The script writes its arguments one per line to <name>.args next to the bin folder, where
    // args_of reads them. `out` becomes printf's format, so a backslash escape in it is
    // interpreted and a percent sign would start a conversion.
    test_support::spill(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp_ / (name + ".args")).string() +
                               "'\nprintf '" + out + "'\nexit " + std::to_string(code) + "\n");
    // Without the execute bits the script could not be started as a program.
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  std::string args_of(const std::string& name) { return test_support::slurp(tmp_ / (name + ".args")); }
  // Taken before the case runs. The destructor body goes back here before the members are
  // destroyed, so the process has left tmp_ by the time tmp_ itself goes.
  const fs::path cwd_ = fs::current_path();
  test_support::Env env_;
  test_support::TempDir tmp_{"probe"};
};

// Puts a space after each pair, the last one too, which is why the expected strings below end in a
// space.
std::string render(const core::log::Fields& fields) {
  std::string s;
  for (const auto& [k, v] : fields) s += std::string(k) + "=" + v.render() + " ";
  return s;
}

TEST_F(Probing, ContainerFromTheFirstBytes) {
  struct Case {
    std::string bytes, word;
  };
  // The s suffix or an explicit length keeps the bytes after an embedded zero, where a plain
  // literal would end. The mp4 literal is split because the f of ftyp would otherwise be read as
  // part of the hex escape before it.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "wav"},
      {std::string("\0\0\0\x20" "ftypM4A ", 12), "mp4"},
      {"ID3", "mp3"},
      {"\xFF\xFB", "mp3"},
      {"\xFF\xD0", "unknown"},
      {"OggS\0\x02"s, "ogg"},
      {"fLaC\0\0\0\x22"s, "flac"},
      {"caff\0\x01\0\0"s, "caf"},
      {"FORM\0\0\0\0AIFF"s, "aiff"},
      {"FORM\0\0\0\0AIFC"s, "aiff"},
      {"FORM\0\0\0\0ILBM"s, "unknown"},
      {"\x1A\x45\xDF\xA3\x01", "matroska"},
      {"#!AMR\n", "amr"},
      {"\x30\x26\xB2\x75", "asf"},
      {"RIFF", "unknown"},
      {"hello there", "unknown"},
  };
  // The cases overwrite one file, so the message gives the expected word and the byte count to
  // tell them apart.
  for (const auto& c : cases) EXPECT_EQ(container(file("f", c.bytes)), c.word) << c.word << " " << c.bytes.size();
  EXPECT_EQ(container(tmp_ / "missing"), "unknown");
}

TEST_F(Probing, DescribesWhatCannotBeRead) {
  std::string noise;
  // 37 is odd, so the sequence runs through all 256 byte values before it repeats: 11, 48, 85 and
  // so on. 700 bytes also reach past the 512-byte window.
  for (int i = 0; i < 700; ++i) noise.push_back(static_cast<char>((i * 37 + 11) % 256));
  EXPECT_EQ(render(described(file("clip.M4A", noise))), "ext=m4a container=unknown head=other bytes=700 ");
  EXPECT_EQ(render(described(file("notes.txt", "\xEF\xBB\xBFMinutes \xE2\x80\x94 Tuesday\n"))),
            "ext=txt container=unknown head=text bytes=23 ");
  EXPECT_EQ(render(described(file("page.html", "\n\n  <!DOCTYPE HTML><html></html>"))),
            "ext=other container=unknown head=html bytes=32 ");
  // Nothing but zero bytes has its own word and counts neither as text nor as other.
  EXPECT_EQ(render(described(file("blank", std::string(40, '\0')))), "ext=none container=unknown head=zeros bytes=40 ");
  EXPECT_EQ(render(described(file("ctl.txt", "a\x01" "b"))), "ext=txt container=unknown head=other bytes=3 ");
  // A known container leaves out the head field, so the content is described only when the
  // container is unknown.
  EXPECT_EQ(render(described(file("a.mp3", "ID3\x04"))), "ext=mp3 container=mp3 bytes=4 ");
  // A character cut off by the 512-byte window still reads as text.
  std::string long_text(511, 'a');
  // The dash takes three bytes, of which only the first falls inside the window: 511 + 1 = 512.
  long_text += "\xE2\x80\x94";
  EXPECT_EQ(render(described(file("long.txt", long_text))), "ext=txt container=unknown head=text bytes=514 ");
  // A file that is not there still gives its extension, but no bytes field.
  EXPECT_EQ(render(described(tmp_ / "gone.wav")), "ext=wav container=unknown head=other ");
}

TEST_F(Probing, ToolsAreFoundOnlyInAbsolutePathEntries) {
  tool("ffprobe", 0);
  test_support::spill(tmp_ / "rel" / "ffprobe", "");
  // From here on rel/ffprobe exists as seen from the working folder, yet neither PATH below that
  // names rel returns it.
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  env_.set("PATH", "rel:" + (tmp_ / "none").string() + ":" + (tmp_ / "bin").string());
  EXPECT_EQ(tool_on_path("ffprobe"), tmp_ / "bin" / "ffprobe");
  env_.set("PATH", "rel");
  EXPECT_FALSE(tool_on_path("ffprobe"));
  env_.unset("PATH");
  EXPECT_FALSE(tool_on_path("ffprobe"));
}

TEST_F(Probing, WavHeadersAnswerWithoutATool) {
  // The script would report audio if it were run, so the missing .args file is what shows that the
  // header alone gave the answer.
  const fs::path spy = tool("ffprobe", 0, "audio");
  const Tools tools{spy, std::nullopt};
  ASSERT_TRUE(write_wav(tmp_ / "silent.wav", {}));
  EXPECT_TRUE(std::holds_alternative<Empty>(probe_with(tmp_ / "silent.wav", tools)));
  ASSERT_TRUE(write_wav(tmp_ / "some.WAV", std::vector<float>(10, 0.1f)));
  EXPECT_TRUE(std::holds_alternative<HasAudio>(probe_with(tmp_ / "some.WAV", tools)));
  // Must come before the empty.wav call, which does run the script and creates this file.
  EXPECT_FALSE(fs::exists(tmp_ / "ffprobe.args"));
  // An unreadable header goes on to the tool, which gets an absolute file: address.
  file("empty.wav", "");
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  EXPECT_TRUE(std::holds_alternative<HasAudio>(probe_with("empty.wav", tools)));
  EXPECT_EQ(args_of("ffprobe"), "-v\nerror\n-select_streams\na\n-show_entries\nstream=codec_type\n-of\ncsv=p=0\nfile:" +
                                    (tmp_ / "empty.wav").string() + "\n");
}

TEST_F(Probing, AnswersOfTheTools) {
  const fs::path f = file("x.m4a", "anything");
  // std::get throws when the probe holds anything but Failed, so a wrong alternative fails the
  // case here too.
  auto failed_chain = [](const Probe& p) { return std::get<Failed>(p).cause.chain(); };
  EXPECT_TRUE(std::holds_alternative<CannotTell>(probe_with(f, Tools{})));
  // A tool path that leads to no file counts like having no tool, not like a tool that failed.
  EXPECT_TRUE(std::holds_alternative<CannotTell>(probe_with(f, Tools{std::nullopt, tmp_ / "no-afinfo"})));
  // Exit 0 with only blank output means the tool read the file and listed no audio stream.
  EXPECT_TRUE(std::holds_alternative<NoAudio>(probe_with(f, Tools{tool("ffprobe", 0, "  \\n"), std::nullopt})));
  auto p = probe_with(f, Tools{tool("ffprobe", 1), std::nullopt});
  EXPECT_EQ(failed_chain(p), "probe.ffprobe.unreadable");
  EXPECT_NE(render(std::get<Failed>(p).cause.fields()).find("child_exit=1"), std::string::npos);
  // ffprobe fails on a file that afinfo reads: afinfo wins.
  EXPECT_TRUE(std::holds_alternative<HasAudio>(probe_with(f, Tools{tool("ffprobe", 1), tool("afinfo", 0)})));
  // For afinfo the exit code alone decides: 3 is a failure, and 0 with no output at all means
  // audio.
  EXPECT_EQ(failed_chain(probe_with(f, Tools{std::nullopt, tool("afinfo", 3)})), "probe.afinfo.unreadable");
  EXPECT_TRUE(std::holds_alternative<HasAudio>(probe_with(f, Tools{std::nullopt, tool("afinfo", 0)})));
}

TEST_F(Probing, RealFfprobeTellsSoundFromSilentVideo) {
  const auto ffprobe = tool_on_path("ffprobe");
  ASSERT_TRUE(ffprobe) << "ffprobe is installed by scripts/setup";
  // One ffmpeg run makes both files, each from a single input: the tone goes to sound.m4a and the
  // test picture to silent.mp4.
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i 'sine=duration=0.5' -f lavfi -t 0.5 -i testsrc=size=32x32:rate=5 "
                          "-map 0:a -c:a aac '" + (tmp_ / "sound.m4a").string() + "' -map 1:v -c:v mpeg4 '" +
                          (tmp_ / "silent.mp4").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Tools tools{ffprobe, std::nullopt};
  EXPECT_TRUE(std::holds_alternative<HasAudio>(probe_with(tmp_ / "sound.m4a", tools)));
  EXPECT_TRUE(std::holds_alternative<NoAudio>(probe_with(tmp_ / "silent.mp4", tools)));
  // Words under an audio extension make the tool itself fail, which must come back as Failed and
  // not as NoAudio.
  auto text = probe_with(file("-version.m4a", "plain words"), tools);
  ASSERT_TRUE(std::holds_alternative<Failed>(text));
  EXPECT_EQ(std::get<Failed>(text).cause.chain(), "probe.ffprobe.unreadable");
  // This platform has no afinfo: without ffprobe nothing can tell.
  EXPECT_TRUE(std::holds_alternative<CannotTell>(probe_with(tmp_ / "sound.m4a", Tools{std::nullopt, fs::path("/usr/bin/afinfo")})));
}

}  // namespace

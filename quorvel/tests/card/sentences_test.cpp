// The status card sentences in both languages: the progress pieces, how a
// recording stopped, the microphone, and files that cannot be read.
#include "strings/card/sentences.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace sentences_test {

namespace card = quorvel::strings::card;
using quorvel::strings::Lang;

namespace {

// The tables below fill this by position, English first and Chinese second, so two swapped strings
// still compile and then fail in both languages.
struct Both {
  std::string en;
  std::string zh;
};

// Checks one sentence in both languages.
template <class Make>
void expect_both(const Both& want, Make&& make, const std::string& what) {
  // `make` runs twice, once per language, so it must not use up anything it captures. EXPECT
  // rather than ASSERT lets the Chinese check go ahead after an English failure, and one run then
  // shows both.
  EXPECT_EQ(make(Lang::en), want.en) << what;
  EXPECT_EQ(make(Lang::zh), want.zh) << what;
}

// The total is looked at before the recognised count: 0 lines with 7 recognised still gives
// "nothing transcribed yet", where an unsigned 0 - 7 would wrap to a huge number. Equal counts
// take the short "written" form. Unequal ones are split, so 5 lines with 1 recognised gives 1
// transcribed and 5 - 1 = 4 with nothing recognized.
TEST(CardSentences, WrittenSoFar) {
  const struct {
    std::uint64_t lines, recognised;
    Both said;
  } cases[] = {
      {0, 0, {"nothing transcribed yet", "还没有转写出内容"}},
      {0, 7, {"nothing transcribed yet", "还没有转写出内容"}},
      {5, 5, {"5 lines written", "写下 5 句话"}},
      {1, 1, {"1 line written", "写下 1 句话"}},
      {5, 1, {"1 line transcribed, 4 with nothing recognized", "已转写 1 句，4 句没有认出内容"}},
      {5, 3, {"3 lines transcribed, 2 with nothing recognized", "已转写 3 句，2 句没有认出内容"}},
      {5, 0, {"0 lines transcribed, 5 with nothing recognized", "已转写 0 句，5 句没有认出内容"}},
  };
  // The label joins the two counts, so a failing row can be found by a text such as 5/3.
  for (const auto& c : cases)
    expect_both(c.said, [&](Lang l) { return card::written_so_far(l, c.lines, c.recognised); },
                std::to_string(c.lines) + "/" + std::to_string(c.recognised));
}

TEST(CardSentences, ProgressPieces) {
  // The piece carries its own leading " · ", so a caller can append it directly; adding a
  // separator there would double it. English switches between "speaker" and "speakers", while the
  // Chinese wording is the same for 1 and 3.
  expect_both({" · 1 speaker", " · 1 位说话人"}, [](Lang l) { return card::progress_speakers(l, 1); }, "one");
  expect_both({" · 3 speakers", " · 3 位说话人"}, [](Lang l) { return card::progress_speakers(l, 3); }, "three");
  // The text passed in, here "x", goes in front, followed by a half-width comma in English and a
  // full-width one in Chinese. Zero lines still adds a clause instead of leaving "x" alone.
  expect_both({"x, nothing transcribed yet", "x，还没有转写出内容"},
              [](Lang l) { return card::so_far_with_lines(l, "x", 0); }, "no lines");
  expect_both({"x, 1 line written", "x，写下 1 句话"}, [](Lang l) { return card::so_far_with_lines(l, "x", 1); },
              "one line");
}

// Lines and speakers are dropped separately when they are 0: with 0 lines and 2 speakers the
// speakers are still named, and with 0 of both just the length is left. The length arrives in
// seconds and loses its empty units, so 2700 / 60 reads 45 minutes with no seconds part, while 61
// reads 1 minute 1 second.
TEST(CardSentences, Recorded) {
  const struct {
    std::uint64_t lines, speakers;
    // Picks the opening words: "This recording runs" when true, "Recorded" when false.
    bool file;
    double seconds;
    Both said;
  } cases[] = {
      {0, 0, false, 2700, {"Recorded 45 minutes.", "录了 45 分钟。"}},
      {120, 3, false, 2700, {"Recorded 45 minutes, 120 lines, 3 speakers.", "录了 45 分钟，120 句话，3 位说话人。"}},
      {1, 1, true, 61, {"This recording runs 1 minute 1 second, 1 line, 1 speaker.", "这段录音 1 分 1 秒，1 句话，1 位说话人。"}},
      {0, 2, false, 30, {"Recorded 30 seconds, 2 speakers.", "录了 30 秒，2 位说话人。"}},
  };
  for (const auto& c : cases)
    expect_both(c.said, [&](Lang l) { return card::recorded(l, c.lines, c.speakers, c.file, c.seconds); },
                c.said.en);
}

TEST(CardSentences, NoSpeechAndNothingRecognised) {
  // The flag before the length selects the same two openings as in `recorded`, and the length
  // comes last: 300 seconds is 5 minutes.
  expect_both({"Recorded 5 minutes, no speech detected.", "录了 5 分钟，没有检测到人声。"},
              [](Lang l) { return card::no_speech(l, false, 300); }, "no speech");
  expect_both({"This recording runs 5 minutes, no speech detected.", "这段录音 5 分钟，没有检测到人声。"},
              [](Lang l) { return card::no_speech(l, true, 300); }, "no speech, file");
  // The number of stretches comes ahead of the file flag here. A count of 1 needs the singular
  // "stretch" in English; the Chinese sentence has one form for both counts.
  expect_both({"Recorded 2 minutes, heard 1 stretch of speech, but none of it was transcribed.",
               "录了 2 分钟，听到 1 段话，但没有认出内容。"},
              [](Lang l) { return card::nothing_recognised(l, 1, false, 120); }, "one stretch");
  expect_both({"This recording runs 2 minutes, heard 4 stretches of speech, but none of it was transcribed.",
               "这段录音 2 分钟，听到 4 段话，但没有认出内容。"},
              [](Lang l) { return card::nothing_recognised(l, 4, true, 120); }, "four stretches, file");
}

// A code with no wording of its own comes back unchanged in both languages, so a new reason still
// shows something. The match is exact: "Slept" with a capital is not "slept" and is returned as it
// stands, and an empty code gives an empty text.
TEST(CardSentences, WhyInterrupted) {
  const struct {
    std::string why;
    Both said;
  } cases[] = {
      {"slept", {"the computer went to sleep", "电脑进入了睡眠"}},
      {"input_device_changed", {"the input device changed", "换了输入设备"}},
      {"target_exited", {"the meeting app quit", "会议软件已退出"}},
      {"gremlins", {"gremlins", "gremlins"}},
      {"Slept", {"Slept", "Slept"}},
      {"", {"", ""}},
  };
  for (const auto& c : cases)
    expect_both(c.said, [&](Lang l) { return card::why_interrupted(l, c.why); }, c.why);
}

// A count of 1 reads "once" and drops the word "first"; 2 reads "2 times, first at". The place is
// passed in already worded, which is why the lambdas choose it with `is_zh()`. The reason is
// passed as a code: "slept" becomes a phrase, while "power_lost" has no wording and appears as it
// is.
TEST(CardSentences, InterruptedOnceIgnoresTheCount) {
  expect_both({"The recording was interrupted once, at 5 minutes (the computer went to sleep).",
               "录音中间断过一次，在 5 分钟处（电脑进入了睡眠）。"},
              [](Lang l) { return card::interrupted(l, 1, l.is_zh() ? "5 分钟" : "5 minutes", "slept"); }, "once");
  expect_both({"The recording was interrupted 2 times, first at 5 minutes (power_lost).",
               "录音中间断过 2 次，第一次在 5 分钟处（power_lost）。"},
              [](Lang l) { return card::interrupted(l, 2, l.is_zh() ? "5 分钟" : "5 minutes", "power_lost"); },
              "twice");
}

// Lines come before speakers in the arguments, and both are plain numbers, so the compiler won't
// notice a swap. The 12 and 3 of the first case differ so that a swap changes the text.
TEST(CardSentences, UnfinishedMeetings) {
  expect_both({"This meeting hasn't been fully processed yet. 5 minutes so far, 12 lines written, 3 speakers so far. "
               "To finish processing it, run quorvel stop.",
               "这场会议还没有整理完，已经 5 分钟，写下 12 句话，已听到 3 位说话人。运行 quorvel stop 完成整理。"},
              [](Lang l) { return card::not_closed_yet(l, 12, 3, "quorvel stop", 300); }, "not closed");
  // Zero is handled differently for the two counts: the speaker clause disappears, but the line
  // clause stays as "nothing transcribed yet".
  expect_both({"Quorvel stopped partway through processing this meeting. 1 minute so far, nothing transcribed yet. "
               "To finish processing it, run quorvel stop.",
               "这场会议的整理中途停止，已经 1 分钟，还没有转写出内容。运行 quorvel stop 完成整理。"},
              [](Lang l) { return card::save_interrupted(l, 0, 0, "quorvel stop", 60); }, "save interrupted");
  expect_both({"Quorvel stopped partway through processing this meeting. 1 minute so far, 1 line written, 1 speaker so "
               "far. To finish processing it, run quorvel stop.",
               "这场会议的整理中途停止，已经 1 分钟，写下 1 句话，已听到 1 位说话人。运行 quorvel stop 完成整理。"},
              [](Lang l) { return card::save_interrupted(l, 1, 1, "quorvel stop", 60); }, "one of each");
  // No counts are passed for a file, so the sentence gives its length alone: 3600 seconds is 1
  // hour, with no minutes part.
  expect_both({"The transcription stopped unexpectedly. The recording is 1 hour long. To finish processing it, run "
               "quorvel stop.",
               "转写意外中断，录音长 1 小时。运行 quorvel stop 完成整理。"},
              [](Lang l) { return card::transcription_interrupted(l, "quorvel stop", 3600); }, "file");
}

TEST(CardSentences, HowARecordingStopped) {
  // 600 seconds reads as 10 minutes and 300 as 5, so mixed-up arguments show in the text. The
  // order varies between calls: the forms ending in `_short` take `at` first, while
  // `crashed_file`, `capture_lost` and `disk_full` take the optional reach first and `at` last.
  const double at = 600, reached = 300;
  // The four `_short` forms share both times and differ in what they promise was saved: nothing is
  // said here, then the recording in full, then the transcript, then the transcript without the
  // recording. Picking the wrong one would tell the user about a recording that may not exist.
  expect_both({"The recording stopped unexpectedly at 10 minutes, with the transcript reaching 5 minutes.",
               "录音意外中断，录到 10 分钟，逐字稿写到 5 分钟。"},
              [&](Lang l) { return card::crashed_short(l, at, reached); }, "crashed short");
  expect_both({"The recording stopped unexpectedly at 10 minutes. The recording is saved in full; the transcript goes "
               "up to 5 minutes.",
               "录音意外中断，录到 10 分钟。录音已完整保存，逐字稿写到 5 分钟。"},
              [&](Lang l) { return card::crashed_whole_short(l, at, reached); }, "whole short");
  expect_both({"The recording stopped unexpectedly at 10 minutes, with the transcript reaching 5 minutes and saved.",
               "录音意外中断，录到 10 分钟，逐字稿写到 5 分钟并已保存。"},
              [&](Lang l) { return card::crashed_cleared_short(l, at, reached); }, "cleared short");
  expect_both({"The recording stopped unexpectedly at 10 minutes. The transcript reaches 5 minutes and is saved; the "
               "recording isn't.",
               "录音意外中断，录到 10 分钟。逐字稿写到 5 分钟并已保存，录音没有保存下来。"},
              [&](Lang l) { return card::crashed_with_no_audio_short(l, at, reached); }, "no audio short");
  // An empty optional means the transcript covers the whole file, so the sentence says all of it
  // was transcribed. A value says how far the transcript goes instead.
  expect_both({"The transcription stopped unexpectedly. The recording is 10 minutes long, and all of it was transcribed.",
               "转写意外中断，录音长 10 分钟，已全部转写。"},
              [&](Lang l) { return card::crashed_file(l, std::nullopt, at); }, "file");
  expect_both({"The transcription stopped unexpectedly. The recording is 10 minutes long, and the transcript goes up to "
               "5 minutes.",
               "转写意外中断，录音长 10 分钟，逐字稿写到 5 分钟。"},
              [&](Lang l) { return card::crashed_file(l, reached, at); }, "file short");
  // Here an empty optional just leaves out the transcript clause; unlike `crashed_file`, nothing
  // is claimed about everything being transcribed.
  expect_both({"The audio cut out and the recording ended at 10 minutes. Check the input device, then run quorvel start "
               "for the next meeting.",
               "声音中断，录音在 10 分钟处结束。请检查输入设备，再运行 quorvel start 开始下一场会议。"},
              [&](Lang l) { return card::capture_lost(l, std::nullopt, "quorvel start", at); }, "capture lost");
  expect_both({"The audio cut out and the recording ended at 10 minutes, with the transcript reaching 5 minutes. Check "
               "the input device, then run quorvel start for the next meeting.",
               "声音中断，录音在 10 分钟处结束，逐字稿写到 5 分钟。请检查输入设备，再运行 quorvel start 开始下一场会议。"},
              [&](Lang l) { return card::capture_lost(l, reached, "quorvel start", at); }, "capture lost short");
  // The advice for a full disk names no command, so none is passed, and the optional reach works
  // as in `capture_lost`.
  expect_both({"The disk ran out of space and the recording ended at 10 minutes. Free up space before the next meeting.",
               "磁盘空间不足，录音在 10 分钟处结束。请先释放磁盘空间，再开始下一场会议。"},
              [&](Lang l) { return card::disk_full(l, std::nullopt, at); }, "disk full");
  expect_both({"The disk ran out of space and the recording ended at 10 minutes, with the transcript reaching 5 "
               "minutes. Free up space before the next meeting.",
               "磁盘空间不足，录音在 10 分钟处结束，逐字稿写到 5 分钟。请先释放磁盘空间，再开始下一场会议。"},
              [&](Lang l) { return card::disk_full(l, reached, at); }, "disk full short");
}

// The first flag says which source was refused, true for system audio and false for the
// microphone. The second says whether recording is still going on: true gives the present tense
// with directions for turning the source on, false gives the past tense and no directions, since
// the meeting can no longer gain that audio.
TEST(CardSentences, NoPermission) {
  // The two commands differ in the last digit, 3 for system audio and 4 for the microphone, so
  // offering the wrong one fails the test. The English sentence puts a full stop after the
  // command, while the Chinese one ends with the command itself.
  const std::string system_pane = "pavucontrol --tab=3";
  const std::string mic_pane = "pavucontrol --tab=4";
  expect_both({"Only the microphone is being recorded because Quorvel isn't allowed to record system audio. Turn it on "
               "in the sound settings and system audio is recorded from then on, or run " +
                   system_pane + ".",
               "这场只录到麦克风：没有录系统声音的权限。在「声音设置」中打开后，系统声音会从那一刻起录进这场会；"
               "也可以运行：" +
                   system_pane},
              [](Lang l) { return card::no_permission(l, true, true); }, "system, running");
  expect_both({"Only the microphone was recorded because Quorvel isn't allowed to record system audio.",
               "这场只录到麦克风：没有录系统声音的权限。"},
              [](Lang l) { return card::no_permission(l, true, false); }, "system, after");
  expect_both({"Only system audio is being recorded because Quorvel isn't allowed to use the microphone. Turn it on in "
               "the sound settings and the microphone is recorded from then on, or run " +
                   mic_pane + ".",
               "这场只录到系统声音：没有录麦克风的权限。在「声音设置」中打开后，麦克风会从那一刻起录进这场会；"
               "也可以运行：" +
                   mic_pane},
              [](Lang l) { return card::no_permission(l, false, true); }, "mic, running");
  expect_both({"Only system audio was recorded because Quorvel isn't allowed to use the microphone.",
               "这场只录到系统声音：没有录麦克风的权限。"},
              [](Lang l) { return card::no_permission(l, false, false); }, "mic, after");
}

// The rows follow an order of precedence: `whole` beats whatever the span says, then a closed span
// starting at or below 0 is told from the other side. For {0, 90} the microphone was off for the
// first 90 seconds, so the sentence says it was recorded from 1 minute 30 seconds in. A later
// closed span gives both ends.
TEST(CardSentences, MicOff) {
  using card::MicOff;
  const struct {
    const char* what;
    // Start and end, in seconds, of the time the microphone was off. An empty end means it was not
    // turned back on.
    MicOff span;
    // For a span with no end, `running` decides between "has been off since" and "was off until
    // the end".
    bool whole, running;
    Both said;
  } cases[] = {
      {"whole wins over any span", {60, 120}, true, true,
       {"The microphone wasn't recorded in this meeting.", "这场会没有录麦克风。"}},
      {"closed from 0: came on only then", {0, 90}, false, false,
       {"The microphone was recorded only from 1 minute 30 seconds in.", "会议进行到 1 分 30 秒时才开始录麦克风。"}},
      {"closed from below 0", {-2, 90}, false, false,
       {"The microphone was recorded only from 1 minute 30 seconds in.", "会议进行到 1 分 30 秒时才开始录麦克风。"}},
      {"closed", {60, 120}, false, true,
       {"The microphone was off from 1 minute to 2 minutes into the meeting.", "会议进行到 1 分钟至 2 分钟之间，麦克风关着。"}},
      {"open, still running", {60, std::nullopt}, false, true,
       {"The microphone has been off since 1 minute into the meeting.", "会议进行到 1 分钟时关闭了麦克风，现在还关着。"}},
      {"open, over", {60, std::nullopt}, false, false,
       {"The microphone was off from 1 minute into the meeting until the end.",
        "会议进行到 1 分钟时关闭了麦克风，之后没有再录。"}},
  };
  for (const auto& c : cases)
    expect_both(c.said, [&](Lang l) { return card::mic_off(l, c.span, c.whole, c.running); }, c.what);
}

TEST(CardSentences, UndecodableNamed) {
  // Expected when the extension is on the list: the format should be readable, so the file itself
  // is suspected.
  const Both damaged{"That file can't be opened; it may be incomplete or damaged. Supported formats: wav, m4a, mp4, mov, "
                     "aiff, mp3.",
                     "这个文件无法打开，可能没有录制完整或已损坏。能读的格式：wav、m4a、mp4、mov、aiff、mp3。"};
  // Expected for the other paths, where the format may be the cause and converting the file can
  // help.
  const Both other{"That file can't be opened. Supported formats: wav, m4a, mp4, mov, aiff, mp3. If yours is something "
                   "else, convert it to one of them first.",
                   "无法打开这个文件。能读的格式：wav、m4a、mp4、mov、aiff、mp3。如果是其他格式，请先转换成其中一种。"};
  // What counts is the text after the last dot of the last path part, in upper or lower case. So
  // "call.wav.part" is unknown, and the dot in "dir.x" doesn't matter. A lone leading dot starts a
  // name, not an extension, which makes ".wav" unknown, while the second dot of "..aiff" does
  // start one. "dir.wav/" has no name after the slash. The last row's two bytes are not valid
  // UTF-8 and must simply lead to the general sentence.
  const struct {
    const char* path;
    bool known;
  } cases[] = {
      {"/tmp/call.WAV", true},      {"call.m4a", true},     {"dir.x/call.Mp3", true}, {"..aiff", true},
      {"call.flac", false},         {"call", false},        {".wav", false},          {"call.wav.part", false},
      {"dir.wav/", false},          {"call.\xff\xfe", false},
  };
  for (const auto& c : cases)
    expect_both(c.known ? damaged : other, [&](Lang l) { return card::undecodable_named(l, c.path); }, c.path);
}

TEST(CardSentences, CloudGaveUp) {
  // Waiting time stays in seconds: 120 reads "120 seconds", not 2 minutes as the lengths above
  // would. The advice is added exactly as passed, so the English "Try later." also ends the
  // Chinese sentence.
  expect_both({"Waited 1 second and the file still hasn't arrived. Try later.",
               "等了 1 秒，这个文件仍然没有下载完成。Try later."},
              [](Lang l) { return card::cloud_gave_up(l, 1, "Try later."); }, "one");
  expect_both({"Waited 120 seconds and the file still hasn't arrived. Try later.",
               "等了 120 秒，这个文件仍然没有下载完成。Try later."},
              [](Lang l) { return card::cloud_gave_up(l, 120, "Try later."); }, "many");
  // The singular is for exactly 1; 0 takes the plural "seconds".
  expect_both({"That file is still in the cloud; 1 second of waiting didn't download it. Try later.",
               "这个文件还在云端，等了 1 秒仍然没有下载完成。Try later."},
              [](Lang l) { return card::cloud_gave_up_short(l, 1, "Try later."); }, "short one");
  expect_both({"That file is still in the cloud; 0 seconds of waiting didn't download it. Try later.",
               "这个文件还在云端，等了 0 秒仍然没有下载完成。Try later."},
              [](Lang l) { return card::cloud_gave_up_short(l, 0, "Try later."); }, "short none");
}

// Converting NaN or infinity to an integer is undefined behaviour in C++, so such a length has to
// become 0 before it is split into minutes and seconds. The two arguments cover NaN and negative
// infinity.
TEST(CardSentences, LengthsThatAreNotNumbersAreZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect_both({"The recording stopped unexpectedly at 0 seconds, with the transcript reaching 0 seconds.",
               "录音意外中断，录到 0 秒，逐字稿写到 0 秒。"},
              [&](Lang l) { return card::crashed_short(l, nan, -std::numeric_limits<double>::infinity()); }, "nan");
}

}  // namespace

}  // namespace sentences_test

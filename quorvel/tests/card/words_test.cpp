// The phrase book in Chinese and English: the progress phrases, the speaker
// count, the books of other languages, the minutes sentences that may say
// nothing, and a sweep over every fixed phrase.
#include "strings/card/words.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "contract/session/config.hpp"
#include "strings/fixed.hpp"
#include "strings/table.hpp"
#include "support/temp_home.hpp"

namespace words_test {

namespace card = quorvel::strings::card;
namespace session = core::contract::session;
using core::contract::render::CardWords;
using core::contract::render::KeptKind;
using quorvel::strings::Lang;

namespace {

// Expected text from the two phrase books, English first. The rows fill it by position, so the
// order has to stay.
struct Both {
  std::string en;
  std::string zh;
};

template <class Say>
void expect_both(const Both& want, Say&& say, const std::string& what) {
  // Some phrases return a std::string and others may return a view, so the result is copied into a
  // std::string before comparing. `say` gets the book itself, not a language.
  EXPECT_EQ(std::string(say(card::EN)), want.en) << what;
  EXPECT_EQ(std::string(say(card::ZH)), want.zh) << what;
}

// The arguments are seconds, then lines. Zero lines turns the line clause into "nothing
// transcribed yet", and the length drops units that are empty: 300 is 5 minutes, 61 is 1 minute 1
// second, and 3660 is 3600 + 60, so 1 hour 1 minute.
TEST(CardWords, ProgressOfARecording) {
  const struct {
    const char* what;
    // A plain function pointer lets rows calling different phrases share one array. The lambdas
    // convert to it because they capture nothing; a row that captured a variable would not
    // compile.
    std::string (*say)(const CardWords&);
    Both said;
  } cases[] = {
      {"recording", [](const CardWords& w) { return w.recording_now(300, 12); },
       {"Recording. 5 minutes so far, 12 lines written.", "正在录制，已经 5 分钟，写下 12 句话。"}},
      {"recording, one line", [](const CardWords& w) { return w.recording_now(61, 1); },
       {"Recording. 1 minute 1 second so far, 1 line written.", "正在录制，已经 1 分 1 秒，写下 1 句话。"}},
      {"recording, no lines", [](const CardWords& w) { return w.recording_now(300, 0); },
       {"Recording. 5 minutes so far, nothing transcribed yet.", "正在录制，已经 5 分钟，还没有转写出内容。"}},
      {"paused", [](const CardWords& w) { return w.paused_now(3660, 2); },
       {"Recording paused. 1 hour 1 minute so far, 2 lines written.", "录制已暂停，已经 1 小时 1 分，写下 2 句话。"}},
      {"transcribing nothing", [](const CardWords& w) { return w.transcribing_now(0, 0); },
       {"Transcribing. Nothing has been transcribed yet.", "正在转写，还没有认出内容。"}},
      {"transcribing, not a number", [](const CardWords& w) {
         // NaN counts as 0 seconds, so with 0 lines it gets the short "Nothing has been
         // transcribed yet" sentence. That sentence needs both values to be 0: 0 seconds with 3
         // lines, or 1 second with 0 lines, gives the full form.
         return w.transcribing_now(std::numeric_limits<double>::quiet_NaN(), 0);
       },
       {"Transcribing. Nothing has been transcribed yet.", "正在转写，还没有认出内容。"}},
      {"transcribing lines at 0 seconds", [](const CardWords& w) { return w.transcribing_now(0, 3); },
       {"Transcribing. 0 seconds transcribed so far, 3 lines written.", "正在转写，已经转到 0 秒，写下 3 句话。"}},
      {"transcribing from 1 second", [](const CardWords& w) { return w.transcribing_now(1, 0); },
       {"Transcribing. 1 second transcribed so far, nothing transcribed yet.", "正在转写，已经转到 1 秒，还没有转写出内容。"}},
  };
  for (const auto& c : cases) expect_both(c.said, c.say, c.what);
}

// The comparison decides the advice. More speakers found than people said, such as 2 against 1 or
// 5 against 3, asks the user to give the same person one name. Otherwise, as with 1 against 3, the
// text says "only" and suggests two people were taken for one; equal counts land on this side too.
TEST(CardWords, CountDiffers) {
  const struct {
    // `found` is the number of speakers in the transcript and `said` the number the user gave. The
    // call takes them in this order, while the sentence names them the other way round.
    std::uint64_t found;
    std::uint32_t said;
    Both text;
  } cases[] = {
      {1, 3,
       {"You said 3 people were in this meeting, and the transcript has only 1 speaker. Two people may have been taken "
        "for one.",
        "你说这场会有 3 个人，逐字稿里只有 1 位说话人，可能有两个人被当成了一位。"}},
      {2, 1,
       {"You said 1 person was in this meeting, and the transcript has 2 speakers. If any of them are the same person, "
        "give them the same name.",
        "你说这场会有 1 个人，逐字稿里有 2 位说话人。如果其中有同一个人，给他们起同一个名字。"}},
      {2, 2,
       {"You said 2 people were in this meeting, and the transcript has only 2 speakers. Two people may have been taken "
        "for one.",
        "你说这场会有 2 个人，逐字稿里只有 2 位说话人，可能有两个人被当成了一位。"}},
      {5, 3,
       {"You said 3 people were in this meeting, and the transcript has 5 speakers. If any of them are the same person, "
        "give them the same name.",
        "你说这场会有 3 个人，逐字稿里有 5 位说话人。如果其中有同一个人，给他们起同一个名字。"}},
  };
  for (const auto& c : cases)
    expect_both(c.text, [&](const CardWords& w) { return w.count_differs(c.found, c.said); },
                std::to_string(c.found) + " found, " + std::to_string(c.said) + " said");
}

// A code is matched after trimming spaces and ignoring case, so " Zh " finds the Chinese book and
// "EN" the English one. An unknown or empty code keeps the book the call was made on, which is why
// the two columns differ for "fr". There is no matching by prefix: "zh-Hans" counts as unknown.
TEST(CardWords, InLanguage) {
  const struct {
    std::string code;
    const CardWords* from_zh;
    const CardWords* from_en;
  } cases[] = {
      {"zh", &card::ZH, &card::ZH}, {"en", &card::EN, &card::EN}, {"EN", &card::EN, &card::EN},
      {" Zh ", &card::ZH, &card::ZH}, {"fr", &card::ZH, &card::EN}, {"", &card::ZH, &card::EN},
      {"zh-Hans", &card::ZH, &card::EN},
  };
  for (const auto& c : cases) {
    // Addresses are compared, not contents, so this also checks that a reference to the shared
    // book comes back and not a copy.
    EXPECT_EQ(&card::ZH.in_language(c.code), c.from_zh) << c.code;
    EXPECT_EQ(&card::EN.in_language(c.code), c.from_en) << c.code;
  }
  // A `Lang` value leaves nothing to fall back from, so this overload needs no starting book.
  EXPECT_EQ(&card::in_language(Lang::zh), &card::ZH);
  EXPECT_EQ(&card::in_language(Lang::en), &card::EN);
}

// The code tells which language the minutes exist in, and the book's own language is the one
// reported missing. So the English book given "zh" says there are no English minutes and links to
// the Chinese ones.
TEST(CardWords, MinutesOnlyIn) {
  const struct {
    std::string code;
    Both said;
  } cases[] = {
      {"en",
       {"There are no English minutes yet. Read the [English minutes](meeting.x.md) for now.",
        "还没有中文纪要，可以先看[英文纪要](meeting.x.md)。"}},
      {"zh",
       {"There are no English minutes yet. Read the [Chinese minutes](meeting.x.md) for now.",
        "还没有中文纪要，可以先看[中文纪要](meeting.x.md)。"}},
      // An unknown code names the book's own language twice.
      {"fr",
       {"There are no English minutes yet. Read the [English minutes](meeting.x.md) for now.",
        "还没有中文纪要，可以先看[中文纪要](meeting.x.md)。"}},
  };
  for (const auto& c : cases)
    expect_both(c.said, [&](const CardWords& w) { return w.minutes_only_in(c.code, "meeting.x.md"); }, c.code);
  // A second file name shows that the link target is taken from the argument and not built from
  // the code.
  EXPECT_EQ(card::ZH.minutes_only_in("en", "meeting.en.md"), "还没有中文纪要，可以先看[英文纪要](meeting.en.md)。");
}

// Rounding shows in two rows. A length of 7325 seconds is 2 x 3600 + 2 x 60 + 5 and reads 2 hours
// 2 minutes, since the seconds are dropped once hours are shown. An interruption at 12.5 seconds
// reads 13 seconds. Infinity, like NaN, becomes 0 seconds.
TEST(CardWords, ComposedPhrases) {
  const struct {
    const char* what;
    // As in the progress test, the lambdas must capture nothing to fit this pointer, so arguments
    // are written inside each row.
    std::string (*say)(const CardWords&);
    Both said;
  } cases[] = {
      {"length not a number", [](const CardWords& w) { return w.length(std::numeric_limits<double>::infinity()); },
       {"0 seconds", "0 秒"}},
      {"length", [](const CardWords& w) { return w.length(7325); }, {"2 hours 2 minutes", "2 小时 2 分"}},
      {"earlier meeting", [](const CardWords& w) {
         // The year is needed to build the date but is not shown. English uses a short month name
         // and Chinese the month number, and the day has no leading zero.
         return w.earlier_meeting(std::chrono::year{2025} / std::chrono::March / 5);
       },
       {"Meetings · Mar 5", "会议库 · 3 月 5 日"}},
      {"earlier meeting in December", [](const CardWords& w) {
         // The last month and a two-digit day check the end of the month names, where an index
         // that is off by one would show.
         return w.earlier_meeting(std::chrono::year{2025} / std::chrono::December / 31);
       },
       {"Meetings · Dec 31", "会议库 · 12 月 31 日"}},
      {"with note", [](const CardWords& w) { return w.with_note("Bob", "maybe"); }, {"Bob (maybe)", "Bob（maybe）"}},
      {"agent", [](const CardWords& w) { return w.minutes_by_your_agent("Weekly sync"); },
       {"Your agent writes the minutes. Ask it: “Write the minutes for Weekly sync.”",
        "纪要由你的智能体生成，对它说「写『Weekly sync』的纪要」即可。"}},
      {"speaker", [](const CardWords& w) { return w.speaker_numbered("12"); }, {"Speaker 12", "说话人 12"}},
      // The number is shown as the label writes it, however long.
      {"speaker, leading zeros and a long number",
       [](const CardWords& w) { return w.speaker_numbered("0123456789012345678901234"); },
       {"Speaker 0123456789012345678901234", "说话人 0123456789012345678901234"}},
      {"one stretch not recognised", [](const CardWords& w) { return w.some_speech_was_not_recognised(1); },
       {"1 stretch of speech couldn't be transcribed and isn't shown below.", "有 1 段话没有认出内容，没有写在下面。"}},
      {"stretches not recognised", [](const CardWords& w) { return w.some_speech_was_not_recognised(3); },
       {"3 stretches of speech couldn't be transcribed and aren't shown below.", "有 3 段话没有认出内容，没有写在下面。"}},
      {"one line without a speaker", [](const CardWords& w) { return w.some_lines_have_no_speaker(1); },
       {"1 line has no speaker yet; it is marked ?.", "有 1 句还没有区分出说话人，标为 ?。"}},
      {"lines without a speaker", [](const CardWords& w) { return w.some_lines_have_no_speaker(2); },
       {"2 lines have no speaker yet; they are marked ?.", "有 2 句还没有区分出说话人，标为 ?。"}},
      {"nothing recognised here, one", [](const CardWords& w) { return w.nothing_recognised_here(1); },
       {"One stretch of speech was detected in this recording, and it wasn't transcribed.",
        "这段录音里听到 1 段话，没有认出任何内容。"}},
      {"nothing recognised here", [](const CardWords& w) { return w.nothing_recognised_here(4); },
       {"4 stretches of speech were detected in this recording, and none of them was transcribed.",
        "这段录音里听到 4 段话，没有认出任何内容。"}},
      {"crashed", [](const CardWords& w) { return w.crashed(90); },
       {"The recording stopped unexpectedly at 1 minute 30 seconds.", "录音意外中断，录到 1 分 30 秒。"}},
      {"crashed whole", [](const CardWords& w) { return w.crashed_whole(120); },
       {"The recording stopped unexpectedly at 2 minutes. The recording and transcript are both saved in full.",
        "录音意外中断，录到 2 分钟。录音和逐字稿都已完整保存。"}},
      {"crashed cleared", [](const CardWords& w) { return w.crashed_cleared(120); },
       {"The recording stopped unexpectedly at 2 minutes. The transcript is saved in full.",
        "录音意外中断，录到 2 分钟。逐字稿已完整保存。"}},
      {"crashed, no audio", [](const CardWords& w) { return w.crashed_with_no_audio(120); },
       {"The recording stopped unexpectedly at 2 minutes. The transcript is saved; the recording isn't.",
        "录音意外中断，录到 2 分钟。逐字稿已保存，录音没有保存下来。"}},
      {"stopped early", [](const CardWords& w) { return w.stopped_early(45); },
       {"The transcription was stopped at 45 seconds.", "转写中途停止，已转到 45 秒。"}},
      {"audio kept", [](const CardWords& w) { return w.audio_kept(600); },
       {"Only 10 minutes of the recording was saved.", "保存下来的录音只有 10 分钟。"}},
      {"audio cleared", [](const CardWords& w) { return w.audio_cleared(3600); },
       {"The recording has been cleared; the meeting itself was 1 hour.", "录音已清除，这场会议本身 1 小时。"}},
      {"mic joined late", [](const CardWords& w) { return w.joined_late(session::Track::mic, 95); },
       {"The microphone was recorded only from 1 minute 35 seconds in because Quorvel wasn't allowed to use it before "
        "then.",
        "会议进行到 1 分 35 秒时才开始录麦克风：之前没有录麦克风的权限。"}},
      {"system joined late", [](const CardWords& w) { return w.joined_late(session::Track::system, 60); },
       {"All audio on this computer was recorded only from 1 minute in because Quorvel wasn't allowed to record it "
        "before then.",
        "会议进行到 1 分钟时才开始录这台电脑的全部声音：之前没有这项权限。"}},
      {"silent system", [](const CardWords& w) { return w.silent_track(session::Track::system); },
       {"No system audio yet.", "还没有录到这台电脑的声音。"}},
      {"silent mic", [](const CardWords& w) { return w.silent_track(session::Track::mic); },
       {"The microphone picked up no sound.", "麦克风一直没有声音。"}},
      {"interrupted", [](const CardWords& w) { return w.interrupted(3, "slept", 12.5); },
       {"The recording was interrupted 3 times, first at 13 seconds (the computer went to sleep).",
        "录音中间断过 3 次，第一次在 13 秒处（电脑进入了睡眠）。"}},
      {"no permission", [](const CardWords& w) { return w.no_permission(session::Track::mic, false); },
       {"Only system audio was recorded because Quorvel isn't allowed to use the microphone.",
        "这场只录到系统声音：没有录麦克风的权限。"}},
      {"mic off, whole", [](const CardWords& w) { return w.mic_off({0, std::nullopt}, true, false); },
       {"The microphone wasn't recorded in this meeting.", "这场会没有录麦克风。"}},
  };
  // `c.what` names the row in a failure; without it, many rows through one call would be hard to
  // tell apart.
  for (const auto& c : cases) expect_both(c.said, c.say, c.what);
}

// The kind of audio kept changes the ending. `whole` says the recording is saved and `none` says
// nothing was kept, while `short_` and `cleared` share a sentence that makes no statement about
// the audio.
TEST(CardWords, CrashedWithNothingByTheAudioKept) {
  const struct {
    KeptKind kind;
    Both said;
  } cases[] = {
      {KeptKind::whole,
       {"The recording stopped unexpectedly and nothing was transcribed. The recording is saved.",
        "录音意外中断，没有认出任何内容。录音已保存。"}},
      {KeptKind::short_,
       {"The recording stopped unexpectedly and nothing was transcribed.", "录音意外中断，没有认出任何内容。"}},
      {KeptKind::cleared,
       {"The recording stopped unexpectedly and nothing was transcribed.", "录音意外中断，没有认出任何内容。"}},
      {KeptKind::none,
       {"The recording stopped unexpectedly and nothing was kept.", "录音意外中断，没有保留任何内容。"}},
  };
  // The kind is cast to an int because std::to_string takes numbers and a scoped enum does not
  // convert by itself. A failure therefore shows the enumerator's number.
  for (const auto& c : cases)
    expect_both(c.said, [&](const CardWords& w) { return w.crashed_with_nothing(c.kind); },
                std::to_string(static_cast<int>(c.kind)));
}

// Every phrase without arguments is its own fixed sentence in each language:
// the two books differ, and none leaves a placeholder or a marker behind.
TEST(CardWords, FixedPhrasesAreWordedInBothLanguages) {
  using Phrase = std::string_view (*)(const CardWords&);
  // The checks below see just what is listed here, so a new phrase without arguments needs its own
  // row. The four column titles are listed one by one so that each is checked as a phrase.
  const Phrase phrases[] = {
      [](const CardWords& w) { return w.language_name(); },
      [](const CardWords& w) { return w.summary_heading(); },
      [](const CardWords& w) { return w.recap_heading(); },
      [](const CardWords& w) { return w.next_steps_heading(); },
      [](const CardWords& w) { return w.next_steps_columns()[0]; },
      [](const CardWords& w) { return w.next_steps_columns()[1]; },
      [](const CardWords& w) { return w.next_steps_columns()[2]; },
      [](const CardWords& w) { return w.next_steps_columns()[3]; },
      [](const CardWords& w) { return w.not_set(); },
      [](const CardWords& w) { return w.no_next_steps(); },
      [](const CardWords& w) { return w.during_the_meeting_heading(); },
      [](const CardWords& w) { return w.background_heading(); },
      [](const CardWords& w) { return w.transcript_link(); },
      [](const CardWords& w) { return w.notes_link(); },
      [](const CardWords& w) { return w.summaries_link(); },
      [](const CardWords& w) { return w.crashed_file_with_nothing(); },
      [](const CardWords& w) { return w.no_audio_kept(); },
      [](const CardWords& w) { return w.audio_cleared_only(); },
      [](const CardWords& w) { return w.no_recognition(); },
      [](const CardWords& w) { return w.slots_full(); },
      [](const CardWords& w) { return w.nobody_spoke(); },
      [](const CardWords& w) { return w.recording_nothing_yet(); },
      [](const CardWords& w) { return w.transcribing_nothing_yet(); },
      [](const CardWords& w) { return w.cut_short_before_anyone_spoke(); },
      [](const CardWords& w) { return w.not_transcribed_yet(); },
      [](const CardWords& w) { return w.crashed_before_anyone_spoke(); },
      [](const CardWords& w) { return w.crashed_file_before_anyone_spoke(); },
  };
  // This holds views, not copies, so the phrase texts must outlive the loop.
  std::vector<std::string_view> seen;
  // The lambdas have no names, so the index is the failure label: 0 is `language_name`, 1 is
  // `summary_heading`, and so on down the list.
  for (std::size_t i = 0; i < std::size(phrases); ++i) {
    const auto en = phrases[i](card::EN);
    const auto zh = phrases[i](card::ZH);
    EXPECT_FALSE(en.empty()) << i;
    // Equal texts would mean a phrase was left untranslated in one of the books.
    EXPECT_NE(en, zh) << i;
    for (auto text : {en, zh}) {
      // A brace left in the text would mean a placeholder was not filled in, and these phrases
      // have no arguments to fill one.
      EXPECT_EQ(text.find('{'), std::string_view::npos) << i << ": " << text;
      EXPECT_EQ(text.find(quorvel::strings::table::mark_open), std::string_view::npos) << i;
    }
    // English texts alone are collected, so the duplicate check after the loop says nothing about
    // two Chinese phrases being equal.
    seen.push_back(en);
  }
  // No two operations share a phrase.
  std::sort(seen.begin(), seen.end());
  // `adjacent_find` compares neighbours, so it finds every duplicate only because the list was
  // sorted first. Reaching the end means no two were equal.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // The loop above would still pass if the two books were swapped, so a few exact texts pin each
  // book to its language.
  EXPECT_EQ(card::EN.language_name(), "English");
  EXPECT_EQ(card::ZH.language_name(), "中文");
  // The order of the array is the order of the columns, so moving a title has to fail here.
  EXPECT_EQ(card::ZH.next_steps_columns(), (std::array<std::string_view, 4>{"待办", "负责人", "截止", "原话"}));
}

// Sets up a temporary home holding an empty library folder and an app config that points at it.
// GoogleTest builds a new fixture object for each test, so settings written by one test are not
// seen by the next. The library starts without settings of its own; a test adds them with
// `write_config` when it needs them.
class CardWordsOfALibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = home_.path() / "library";
    // This makes the folder alone, with no settings inside, and the first checks of the failure
    // test rely on that.
    std::filesystem::create_directories(library_);
    // The app config names this library, so commands need no --library.
    std::ofstream(home_.app() / "config.json") << "{\"library\": \"" << library_.string() << "\"}\n";
  }

  // Starts from the defaults for a new library and changes one field, the intelligence mode,
  // before saving the result in the library folder.
  void write_config(session::IntelligenceMode mode) {
    auto config = session::Config::for_new_library("en");
    config.intelligence.mode = mode;
    // ASSERT needs a function returning void, and it leaves this helper alone: the calling test
    // carries on, and its own checks then fail as well.
    ASSERT_TRUE(config.write(library_).has_value());
  }

  // Builds a minutes job that has failed once. An empty `error` stands for a failure with no
  // recorded reason, which gets a different sentence.
  static session::Pending failed(std::optional<std::string> error) {
    auto job = session::Pending::new_(session::Kind::minutes, "en", std::nullopt);
    // One try together with `last_error` is what makes the job look failed and not merely waiting.
    job.tries = 1;
    job.last_error = std::move(error);
    return job;
  }

  // Declared before `library_` and built before `SetUp` runs, so the folders it provides are there
  // when the library path is made.
  test_support::TempHome home_{"card-words"};
  std::filesystem::path library_;
};

// The steps share one library folder and depend on their order: no library, a library without
// settings, a settings file that is not valid JSON, and then good settings. Moving `write_config`
// up would take away the cases that expect no text.
TEST_F(CardWordsOfALibrary, MinutesFailedOnThisComputer) {
  // Nothing to say without a library, or when its settings cannot be read.
  EXPECT_EQ(card::EN.minutes_failed_on_this_computer(std::nullopt, "m1", failed("local_model_busy")), std::nullopt);
  // Now a library is given, but nothing has written its settings yet, so the answer is still
  // empty.
  EXPECT_EQ(card::EN.minutes_failed_on_this_computer(library_, "m1", failed("local_model_busy")), std::nullopt);
  std::filesystem::create_directories(library_ / ".quorvel");
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the next line reads it.
  std::ofstream(library_ / ".quorvel" / "config.json") << "{ broken";
  EXPECT_EQ(card::EN.minutes_failed_on_this_computer(library_, "m1", failed("local_model_busy")), std::nullopt);

  // Also has to replace the broken file left by the step above, or the sentences below would not
  // appear.
  write_config(session::IntelligenceMode::local);
  EXPECT_EQ(card::EN.minutes_failed_on_this_computer(library_, "m1", failed("local_model_busy")),
            "The minutes couldn't be written. The local model was busy with another meeting. To write it again, run "
            "quorvel minutes m1.");
  // The known code "local_model_busy" turns into a full reason in both languages, followed by the
  // command to run again. The Chinese text ends with the bare command, without a full stop.
  EXPECT_EQ(card::ZH.minutes_failed_on_this_computer(library_, "m1", failed("local_model_busy")),
            "纪要没有生成出来。本地模型当时正在处理另一场会议。再生成一次：quorvel minutes m1");
  // Two changes at once: an id with a space is put in single quotes so a shell reads it as one
  // argument, and with no recorded error the sentence gives no reason but says running the command
  // again will show why.
  EXPECT_EQ(card::EN.minutes_failed_on_this_computer(library_, "m 1", failed(std::nullopt)),
            "The minutes couldn't be written. Run quorvel minutes 'm 1' to try again and see why.");
}

TEST_F(CardWordsOfALibrary, MinutesOnThisComputerNeedsTheLocalModel) {
  // The built-in manifest names no local model yet, so its files cannot be
  // found and there is nothing to say.
  write_config(session::IntelligenceMode::local);
  // Local mode is set and the settings can be read, so the empty answer here comes from the model
  // and not from the library.
  EXPECT_EQ(card::EN.minutes_on_this_computer(library_, "m1"), std::nullopt);
  // Without a library there are no settings to ask, so the Chinese book has nothing to say either.
  EXPECT_EQ(card::ZH.minutes_on_this_computer(std::nullopt, "m1"), std::nullopt);
}

}  // namespace

}  // namespace words_test

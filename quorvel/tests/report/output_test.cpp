// The result emitter: what reaches standard output and standard error for each
// form of report, failure capture, progress throttling and terminal safety.
#include "report/output.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/capture.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quorvel::cli;
using quorvel::strings::Lang;

namespace {

using capture::Printed;

// What `work` printed, captured in a folder of its own that is removed after.
Printed printed(const std::function<void()>& work) {
  // A named local, so the folder outlasts the capture: the returned value is complete before dir
  // is destroyed.
  const test_support::TempDir dir("output");
  return capture::printed(work, dir.path());
}

// The values are positional: the first turns JSON on, as json_mode below shows, and the third is
// the language.
OutputContext sentences(Lang lang = Lang::en) { return {false, false, lang, false, false}; }
OutputContext json_mode() { return {true, false, Lang::en, false, false}; }

TEST(Emit, JsonFailureIsOneCompactObjectOnStandardOutput) {
  // No "which" is given, so the key is left out altogether rather than written as null, even
  // though print_which is set.
  auto p = printed([] { emit(json_mode(), {.code = "no_session", .sentence = "S", .print_which = true}); });
  EXPECT_EQ(p.out, "{\"error\":\"no_session\",\"fix\":\"S\"}\n");
  EXPECT_EQ(p.err, "");
}

TEST(Emit, JsonKeysKeepTheirOrderAndAFieldReplacesInPlace) {
  auto p = printed([] {
    // The field named "which" overwrites "a" but keeps the second place, while x and y are new and
    // follow at the end. An empty detail that was set is still written, and a null field stays as
    // null.
    emit(json_mode(), {
                          .code = "usage",
                          .which = "a",
                          .sentence = "S",
                          .detail = "",
                          .print_which = true,
                          .fields = {{"x", Json(1)}, {"which", Json("b")}, {"y", Json(nullptr)}},
                      });
  });
  EXPECT_EQ(p.out, "{\"error\":\"usage\",\"which\":\"b\",\"fix\":\"S\",\"detail\":\"\",\"x\":1,\"y\":null}\n");
}

TEST(Emit, JsonSurvivesBrokenUtf8) {
  auto p = printed([] {
    // The byte 0xff cannot occur in UTF-8. The literal is split because "\xffb" would be read as a
    // single hex escape.
    emit(json_mode(), {
                          .code = "bad_title",
                          .which = "a\xff"
                                   "b",
                          .sentence = "S",
                          .print_which = true,
                      });
  });
  ASSERT_FALSE(p.out.empty());
  EXPECT_EQ(p.out.back(), '\n');
  // Asks for output that parses, not for a particular replacement of the broken byte.
  EXPECT_TRUE(Json::accept(p.out)) << p.out;
}

TEST(Emit, SentenceModeAddsABlameLineOnlyWhenTheSentenceDoesNotNameTheThing) {
  struct Case {
    std::optional<std::string> sentence;
    std::optional<std::string> which;
    bool print_which;
    std::string err;
  };
  // The value is trimmed and compared without regard to case, beyond ASCII too: " weekly SYNC "
  // counts as named by "Weekly Sync", and "école" by "ÉCOLE". A value of blanks gives no blame
  // line at all.
  const std::vector<Case> cases = {
      {"Can't find Weekly Sync.", " weekly SYNC ", true, "Can't find Weekly Sync.\n"},
      {"Can't find that meeting.", " weekly ", true,
       "Can't find that meeting.\nThe problem is with \"weekly\".\n"},
      {"Can't find that meeting.", "   ", true, "Can't find that meeting.\n"},
      {"Can't find that meeting.", "weekly", false, "Can't find that meeting.\n"},
      {"Le fichier ÉCOLE manque.", "école", true, "Le fichier ÉCOLE manque.\n"},
      // A value found only inside a word, or as a sentence's full stop, is not named.
      {"Can't read that file.", ".", true, "Can't read that file.\nThe problem is with \".\".\n"},
      {"Can't find the weekly2 sync.", "weekly", true, "Can't find the weekly2 sync.\nThe problem is with \"weekly\".\n"},
      {"Can't read “.”.", ".", true, "Can't read “.”.\n"},
      {std::nullopt, "usage", true, "usage\n"},
      {std::nullopt, "--title", true, "some_code\nThe problem is with \"--title\".\n"},
  };
  for (const auto& c : cases) {
    auto p = printed([&] {
      // Without a sentence the code itself is printed. "usage" then already names the value
      // "usage", so no blame line follows; the "--title" row gets another code, which does not
      // name it, and so has one.
      const std::string code = c.sentence || c.which != "--title" ? "usage" : "some_code";
      emit(sentences(), {
                            .code = code,
                            .which = c.which,
                            .sentence = c.sentence,
                            .detail = "detail never shown",
                            .print_which = c.print_which,
                            .fields = {{"why", Json("not shown")}},
                        });
    });
    EXPECT_EQ(p.err, c.err) << c.sentence.value_or("(none)");
    EXPECT_EQ(p.out, "");
  }
}

TEST(Emit, ChineseBlameLine) {
  auto p = printed([] {
    // The context's language words the blame line and picks its quotation marks; the sentence is
    // printed as it was given.
    emit(sentences(Lang::zh), {
                                  .code = "usage",
                                  .which = "--title",
                                  .sentence = "找不到。",
                                  .print_which = true,
                              });
  });
  EXPECT_EQ(p.err, "找不到。\n出问题的是「--title」。\n");
}

TEST(Emit, InterruptedGoesToStandardOutputWithoutBlame) {
  auto p = printed([] {
    // print_which is set and "Stopped." does not name x, so on standard error a blame line would
    // follow. Sending the failure to standard output drops it.
    emit(sentences(), {
                          .code = "interrupted",
                          .which = "x",
                          .sentence = "Stopped.",
                          .print_which = true,
                          .to_stdout = true,
                      });
  });
  EXPECT_EQ(p.out, "Stopped.\n");
  EXPECT_EQ(p.err, "");
}

TEST(Emit, QuietSilencesNothingButProgress) {
  OutputContext quiet = sentences();
  quiet.quiet = true;
  auto p = printed([&] {
    emit(quiet, {.code = "usage", .sentence = "No.", .print_which = true});
    emit_done(quiet, Json::object(), std::vector<std::string>{"Done."});
    say_line(quiet, "Also.");
    // Not a terminal, and line() does not wait for the throttle, so it is the quiet flag that
    // keeps this text out.
    Progress record(quiet, false, Progress::Instant{});
    record.line("progress");
  });
  EXPECT_EQ(p.out, "Done.\nAlso.\n");
  EXPECT_EQ(p.err, "No.\n");
}

TEST(Emit, SeveralSentences) {
  const std::vector<std::string> three{"First.", "Second.", "Third."};
  // One blame line closes the whole group, rather than one after each sentence.
  auto text = printed([&] { emit(sentences(), in_sentences(Exit::usage, "ambiguous_session", "zz", three, "d")); });
  EXPECT_EQ(text.err, "First.\nSecond.\nThird.\nThe problem is with \"zz\".\n");
  auto json = printed([&] {
    // The object has room for one fix and takes the first sentence. The extra field n comes before
    // "detail" here, whereas fields set directly on a failure come after it.
    EXPECT_EQ(emit(json_mode(), in_sentences(Exit::usage, "ambiguous_session", "zz", three, "d", Fields{{"n", Json(2)}})), 2);
  });
  EXPECT_EQ(json.out, "{\"error\":\"ambiguous_session\",\"which\":\"zz\",\"fix\":\"First.\",\"n\":2,\"detail\":\"d\"}\n");
  // An empty detail is dropped by in_sentences, unlike an empty detail set on the failure itself.
  auto no_detail = printed([&] { emit(json_mode(), in_sentences(Exit::usage, "ambiguous_session", std::nullopt, three, "")); });
  EXPECT_EQ(no_detail.out, "{\"error\":\"ambiguous_session\",\"fix\":\"First.\"}\n");
  auto one = printed([&] {
    emit(sentences(), in_sentences(Exit::usage, "x", std::nullopt, std::vector<std::string>{"Only."}, "hidden"));
  });
  EXPECT_EQ(one.err, "Only.\n");
}

TEST(Emit, SuccessPrintsTheFormTheContextAsks) {
  const Json value = {{"ok", true}, {"n", 2}};
  const std::vector<std::string> lines{"One.", "Two."};
  EXPECT_EQ(printed([&] { EXPECT_EQ(emit_done(json_mode(), value, lines), 0); }).out, "{\"ok\":true,\"n\":2}\n");
  EXPECT_EQ(printed([&] { emit_done(sentences(), value, lines); }).out, "One.\nTwo.\n");
  // In JSON mode a loose line would spoil the single object on standard output, so say_line prints
  // nothing.
  EXPECT_EQ(printed([&] { say_line(json_mode(), "hidden"); }).out, "");
}

TEST(Emit, BackgroundPrintsNothingAndGivesTheFailuresExit) {
  // Two fields share the name "why", the first a number and the second a text, so that the lookups
  // at the end can tell which of them decides.
  const Failure low{
      .code = "disk_low",
      .which = "/lib",
      .sentence = "Full.",
      .print_which = true,
      .fields = {{"why", Json(3)}, {"why", Json("later")}, {"track", Json("mic")}, {"needs_bytes", Json(500)}},
      .exit = Exit::not_now,
  };
  auto p = printed([&] {
    const OutputContext ctx = OutputContext::job(Lang::zh);
    EXPECT_TRUE(ctx.background && ctx.json && ctx.quiet && !ctx.log_outcome);
    EXPECT_TRUE(ctx.lang.is_zh());
    // A silent context still yields the failure's exit, 3 for not_now, both from emit and from
    // exit_of given the failure as an unexpected result.
    EXPECT_EQ(emit(ctx, low), 3);
    EXPECT_EQ(exit_of(ctx, std::unexpected(low)), 3);
    emit_done(ctx, Json::object(), {});
  });
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
  // The first field of a name decides: a "why" that is no text reads as none.
  EXPECT_EQ(low.text_field("why"), std::nullopt);
  // Each lookup asks for one type: a text field is read as text, a number as an unsigned count.
  EXPECT_EQ(low.text_field("track"), std::optional<std::string_view>("mic"));
  EXPECT_EQ(low.count_field("needs_bytes"), std::optional<std::uint64_t>(500));
}

// A failure's further sentences stay in its stream, and the answer lines
// that follow it go to standard output; in JSON neither is part of the object.
TEST(Emit, FurtherLinesAndTheAnswerAfterAFailureArePrintedInPlaceOnly) {
  // This failure goes to standard output, so its further line follows it there and no blame line
  // is added for "m".
  Failure on_stdout = stopped_by_user_on_stdout("Stopped.", "m", {{"session", Json("m")}});
  on_stdout.more = {"Figures."};
  // The text form has a fixed order: the sentence, then more, then the blame line, all on standard
  // error. The lines in then go to standard output.
  Failure crashed{.code = "recorder_crashed", .which = "m", .sentence = "Kept 2 lines.", .print_which = true};
  crashed.more = {"Also this."};
  crashed.then = {"And 1 more.", "The meeting is at m."};
  struct Case {
    Failure failure;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases{
      {on_stdout, "Stopped.\nFigures.\n", ""},
      {crashed, "And 1 more.\nThe meeting is at m.\n", "Kept 2 lines.\nAlso this.\nThe problem is with \"m\".\n"},
  };
  for (const auto& c : cases) {
    auto plain = printed([&] { EXPECT_EQ(emit(sentences(), c.failure), 1); });
    EXPECT_EQ(plain.out, c.out) << c.failure.code;
    EXPECT_EQ(plain.err, c.err) << c.failure.code;
    // Comparing with a copy stripped of both lists shows that JSON ignores them, without spelling
    // the object out.
    Failure bare = c.failure;
    bare.more.clear();
    bare.then.clear();
    EXPECT_EQ(printed([&] { (void)emit(json_mode(), c.failure); }).out,
              printed([&] { (void)emit(json_mode(), bare); }).out);
    EXPECT_EQ(printed([&] { (void)emit(OutputContext::job(Lang::en), c.failure); }).out, "");
  }
}

TEST(TerminalSafe, ControlsAndOverridesBecomeVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text 会议", "plain text 会议"},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\a back\b cr\r", "bell\\x07 back\\x08 cr\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u{009b}2J"},
      {"rlo\xe2\x80\xae" "txt.exe", "rlo\\u{202e}txt.exe"},
      {"isolate\xe2\x81\xa6x\xe2\x81\xa9", "isolate\\u{2066}x\\u{2069}"},
      {"raw\x9b" "byte", "raw\\x9bbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.out;
}

TEST(TerminalSafe, SentencesAndResultsArePrintedSafely) {
  auto p = printed([] {
    // The raw escape codes are handed over as they are: failures and results are both made visible
    // at printing, so callers need not do it.
    emit(sentences(), {.code = "no_such_session", .sentence = "No \x1b]0;pwned\x07 here.", .print_which = true});
    emit_done(sentences(), Json::object(), std::vector<std::string>{"Title: \x1b[2J"});
  });
  EXPECT_EQ(p.err, "No \\x1b]0;pwned\\x07 here.\n");
  EXPECT_EQ(p.out, "Title: \\x1b[2J\n");
}

TEST(Progress, ThrottleOffATerminal) {
  using namespace std::chrono_literals;
  const Progress::Instant t0{};
  Progress record(sentences(), false, t0);
  // Off a terminal the first line is held back until two seconds after the start.
  EXPECT_FALSE(record.due(t0 + 1900ms));
  EXPECT_TRUE(record.due(t0 + 2s));
  record.drew(t0 + 2s);
  // After a draw the wait is ten seconds, counted from that draw: drawn at 2 s, still too early at
  // 11.9 s, due at 12 s.
  EXPECT_FALSE(record.due(t0 + 11900ms));
  EXPECT_TRUE(record.due(t0 + 12s));
}

TEST(Progress, ThrottleOnATerminal) {
  using namespace std::chrono_literals;
  const Progress::Instant t0{};
  Progress record(sentences(), true, t0);
  // On a terminal the first line is due at once, and after a draw the next one half a second
  // later.
  EXPECT_TRUE(record.due(t0));
  record.drew(t0);
  EXPECT_FALSE(record.due(t0 + 400ms));
  EXPECT_TRUE(record.due(t0 + 500ms));
}

TEST(Progress, InPlaceLinesRewriteThemselvesAndEndBeforeALastingLine) {
  auto p = printed([] {
    Progress record(sentences(), true, Progress::Clock::now());
    progress_line(record, "12345678");
    EXPECT_TRUE(record.shown());
    // Moves the last draw far back; without it the next line would fall inside the half-second
    // throttle and not be drawn.
    record.drew(Progress::Instant{});  // as if long ago
    progress_line(record, "会议");
    record.line("Done.");
    EXPECT_FALSE(record.shown());
    record.clear();
  });
  // The first text fills eight columns and 会议 only four, so four blanks wipe what is left of it.
  // The newline before "Done." ends the rewritten row, and the closing clear adds nothing because
  // no row is shown any more.
  EXPECT_EQ(p.err, "\r12345678\r会议    \nDone.\n");
  EXPECT_EQ(p.out, "");
}

// A redrawn line wider than the terminal is cut short of its last column, so
// no redraw leaves a wrapped row behind; wide characters count two columns
// and are never split.
TEST(Progress, InPlaceLinesAreCutToTheTerminal) {
  const std::string long_line =
      "127.0.0.1 is writing the summary since the last one. It started at 05:57. 4 seconds so far.";
  auto p = printed([&] {
    // The width is passed in, so the test does not depend on the terminal it runs in.
    Progress record(sentences(), true, Progress::Clock::now(), 80);
    progress_line(record, long_line);
    record.drew(Progress::Instant{});
    progress_line(record, "short");
    record.clear();
  });
  // 78 characters and the ellipsis make 79 columns, one short of the 80. The next text takes 5 of
  // them, so 74 blanks are needed to cover the rest.
  const std::string cut = long_line.substr(0, 78) + "…";
  EXPECT_EQ(p.err, "\r" + cut + "\rshort" + std::string(74, ' ') + "\n");

  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  };
  // The ellipsis takes one column and counts towards the width. For 会议记录, eight columns wide, a
  // width of 7 holds three characters and the ellipsis; a width of 6 holds two, leaving a column
  // unused, since a third would need 7. A combining accent takes no column and stays with its
  // letter. Width 0 gives nothing, not even the ellipsis.
  for (const Case& c : std::vector<Case>{
           {"abc", 3, "abc"},
           {"abcd", 3, "ab…"},
           {"会议记录", 8, "会议记录"},
           {"会议记录", 7, "会议记…"},
           {"会议记录", 6, "会议…"},
           {"会议记录", 4, "会…"},
           {"e\u0301e\u0301e", 2, "e\u0301…"},
           {"abc", 0, ""},
       })
    EXPECT_EQ(fitted(c.text, c.width), c.want) << c.text << " in " << c.width;
}

TEST(Progress, SilentRecordsPrintNothing) {
  // The record is told it is on a terminal, so the silence has to come from the background
  // context.
  OutputContext background = OutputContext::job(Lang::en);
  auto p = printed([&] {
    Progress record(background, true, Progress::Clock::now());
    progress_line(record, "x");
    record.line("y");
    cloud_wait_progress(background, record, CloudWait{1, 2, 5, 120});
  });
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "");
}

TEST(Progress, CloudWaitJsonLinesStayOffStandardOutput) {
  auto p = printed([] {
    Progress record(json_mode(), true, Progress::Clock::now());
    // More bytes have come than the total promised, 5'000'000 of 2'000'000, and the report caps
    // "got" at the total. Progress in JSON goes to standard error, leaving standard output to the
    // result.
    cloud_wait_progress(json_mode(), record, CloudWait{5'000'000, 2'000'000, 1, 120});
  });
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "{\"cloud\":{\"got\":2000000,\"total\":2000000,\"waited_s\":1,\"limit_s\":120}}\n");
}

TEST(Progress, CloudWaitShowsTheArrivalAfterASecond) {
  auto p = printed([] {
    Progress record(sentences(), true, Progress::Clock::now());
    // Nothing of the 2'000'000 bytes has come after two seconds. The text must say so and give the
    // limit of 120 seconds.
    cloud_wait_progress(sentences(), record, CloudWait{0, 2'000'000, 2, 120});
  });
  EXPECT_NE(p.err.find("Waiting for the cloud: nothing has arrived yet"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("120s"), std::string::npos) << p.err;
}

TEST(Progress, DownloadsShowNothingAfterCtrlC) {
  // The interrupt flag is process-wide: look at it in a child of its own.
  const pid_t kid = ::fork();
  if (kid == 0) {
    // The child answers through its exit status, since a failed expectation in it would not be
    // counted in the parent. shown must end at 1: drawn before the interrupt, not after it.
    int shown = 0;
    auto p = printed([&] {
      Progress record(sentences(), true, Progress::Clock::now());
      download_progress(record, Lang::en, DownloadSizes{}, std::nullopt);
      shown += record.shown();
      note_interrupt(SIGINT);
      // Makes the next draw due, so that the throttle cannot be what keeps the second report
      // silent.
      record.drew(Progress::Instant{});
      record.clear();
      download_progress(record, Lang::en, DownloadSizes{}, std::nullopt);
      shown += record.shown();
    });
    ::_exit(shown == 1 && p.err == "\rPreparing to download.\n" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(kid, &status, 0);
  // A child ended by a signal fails here too, not just one that exits with another status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ErrorChain, CauseIsTheFirstInputOrJsonLink) {
  Error only_text("spawn failed");
  // An error made from text alone has no I/O or JSON link to find, so its cause reads as "other".
  EXPECT_EQ(Underneath<Error>::cause(only_text).chain(), "other");
  Error chain(core::io::Error::os(ENOSPC, "write"));
  // Context is put in front of the message, as "starting the recorder: ", and must not hide the
  // I/O error underneath when the cause is looked up.
  chain.context("starting the recorder");
  EXPECT_EQ(chain.message().rfind("starting the recorder: ", 0), 0u) << chain.message();
  EXPECT_NE(Underneath<Error>::cause(chain).chain(), "other");
}

}  // namespace

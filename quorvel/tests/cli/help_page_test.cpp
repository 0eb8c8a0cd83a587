// Help and usage pages: layout, headings, value names and order in English
// and Chinese, styling only on a terminal without NO_COLOR, and the words by
// which sentences name an argument.
#include "cli/help_page.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/grammar/parser.hpp"
#include "report/output.hpp"
#include "support/env.hpp"

namespace help_page_test {

using namespace quorvel::cli;
using quorvel::strings::Lang;
using Args = std::vector<std::string>;

// Renders the way the program does: localized grammar, then render_help, then finished_page,
// unstyled and 100 columns wide. A path that can't be rendered fails the test but still returns a
// finished empty text, so the caller's own checks run on.
std::string page(Lang lang, const Args& path, bool long_help = false) {
  const CommandDef root = localized_root(lang);
  auto text = render_help(root, path, long_help, PageStyle{false, 100});
  EXPECT_TRUE(text);
  return finished_page(lang, text.value_or(""), false);
}

// Splits at line feeds without a trailing empty entry: "a\n\nb\n" gives "a", "" and "b". The empty
// entry in the middle matters, because section() stops at it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; start then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines of one section, from its heading to the blank line after it.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& line : lines_of(text)) {
    // The whole line has to equal the heading, so this works on unstyled pages only, and Chinese
    // headings need their full-width colon. A heading that isn't there gives an empty list.
    if (line == heading) {
      in = true;
      continue;
    }
    // Blank lines count only once the heading was seen. In a long help page with blank lines
    // between options, this stops after the first option.
    if (in && line.empty()) break;
    if (in) out.push_back(line);
  }
  return out;
}

// The names a section lists, in order (continuation lines skipped).
std::vector<std::string> names_in(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Names start at column 2 ("  start", "  -h, --help") or, for options with no short form, at
    // column 6 ("      --json"). Text starting further right continues the line above. The size
    // check comes first because line[2] is read next.
    if (line.size() < 3 || (line[2] == ' ' && line.find_first_not_of(' ') > 6)) continue;
    const auto from = line.find_first_not_of(' ');
    // Two spaces end a name, so the single ones inside "-h, --help" and "--library <path>" stay.
    // Without such a gap the search gives npos and the name runs to the end of the line.
    out.push_back(line.substr(from, line.find("  ", from) - from));
  }
  return out;
}

TEST(HelpPage, RootInEnglish) {
  const std::string text = page(Lang::en, {});
  EXPECT_TRUE(
      text.starts_with("Record a meeting and get an accurate transcript and minutes, all kept on your own computer\n\n"
                       "Usage: quorvel [OPTIONS] <COMMAND>\n\nCommands:\n"));
  // The expected list is taken from the declared grammar, so the page has to show the commands
  // that aren't hidden in the order of their declaration.
  std::vector<std::string> visible;
  for (const auto& c : Cli::declare().subcommands) {
    if (!c.hidden) visible.push_back(c.name);
  }
  // Pins the count, since comparing the two lists alone would not notice a command dropped from
  // the declaration. Adding or hiding a command means changing this number.
  EXPECT_EQ(visible.size(), 31u);
  EXPECT_EQ(names_in(section(text, "Commands:")), visible);
  EXPECT_EQ(names_in(section(text, "Options:")),
            (std::vector<std::string>{"--json", "--quiet", "--library <path>", "-h, --help", "-V, --version"}));
  // Searches the whole page, not just the command list, so a usage line or description naming the
  // hidden command fails too.
  EXPECT_EQ(text.find("_run"), std::string::npos);
  // The exit codes close the page.
  EXPECT_NE(text.find("\n\n\nExit codes:\n       0  done\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("       7  this meeting's folder is damaged or in use elsewhere\n"));
  // -h and --help of the root are the same page.
  EXPECT_EQ(text, page(Lang::en, {}, true));
}

TEST(HelpPage, RootInChinese) {
  const std::string text = page(Lang::zh, {});
  EXPECT_NE(text.find("\n\n用法：quorvel [选项] <命令>\n\n命令：\n  start "), std::string::npos);
  EXPECT_NE(text.find("\n选项：\n"), std::string::npos);
  EXPECT_NE(text.find("      --library <路径>  "), std::string::npos);
  // Neither the English placeholder nor a heading with an ASCII colon may survive; finished_page
  // replaces both for Chinese.
  EXPECT_EQ(text.find("[OPTIONS]"), std::string::npos);
  EXPECT_EQ(text.find("选项:"), std::string::npos);
  EXPECT_NE(text.find("退出码："), std::string::npos);
}

TEST(HelpPage, StartInBothLanguages) {
  const std::string en = page(Lang::en, {"start"});
  EXPECT_TRUE(en.starts_with("Start recording a meeting\n\nUsage: quorvel start [OPTIONS]\n\nOptions:\n"));
  // The command's own options come first, then --json, --quiet and --library as on the root page,
  // and help last. --version stays with the root.
  EXPECT_EQ(names_in(section(en, "Options:")),
            (std::vector<std::string>{"--title <title>", "--source <source>", "--until <until>",
                                      "--participants <participants>", "--stats", "--follow", "--summaries", "--json",
                                      "--quiet", "--library <path>", "-h, --help"}));
  EXPECT_EQ(en.find("--schedule"), std::string::npos);
  EXPECT_EQ(en.find("Exit codes"), std::string::npos);

  const std::string zh = page(Lang::zh, {"start"});
  EXPECT_NE(zh.find("用法：quorvel start [选项]\n"), std::string::npos);
  for (const std::string shown : {"--title <标题>", "--source <来源>", "--until <时间>", "--participants <人数>"}) {
    // The six spaces before and two after make sure the value name is complete and the option
    // stands in the column for those without a short form.
    EXPECT_NE(zh.find("      " + shown + "  "), std::string::npos) << shown;
  }
  EXPECT_EQ(zh.find("--schedule"), std::string::npos);
  EXPECT_NE(zh.find("  -h, --help  "), std::string::npos);
}

TEST(HelpPage, LongHelpPutsEachTextUnderItsOption) {
  // start has a long description, so --help lists each option's text on its
  // own lines with a blank line between options.
  const std::string text = page(Lang::en, {"start"}, true);
  // In this layout an option stays at column 6 and its text starts at column 10 on the next line.
  EXPECT_NE(text.find("\n      --title <title>\n          A name for this meeting. Default: the time it started\n\n"
                      "      --source <source>\n          Where the sound comes from:"),
            std::string::npos);
  // A command without one shows the same page for -h and --help.
  EXPECT_EQ(page(Lang::en, {"stop"}), page(Lang::en, {"stop"}, true));
}

TEST(HelpPage, PositionalsAndAfterHelp) {
  const std::string mic = page(Lang::en, {"mic"});
  // Descriptions line up after the widest name: "[meeting]" takes 9 columns and two spaces, so
  // "<switch>" with 8 gets three.
  EXPECT_NE(mic.find("Usage: quorvel mic [OPTIONS] <switch> [meeting]\n\nArguments:\n  <switch>   off or on;"),
            std::string::npos);
  EXPECT_NE(mic.find("\n  [meeting]  Which meeting:"), std::string::npos);
  EXPECT_LT(mic.find("Arguments:"), mic.find("Options:"));

  const std::string zh = page(Lang::zh, {"transcribe"});
  EXPECT_NE(zh.find("用法：quorvel transcribe [选项] <录音>\n\n参数：\n  <录音>  "), std::string::npos);

  const std::string transcribe = page(Lang::en, {"transcribe"}, true);
  std::string flowing;  // the page with its wrapping undone
  for (char c : transcribe) {
    // A line break becomes a space and the indentation after it is dropped as a repeated space, so
    // a list broken after "mov," reads "mov, aiff" again wherever the wrapping falls.
    if (c == '\n') c = ' ';
    if (c == ' ' && flowing.ends_with(' ')) continue;
    flowing += c;
  }
  EXPECT_NE(flowing.find("Supported formats: wav, m4a, mp4, mov, aiff, mp3"), std::string::npos);
  const auto cloud = transcribe.find("\n\nWaiting for a cloud drive:");
  const auto progress = transcribe.find("\n\nProgress with --json:");
  EXPECT_NE(cloud, std::string::npos);
  EXPECT_LT(cloud, progress);
}

TEST(HelpPage, HiddenCommandsKeepTheirEnglish) {
  // A hidden command is missing from the root's list but still has a page when its path is given,
  // and that page opens with the same English text in both languages.
  for (Lang lang : {Lang::en, Lang::zh}) {
    const std::string text = page(lang, {"_summary"}, true);
    EXPECT_TRUE(text.starts_with("A summary on the library's interval:")) << text;
    EXPECT_NE(text.find("  -h, --help"), std::string::npos);
  }
}

TEST(HelpPage, LinesFitTheWidth) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    for (const Args& path : {Args{}, Args{"start"}, Args{"status"}, Args{"transcribe"}}) {
      for (bool long_help : {false, true}) {
        for (const auto& line : lines_of(page(lang, path, long_help))) {
          // Measured in display columns, because a Chinese character takes three bytes in UTF-8
          // but two columns on a terminal.
          EXPECT_LE(display_width(line), 100u) << line;
        }
      }
    }
  }
  // Continuation lines of a text stand under its first line.
  const auto lines = section(page(Lang::en, {"status"}), "Options:");
  // ASSERT ends the test here, as lines[0] and lines[2] are indexed below.
  ASSERT_GE(lines.size(), 3u);
  const std::size_t column = lines[0].find("List every");
  EXPECT_EQ(lines[2].find_first_not_of(' '), column);
}

// Into a pipe, help wraps where COLUMNS says, never past 100; without a
// usable COLUMNS at 100.
TEST(HelpPage, APipeTakesItsWidthFromColumns) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  test_support::Env env;
  struct Case {
    std::optional<std::string> columns;
    std::size_t width;
  };
  // 60 is taken as it is and 300 is cut to 100. Zero, a word and an empty value are unusable and
  // count like an unset variable.
  for (const Case& c : {Case{std::nullopt, 100}, Case{"60", 60}, Case{"300", 100}, Case{"0", 100}, Case{"wide", 100},
                        Case{"", 100}}) {
    if (c.columns)
      env.set("COLUMNS", *c.columns);
    else
      env.unset("COLUMNS");
    EXPECT_EQ(output_width_of(ends[1]), c.width) << c.columns.value_or("unset");
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

// An exit code too long for the width continues under its meaning.
TEST(HelpPage, WrappedExitCodesContinueUnderTheirMeaning) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    const auto lines = section(page(lang, {}), lang == Lang::en ? "Exit codes:" : "退出码：");
    if (lang == Lang::en) {
      // Codes 0 to 7 fill eight lines when none wraps, so a ninth proves that the loop below meets
      // a continuation line.
      ASSERT_GT(lines.size(), 8u);  // one of them wrapped
    }
    for (const auto& line : lines) {
      // A code stands at column 7 and two spaces follow, which puts its meaning, and so each
      // continuation line, at column 10. The size check guards line[7].
      const bool code_line = line.size() > 7 && line.starts_with("       ") && line[7] >= '0' && line[7] <= '7';
      if (!code_line) {
        EXPECT_EQ(line.find_first_not_of(' '), 10u) << line;
      }
    }
  }
}

TEST(HelpPage, UnknownPathGivesNothing) {
  // An unknown path gives an empty optional rather than the root's page, so the caller has to
  // check before using the text.
  EXPECT_FALSE(render_help(Cli::declare(), Args{"nosuch"}, false));
  EXPECT_EQ(version_line(Cli::declare()), "quorvel 1.0.0\n");
}

TEST(Styling, StyledPagesAndTheirPlainForm) {
  const CommandDef root = localized_root(Lang::en);
  const std::string styled = *render_help(root, Args{"start"}, false, PageStyle{true, 100});
  EXPECT_NE(styled.find("\x1b[1m\x1b[4mOptions:\x1b[0m"), std::string::npos);
  EXPECT_NE(styled.find("\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mquorvel start\x1b[0m"), std::string::npos);
  // Removing the styling has to give exactly the unstyled page, so escape sequences must not count
  // towards the width when lines are wrapped.
  EXPECT_EQ(plain(styled), *render_help(root, Args{"start"}, false, PageStyle{false, 100}));
  // English pages are printed as rendered; Chinese ones get their fixes.
  EXPECT_EQ(finished_page(Lang::en, styled, true), styled);
  // The colon to replace sits before the reset sequence, so the replacement has to work on text
  // with escape sequences in it and leave them in place.
  EXPECT_EQ(finished_page(Lang::zh, "\x1b[1m\x1b[4m选项:\x1b[0m [OPTIONS] 参数: 命令:", true),
            "\x1b[1m\x1b[4m选项：\x1b[0m [选项] 参数： 命令：");
}

// What print_help writes when standard output is a terminal, run in a child
// whose output is a pseudo-terminal or a pipe.
std::string printed(bool terminal, std::optional<std::string> no_color) {
  int master = -1, slave = -1;
  int pipe_fds[2] = {-1, -1};
  if (terminal) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  } else {
    EXPECT_EQ(pipe(pipe_fds), 0);
    // From here on both cases look alike: master is the end read by the parent, slave the end the
    // child writes to.
    master = pipe_fds[0];
    slave = pipe_fds[1];
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(slave, STDOUT_FILENO);
    close(master);
    if (no_color) {
      setenv("NO_COLOR", no_color->c_str(), 1);
    } else {
      // The variable may be set where the tests are run, and the child inherits it.
      unsetenv("NO_COLOR");
    }
    print_help(Lang::en, "\x1b[1mquorvel\x1b[0m\n");
    // Leaves without running the exit handlers or flushing the stream buffers copied from the
    // parent, so print_help must have written its output by now.
    _exit(0);
  }
  // While the parent holds this end open, reading the pipe would never reach its end and the loop
  // below would hang.
  close(slave);
  std::string out;
  char buf[256];
  // A pipe ends with 0. On Linux a pseudo-terminal whose other side is closed ends with an error,
  // -1, so the loop stops at both.
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  // A terminal turns the line feed into carriage return and line feed.
  if (terminal && out.ends_with("\r\n")) out.erase(out.size() - 2, 1);
  return out;
}

TEST(Styling, ColourOnlyOnATerminalWithoutNoColor) {
  EXPECT_EQ(printed(true, std::nullopt), "\x1b[1mquorvel\x1b[0m\n");
  // NO_COLOR counts as soon as it is set, even to an empty value, which is why printed() takes an
  // optional and not a plain string.
  EXPECT_EQ(printed(true, std::string("")), "quorvel\n");
  EXPECT_EQ(printed(true, std::string("1")), "quorvel\n");
  EXPECT_EQ(printed(false, std::nullopt), "quorvel\n");
}

// --- Naming arguments in sentences ------------------------------------------------------------

TEST(ArgumentWords, PhrasesInBothLanguages) {
  struct Case {
    std::string path, id, en, zh;
  };
  // The phrase follows the value name on the help page, not the id: "sessions" becomes "the
  // meeting". English adds an article and turns underscores into hyphens; Chinese uses the bare
  // name. An empty path means the root, and an unknown id is used as it stands in Chinese.
  const std::vector<Case> cases{
      {"label", "speaker", "the speaker number", "编号"},
      {"start", "title", "the title", "标题"},
      {"delete", "sessions", "the meeting", "会议"},
      {"transcribe", "audio", "the recording", "录音"},
      {"schedule add", "spec", "the when", "定时"},
      {"people rename", "new_name", "the new-name", "新名字"},
      {"", "library", "the library", "路径"},
      {"start", "nosuch_id", "the nosuch-id", "nosuch_id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argument_phrase(Lang::en, c.path, c.id), c.en) << c.path << " " << c.id;
    EXPECT_EQ(argument_phrase(Lang::zh, c.path, c.id), c.zh) << c.path << " " << c.id;
  }
}

TEST(ArgumentWords, FromValueNamesAsTheParserShowsThem) {
  EXPECT_EQ(value_name_phrase(Lang::en, "mic", "switch"), "the switch");
  EXPECT_EQ(value_name_phrase(Lang::en, "transcribe", "recording"), "the recording");
  EXPECT_EQ(value_name_phrase(Lang::zh, "start", "标题"), "标题");
  EXPECT_EQ(value_name_phrase(Lang::zh, "mic", "会议"), "会议");
  // No argument of the command has it.
  EXPECT_EQ(value_name_phrase(Lang::en, "mic", "FOO_BAR"), "the foo_bar");
  // Lower-casing has to handle letters beyond ASCII. Unlike argument_phrase, this fallback keeps
  // the underscore, as in "foo_bar" above.
  EXPECT_EQ(value_name_phrase(Lang::en, "mic", "ÄRGER"), "the ärger");
  EXPECT_EQ(value_name_phrase(Lang::zh, "mic", "FOO"), "FOO");
  EXPECT_EQ(value_name_phrase(Lang::en, "nosuch", "SESSION"), "the session");
}

TEST(GrammarLookups, NamesAndPositionals) {
  CommandDef root = Cli::declare();
  CommandDef forget;
  forget.name = "forget";
  // Placed one level down, so finding "forget" shows that the search goes into subcommands.
  root.find_subcommand("people")->subcommands.push_back(forget);
  EXPECT_TRUE(names_a_command(root, "quorvel"));
  EXPECT_TRUE(names_a_command(root, "status"));
  EXPECT_TRUE(names_a_command(root, "forget"));
  EXPECT_FALSE(names_a_command(root, "_owed"));
  EXPECT_FALSE(names_a_command(root, "Status"));
  // Below a hidden command nothing matches.
  CommandDef inner;
  inner.name = "inner";
  // find_subcommand does return hidden commands; only names_a_command passes over them and what
  // lies below them.
  root.find_subcommand("_run")->subcommands.push_back(inner);
  EXPECT_FALSE(names_a_command(root, "inner"));

  const CommandDef& mic = *root.find_subcommand("mic");
  ASSERT_TRUE(nth_positional(mic, 0));
  EXPECT_EQ(nth_positional(mic, 0)->id, "switch");
  // Positions count from 0 and options are not counted. The id is "session" although the page
  // shows [meeting]; past the last positional the result is null.
  EXPECT_EQ(nth_positional(mic, 1)->id, "session");
  EXPECT_EQ(nth_positional(mic, 2), nullptr);
  EXPECT_EQ(nth_positional(*root.find_subcommand("start"), 0), nullptr);
}

}  // namespace help_page_test

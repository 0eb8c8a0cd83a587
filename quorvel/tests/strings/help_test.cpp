/*
 * Checks the help from its tables to the finished page. The first tests look up texts, value
 * names, notes and exit codes directly. The next ones localise a small grammar built here, whose
 * declared words are easy to recognise, to see what is replaced and what is left alone. The last
 * ones take the program's real grammar, compare it with the tables in both directions, and render
 * pages from it. Texts are found by command path and argument id, where an empty path is the
 * program and an empty argument the command itself.
 */
#include "strings/help/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/localize.hpp"
#include "cli/grammar/records.hpp"
#include "cli/help_page.hpp"

namespace {

using quorvel::strings::Lang;
namespace help = quorvel::strings::help;

#ifndef QUORVEL_FEEDBACK_HOST
// These stand in only when the build defines no host. The tests below look for them in the texts,
// so they have to equal the hosts the tables were built with.
#define QUORVEL_FEEDBACK_HOST "quorvel.app"
#endif
#ifndef QUORVEL_SITE_HOST
#define QUORVEL_SITE_HOST "quorvel.app"
#endif

// A missing row is recorded as a failure and an empty string comes back, so the calling test goes
// on and reports its other checks too.
std::string text(std::string_view path, std::string_view arg, Lang lang) {
  auto found = help::text_of(path, arg, lang);
  EXPECT_TRUE(found) << "no row for '" << path << "' '" << arg << "'";
  return found.value_or("");
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The raw lookup returns a row with its placeholders still in it, while text_of fills them. The
// cases include characters that would be easy to lose in a table, such as bars, quotes and
// backslashes.
TEST(HelpTexts, RowsAsWritten) {
  struct Case {
    std::string_view path, arg, zh, en;
  } const cases[] = {
      {"", "", "随手开始录音，会后得到准确的逐字稿和纪要，所有内容都留在你自己的电脑上",
       "Record a meeting and get an accurate transcript and minutes, all kept on your own computer"},
      {"", "library", "这次使用哪个会议库，给一个文件夹路径。默认 setup --library 设定的那个",
       "The meeting library to work in, as a folder path. Default: the one set with setup --library"},
      {"people forget", "confirm", "真的删除。不写时只说会删除什么，什么都不删",
       "Actually delete it. Without it, only say what would be deleted and delete nothing"},
      // A bar that belongs to the text.
      {"glossary add", "spelling", "这个词的正确写法，不能有竖线 | 或换行", "How the term is written, without | or a line break"},
      // Quotes and a backslash inside the text.
      {"label", "name", R"(这个人的名字，64 个字以内；不能以空格开头或结尾，不能以点结尾，也不能有 / \ : * ? " < > | 这几个字符)",
       R"(What to call them, up to 64 characters. It can't begin or end with a space, can't end with a dot, and can't contain / \ : * ? " < > |)"},
      {"uninstall", "confirm", "真的移除。不写时只列出会移除什么、在哪里、多大，这台电脑上的录音单独列出几场、多大，不做任何改动",
       "Remove the items. Without this option, list what would be removed, where each item is, and its size (recordings on "
       "this computer shown separately), without changing anything"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(help::raw_text_of(c.path, c.arg, Lang::zh), c.zh) << c.path << " " << c.arg;
    EXPECT_EQ(help::raw_text_of(c.path, c.arg, Lang::en), c.en) << c.path << " " << c.arg;
  }
  // Any byte but 0 reads as English.
  EXPECT_EQ(help::raw_text_of("start", "", Lang{2}), "Start recording a meeting");
}

TEST(HelpTexts, NothingForWhatNoRowNames) {
  EXPECT_FALSE(help::text_of("_run", "", Lang::en));
  EXPECT_FALSE(help::text_of("start", "pace", Lang::zh));
  EXPECT_FALSE(help::text_of("people", "name", Lang::en));  // the argument of a sub-command, not of people
  // Paths are matched exactly: one trailing space is enough to find nothing, while the next line
  // finds the same path without it.
  EXPECT_FALSE(help::text_of("people forget ", "", Lang::en));
  EXPECT_TRUE(help::text_of("people forget", "", Lang::en));
}

TEST(HelpTexts, EveryTextInBothLanguagesWithPlaceholdersOnlyWhereExpected) {
  for (const help::Text row : help::texts()) {
    EXPECT_FALSE(row.zh.empty()) << row.path << " " << row.arg;
    EXPECT_FALSE(row.en.empty()) << row.path << " " << row.arg;
    for (std::string_view t : {row.zh, row.en}) {
      const bool formats = contains(t, "{formats}");
      const bool recognizers = contains(t, "{recognizers}");
      // The comparison works both ways. A placeholder in another row fails, and so does one
      // missing from the row that needs it, in either language.
      EXPECT_EQ(formats, row.path == "transcribe" && row.arg == "audio") << row.path << " " << row.arg;
      EXPECT_EQ(recognizers, row.arg == "recognizer") << row.path << " " << row.arg;
    }
    // Equal texts would mean that one language was copied into the other and never translated.
    EXPECT_NE(row.zh, row.en) << row.path << " " << row.arg;
  }
}

TEST(HelpTexts, FormatsJoinedInEachLanguage) {
  // The list is the same in both languages and only the separator differs: a comma and a space, or
  // the Chinese enumeration comma.
  EXPECT_EQ(help::formats(Lang::en), "wav, m4a, mp4, mov, aiff, mp3");
  EXPECT_EQ(help::formats(Lang::zh), "wav、m4a、mp4、mov、aiff、mp3");
  EXPECT_EQ(text("transcribe", "audio", Lang::en),
            "The recording to transcribe, as a file path. Supported formats: wav, m4a, mp4, mov, aiff, mp3");
  EXPECT_EQ(text("transcribe", "audio", Lang::zh), "要转写的录音，给一个文件路径。能读的格式：wav、m4a、mp4、mov、aiff、mp3");
}

TEST(HelpTexts, PlaceholdersFilledInOrderEveryTime) {
  // The second argument replaces {formats} and the third {recognizers}, at each place they occur:
  // here "a, b" goes in twice and "x" once.
  EXPECT_EQ(help::filled("{formats}; {recognizers}; {formats}", "a, b", "x"), "a, b; x; a, b");
  // The formats go in first, so a format list that happened to hold the
  // recogniser placeholder would be filled too; the recognisers never are.
  EXPECT_EQ(help::filled("{recognizers}", "{formats}", "{formats}"), "{formats}");
  EXPECT_EQ(help::filled("no placeholders", "a", "b"), "no placeholders");
  // An empty list removes the placeholder instead of leaving it in the text.
  EXPECT_EQ(help::filled("{recognizers}{recognizers}", "", ""), "");
}

TEST(HelpTexts, RecognizerRowsEndWithTheList) {
  for (std::string_view path : {"models get", "models plan"}) {
    for (Lang lang : {Lang::zh, Lang::en}) {
      // Dereferencing relies on the row being there; EveryRowNamesWhatTheGrammarHas and its
      // counterpart below keep rows and grammar in step.
      const std::string raw(*help::raw_text_of(path, "recognizer", lang));
      ASSERT_TRUE(raw.ends_with("{recognizers}")) << raw;
      // "{recognizers}" is 13 characters long: 11 letters and two braces. Cutting them off and
      // adding the name must give the filled text, so nothing before the placeholder may change.
      EXPECT_EQ(help::filled(raw, "", "zipformer-zh-en"), raw.substr(0, raw.size() - 13) + "zipformer-zh-en");
    }
  }
}

TEST(HelpTexts, HostsOfTheBuildAreNamed) {
  const std::string site = QUORVEL_SITE_HOST;
  const std::string en_terms = text("setup", "accept_terms", Lang::en);
  EXPECT_TRUE(en_terms.starts_with("Confirm that you've read and agree to the Terms of Use")) << en_terms;
  EXPECT_TRUE(contains(en_terms, "(https://" + site + "/terms/)")) << en_terms;
  EXPECT_TRUE(contains(en_terms, "(https://" + site + "/privacy/)")) << en_terms;
  const std::string zh_terms = text("setup", "accept_terms", Lang::zh);
  // The Chinese text links to pages under /zh-cn/ on the same host, the English one to the pages
  // at the root.
  EXPECT_TRUE(contains(zh_terms, "《使用条款》（https://" + site + "/zh-cn/terms/）")) << zh_terms;
  EXPECT_TRUE(contains(zh_terms, "《隐私说明》（https://" + site + "/zh-cn/privacy/）")) << zh_terms;

  for (Lang lang : {Lang::zh, Lang::en}) {
    const std::string feedback = text("feedback", "", lang);
    EXPECT_TRUE(contains(feedback, QUORVEL_FEEDBACK_HOST)) << feedback;
    EXPECT_TRUE(contains(feedback, "--confirm")) << feedback;
    EXPECT_TRUE(contains(feedback, "30")) << feedback;
    const std::string endpoint = text("setup", "endpoint", lang);
    // The endpoint text has to show what a valid address looks like, so its scheme and its version
    // path are both looked for.
    EXPECT_TRUE(contains(endpoint, "https://") && contains(endpoint, "/v1") && contains(endpoint, "Claude API")) << endpoint;
  }
  EXPECT_TRUE(text("feedback", "", Lang::en).starts_with("Send a description of a problem to Quorvel's developer."));
}

// Some ids have a word of their own, as "spec" gives "when", and "session" and "sessions" both
// give "meeting". Other ids keep their name with underscores turned into hyphens, as new_name
// gives new-name. An empty id stays empty.
TEST(HelpValueNames, EnglishByTheRule) {
  struct Case {
    std::string_view id, name;
  } const cases[] = {
      {"spec", "when"},         {"audio", "recording"},         {"session", "meeting"},
      {"sessions", "meeting"},  {"new_name", "new-name"},       {"move_library", "move-library"},
      {"title", "title"},       {"no_enroll", "no-enroll"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(help::value_name_of(c.id), c.name) << c.id;
  EXPECT_EQ(help::topic_of("sessions"), "meeting");
}

// The word depends on the command as well as the argument: "session" has one under submit but none
// under _run. No row is a normal answer, and the localisation then keeps the name the grammar
// declares.
TEST(HelpValueNames, ChineseByCommandAndArgument) {
  struct Case {
    std::string_view path, arg;
    std::optional<std::string_view> word;
  } const cases[] = {
      {"", "library", "路径"},
      {"setup", "library", "路径"},
      {"start", "title", "标题"},
      {"label", "speaker", "编号"},
      {"delete", "sessions", "会议"},
      {"people rename", "new_name", "新名字"},
      {"glossary add", "alias", "别名，…"},
      {"setup", "move_library", "新路径"},
      {"feedback", "contact", "联系方式"},
      // Rows exist only where the Chinese help shows a word of its own.
      {"start", "stats", std::nullopt},
      {"submit", "session", "会议"},
      {"setup", "endpoint", "地址"},
      {"people", "name", std::nullopt},
      {"_run", "session", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(help::zh_value_name(c.path, c.arg), c.word) << c.path << " " << c.arg;
}

// The whole text is compared, so the indent, the order and the line breaks are fixed too. It opens
// with a line break and ends without one.
TEST(HelpExitCodes, TheTableAfterTheProgramsHelp) {
  EXPECT_EQ(help::exit_codes(Lang::en),
            "\nExit codes:\n"
            "       0  done\n"
            "       1  something else went wrong, or you interrupted it (whatever was recorded is saved)\n"
            "       2  the command line or a setting was wrong\n"
            "       3  not allowed right now (a meeting is already recording, say)\n"
            "       4  a permission is missing\n"
            "       5  a model is missing or damaged\n"
            "       6  generating the minutes failed (queued; quorvel doctor tries it again), or the service couldn't be "
            "reached, the key was wrong, or the report wasn't sent (saved as a file)\n"
            "       7  this meeting's folder is damaged or in use elsewhere");
  EXPECT_EQ(help::exit_codes(Lang::zh),
            "\n退出码：\n"
            "       0  完成\n"
            "       1  其他错误，或者你中途打断了（已录制的内容都已保存）\n"
            "       2  命令或设置写错了\n"
            "       3  当前状态不允许（例如已经在录制）\n"
            "       4  缺少权限\n"
            "       5  模型缺失或损坏\n"
            "       6  生成纪要失败（已排队，运行 quorvel doctor 会再试），或无法连接服务、密钥不对、反馈没发出去（已存成文件）\n"
            "       7  这场会议的文件夹损坏，或正被其他程序占用");
}

TEST(HelpWords, LayoutsHeadingsAndFlags) {
  const auto& zh = help::words(Lang::zh);
  const auto& en = help::words(Lang::en);
  // The Chinese layout writes its usage heading and full-width colon itself, while the English one
  // leaves the heading to the {usage-heading} tag. The other tags are the same and in the same
  // order.
  EXPECT_EQ(zh.layout, "{before-help}{about-with-newline}\n用法：{usage}\n\n{all-args}{after-help}");
  EXPECT_EQ(en.layout, "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}");
  EXPECT_EQ(zh.commands_heading, "命令");
  EXPECT_EQ(en.command_placeholder, "COMMAND");
  EXPECT_EQ(zh.arguments_heading, "参数");
  EXPECT_EQ(en.options_heading, "Options");
  EXPECT_EQ(zh.help_flag, "显示这条命令的用法");
  EXPECT_EQ(en.help_flag, "Print help");
  EXPECT_EQ(zh.version_flag, "打印版本号");
  EXPECT_EQ(en.version_flag, "Print version");
}

TEST(HelpSections, NotesJoinedWithOneEmptyLine) {
  const auto transcribe = help::notes_of("transcribe", Lang::en);
  ASSERT_TRUE(transcribe);
  // The first empty line divides the two notes. The second note must start right after it, at gap
  // + 2, and no further empty line may follow, so there are exactly two notes.
  const auto gap = transcribe->find("\n\n");
  ASSERT_NE(gap, std::string::npos);
  EXPECT_TRUE(transcribe->starts_with("Waiting for a cloud drive: "));
  EXPECT_TRUE(transcribe->substr(gap + 2).starts_with("Progress with --json: "));
  EXPECT_EQ(transcribe->find("\n\n", gap + 2), std::string::npos);
  EXPECT_EQ(transcribe->find("\n\n\n"), std::string::npos);

  const auto zh = help::notes_of("transcribe", Lang::zh);
  ASSERT_TRUE(zh);
  EXPECT_TRUE(zh->starts_with("等待云端文件："));
  EXPECT_NE(zh->find("\n\n加 --json 时的进度："), std::string::npos);

  for (std::string_view path : {"label", "submit", "context", "agents"}) {
    for (Lang lang : {Lang::zh, Lang::en}) {
      const auto note = help::notes_of(path, lang);
      ASSERT_TRUE(note) << path;
      // A command with a single note gets it as one line, with no separator before or after it.
      EXPECT_EQ(note->find('\n'), std::string::npos) << path;
    }
  }
  EXPECT_TRUE(help::notes_of("submit", Lang::en)->ends_with("and the first field in it that is wrong (which)."));
  // A command without notes gives no value, not an empty string, so the caller can leave
  // after_help unset.
  EXPECT_FALSE(help::notes_of("start", Lang::en));
  EXPECT_FALSE(help::notes_of("", Lang::zh));
}

TEST(HelpSections, TheGlossaryLongDescription) {
  EXPECT_EQ(help::glossary_long(Lang::en),
            "Show the library's glossary, or add or remove an entry. Each entry is a spelling, the ways it gets misheard, "
            "and a note. Speech recognition listens for the spellings (except ones that contain numbers, symbols, or "
            "unusual characters); to have it work for a meeting, add them before the meeting ends or before transcribing "
            "starts. Summaries and minutes use these spellings too");
  EXPECT_TRUE(help::glossary_long(Lang::zh).starts_with("查看、添加或删除会议库术语表里的条目。"));
  // The long description must differ from the short one, because -h and --help show them
  // separately; GlossaryShortAndLong checks that on the pages.
  EXPECT_NE(help::glossary_long(Lang::en), help::text_of("glossary", "", Lang::en));
}

}  // namespace

// Localisation of a small grammar shaped like the program's: the root with its
// global options and declared help and version flags, public commands with
// options, positionals and sub-commands, and a hidden command.
namespace {

using quorvel::cli::Action;
using quorvel::cli::ArgDef;
using quorvel::cli::CommandDef;

// Makes an option whose long name is its id with hyphens, as no_enroll gives no-enroll. The id is
// copied into long_name before it is moved away; the other way round, the long name could be left
// empty. The words "declared" and "declared at length" let a test see whether localisation
// replaced them.
ArgDef option(std::string id, std::vector<std::string> names = {}) {
  ArgDef arg;
  arg.long_name = id;
  std::replace(arg.long_name->begin(), arg.long_name->end(), '_', '-');
  arg.id = std::move(id);
  arg.value_names = std::move(names);
  arg.help = "declared";
  arg.long_help = "declared at length";
  return arg;
}

// A flag declares no value names, so the localised grammar should show none either.
ArgDef flag(std::string id) {
  ArgDef arg = option(std::move(id));
  arg.action = Action::flag;
  return arg;
}

// Dropping the long name is what makes the argument positional here; the rest stays as option()
// set it.
ArgDef positional(std::string id, std::vector<std::string> names = {}) {
  ArgDef arg = option(std::move(id), std::move(names));
  arg.long_name.reset();
  return arg;
}

// The text ends in "(declared)" to tell this flag from the localised one, which has the same
// names.
ArgDef declared_help() {
  ArgDef arg;
  arg.id = "help";
  arg.long_name = "help";
  arg.short_name = 'h';
  arg.action = Action::help;
  arg.help = "Print help (declared)";
  return arg;
}

// The help flag goes in after the command's own arguments, so every command of the fixture has
// one, as its last argument.
CommandDef command(std::string name, std::vector<ArgDef> args, std::vector<CommandDef> subs = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = "declared about";
  c.args = std::move(args);
  c.args.push_back(declared_help());
  c.subcommands = std::move(subs);
  return c;
}

// Builds a new tree on each call, so one test can localise it while another copy stays as
// declared. Each argument is finished before it goes into a braces list, because the list copies
// it and a later change would not reach the tree.
CommandDef fixture() {
  // The order of these three in the root is what gives them the display positions 1000, 1001 and
  // 1002 in the DisplayPositions test.
  ArgDef json = flag("json"), quiet = flag("quiet"), library = option("library", {"PATH"});
  json.global = quiet.global = library.global = true;
  ArgDef version;
  version.id = "version";
  version.long_name = "version";
  version.short_name = 'V';
  version.action = Action::version;
  version.help = "Print version (declared)";

  ArgDef sessions = positional("sessions", {"SESSIONS"});
  sessions.action = Action::append;
  sessions.max_values = 100;
  // The only positional with a place of its own, to show that numbering leaves such a place alone.
  ArgDef placed = positional("name", {"NAME"});
  placed.display_order = 7;

  CommandDef hidden = command("_run", {positional("session", {"SESSION"}), option("pace", {"PACE"}), flag("stats")});
  // Hidden, with words and an after_help of its own: the tests use it to show what localisation
  // must not touch.
  hidden.hidden = true;
  hidden.after_help = "declared after";

  CommandDef root = command(
      "quorvel", {json, quiet, library, version},
      {
          command("start", {option("title", {"TITLE"}), option("source"), option("until", {"UNTIL", "TIME"}), flag("stats")}),
          command("label", {positional("session"), positional("speaker"), placed, option("line"), flag("no_enroll")}),
          command("people", {}, {command("forget", {positional("name", {"NAME"}), flag("confirm")}),
                                 command("rename", {positional("name", {"NAME"}), positional("new_name", {"NEW_NAME"}),
                                                    flag("confirm")})}),
          command("glossary", {}, {command("add", {positional("spelling"), option("alias"), option("note")}),
                                   command("remove", {positional("spelling")})}),
          command("transcribe", {positional("audio", {"AUDIO"}), option("title", {"TITLE"})}),
          command("models", {}, {command("get", {option("recognizer"), flag("local")}),
                                 command("plan", {option("recognizer"), flag("local")})}),
          command("submit", {positional("session"), positional("task")}),
          command("delete", {sessions, flag("confirm")}),
          hidden,
      });
  root.version = "1.0.0";
  // Set so that the tests can see it removed. Left in place, it would be a text of its own for
  // --help instead of the exit codes.
  root.after_long_help = "declared long after";
  return root;
}

// Returns a reference into root, so the tree has to outlive it. An unknown path is recorded as a
// failure and the root is returned instead, which keeps the caller from following a null pointer.
const CommandDef& at(const CommandDef& root, std::string_view path) {
  const CommandDef* found = root.at_path(path);
  if (!found) ADD_FAILURE() << "no command '" << path << "'";
  return found ? *found : root;
}

const ArgDef& arg_of(const CommandDef& root, std::string_view path, std::string_view id) {
  const ArgDef* found = at(root, path).find_arg(id);
  if (!found) ADD_FAILURE() << "no argument '" << id << "' in '" << path << "'";
  // Static, so that the reference returned for a missing argument stays valid after the call.
  static const ArgDef none;
  return found ? *found : none;
}

// Returns a copy, so the result does not depend on how long the tree lives.
std::vector<std::string> names(const CommandDef& root, std::string_view path, std::string_view id) {
  return arg_of(root, path, id).value_names;
}

using Names = std::vector<std::string>;

TEST(HelpLocalize, EnglishValueNamesLowerCasedEverywhere) {
  const CommandDef en = quorvel::cli::localize_with(fixture(), Lang::en, "");
  EXPECT_EQ(names(en, "", "library"), Names{"path"});
  EXPECT_EQ(names(en, "delete", "sessions"), Names{"meeting"});
  EXPECT_EQ(names(en, "transcribe", "audio"), Names{"recording"});
  // The declared NEW_NAME is lower-cased and keeps its underscore, whereas value_name_of would
  // give new-name for the id alone.
  EXPECT_EQ(names(en, "people rename", "new_name"), Names{"new_name"});
  EXPECT_EQ(names(en, "start", "until"), Names{"until"});  // the first of several
  EXPECT_EQ(names(en, "start", "source"), Names{"source"});  // none declared: from the id
  // This positional declares no name, and SESSIONS of delete declares one, yet both show
  // "meeting": the special word for the id wins over what is declared.
  EXPECT_EQ(names(en, "label", "session"), Names{"meeting"});
  // The hidden commands too.
  EXPECT_EQ(names(en, "_run", "session"), Names{"meeting"});
  EXPECT_EQ(names(en, "_run", "pace"), Names{"pace"});
  // Flags show no value.
  EXPECT_TRUE(names(en, "start", "stats").empty());
  EXPECT_TRUE(names(en, "", "json").empty());
}

TEST(HelpLocalize, ChineseValueNamesFromTheTableOnly) {
  const CommandDef zh = quorvel::cli::localize_with(fixture(), Lang::zh, "");
  EXPECT_EQ(names(zh, "", "library"), Names{"路径"});
  EXPECT_EQ(names(zh, "start", "title"), Names{"标题"});
  // Two names are declared, and the one word from the table replaces them both.
  EXPECT_EQ(names(zh, "start", "until"), Names{"时间"});
  EXPECT_EQ(names(zh, "delete", "sessions"), Names{"会议"});
  EXPECT_EQ(names(zh, "glossary add", "alias"), Names{"别名，…"});
  EXPECT_EQ(names(zh, "people rename", "new_name"), Names{"新名字"});
  // What no row names keeps the grammar's names.
  EXPECT_EQ(names(zh, "_run", "pace"), Names{"PACE"});
  EXPECT_EQ(names(zh, "submit", "session"), Names{"会议"});
  EXPECT_TRUE(names(zh, "submit", "task") == Names{"任务"});
  EXPECT_TRUE(names(zh, "models get", "recognizer") == Names{"名称"});
  EXPECT_TRUE(names(zh, "start", "source") == Names{"来源"});
}

// The expected texts are read from the tables, not written out again, so rewording a row does not
// break this test. Dereferencing them relies on the fixture using only commands and arguments that
// have rows.
TEST(HelpLocalize, TextsHeadingsAndNoLongHelp) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    const CommandDef root = quorvel::cli::localize_with(fixture(), lang, "");
    const auto& w = help::words(lang);
    EXPECT_EQ(root.about, *help::raw_text_of("", "", lang));
    EXPECT_EQ(at(root, "people forget").about, *help::raw_text_of("people forget", "", lang));
    const ArgDef& title = arg_of(root, "start", "title");
    EXPECT_EQ(title.help, *help::raw_text_of("start", "title", lang));
    // The declared long help must go, or --help would show it in place of the localised text.
    EXPECT_FALSE(title.long_help);
    EXPECT_EQ(title.heading, std::string(w.options_heading));
    const ArgDef& name = arg_of(root, "people forget", "name");
    EXPECT_EQ(name.help, *help::raw_text_of("people forget", "name", lang));
    // The heading follows the kind of argument: "name" is positional and goes under the arguments,
    // while "title" and the global flags go under the options.
    EXPECT_EQ(name.heading, std::string(w.arguments_heading));
    EXPECT_EQ(arg_of(root, "", "json").heading, std::string(w.options_heading));
    EXPECT_EQ(arg_of(root, "", "json").help, *help::raw_text_of("", "json", lang));
  }
}

TEST(HelpLocalize, PlaceholdersFilled) {
  const CommandDef en = quorvel::cli::localize_with(fixture(), Lang::en, "zipformer-a");
  EXPECT_TRUE(arg_of(en, "transcribe", "audio").help.ends_with("Supported formats: wav, m4a, mp4, mov, aiff, mp3"));
  EXPECT_TRUE(arg_of(en, "models get", "recognizer").help.ends_with("Valid names: zipformer-a"));
  EXPECT_TRUE(arg_of(en, "models plan", "recognizer").help.ends_with("Valid names: zipformer-a"));
  // The list goes in exactly as given. The caller has joined it with the separator of the
  // language, as the two names here show.
  const CommandDef zh = quorvel::cli::localize_with(fixture(), Lang::zh, "甲、乙");
  EXPECT_TRUE(arg_of(zh, "transcribe", "audio").help.ends_with("能读的格式：wav、m4a、mp4、mov、aiff、mp3"));
  EXPECT_TRUE(arg_of(zh, "models get", "recognizer").help.ends_with("可以写的名称为 甲、乙"));
}

TEST(HelpLocalize, ExitCodesAfterTheProgramsHelpOnly) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    const CommandDef root = quorvel::cli::localize_with(fixture(), lang, "");
    EXPECT_EQ(root.after_help, help::exit_codes(lang));
    EXPECT_FALSE(root.after_long_help);  // --help ends with the table too
    EXPECT_FALSE(at(root, "start").after_help);
    EXPECT_FALSE(at(root, "people").after_help);
    EXPECT_EQ(at(root, "_run").after_help, "declared after");
  }
}

// Three outcomes are told apart: a long text of its own for glossary, the short text repeated for
// start, transcribe and submit, and none for delete, people and the root.
TEST(HelpLocalize, LongDescriptionsAndNotes) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    const CommandDef root = quorvel::cli::localize_with(fixture(), lang, "");
    const CommandDef& start = at(root, "start");
    EXPECT_EQ(start.long_about, start.about);
    const CommandDef& glossary = at(root, "glossary");
    EXPECT_EQ(glossary.about, *help::raw_text_of("glossary", "", lang));
    EXPECT_EQ(glossary.long_about, std::string(help::glossary_long(lang)));
    EXPECT_FALSE(glossary.after_help);
    const CommandDef& transcribe = at(root, "transcribe");
    EXPECT_EQ(transcribe.long_about, transcribe.about);
    // The notes go into after_help, the same field that holds the exit codes for the root, so a
    // command page ends with its own notes.
    EXPECT_EQ(transcribe.after_help, help::notes_of("transcribe", lang));
    const CommandDef& submit = at(root, "submit");
    EXPECT_EQ(submit.long_about, submit.about);
    EXPECT_EQ(submit.after_help, help::notes_of("submit", lang));
    EXPECT_FALSE(at(root, "delete").long_about);
    EXPECT_FALSE(at(root, "people").long_about);
    EXPECT_FALSE(root.long_about);
  }
}

// The pointers lead into command.args, so they hold only while that command lives and its
// arguments are not changed.
std::vector<const ArgDef*> with_action(const CommandDef& command, Action action) {
  std::vector<const ArgDef*> out;
  for (const ArgDef& arg : command.args)
    if (arg.action == action) out.push_back(&arg);
  return out;
}

TEST(HelpLocalize, HelpAndVersionFlagsInTheLanguage) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    const CommandDef root = quorvel::cli::localize_with(fixture(), lang, "");
    const auto& w = help::words(lang);

    auto version = with_action(root, Action::version);
    // An ASSERT, because the lines below read the first element. It also shows that the localised
    // flag replaces the declared one and does not stand beside it.
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0]->long_name, "version");
    EXPECT_EQ(version[0]->short_name, 'V');
    EXPECT_EQ(version[0]->help, w.version_flag);
    EXPECT_EQ(version[0]->heading, std::string(w.options_heading));
    // Help has 1010 and version 1011, both above the 1000 to 1002 of the global options, so sorted
    // by position the two flags come after them, help first.
    EXPECT_EQ(version[0]->display_order, 1011);

    for (std::string_view path : {"", "start", "people", "people forget", "people rename", "glossary add", "models plan"}) {
      const CommandDef& command = at(root, path);
      auto helps = with_action(command, Action::help);
      ASSERT_EQ(helps.size(), 1u) << path;
      EXPECT_EQ(helps[0]->long_name, "help");
      EXPECT_EQ(helps[0]->short_name, 'h');
      EXPECT_EQ(helps[0]->help, w.help_flag) << path;
      EXPECT_EQ(helps[0]->heading, std::string(w.options_heading));
      EXPECT_EQ(helps[0]->display_order, 1010);
      EXPECT_EQ(command.help_template, std::string(w.layout)) << path;
      if (!path.empty()) {
        // The version flag belongs to the root alone; localising must not add one to a
        // sub-command.
        EXPECT_TRUE(with_action(command, Action::version).empty()) << path;
      }
    }
    EXPECT_EQ(root.subcommand_heading, w.commands_heading);
    EXPECT_EQ(root.subcommand_value_name, w.command_placeholder);
    EXPECT_EQ(at(root, "people").subcommand_heading, w.commands_heading);
    EXPECT_EQ(at(root, "models").subcommand_value_name, w.command_placeholder);

    // The hidden command keeps the parser's flag, its page and its words.
    const CommandDef& hidden = at(root, "_run");
    auto helps = with_action(hidden, Action::help);
    ASSERT_EQ(helps.size(), 1u);
    EXPECT_EQ(helps[0]->help, "Print help (declared)");
    // No position is given here, unlike the 1010 of the public commands, which shows the declared
    // flag was left as it was.
    EXPECT_FALSE(helps[0]->display_order);
    EXPECT_FALSE(hidden.help_template);
    EXPECT_EQ(hidden.subcommand_heading, "Commands");
    EXPECT_EQ(hidden.about, "declared about");
    EXPECT_EQ(arg_of(root, "_run", "pace").help, "declared");
    EXPECT_EQ(arg_of(root, "_run", "pace").long_help, "declared at length");
  }
}

TEST(HelpLocalize, DisplayPositions) {
  const CommandDef root = quorvel::cli::localize_with(fixture(), Lang::en, "");
  EXPECT_EQ(arg_of(root, "", "json").display_order, 1000);
  EXPECT_EQ(arg_of(root, "", "quiet").display_order, 1001);
  EXPECT_EQ(arg_of(root, "", "library").display_order, 1002);
  // Positionals without a place are numbered in order; one with a place keeps it.
  EXPECT_EQ(arg_of(root, "label", "session").display_order, 1);
  EXPECT_EQ(arg_of(root, "label", "speaker").display_order, 2);
  EXPECT_EQ(arg_of(root, "label", "name").display_order, 7);
  // Numbering begins at 1 in each command: "name" comes first here, so new_name is 2.
  EXPECT_EQ(arg_of(root, "people rename", "new_name").display_order, 2);
  // Hidden commands keep their words, but their positionals are numbered all the same.
  EXPECT_EQ(arg_of(root, "_run", "session").display_order, 1);
  // Options keep theirs.
  EXPECT_FALSE(arg_of(root, "label", "line").display_order);
}

// What the parser reads stays as declared: every command with its name and
// flags, every argument with its id, names, action and kind, in order; only
// the help and version flags are put in the language's place.
std::string structure(const CommandDef& command, const std::string& indent = "") {
  // Writes the tree as text, one line for each command and argument, so two grammars can be
  // compared as strings and a failure shows the line that differs. A word such as "hidden" or
  // "required" appears only when it is set.
  std::string out = indent + command.name + (command.hidden ? " hidden" : "") +
                    (command.subcommand_required ? " required" : "") + (command.version ? " " + *command.version : "") +
                    "\n";
  for (const ArgDef& arg : command.args) {
    if (arg.action == Action::help || arg.action == Action::version) continue;
    // A "-" takes the place of a missing long or short name. The enums are printed as numbers,
    // which is enough because both strings come from the same build and nothing depends on the
    // values themselves.
    out += indent + "  " + arg.id + " " + arg.long_name.value_or("-") + " " + std::string(1, arg.short_name.value_or('-')) +
           " " + std::to_string(static_cast<int>(arg.action)) + " " + std::to_string(static_cast<int>(arg.value)) +
           (arg.global ? " global" : "") + (arg.required ? " required" : "") + " " + std::to_string(arg.max_values) +
           "\n";
  }
  // Each level is indented two spaces more, so a command that moved to another parent would change
  // the text. Hidden commands are included.
  for (const CommandDef& sub : command.subcommands) out += structure(sub, indent + "  ");
  return out;
}

TEST(HelpLocalize, ParsingStructureUnchanged) {
  // localize_with works on a second fixture(), so this string describes a tree that was never
  // localised.
  const std::string declared = structure(fixture());
  for (Lang lang : {Lang::zh, Lang::en})
    EXPECT_EQ(structure(quorvel::cli::localize_with(fixture(), lang, "")), declared);
}

}  // namespace

// The program's own grammar against the tables.
namespace {

using quorvel::cli::Cli;

// Builds the paths the tables use: "" and "people" give "people", then "people" and "forget" give
// "people forget". Without the check for an empty path there would be a leading space and no row
// would match.
std::string joined(const std::string& path, const std::string& name) { return path.empty() ? name : path + " " + name; }

// Visits a command before its sub-commands and hands over its full path. A hidden command is
// skipped with everything below it; the command passed in at the start is visited without that
// check.
template <typename Visit>
void public_commands(const CommandDef& command, const std::string& path, const Visit& visit) {
  visit(command, path);
  for (const CommandDef& sub : command.subcommands)
    if (!sub.hidden) public_commands(sub, joined(path, sub.name), visit);
}

TEST(HelpGrammar, EveryPublicCommandAndArgumentHasBothTexts) {
  const CommandDef root = Cli::declare();
  std::size_t seen = 0;
  public_commands(root, "", [&](const CommandDef& command, const std::string& path) {
    const auto row = help::row_of(path, "");
    EXPECT_TRUE(row && !row->zh.empty() && !row->en.empty()) << "command '" << path << "'";
    for (const ArgDef& arg : command.args) {
      // These two flags have no rows: their words come from help::words.
      if (arg.action == Action::help || arg.action == Action::version) continue;
      // The global options are the root's; a hidden argument is listed nowhere.
      if ((arg.global && !path.empty()) || arg.hidden) continue;
      const auto arg_row = help::row_of(path, arg.id);
      EXPECT_TRUE(arg_row && !arg_row->zh.empty() && !arg_row->en.empty())
          << "argument '" << arg.id << "' of '" << path << "'";
    }
    ++seen;
  });
  // Without a lower bound, a walk that reached almost nothing would pass. Adding commands keeps
  // the test valid, since this is not an exact count.
  EXPECT_GE(seen, 32u);  // the program and its 31 public commands at least
}

// The tables are the one copy of the public help: the grammar declares none of
// its own, which the localisation would only overwrite.
TEST(HelpGrammar, PublicCommandsDeclareNoHelpOfTheirOwn) {
  // The temporary grammar lives until this whole statement ends, so the references passed to the
  // visitor are valid throughout the walk.
  public_commands(Cli::declare(), "", [&](const CommandDef& command, const std::string& path) {
    EXPECT_EQ(command.about, "") << "command '" << path << "'";
    for (const ArgDef& arg : command.args) {
      if (arg.action == Action::help || arg.action == Action::version || arg.hidden) continue;
      EXPECT_EQ(arg.help, "") << "argument '" << arg.id << "' of '" << path << "'";
    }
  });
}

TEST(HelpGrammar, LocalisedGrammarParsesAsDeclared) {
  const std::string declared = structure(Cli::declare());
  for (Lang lang : {Lang::zh, Lang::en}) {
    // Unlike localize_with, this call takes no list of recognisers from the caller.
    const CommandDef root = quorvel::cli::localize(Cli::declare(), lang);
    EXPECT_EQ(structure(root), declared);
    EXPECT_EQ(root.about, *help::raw_text_of("", "", lang));
    EXPECT_EQ(root.after_help, help::exit_codes(lang));
    EXPECT_FALSE(at(root, "start").after_help);
    EXPECT_EQ(names(root, "", "library"), Names{lang.is_zh() ? "路径" : "path"});
    if (lang.is_zh()) {
      EXPECT_EQ(names(root, "start", "title"), Names{"标题"});
    } else {
      EXPECT_EQ(names(root, "start", "title"), Names{"title"});
    }
    // Hidden commands keep the grammar's English words.
    const CommandDef& run = at(root, "_run");
    // The second tree is a temporary that at() returns a reference into; it may only be used
    // within this statement, as it is here.
    EXPECT_EQ(run.about, at(Cli::declare(), "_run").about);
    EXPECT_EQ(with_action(run, Action::help).size(), 1u);
    EXPECT_TRUE(with_action(run, Action::version).empty());
  }
}

}  // namespace

namespace {

// Every row of the tables names a command and an argument the grammar has.
TEST(HelpGrammar, EveryRowNamesWhatTheGrammarHas) {
  // The opposite direction to the test that every command has texts: a row left behind after a
  // command or argument is renamed or removed fails here.
  const CommandDef root = Cli::declare();
  for (const help::Text row : help::texts()) {
    const CommandDef* command = root.at_path(row.path);
    // An ASSERT, since the command is dereferenced just below.
    ASSERT_TRUE(command) << "no command '" << row.path << "'";
    // An empty argument means the row describes the command itself, which the lookup above has
    // already checked.
    if (!row.arg.empty()) {
      EXPECT_TRUE(command->find_arg(row.arg)) << "no argument '" << row.arg << "' in '" << row.path << "'";
    }
  }
  for (const help::ValueName row : help::zh_value_names()) {
    const CommandDef* command = root.at_path(row.path);
    ASSERT_TRUE(command) << "no command '" << row.path << "'";
    const ArgDef* arg = command->find_arg(row.arg);
    // The pointer is tested first, so a missing argument is reported and not dereferenced. A value
    // name for a flag would never be shown, so such a row counts as wrong too.
    EXPECT_TRUE(arg && arg->takes_value()) << "no value-taking argument '" << row.arg << "' in '" << row.path << "'";
  }
}

}  // namespace

// The pages the parser renders from the localised grammar.
namespace {

// Renders one page of the real grammar, without styling so the text can be searched, and at a
// fixed width so the terminal has no influence. An empty path is the program's own page. A page
// that cannot be rendered is recorded as a failure and comes back empty.
std::string page(Lang lang, std::vector<std::string> path, bool long_help) {
  const CommandDef root = quorvel::cli::localize(Cli::declare(), lang);
  auto rendered = quorvel::cli::render_help(root, path, long_help, {.styled = false, .width = 100});
  EXPECT_TRUE(rendered);
  return rendered.value_or("");
}

TEST(HelpPages, ExitCodesEndTheProgramsHelpOnly) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    const std::string heading(help::exit_code_words(lang).heading);
    for (bool long_help : {false, true}) {
      const std::string root = page(lang, {}, long_help);
      // The search starts from the last heading on the page, and the meaning of code 7, the last
      // one, must follow it. That line is about 62 columns wide in English, so it is not broken at
      // a width of 100.
      const auto at = root.rfind(heading);
      ASSERT_NE(at, std::string::npos) << root;
      EXPECT_NE(root.find(std::string(help::exit_code_words(lang).meanings[7]), at), std::string::npos) << root;
      EXPECT_EQ(page(lang, {"start"}, long_help).find(heading), std::string::npos);
    }
  }
}

// A page localised with only its own texts reads as the fully localised one,
// for every command, the hidden ones too, in both forms and languages; so does
// one made from the tree already localised for parsing, as the program makes it.
TEST(HelpPages, OnePagesTextsRenderAsAllOfThem) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    const CommandDef full = quorvel::cli::localize(Cli::declare(), lang);
    const CommandDef parsed = quorvel::cli::localize_grammar(Cli::declare(), lang);
    // The list starts with one empty path, which is the program itself. The loop adds the commands
    // and their sub-commands, two levels in all, without leaving out the hidden ones.
    std::vector<std::vector<std::string>> paths{{}};
    for (const CommandDef& command : full.subcommands) {
      paths.push_back({command.name});
      for (const CommandDef& sub : command.subcommands) paths.push_back({command.name, sub.name});
    }
    for (const auto& path : paths) {
      const CommandDef own = quorvel::cli::localize_page(Cli::declare(), lang, path);
      // Starts from the tree already localised for parsing and uses the same one for each path, so
      // filling in one page must not depend on another having been filled in before.
      const CommandDef again = quorvel::cli::localize_page(parsed, lang, path);
      for (bool long_help : {false, true}) {
        const quorvel::cli::PageStyle style{.styled = false, .width = 100};
        const auto expected = quorvel::cli::render_help(full, path, long_help, style);
        // Names the page and the form in a failure message, since one test covers them all.
        const std::string named = (path.empty() ? "the program" : path.back()) + (long_help ? " --help" : " -h");
        EXPECT_EQ(quorvel::cli::render_help(own, path, long_help, style), expected) << named;
        EXPECT_EQ(quorvel::cli::render_help(again, path, long_help, style), expected) << named << ", localised twice";
      }
    }
  }
}

TEST(HelpPages, GlossaryShortAndLong) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    const std::string brief = page(lang, {"glossary"}, false);
    const std::string full = page(lang, {"glossary"}, true);
    EXPECT_TRUE(brief.starts_with(*help::raw_text_of("glossary", "", lang))) << brief;
    // --help shows the long description in place of the short one, not after it.
    EXPECT_EQ(full.find(*help::raw_text_of("glossary", "", lang)), std::string::npos) << full;
    // The long text may be wrapped: its first words begin the page.
    EXPECT_TRUE(full.starts_with(std::string(help::glossary_long(lang)).substr(0, 30))) << full;
  }
}

TEST(HelpPages, ValuePlaceholdersAndHiddenCommands) {
  const std::string zh_start = page(Lang::zh, {"start"}, false);
  EXPECT_NE(zh_start.find("--title <标题>"), std::string::npos) << zh_start;
  // --library is declared on the root only, yet it appears on the page of start because it is
  // global, and with the Chinese word as well.
  EXPECT_NE(zh_start.find("--library <路径>"), std::string::npos) << zh_start;
  const std::string en_start = page(Lang::en, {"start"}, false);
  EXPECT_NE(en_start.find("--title <title>"), std::string::npos) << en_start;
  EXPECT_NE(en_start.find("Print help"), std::string::npos) << en_start;
  // A hidden command speaks the grammar's English in either language.
  const std::string zh_run = page(Lang::zh, {"_run"}, false);
  // Only the first 20 bytes are compared, since a longer description could be wrapped on the page.
  EXPECT_TRUE(zh_run.starts_with(at(Cli::declare(), "_run").about.substr(0, 20))) << zh_run;
  EXPECT_EQ(zh_run.find("显示这条命令的用法"), std::string::npos) << zh_run;
}

}  // namespace

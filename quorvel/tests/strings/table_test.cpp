// The message table: worked sentences, the finishing step that spaces
// inserted values, and the checks that keep every key's two texts in step.
#include "strings/table.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "strings/words.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace table_test {

namespace fs = std::filesystem;
namespace table = quorvel::strings::table;
namespace say = quorvel::strings::table::say;
using quorvel::strings::Lang;
using table::Marked;

namespace {

constexpr Lang zh = Lang::zh;
constexpr Lang en = Lang::en;

// Puts the two markers around a value, EF B7 90 before it and EF B7 91 after it, so the spacing
// tests can hand `table::spaced` text in which inserted values are told apart from template text.
std::string m(std::string_view value) { return fmt::format("{}", Marked(value)); }

struct Sentence {
  const char* what;
  // Filled when the list is built, so every call in a table has already run before the first
  // comparison.
  std::string got;
  std::string expected;
};

void expect_all(const std::vector<Sentence>& cases) {
  // EXPECT keeps going after a mismatch, so one run reports each wrong sentence under its own
  // label.
  for (const Sentence& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

}  // namespace

// Goes through the `say` functions, so filling in the values and spacing them are checked
// together. The same Chinese template gives "灵犀的" but "Atlas 的": the characters on either side of
// the join decide whether a space appears. The rename command inside `voice_close_to` keeps the
// space between its two names, because a shell needs it to see two arguments.
TEST(MessageSay, WorkedSentences) {
  expect_all({
      {"terms_added zh", say::terms_added(zh, 3), "术语表新加了 3 条。"},
      {"terms_added en", say::terms_added(en, 3), "Added 3 terms to the glossary."},
      {"agent_said CJK value", say::agent_said(zh, "灵犀", "timeout"), "灵犀的错误信息：「timeout」"},
      {"agent_said Latin value", say::agent_said(zh, "Atlas", "timeout"), "Atlas 的错误信息：「timeout」"},
      {"job_not_written", say::job_not_written(zh, "summary"), "summary 没有生成出来。"},
      {"voice_close_to", say::voice_close_to(zh, "张三", "李四"),
       "认得的人里有一位声音很像：张三。如果是同一个人，可以用 quorvel people rename 张三 李四 "
       "把两人合并，以后只显示李四。"},
      {"voice_close_to en", say::voice_close_to(en, "张三", "李四"),
       "张三 in People has a very similar voice. If they're the same person, you can merge them with quorvel "
       "people rename 张三 李四, and later meetings will show only 李四."},
      {"stats_cpu zh", say::stats_cpu(zh, 12.0), "CPU 12%"},
      {"stats_cpu en", say::stats_cpu(en, 12.0), "CPU 12%"},
      {"stats_cpu fraction", say::stats_cpu(en, 2.5), "CPU 2.5%"},
      {"stats_caption_lag one digit", say::stats_caption_lag(en, 1.25), "captions 1.2s behind"},
      {"stats_caption_lag small", say::stats_caption_lag(zh, 0.04), "字幕延迟 0.0 秒"},
      {"stats_caption_lag whole", say::stats_caption_lag(en, 3.0), "captions 3.0s behind"},
      // Only the byte 0 is Chinese.
      {"any other byte is English", say::terms_added(Lang{7}, 1), "Added 1 terms to the glossary."},
      // A Latin value right against CJK template text gets a space.
      {"feedback_message_one zh", say::feedback_message_one(zh, 1), "问题描述（1 个字）"},
      {"feedback_message_one en is fixed", say::feedback_message_one(en, 1), "Description (1 character)"},
  });
}

// These keys have one text for both languages, so even a byte that is neither `zh` nor `en` gives
// the same result. Spaces inside a value survive: "1 小时" and "5 分" join as "1 小时 5 分".
TEST(MessageSay, OneTemplateKeysIgnoreTheLanguage) {
  for (Lang lang : {zh, en, Lang{2}}) {
    expect_all({
        {"choice", say::choice(lang, 2, "English"), "  2. English"},
        {"choice CJK", say::choice(lang, 2, "中文"), "  2. 中文"},
        {"row", say::row(lang, "2024-05-01 10:30", "周会", "done", "m1"), "2024-05-01 10:30 | 周会 | done | m1"},
        {"session_ambiguous_row", say::session_ambiguous_row(lang, "date unknown", "20240501-1030-x-abcd"),
         "date unknown | 20240501-1030-x-abcd"},
        {"agent_line", say::agent_line(lang, "claude", "2.1"), "claude 2.1"},
        {"dur_parts", say::dur_parts(lang, "1 小时", "5 分"), "1 小时 5 分"},
        {"model_line_named", say::model_line_named(lang, "sense-v1", "语音模型"), "sense-v1 · 语音模型"},
        {"progress_so_far", say::progress_so_far(lang, "已写 3 句"), " · 已写 3 句"},
    });
  }
}

// With no values there is nothing to space, so the gaps around "Ctrl-C" in the Chinese sentence
// are the ones written in its text.
TEST(MessageSay, ConstantSentencesComeBackUnchanged) {
  EXPECT_EQ(say::sealing_after_interrupt(en),
            "The meeting is being processed. Press Ctrl-C again to drop what hasn't been transcribed and save now.");
  EXPECT_EQ(say::sealing_after_interrupt(zh), "正在整理。再按一次 Ctrl-C 将丢弃尚未转写的部分，直接保存。");
}

// An empty value leaves no marker behind, but a space around its place can stay: the English
// sentence reads "from :" where the name would have stood.
TEST(MessageSay, EmptyValuesLeaveTheTemplateSpaces) {
  EXPECT_EQ(say::job_not_written(zh, ""), "没有生成出来。");
  EXPECT_EQ(say::agent_said(zh, "", "x"), " 的错误信息：「x」");
  EXPECT_EQ(say::agent_said(en, "", ""), "Error message from : “”");
}

// A value never breaks the line of the sentence it stands in; a shell-ready form stays as it is.
TEST(MessageSay, ValuesShowTheirLineBreaksEscaped) {
  // The line break is byte 0x0a and shows as the four characters \x0a; the "b" after it is the
  // next letter of the path, not a third hex digit.
  EXPECT_EQ(say::not_a_directory(en, "/tmp/li\nb"),
            "/tmp/li\\x0ab is a file, not a folder. A meeting library has to be a folder, so try another path.");
  // The second value has been through `as_typed`, which already turned the break into a backslash
  // and an "n". It must appear exactly so, since escaping that backslash again would make the
  // shell read a different path.
  EXPECT_EQ(say::not_a_library(en, "/tmp/a\nb", quorvel::strings::as_typed("/tmp/a\nb")),
            "/tmp/a\\x0ab isn't a meeting library yet. To create one there, run quorvel setup --library $'/tmp/a\\nb'.");
}

TEST(MessageMarked, DisplaysValuesBetweenMarkers) {
  // The literals are split because a C++ hex escape takes in every hex digit that follows: written
  // together, "\x90a" would be read as one oversized character.
  EXPECT_EQ(fmt::format("{}", Marked(std::string_view("a b"))), "\xEF\xB7\x90" "a b" "\xEF\xB7\x91");
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so it shows that the value is
  // printed as unsigned and does not turn negative.
  EXPECT_EQ(fmt::format("{}", Marked(std::uint32_t{4000000000u})), "\xEF\xB7\x90" "4000000000" "\xEF\xB7\x91");
  struct Case {
    double x;
    int precision;
    const char* shown;
  };
  // A precision of -1 gives the shortest digits that stand for the number, always written out
  // without an exponent, so 1e21 gets its 21 zeros. With precision 1 the digit after the point is
  // kept even when it is zero. 1.25 is exact in binary, so it is a true tie and goes to the even
  // digit, 1.2.
  const Case cases[] = {
      {12.0, -1, "12"}, {2.5, -1, "2.5"}, {0.1, -1, "0.1"}, {1e21, -1, "1000000000000000000000"},
      {1e-7, -1, "0.0000001"}, {-0.5, -1, "-0.5"}, {1.25, 1, "1.2"}, {0.04, 1, "0.0"}, {0.96, 1, "1.0"},
      {12.0, 1, "12.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Marked(c.x).display(c.precision), c.shown) << c.x;
  // Here the precision arrives through the format string, the way a template's {0:.1} passes it.
  // 2.25 is another exact tie and gives 2.2.
  EXPECT_EQ(fmt::format("{:.1}", Marked(2.25)), "\xEF\xB7\x90" "2.2" "\xEF\xB7\x91");
}

// Feeds hand-marked text straight to `spaced`. Outside a command, spaces are added or dropped to
// suit the characters on both sides of a value; inside one they separate shell arguments and have
// to stay. Template text opens a command with "quorvel ", and the state carries on across inserted
// values until something in the template text ends it.
TEST(MessageSpaced, CommandsAreNotRespaced) {
  // Two Chinese names make the state visible: outside a command the space between them is dropped,
  // giving 张三李四, and inside one it stays.
  const std::string name1 = m("张三"), name2 = m("李四");
  struct Case {
    const char* what;
    std::string marked;
    std::string expected;
  };
  // A value that is itself a command gets no space on either side, whether the program is bare, a
  // path or quoted, while "quorvelx" is spaced like any Latin word. In "用 quorvel x 合并 " the
  // character 合 ends the command, so both later spaces go. A dot ends it only before a space, a
  // line break or the end of the literal, so "x.y" stays inside. "Quorvel" with a capital opens no
  // command.
  const std::vector<Case> cases = {
      {"value that is a command", "运行" + m("quorvel resume") + "查看", "运行quorvel resume查看"},
      {"path to the program", "运行" + m("/usr/local/bin/quorvel status") + "查看",
       "运行/usr/local/bin/quorvel status查看"},
      {"quoted path", "运行" + m("'/Applications/quorvel' status") + "查看", "运行'/Applications/quorvel' status查看"},
      {"double-quoted windows path", "运行" + m("\"C:\\bin\\quorvel.exe\" stop") + "查看",
       "运行\"C:\\bin\\quorvel.exe\" stop查看"},
      {"another program is a value", "运行" + m("/usr/bin/open x") + "查看", "运行/usr/bin/open x 查看"},
      {"a name that only starts like it", "运行" + m("quorvelx") + "查看", "运行 quorvelx 查看"},
      {"values inside a command", "用 quorvel people rename " + name1 + " " + name2 + " 合并",
       "用 quorvel people rename 张三 李四 合并"},
      {"CJK ends the command", "用 quorvel x 合并 " + name1 + " " + name2, "用 quorvel x 合并张三李四"},
      {"a dot inside a word does not end it", "quorvel x.y " + name1 + " " + name2, "quorvel x.y 张三 李四"},
      {"a dot before a space ends it", "quorvel x. " + name1 + " " + name2, "quorvel x. 张三李四"},
      {"a dot ending the literal ends it", "quorvel x." + name1 + " " + name2, "quorvel x.张三李四"},
      {"a dot before a line break ends it", "quorvel x.\n" + name1 + " " + name2, "quorvel x.\n张三李四"},
      {"a line break alone does not", "quorvel x\n" + name1 + " " + name2, "quorvel x\n张三 李四"},
      {"a semicolon ends it", "quorvel x; " + name1 + " " + name2, "quorvel x; 张三李四"},
      {"a comma ends it", "quorvel x, " + name1 + " " + name2, "quorvel x, 张三李四"},
      {"a full-width comma ends it", "quorvel x，" + name1 + " " + name2, "quorvel x，张三李四"},
      {"kana does not end it", "quorvel xの " + name1 + " " + name2, "quorvel xの 张三 李四"},
      {"the program name must be followed by a space", "Quorvel " + name1 + " " + name2, "Quorvel 张三李四"},
      {"a value never switches the state", m("quorvel ") + name1 + " " + name2, "quorvel 张三李四"},
      {"a marker left open runs to the end", "中" + std::string(table::mark_open) + "abc", "中 abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(table::spaced(c.marked), c.expected) << c.what;
}

// Only marked values are respaced. "中A" gains no space and "中 文" keeps its own, so a finished
// sentence can pass through `spaced` again without changing.
TEST(MessageSpaced, TextWithoutMarkersIsUnchanged) {
  EXPECT_EQ(table::spaced(""), "");
  EXPECT_EQ(table::spaced("中A 中 文"), "中A 中 文");
  const std::string once = say::voice_close_to(zh, "Bob", "李四");
  EXPECT_EQ(table::spaced(once), once);
  // EF B7 are the first two bytes of both markers, so one search shows that neither is left in a
  // finished sentence.
  EXPECT_EQ(once.find("\xEF\xB7"), std::string::npos);
}

// The generated table itself, read back as data.
TEST(MessageEntries, EveryKeyHasBothTextsWithMatchingPlaceholders) {
  const auto entries = table::entries();
  // Stops here on an empty table, because the loops below would then pass without checking
  // anything.
  ASSERT_FALSE(entries.empty());
  std::set<std::string_view> keys;
  for (const auto& e : entries) keys.insert(e.key);
  // The set folds repeated keys into one, so a duplicate makes it smaller than the table.
  EXPECT_EQ(keys.size(), entries.size()) << "keys are unique";

  // Collects the argument indexes that a text shows; an index used twice counts once. `args` holds
  // one letter for each argument, so its length is the argument count. For "{0:.1}" the inner part
  // is "0:.1": the index is 0, and the colon requires the letter 'd' at that place.
  auto used = [](std::string_view text, std::string_view args, std::string_view key) {
    std::set<std::size_t> found;
    for (std::size_t at = 0; (at = text.find('{', at)) != std::string_view::npos;) {
      const std::size_t close = text.find('}', at);
      EXPECT_NE(close, std::string_view::npos) << key;
      // Without this exit an unclosed brace would never end the loop: `close + 1` wraps from npos
      // to 0 and the search starts over.
      if (close == std::string_view::npos) break;
      const std::string_view inner = text.substr(at + 1, close - at - 1);
      // With no colon, `find` returns npos and `substr` takes the whole inner part. `stoul` throws
      // when no number stands there, which fails the test.
      const std::size_t index = static_cast<std::size_t>(std::stoul(std::string(inner.substr(0, inner.find(':')))));
      EXPECT_LT(index, args.size()) << key;
      // EXPECT_LT above does not stop the test, so the bound is checked again before `args` is
      // indexed.
      if (inner.find(':') != std::string_view::npos && index < args.size()) {
        EXPECT_EQ(args[index], 'd') << key;
      }
      found.insert(index);
      at = close + 1;
    }
    return found;
  };
  // Each character is one index, so "02" means arguments 0 and 2. An index above 9 cannot be
  // written this way.
  auto omitted = [](std::string_view digits) {
    std::set<std::size_t> out;
    for (char c : digits) out.insert(static_cast<std::size_t>(c - '0'));
    return out;
  };

  for (const auto& e : entries) {
    SCOPED_TRACE(std::string(e.key));
    EXPECT_FALSE(e.en.empty());
    EXPECT_FALSE(e.zh.empty());
    auto en_used = used(e.en, e.args, e.key);
    auto zh_used = used(e.zh, e.args, e.key);
    // An omitted argument must really be absent from the text. It is then added to the set so the
    // two languages can be compared: an English text that omits {0} goes from {} to {0} and
    // matches a Chinese text that shows it.
    for (auto i : omitted(e.en_omits)) {
      EXPECT_FALSE(en_used.count(i));
      en_used.insert(i);
    }
    for (auto i : omitted(e.zh_omits)) {
      EXPECT_FALSE(zh_used.count(i));
      zh_used.insert(i);
    }
    EXPECT_EQ(en_used, zh_used);
    // The indexes were checked to be below `args.size()`, so a set of that size leaves none out:
    // each argument is either shown or declared omitted.
    EXPECT_EQ(en_used.size(), e.args.size()) << "every argument is shown";
    // A key that shares another's texts must name an existing key and carry the same two texts.
    // The ASSERT comes before `target` is used, since an end iterator must not be dereferenced.
    if (!e.same_as.empty()) {
      const auto target = std::find_if(entries.begin(), entries.end(), [&](auto& t) { return t.key == e.same_as; });
      ASSERT_NE(target, entries.end());
      EXPECT_EQ(target->en, e.en);
      EXPECT_EQ(target->zh, e.zh);
    }
  }
}

// The generator run on small tables of its own: what it refuses stops the build.
class MessageGenerator : public ::testing::Test {
 protected:
  // Every test starts with this key list. The word in brackets has to match the name of the
  // message file, group.msg, which `run` writes.
  void SetUp() override {
    write("keys.txt", "[group] Test keys\nterms_added\nfeedback_message_one\nstats_cpu\nagent_line\n"
                      "dur_parts\nconstant_one\n");
  }
  void write(const std::string& name, const std::string& text) { test_support::spill(dir_ / name, text); }

  // Runs the generator on group.msg; the exit status and its standard error.
  std::pair<int, std::string> run(const std::string& messages, bool require_all = false) {
    write("group.msg", messages);
    // The single quotes keep paths with spaces whole, -B stops Python from writing bytecode files,
    // and standard error goes to a file so that the complaint can be read afterwards.
    const std::string cmd = fmt::format("'{}' -B '{}' '{}' '{}' '{}' '{}' {} 2>'{}'", QUORVEL_PYTHON,
                                        QUORVEL_MESSAGES_TOOL, (dir_ / "keys.txt").string(),
                                        (dir_ / "out" / "say.hpp").string(), (dir_ / "out" / "say.cpp").string(),
                                        (dir_ / "group.msg").string(), require_all ? "--require-all" : "",
                                        (dir_ / "err.txt").string());
    const int status = std::system(cmd.c_str());
    // `system` returns a wait status, which has to be unpacked. -1 stands for a run that did not
    // exit normally and cannot be mistaken for a real exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::slurp(dir_ / "err.txt")};
  }

  test_support::TempDir tmp_{"messages"};
  // Has to stay below `tmp_`: members are initialised in the order they are declared, and this one
  // takes its path from it.
  const fs::path dir_ = tmp_.path();
};

TEST_F(MessageGenerator, AcceptsAWellFormedTable) {
  // Puts the accepted forms in one table: a comment line, an omission, a shared `both` text with a
  // precision and escaped quotes, placeholders in swapped order, a key that borrows another's
  // entry, and a key without arguments.
  const auto [code, err] = run(
      "# comment\n"
      "terms_added: u64\n  en \"Added {0} terms.\"\n  zh \"新加了 {0} 条。\"\n"
      "feedback_message_one: u64\n  en \"Description (1 character)\" omits {0}\n  zh \"问题描述（{0}个字）\"\n"
      "stats_cpu: f64\n  both \"CPU {0:.1}% \\\"q\\\"?\"\n"
      "agent_line: text, text\n  both \"{1} {0}\"\n"
      "dur_parts = agent_line\n"
      "constant_one:\n  en \"Fixed.\"\n  zh \"固定。\"\n");
  EXPECT_EQ(code, 0) << err;
  const std::string header = test_support::slurp(dir_ / "out" / "say.hpp");
  // The declarations show how types map: u64 becomes `std::uint64_t` and text becomes
  // `std::string_view`. `dur_parts` states no arguments itself and takes both from `agent_line`.
  EXPECT_NE(header.find("std::string terms_added(Lang lang, std::uint64_t a0);"), std::string::npos);
  EXPECT_NE(header.find("std::string constant_one(Lang lang);"), std::string::npos);
  EXPECT_NE(header.find("std::string dur_parts(Lang lang, std::string_view a0, std::string_view a1);"),
            std::string::npos);
}

TEST_F(MessageGenerator, RefusesBrokenTables) {
  struct Case {
    const char* what;
    std::string messages;
    std::string complaint;
  };
  // Each complaint is a fragment of the expected message, so the full wording may change around
  // it. "{0:x}" falls under the brace rule because it is not a known placeholder form, and a
  // marker in a text is refused because `spaced` would take it for the edge of a value.
  const std::vector<Case> cases = {
      {"missing Chinese", "terms_added: u64\n  en \"Added {0}.\"\n", "has no zh text"},
      {"missing English", "terms_added: u64\n  zh \"新加了 {0} 条。\"\n", "has no en text"},
      {"placeholders differ", "agent_line: text, text\n  en \"{0} {1}\"\n  zh \"{0}\"\n", "placeholders differ"},
      {"placeholder past the arguments", "terms_added: u64\n  en \"{1}\"\n  zh \"{1}\"\n", "takes 1 argument"},
      {"argument nobody shows", "agent_line: text, text\n  en \"{0}\"\n  zh \"{0}\"\n", "used by no text"},
      {"precision on a text", "agent_line: text, text\n  both \"{0:.1} {1}\"\n", "not a decimal number"},
      {"literal brace", "terms_added: u64\n  en \"{0} {\"\n  zh \"{0}\"\n", "brace"},
      {"unknown placeholder form", "terms_added: u64\n  en \"{0:x}\"\n  zh \"{0}\"\n", "brace"},
      {"marker in a text", "terms_added: u64\n  en \"{0}\xEF\xB7\x90\"\n  zh \"{0}\"\n", "argument markers"},
      {"unlisted key", "no_such_key: u64\n  both \"{0}\"\n", "not a key of the table"},
      {"given twice", "stats_cpu: f64\n  both \"{0}\"\nstats_cpu: f64\n  both \"{0}\"\n", "given twice"},
      {"unknown type", "stats_cpu: float\n  both \"{0}\"\n", "unknown argument type"},
      {"omission that is used", "terms_added: u64\n  en \"{0}\" omits {0}\n  zh \"{0}\"\n", "declared omitted"},
      {"both with a language", "stats_cpu: f64\n  both \"{0}\"\n  en \"{0}\"\n", "stands alone"},
      {"share of a missing key", "dur_parts = agent_line\n", "which has none"},
      {"two texts of one language", "stats_cpu: f64\n  en \"{0}\"\n  en \"{0}\"\n  zh \"{0}\"\n", "two en texts"},
      {"text without quotes", "stats_cpu: f64\n  both {0}\n", "double quotes"},
  };
  for (const Case& c : cases) {
    const auto [code, err] = run(c.messages);
    // A run that crashed gives -1 and passes this line too, so the message checks below are what
    // tie the failure to the intended rule.
    EXPECT_NE(code, 0) << c.what;
    EXPECT_NE(err.find(c.complaint), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find("group.msg:"), std::string::npos) << c.what << " names the file and line: " << err;
  }
}

TEST_F(MessageGenerator, RefusesAKeyInAnotherGroupsFile) {
  // Replaces the list from SetUp. `terms_added` now stands under [other], so giving its text in
  // group.msg must be refused with the name of the right file.
  write("keys.txt", "[group] Here\nstats_cpu\n[other] There\nterms_added\n");
  const auto [code, err] = run("terms_added: u64\n  both \"{0}\"\n");
  EXPECT_NE(code, 0);
  EXPECT_NE(err.find("belongs in other.msg"), std::string::npos) << err;
}

TEST_F(MessageGenerator, RequireAllNamesTheKeysWithoutTexts) {
  const auto [code, err] = run("stats_cpu: f64\n  both \"{0}\"\n", true);
  EXPECT_NE(code, 0);
  EXPECT_NE(err.find("terms_added"), std::string::npos) << err;
  // The key that does have a text must not appear anywhere in the error output, so the complaint
  // cannot simply list the whole table.
  EXPECT_EQ(err.find("stats_cpu"), std::string::npos) << err;
}

TEST(MessageSay, DriverAndRecorderSentences) {
  expect_all({
      // No space before an argument name that starts with "<" or "-", one
      // before a name that starts with a letter.
      {"missing_value <", say::missing_value(zh, "<title>"), "缺少<title>。"},
      {"missing_value --", say::missing_value(zh, "--library"), "缺少--library。"},
      {"missing_value letter", say::missing_value(zh, "title"), "缺少 title。"},
      {"untitled_meeting zh", say::untitled_meeting(zh, "2024-05-01 10:30"), "2024-05-01 10:30 的会议"},
      {"untitled_meeting en", say::untitled_meeting(en, "2024-05-01 10:30"), "Meeting, 2024-05-01 10:30"},
      {"did_you_mean_one", say::did_you_mean_one(en, "start", "quorvel --help"),
       "The closest match is start. See quorvel --help."},
      {"session_not_found", say::session_not_found(en, "Weekly", "quorvel status"),
       "The meeting \"Weekly\" can't be found in this library. To see the meetings in it, run quorvel status --all."},
  });
  // The feedback page's host is a build setting, never a leftover name.
  EXPECT_EQ(say::feedback_sent(en, "A1").find('@'), std::string::npos);
  // Checks only the path of the Chinese page, because the host in front of it depends on the
  // build.
  EXPECT_NE(say::feedback_sent(zh, "A1").find("/zh-cn/feedback/"), std::string::npos);
}

}  // namespace table_test

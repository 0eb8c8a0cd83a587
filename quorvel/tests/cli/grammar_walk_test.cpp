// The whole grammar walked against one table of every command, sub-command
// and argument: forms, kinds, what is required, value names in both
// languages, order, hidden commands and arguments. Then every public page
// rendered in both languages, and a few asked of the built program.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "../support/program.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/parser.hpp"
#include "cli/help_page.hpp"

namespace grammar_walk_test {

using namespace quorvel::cli;
using quorvel::strings::Lang;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// --- The table -----------------------------------------------------------------------

enum class Kind { flag, text, path, number, word };

// One argument as the tests expect it. Rows are written as positional aggregate initialisers, so a
// new field belongs at the end with a default; one put in the middle would shift the values of the
// existing rows. Everything from kind on has a default, which lets a row stop early.
struct Expect {
  std::string id;
  // "--name" for an option, "1", "2", ... for a positional in its place.
  std::string form;
  // Besides being compared with the declared kind, this steers the tests: a flag has its value
  // names skipped, and a word has its accepted words checked.
  Kind kind = Kind::text;
  bool required = false;
  // The value name shown in English and in Chinese; empty for a flag.
  std::string en{};
  // Options kept out of help, and the arguments of hidden commands, carry the untranslated
  // declared name here, such as SCHEDULE or SESSION.
  std::string zh{};
  // m: many values, n: a negative number is a value, y: any hyphen-led word
  // is a value, h: hidden, e: an empty value reaches the command.
  std::string traits{};
  // Holds argument ids, not forms, so "key_env" and not "--key-env". The list is compared in order
  // and records just the side that declares the conflict: move_library names lang, while the row
  // for lang names nothing.
  std::vector<std::string> conflicts{};
};

// The walk checks required against two settings of a command at once. It treats none and optional
// alike there; what tells those two apart is whether the row's list of sub-commands is empty.
enum class Subs { none, optional, required };

// One command, found by its path: the command words joined by single spaces, as in "people
// forget", and the empty string for the root.
struct CommandExpect {
  std::string path;
  bool hidden = false;
  Subs subs = Subs::none;
  // Names in declared order, which is also the order the help page must list them in. The root's
  // row leaves this empty, and the walk does not compare it there.
  std::vector<std::string> subcommands{};
  std::vector<Expect> args{};
};

// Builds the row of an optional flag. A required one, such as --local of "models remove", has to
// be spelled out in full because this helper fixes required to false.
Expect flag(std::string id, std::string form, std::vector<std::string> conflicts = {}) {
  return {std::move(id), std::move(form), Kind::flag, false, "", "", "", std::move(conflicts)};
}

// The id stays "session" although the user sees "meeting". Both shared rows are namespace-scope
// objects copied into the table when grammar() first runs, so grammar() must not be called from
// the initialiser of an object defined above them.
const Expect meeting_required{"session", "1", Kind::text, true, "meeting", "会议"};
const Expect meeting_optional{"session", "1", Kind::text, false, "meeting", "会议"};

// Built once, on the first call, and never changed, so references and pointers to its rows stay
// valid. The root must stay the first row, because the page test takes the global options from
// front(). Other rows are found by path and may stand in any order, but the arguments inside a row
// must follow the declaration.
const std::vector<CommandExpect>& grammar() {
  static const std::vector<CommandExpect> table{
      {"",
       false,
       Subs::required,
       {},
       {flag("json", "--json"),
        flag("quiet", "--quiet"),
        {"library", "--library", Kind::text, false, "path", "路径", "e"}}},
      {"start",
       false,
       Subs::none,
       {},
       {{"title", "--title", Kind::text, false, "title", "标题"},
        {"source", "--source", Kind::text, false, "source", "来源"},
        {"until", "--until", Kind::text, false, "until", "时间", "y"},
        {"participants", "--participants", Kind::text, false, "participants", "人数", "n"},
        flag("stats", "--stats"),
        flag("follow", "--follow"),
        flag("summaries", "--summaries"),
        {"schedule", "--schedule", Kind::number, false, "schedule", "SCHEDULE", "h"}}},
      {"stop", false, Subs::none, {}, {meeting_optional, flag("wait", "--wait"), flag("discard", "--discard")}},
      {"status",
       false,
       Subs::none,
       {},
       {meeting_optional, flag("all", "--all", {"follow"}), flag("follow", "--follow", {"all"}),
        flag("summaries", "--summaries")}},
      {"mic",
       false,
       Subs::none,
       {},
       {{"switch", "1", Kind::text, true, "switch", "开关"}, {"session", "2", Kind::text, false, "meeting", "会议"}}},
      {"pause", false, Subs::none, {}, {meeting_optional}},
      {"resume", false, Subs::none, {}, {meeting_optional}},
      {"doctor", false, Subs::none, {}, {}},
      {"label",
       false,
       Subs::none,
       {},
       {meeting_required,
        {"speaker", "2", Kind::text, true, "speaker", "编号"},
        {"name", "3", Kind::text, true, "name", "名字"},
        {"line", "--line", Kind::text, false, "line", "句子"},
        flag("no_enroll", "--no-enroll")}},
      {"people", false, Subs::optional, {"list", "forget", "rename"}, {}},
      {"people list", false, Subs::none, {}, {}},
      {"people forget",
       false,
       Subs::none,
       {},
       {{"name", "1", Kind::text, true, "name", "名字"}, flag("confirm", "--confirm")}},
      {"people rename",
       false,
       Subs::none,
       {},
       {{"name", "1", Kind::text, true, "name", "名字"},
        {"new_name", "2", Kind::text, true, "new_name", "新名字"},
        flag("confirm", "--confirm")}},
      {"summarize",
       false,
       Subs::none,
       {},
       {meeting_required,
        {"lang", "--lang", Kind::text, false, "lang", "语言", "e"},
        {"range", "--range", Kind::text, false, "range", "时间段"}}},
      {"minutes",
       false,
       Subs::none,
       {},
       {meeting_required, {"lang", "--lang", Kind::text, false, "lang", "语言", "e"}}},
      {"prompt",
       false,
       Subs::none,
       {},
       {meeting_required,
        {"task", "2", Kind::text, true, "task", "任务"},
        {"lang", "--lang", Kind::text, false, "lang", "语言", "e"},
        {"range", "--range", Kind::text, false, "range", "时间段"},
        {"out", "--out", Kind::path, false, "out", "文件"}}},
      {"submit",
       false,
       Subs::none,
       {},
       {meeting_required,
        {"task", "2", Kind::text, true, "task", "任务"},
        {"file", "3", Kind::text, false, "file", "文件", "e"},
        {"lang", "--lang", Kind::text, false, "lang", "语言", "e"},
        {"range", "--range", Kind::text, false, "range", "时间段"}}},
      {"context", false, Subs::none, {}, {meeting_required, {"set", "--set", Kind::text, false, "file", "文件", "e"}}},
      {"glossary", false, Subs::optional, {"add", "remove"}, {}},
      {"glossary add",
       false,
       Subs::none,
       {},
       {{"spelling", "1", Kind::text, true, "spelling", "写法"},
        {"alias", "--alias", Kind::text, false, "alias", "别名，…"},
        {"note", "--note", Kind::text, false, "note", "备注"}}},
      {"glossary remove", false, Subs::none, {}, {{"spelling", "1", Kind::text, true, "spelling", "写法"}}},
      {"config", false, Subs::optional, {"get", "set"}, {}},
      {"config get", false, Subs::none, {}, {{"key", "1", Kind::text, true, "key", "键"}}},
      {"config set",
       false,
       Subs::none,
       {},
       {{"key", "1", Kind::text, true, "key", "键"}, {"value", "2", Kind::text, true, "value", "值", "n"}}},
      {"agents",
       false,
       Subs::none,
       {},
       {flag("fresh", "--fresh", {"try"}),
        {"try", "--try", Kind::text, false, "try", "名称"},
        {"model", "--model", Kind::text, false, "model", "模型"},
        {"effort", "--effort", Kind::text, false, "effort", "强度"}}},
      {"export",
       false,
       Subs::none,
       {},
       {meeting_required,
        {"to", "--to", Kind::text, true, "to", "格式"},
        {"lang", "--lang", Kind::text, false, "lang", "语言", "e"},
        {"out", "--out", Kind::path, false, "out", "路径"}}},
      {"transcribe",
       false,
       Subs::none,
       {},
       {{"audio", "1", Kind::path, true, "recording", "录音"},
        {"title", "--title", Kind::text, false, "title", "标题"},
        {"out", "--out", Kind::text, false, "out", "名称"},
        {"participants", "--participants", Kind::text, false, "participants", "人数", "n"},
        flag("stats", "--stats"),
        flag("realtime", "--realtime")}},
      {"setup",
       false,
       Subs::none,
       {},
       {{"library", "--library", Kind::path, false, "path", "路径"},
        {"lang", "--lang", Kind::text, false, "lang", "语言"},
        {"mode", "--mode", Kind::text, false, "mode", "模式", "e"},
        {"agent", "--agent", Kind::text, false, "id", "名称", "e"},
        {"model", "--model", Kind::text, false, "model", "模型", "e"},
        {"effort", "--effort", Kind::text, false, "effort", "强度", "e"},
        {"endpoint", "--endpoint", Kind::text, false, "url", "地址", "e"},
        {"key_env", "--key-env", Kind::text, false, "name", "变量名"},
        flag("test", "--test"),
        flag("agree", "--agree"),
        flag("accept_terms", "--accept-terms"),
        {"move_library",
         "--move-library",
         Kind::path,
         false,
         "path",
         "新路径",
         "",
         {"lang", "mode", "agent", "model", "effort", "endpoint", "key_env", "test", "agree"}},
        flag("confirm", "--confirm")}},
      {"schedule", false, Subs::required, {"add", "list", "remove", "off"}, {}},
      {"schedule add",
       false,
       Subs::none,
       {},
       {{"spec", "1", Kind::text, true, "when", "定时", "m"},
        {"title", "--title", Kind::text, false, "title", "标题"}}},
      {"schedule list", false, Subs::none, {}, {}},
      {"schedule remove", false, Subs::none, {}, {{"id", "1", Kind::text, true, "id", "编号", "n"}}},
      {"schedule off", false, Subs::none, {}, {}},
      {"models", false, Subs::required, {"get", "plan", "remove"}, {}},
      {"models get",
       false,
       Subs::none,
       {},
       {{"recognizer", "--recognizer", Kind::text, false, "name", "名称", "", {"local"}}, flag("local", "--local")}},
      {"models plan",
       false,
       Subs::none,
       {},
       {{"recognizer", "--recognizer", Kind::text, false, "name", "名称", "", {"local"}}, flag("local", "--local")}},
      {"models remove", false, Subs::none, {}, {{"local", "--local", Kind::flag, true}, flag("confirm", "--confirm")}},
      {"permissions", false, Subs::optional, {"ask"}, {}},
      {"permissions ask", false, Subs::none, {}, {}},
      {"audio", false, Subs::required, {"clear", "gc"}, {}},
      {"audio clear", false, Subs::none, {}, {flag("confirm", "--confirm")}},
      {"audio gc", false, Subs::none, {}, {flag("confirm", "--confirm")}},
      {"logs", false, Subs::required, {"debug"}, {}},
      {"logs debug",
       false,
       Subs::none,
       {},
       {{"switch", "1", Kind::word, true, "switch", "开关"}, {"length", "--for", Kind::text, false, "length", "时长"}}},
      {"diagnose", false, Subs::none, {}, {flag("confirm", "--confirm")}},
      {"feedback",
       false,
       Subs::none,
       {},
       {{"message", "--message", Kind::text, true, "message", "描述", "e"},
        {"contact", "--contact", Kind::text, false, "contact", "联系方式", "e"},
        flag("no_diagnostics", "--no-diagnostics"),
        flag("confirm", "--confirm")}},
      // The hidden commands keep their declared value names in Chinese.
      {"_run",
       true,
       Subs::none,
       {},
       {{"session", "1", Kind::path, true, "meeting", "SESSION"},
        {"source", "--source", Kind::text, true, "source", "SOURCE"},
        {"pace", "--pace", Kind::text, false, "realtime", "realtime"},
        {"until", "--until", Kind::text, false, "until", "UNTIL", "y"},
        flag("stats", "--stats")}},
      {"_after", true, Subs::none, {}, {{"session", "1", Kind::path, true, "meeting", "SESSION"}}},
      {"_owed", true, Subs::none, {}, {}},
      {"_transcripts", true, Subs::none, {}, {}},
      {"_summary",
       true,
       Subs::none,
       {},
       {{"session", "1", Kind::path, true, "meeting", "SESSION"},
        {"lang", "--lang", Kind::text, true, "lang", "LANG"}}},
      {"_try",
       true,
       Subs::none,
       {},
       {{"id", "1", Kind::text, true, "id", "ID"},
        {"model", "--model", Kind::text, false, "model", "MODEL"},
        {"effort", "--effort", Kind::text, false, "effort", "EFFORT"}}},
      {"_permission", true, Subs::none, {}, {{"which", "1", Kind::text, true, "which", "WHICH"}, flag("ask", "--ask")}},
      {"_hear-tone", true, Subs::none, {}, {flag("here", "--here")}},
      {"_place", true, Subs::none, {}, {}},
      {"_trial", true, Subs::none, {}, {{"trial", "1", Kind::text, true, "trial", "TRIAL"}}},
      {"rename", false, Subs::none, {}, {meeting_required, {"title", "2", Kind::text, true, "title", "标题"}}},
      {"retranscribe", false, Subs::none, {}, {meeting_required}},
      {"delete",
       false,
       Subs::none,
       {},
       {{"sessions", "1", Kind::text, true, "meeting", "会议", "m"}, flag("confirm", "--confirm")}},
      {"uninstall", false, Subs::none, {}, {flag("confirm", "--confirm")}},
  };
  return table;
}

// A linear search that gives null for a path without a row. The walk relies on that null to report
// a command the table does not know.
const CommandExpect* expected_at(std::string_view path) {
  for (const auto& c : grammar())
    if (c.path == path) return &c;
  return nullptr;
}

// The root's empty path must not leave a leading space: "" and "people" give "people", then
// "people" and "forget" give "people forget". These strings have to equal the table's paths
// exactly.
std::string joined(const std::string& path, const std::string& name) { return path.empty() ? name : path + " " + name; }

// Visits a command before its sub-commands, depth first. The same visitor object is passed down by
// reference, so a counter it captures covers the whole tree. A fatal assertion inside a visitor
// returns from that one visit, and the walk goes on with the next command.
template <typename Visit>
void every_command(const CommandDef& command, const std::string& path, const Visit& visit) {
  visit(command, path);
  for (const CommandDef& sub : command.subcommands) every_command(sub, joined(path, sub.name), visit);
}

// The command's own arguments, without the help and version flags.
std::vector<const ArgDef*> own_args(const CommandDef& command) {
  // The pointers lead into command.args, so they are good only while that command lives and its
  // argument list is left alone.
  std::vector<const ArgDef*> out;
  for (const ArgDef& a : command.args)
    if (a.action != Action::help && a.action != Action::version) out.push_back(&a);
  return out;
}

// The action is looked at first, so whatever value kind a flag carries plays no part.
Kind kind_of(const ArgDef& a) {
  if (a.action == Action::flag) return Kind::flag;
  switch (a.value) {
    case ValueKind::text:
      return Kind::text;
    case ValueKind::path:
      return Kind::path;
    case ValueKind::number_u32:
      return Kind::number;
    case ValueKind::word:
      return Kind::word;
  }
  // Reached for a value kind the switch does not name, which would then be compared as text. A new
  // ValueKind needs its own case here and its own Kind.
  return Kind::text;
}

// The place counts from 1 and matters just for arguments without a long name. For "config set",
// key gives "1" and value gives "2"; an option gives its name, such as "--key-env", whatever the
// place is.
std::string form_of(const ArgDef& a, std::size_t place) {
  if (a.long_name) return "--" + *a.long_name;
  return std::to_string(place);
}

// The letters come out in the fixed order m, n, y, h, e and are compared as one string. A row with
// two traits must keep that order: many values plus an empty value is "me", and "em" would fail.
std::string traits_of(const ArgDef& a) {
  std::string out;
  if (a.many()) out += 'm';
  if (a.negative_numbers) out += 'n';
  if (a.hyphen_values) out += 'y';
  if (a.hidden) out += 'h';
  if (a.empty_ok) out += 'e';
  return out;
}

TEST(GrammarWalk, EveryCommandAndArgumentAsTabled) {
  // This is the tree as declared, before any language is applied; the tests below use
  // localized_root instead. Value names are therefore left to the next test.
  const CommandDef root = Cli::declare();
  std::size_t walked = 0;
  every_command(root, "", [&](const CommandDef& command, const std::string& path) {
    SCOPED_TRACE("command '" + path + "'");
    ++walked;
    const CommandExpect* want = expected_at(path);
    // Fatal because want is dereferenced below. It ends the visit to this command but not the
    // walk, so several unknown commands can be reported in one run.
    ASSERT_TRUE(want) << "the grammar has a command the table lacks";
    EXPECT_EQ(command.hidden, want->hidden);
    EXPECT_EQ(command.subcommand_required, want->subs == Subs::required);
    // A command that cannot run without a sub-command must also be set to show its help when given
    // bare; the two settings are held together here.
    EXPECT_EQ(command.help_when_bare, want->subs == Subs::required);
    // The root's row has no list to compare with. A top-level command that is added or dropped
    // still shows up, through the lookup above or the count after the walk.
    if (!path.empty()) {
      std::vector<std::string> subs;
      for (const auto& s : command.subcommands) subs.push_back(s.name);
      EXPECT_EQ(subs, want->subcommands);
    }

    // Every command answers -h and --help; only the root has -V.
    std::size_t helps = 0, versions = 0;
    for (const ArgDef& a : command.args) {
      if (a.action == Action::help) {
        ++helps;
        EXPECT_EQ(a.long_name, "help");
        EXPECT_EQ(a.short_name, 'h');
      }
      // The comparison adds 0 or 1, so a second version flag would be counted and fail the check
      // below.
      versions += a.action == Action::version;
    }
    EXPECT_EQ(helps, 1u);
    EXPECT_EQ(versions, path.empty() ? 1u : 0u);

    const auto args = own_args(command);
    // Fatal because the loop below reads both lists with the same index; a shorter table row would
    // be read past its end.
    ASSERT_EQ(args.size(), want->args.size());
    std::size_t place = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const ArgDef& a = *args[i];
      const Expect& e = want->args[i];
      SCOPED_TRACE("argument '" + e.id + "'");
      // Counted before form_of is called, so the first positional has place 1. Options leave the
      // count alone: in "label", session, speaker and name are 1, 2 and 3 wherever --line stands.
      if (a.positional()) ++place;
      EXPECT_EQ(a.id, e.id);
      EXPECT_EQ(form_of(a, place), e.form);
      EXPECT_FALSE(a.short_name);  // long options only
      EXPECT_EQ(kind_of(a), e.kind);
      EXPECT_EQ(a.required, e.required);
      EXPECT_EQ(traits_of(a), e.traits);
      EXPECT_EQ(a.conflicts_with, e.conflicts);
      // The root's own options are the global ones, and no sub-command may declare another. Help
      // and version flags were filtered out earlier and are not held to this.
      EXPECT_EQ(a.global, path.empty());
      if (e.kind == Kind::word) {
        EXPECT_EQ(a.words, (std::vector<std::string>{"on", "off"}));
      }
      // Ties the stored action to the trait: an argument that takes many values must append them,
      // and one that takes a single value must not.
      EXPECT_EQ(a.action == Action::append, e.traits.find('m') != std::string::npos);
    }
  });
  // The lookup in the walk finds commands without a row; this count finds the reverse, a row that
  // no command matches. A path entered twice in the table also makes the numbers differ.
  EXPECT_EQ(walked, grammar().size()) << "the table has a command the grammar lacks";
}

// Looks arguments up by path and id, not by position, so a failure here concerns the names and not
// the order. Each language gets its own localized tree.
TEST(GrammarWalk, ValueNamesInBothLanguages) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    const CommandDef root = localized_root(lang);
    for (const CommandExpect& want : grammar()) {
      const CommandDef* command = root.at_path(want.path);
      // Fatal in the test body itself, so unlike the same assertion inside the walk's visitor it
      // ends the whole test.
      ASSERT_TRUE(command) << want.path;
      for (const Expect& e : want.args) {
        const ArgDef* a = command->find_arg(e.id);
        ASSERT_TRUE(a) << want.path << " " << e.id;
        if (e.kind == Kind::flag) {
          EXPECT_FALSE(a->takes_value()) << want.path << " " << e.id;
          continue;
        }
        EXPECT_EQ(a->value_name(), lang.is_zh() ? e.zh : e.en) << want.path << " " << e.id;
      }
    }
  }
}

// Checks the numbers that place arguments on a page. Positionals count up from 1 in declared
// order, restarting for each command, so "label" must give 1, 2, 3.
TEST(GrammarWalk, PositionalsNumberedOptionsInDeclaredOrder) {
  const CommandDef root = localized_root(Lang::en);
  every_command(root, "", [&](const CommandDef& command, const std::string& path) {
    int next = 1;
    for (const ArgDef& a : command.args) {
      if (a.positional()) {
        EXPECT_EQ(a.display_order, next++) << path << " " << a.id;
      } else if (a.action == Action::help) {
        EXPECT_EQ(a.display_order, 1010) << path;
      } else if (a.action != Action::version && !a.global) {
        // An ordinary option must carry no display order of its own. The version flag and the
        // global options are left out of this check.
        EXPECT_FALSE(a.display_order) << path << " " << a.id;
      }
    }
  });
}

// --- Help pages --------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  // Blank lines inside the text are kept as empty strings, but a final newline adds none:
  // "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The names one section of a page lists, their help texts left out (the
// long form puts a blank line between entries).
std::vector<std::string> section(const std::string& page, std::string_view heading) {
  // Stays empty when the heading is not on the page. That is what a command without positionals or
  // sub-commands is expected to give, so absence of a section is tested by the same comparison.
  std::vector<std::string> out;
  bool in = false;
  for (const auto& line : lines_of(page)) {
    if (line == heading) {
      in = true;
      continue;
    }
    // The empty line must be skipped before the next test, since front() may not be called on an
    // empty string.
    if (!in || line.empty()) continue;
    // The next heading, or the text after the lists, ends the section.
    if (line.front() != ' ') break;
    const auto from = line.find_first_not_of(' ');
    // An entry starts at column 6 or less, which takes in both "  -h, --help" and "      --json".
    // Lines indented further are help text and are passed over.
    if (from == std::string::npos || from > 6) continue;
    // The name ends at the first run of two spaces. In "  -h, --help  Print help" it starts at 2
    // and the gap is at 12, so ten characters are taken and the single space after the comma does
    // no harm. With no gap, find gives npos and the huge length takes the rest of the line.
    out.push_back(line.substr(from, line.find("  ", from) - from));
  }
  return out;
}

// Spells an argument as a help page lists it. In English, --for of "logs debug" becomes "--for
// <length>", the optional meeting of "mic" becomes "[meeting]", and the sessions of "delete"
// become "<meeting>...".
std::string shown(const Expect& e, Lang lang) {
  const std::string name = lang.is_zh() ? e.zh : e.en;
  if (e.form.starts_with("--")) return e.kind == Kind::flag ? e.form : e.form + " <" + name + ">";
  const std::string many = e.traits.find('m') != std::string::npos ? "..." : "";
  return (e.required ? "<" + name + ">" : "[" + name + "]") + many;
}

// Whole heading lines, colon included, because section() compares complete lines. The Chinese ones
// end in a full-width colon.
struct Headings {
  std::string commands, arguments, options;
};

Headings headings(Lang lang) {
  if (lang.is_zh()) return {"命令：", "参数：", "选项："};
  return {"Commands:", "Arguments:", "Options:"};
}

std::string page_of(const CommandDef& root, Lang lang, const std::string& path, bool long_help) {
  auto text = render_help(root, split_path(path), long_help, PageStyle{false, 100});
  // Not fatal, because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the empty text goes on, and the caller's own checks fail as well.
  EXPECT_TRUE(text) << path;
  return finished_page(lang, text.value_or(""), false);
}

TEST(GrammarWalk, EveryPublicPageInBothLanguages) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    const CommandDef root = localized_root(lang);
    const Headings h = headings(lang);
    for (const CommandExpect& want : grammar()) {
      // Hidden commands and the root page are covered by the next test, which expects different
      // things of them.
      if (want.hidden || want.path.empty()) continue;
      const CommandDef& command = *root.at_path(want.path);
      for (bool long_help : {false, true}) {
        SCOPED_TRACE(want.path + (long_help ? " --help " : " -h ") + (lang.is_zh() ? "zh" : "en"));
        const std::string page = page_of(root, lang, want.path, long_help);
        const std::string& about = long_help && command.long_about ? *command.long_about : command.about;
        // Compares the first 24 bytes, not characters. That is eight Chinese characters at three
        // bytes each, and a cut inside a character does no harm because both sides are compared
        // byte by byte.
        EXPECT_TRUE(page.starts_with(about.substr(0, 24))) << page;
        EXPECT_NE(page.find("quorvel " + want.path), std::string::npos) << page;

        std::vector<std::string> positionals, options;
        for (const Expect& e : want.args) {
          if (e.traits.find('h') != std::string::npos) {
            // A hidden argument may appear nowhere on the page, not even in a usage line or a help
            // text. In the table this concerns --schedule of "start".
            EXPECT_EQ(page.find(e.form), std::string::npos) << e.form;
            continue;
          }
          (e.form.starts_with("--") ? options : positionals).push_back(shown(e, lang));
        }
        // The global options follow, but setup lists only its own --library.
        for (const Expect& e : grammar().front().args) {
          // Matches by form, so a command's own option replaces the global one of the same name.
          // For "stop" the expected list is --wait, --discard, --json, --quiet, --library <path>,
          // then -h, --help; for "setup", --library stays in its own first place and is not
          // repeated.
          const bool own =
              std::any_of(want.args.begin(), want.args.end(), [&](const Expect& mine) { return mine.form == e.form; });
          if (!own) options.push_back(shown(e, lang));
        }
        options.push_back("-h, --help");
        EXPECT_EQ(section(page, h.arguments), positionals) << page;
        EXPECT_EQ(section(page, h.options), options) << page;
        std::vector<std::string> subs(want.subcommands.begin(), want.subcommands.end());
        EXPECT_EQ(section(page, h.commands), subs) << page;
      }
    }
  }
}

TEST(GrammarWalk, HiddenCommandsAreInNoListButParseAndShowTheirHelp) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    const CommandDef root = localized_root(lang);
    const std::string page = page_of(root, lang, "", false);
    for (const CommandExpect& want : grammar()) {
      if (!want.hidden) continue;
      EXPECT_EQ(page.find(want.path), std::string::npos) << want.path;
      auto help = parse_with(root, Args{want.path, "--help"});
      // The parser hands a request for help back as an error, so success would be wrong here. The
      // check is fatal because error() is read next.
      ASSERT_FALSE(help);
      EXPECT_EQ(help.error().kind(), ErrorKind::display_help) << want.path;
      // Their own English words in either language.
      const std::string own = page_of(root, lang, want.path, true);
      EXPECT_TRUE(own.starts_with(root.at_path(want.path)->about.substr(0, 20))) << own;
      // The English "Usage:" is expected in both passes of the loop, the Chinese one included.
      EXPECT_NE(own.find("Usage: quorvel " + want.path), std::string::npos) << own;
      const auto lines = lines_of(own);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("  -h, --help ") && line.ends_with(" Print help");
      })) << own;
    }
  }
}

// --- The built program ----------------------------------------------------------------------

using program_test::Outcome;

// Runs the real executable. A new fixture object is made for each test, so runs within one test
// share a scratch area and separate tests do not.
class GrammarProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the grammar tests above can still be
    // run where no program has been built.
    if (!std::getenv("QUORVEL_BIN")) GTEST_SKIP() << "QUORVEL_BIN is not set";
  }

  // The language is chosen through LANG for that one run; a test that names none gets English.
  Outcome run(const Args& args, const std::string& lang = "en_US.UTF-8") { return scratch_.run(args, {"LANG=" + lang}); }

  program_test::Scratch scratch_;
};

TEST_F(GrammarProgram, HelpOfCommandsAndSubcommandsInBothLanguages) {
  struct Case {
    Args args;
    std::string lang;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases{
      {{"people", "forget", "--help"}, "en_US.UTF-8", {"Usage: quorvel people forget [OPTIONS] <name>", "--confirm"}},
      {{"logs", "debug", "-h"}, "zh_CN.UTF-8", {"用法：quorvel logs debug [选项] <开关>", "--for <时长>"}},
      {{"setup", "--help"}, "zh_CN.UTF-8", {"--agent <名称>", "--endpoint <地址>", "--move-library <新路径>"}},
      {{"schedule", "add", "--help"},
       "en_US.UTF-8",
       {"Usage: quorvel schedule add [OPTIONS] <when>...", "--title <title>"}},
      {{"delete", "-h"}, "zh_CN.UTF-8", {"<会议>...", "--confirm"}},
      {{"models", "remove", "--help"}, "en_US.UTF-8", {"Usage: quorvel models remove [OPTIONS] --local"}},
      // The recognisers of the built-in model manifest, by name.
      {{"models", "get", "--help"}, "en_US.UTF-8", {"Valid names: sherpa-onnx-zipformer-zh-en"}},
      {{"models", "get", "--help"}, "zh_CN.UTF-8", {"可以写", "sherpa-onnx-zipformer-zh-en"}},
      {{"glossary", "add", "-h"}, "zh_CN.UTF-8", {"--alias <别名，…>", "--note <备注>", "<写法>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.lang);
    const Outcome r = run(c.args, c.lang);
    EXPECT_EQ(r.code, 0) << r.err;
    // Help that was asked for is a success: exit code 0, the page on standard output and nothing
    // on standard error.
    EXPECT_EQ(r.err, "");
    for (const auto& s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }
  // A hidden command speaks its own English in Chinese too.
  const Outcome hidden = run({"_summary", "--help"}, "zh_CN.UTF-8");
  EXPECT_EQ(hidden.code, 0);
  EXPECT_TRUE(hidden.out.starts_with("A summary on the library's interval:")) << hidden.out;
  EXPECT_NE(hidden.out.find("Usage: quorvel _summary "), std::string::npos) << hidden.out;
  // The newline pins the end of the usage line: the required option is written out before the
  // positional, and both keep their declared upper-case names.
  EXPECT_NE(hidden.out.find(" --lang <LANG> <SESSION>\n"), std::string::npos) << hidden.out;
}

TEST_F(GrammarProgram, WhatTheGrammarRefusesExits2) {
  // A bare command that needs a sub-command shows its own help.
  const Outcome bare = run({"logs"});
  // The page goes to standard output just as with --help, but the exit code is 2 and not 0, so a
  // script can tell a missing sub-command from a request for help.
  EXPECT_EQ(bare.code, 2);
  EXPECT_TRUE(bare.out.starts_with("Manage Quorvel's log on this computer")) << bare.out;
  // The one word set the parser judges.
  const Outcome word = run({"logs", "debug", "ON", "--json"});
  // "ON" differs from the accepted "on" in case alone, so the match is case-sensitive. With --json
  // the refusal is an object on standard output that names the offending word.
  EXPECT_EQ(word.code, 2);
  EXPECT_NE(word.out.find("\"error\":\"usage\""), std::string::npos) << word.out;
  EXPECT_NE(word.out.find("\"which\":\"ON\""), std::string::npos) << word.out;
  // --move-library excludes the back-end options, whichever comes first.
  for (const Args& args :
       {Args{"setup", "--move-library", "/x", "--lang", "en"}, Args{"setup", "--lang", "en", "--move-library", "/x"}}) {
    const Outcome r = run(args);
    // The conflict is declared on move_library alone, so the run with --lang first shows that it
    // also holds from the other side.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("can't be used together with"), std::string::npos) << r.err;
  }
  // A dependent option without the one it needs.
  const Outcome confirm = run({"setup", "--confirm"});
  EXPECT_EQ(confirm.code, 2);
  // The table has no field for one option needing another, so this dependency of --confirm on
  // --move-library is checked here by running the program.
  EXPECT_NE(confirm.err.find("--move-library is missing."), std::string::npos) << confirm.err;
}

}  // namespace grammar_walk_test

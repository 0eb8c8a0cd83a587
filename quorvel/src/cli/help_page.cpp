/*
 * Turns the command grammar into help pages, usage lines and version lines, and finds the words by
 * which sentences name an argument. render_help looks up the command and hands it to a Page, which
 * fills a template field by field; usage_line and the argument lists both draw on shown_args, so
 * they agree on what is hidden. A page is rendered first, styled or not, and finished_page then
 * strips the styling if asked and adapts Chinese text. Column widths of list entries are measured
 * on unstyled text, so both forms line up alike.
 */
#include "cli/help_page.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <locale>

#include "cli/grammar/parser.hpp"
#include "cli/wrap.hpp"
#include "platform/env.hpp"
#include "report/output.hpp"
#include "strings/help/help.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli {

namespace {

namespace utf8 = core::text::utf8;

// The optional fields bring their own spacing: before-help ends with a blank line and after-help
// starts with one, so a command without them leaves no gap here.
constexpr std::string_view default_template =
    "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}";

// Styling sequences: headings bold and underlined, names bold.
constexpr std::string_view header_on = "\x1b[1m\x1b[4m";
constexpr std::string_view literal_on = "\x1b[1m";
constexpr std::string_view style_off = "\x1b[0m";

std::string header(std::string_view text, bool styled) {
  if (!styled) return std::string(text);
  return std::string(header_on) + std::string(text) + std::string(style_off);
}

// Empty text gets no sequences, so styling adds nothing where there is nothing to show.
std::string literal(std::string_view text, bool styled) {
  if (!styled || text.empty()) return std::string(text);
  return std::string(literal_on) + std::string(text) + std::string(style_off);
}

// Strips spaces and line feeds only; a style_off sequence at the very end stops the trimming.
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

// The words a user types: root "quorvel" with path {"audio", "clear"} gives "quorvel audio clear".
// The path is not checked against the grammar here.
std::string bin_name(const CommandDef& root, std::span<const std::string> path) {
  std::string out = root.name;
  for (const auto& name : path) out += " " + name;
  return out;
}

// The arguments a page shows: the command's own, then the root's global ones.
struct Shown {
  // Points into the grammar, which must outlive the list.
  const ArgDef* arg;
  // Declaration position: from 0 for the command's own arguments, from 100000 for the root's. It
  // serves as sort key and as tie-breaker.
  std::size_t index;
};

std::vector<Shown> shown_args(const CommandDef& root, const CommandDef& cmd) {
  std::vector<Shown> out;
  // Hidden arguments are counted too, so hiding one does not shift the positions of the others.
  std::size_t i = 0;
  for (const auto& a : cmd.args) {
    if (!a.hidden) out.push_back({&a, i});
    ++i;
  }
  // Compared by address: on the root's own page its global options are already in the list.
  if (&cmd != &root) {
    // A global option the command declares itself (setup's --library) is
    // listed once, as the command's.
    auto own = [&](const ArgDef& g) {
      // Only long names are compared, so a global option without one is still listed. A hidden
      // option of the command also keeps the global one of the same name off the page.
      return std::any_of(cmd.args.begin(), cmd.args.end(),
                         [&](const ArgDef& a) { return a.long_name && a.long_name == g.long_name; });
    };
    // Puts global options behind the command's own, and behind positionals, whose default key is
    // 999: the third argument of the root gets 100002.
    i = 100000;
    for (const auto& a : root.args) {
      if (a.global && !a.hidden && !own(a)) out.push_back({&a, i});
      ++i;
    }
  }
  return out;
}

// Angle brackets mean required, square ones optional. An option's part starts with a space because
// it follows the name; a positional's does not, as it stands alone. For a repeatable FILE that
// gives " <FILE>..." for an option and "[FILE]..." for an optional positional.
std::string value_part(const ArgDef& arg) {
  if (!arg.takes_value()) return {};
  const std::string dots = arg.many() ? "..." : "";
  if (arg.positional()) {
    if (arg.required) return "<" + arg.value_name() + ">" + dots;
    return "[" + arg.value_name() + "]" + dots;
  }
  return " <" + arg.value_name() + ">" + dots;
}

std::string left_column(const ArgDef& arg, bool styled) {
  std::string out = "  ";
  if (arg.short_name) {
    out += literal(std::string("-") + *arg.short_name, styled);
    if (arg.long_name) out += ", ";
  } else if (arg.long_name) {
    // Four spaces stand in for "-x, ", so long names line up whether or not an option has a short
    // one.
    out += "    ";
  }
  if (arg.long_name) out += literal("--" + *arg.long_name, styled);
  out += value_part(arg);
  return out;
}

// Measured on the unstyled form, so that escape sequences cannot count as columns.
std::size_t left_width(const ArgDef& arg) { return display_width(left_column(arg, false)); }

// An explicit order wins, then 999 for positionals, then the declaration position. Under a shared
// heading a positional therefore follows the command's own options (positions below 999) and
// precedes the root's global ones.
int sort_key(const Shown& s) {
  if (s.arg->display_order) return *s.arg->display_order;
  if (s.arg->positional()) return 999;
  return static_cast<int>(s.index);
}

// One list of the page: its entries' left and right columns.
struct Entry {
  std::string left;  // styled as asked
  // Columns that `left` takes up without its styling; the padding must come from this and not from
  // left.size().
  std::size_t left_w;
  std::string help;
};

// Lays out one list, with each help text beside its name or on the line below. The choice holds
// for the whole list, so a page never mixes both within one section.
std::string write_entries(const std::vector<Entry>& entries, std::size_t width, bool long_form) {
  std::size_t longest = 0;
  for (const auto& e : entries) longest = std::max(longest, e.left_w);
  const std::size_t column = longest + 2;
  bool next_line = long_form;
  // Help moves below the names only if the names take over 40% of the width and some help would
  // not fit beside them. With names up to 20 columns, column is 22: at width 100, 220 > 400 fails
  // and help stays beside. At width 50, 220 > 200 holds, and a help of 29 columns (29 + 22 = 51)
  // moves the list.
  if (!next_line && column * 10 > width * 4) {
    for (const auto& e : entries) {
      if (display_width(e.help) + column > width) next_line = true;
    }
  }
  std::string out;
  const std::string next_indent(10, ' ');
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    // Separators go before an entry, so the list ends without a line feed and the caller decides
    // what follows.
    if (k) out += long_form ? "\n\n" : "\n";
    out += e.left;
    // Leaves before the padding is written, so an entry without help has no trailing spaces.
    if (e.help.empty()) continue;
    if (next_line) {
      out += "\n" + next_indent + wrap(e.help, width, next_indent, next_indent.size());
    } else {
      // At least two spaces: column is the longest left_w plus 2, so the unsigned subtraction
      // cannot wrap around.
      out += std::string(column - e.left_w, ' ');
      out += wrap(e.help, width, std::string(column, ' '), column);
    }
  }
  return out;
}

// One page for one command. It holds references and a span rather than copies, so the grammar and
// the path must outlive it; render_help uses it within a single statement.
class Page {
 public:
  Page(const CommandDef& root, const CommandDef& cmd, std::span<const std::string> path, bool long_help,
       PageStyle style)
      : root_(root), cmd_(cmd), path_(path), style_(style) {
    // Only the command's own texts count, not the long help of the root's global options. Without
    // a long text here, a request for long help still gives the short layout.
    bool has_long = cmd.long_about || cmd.after_long_help;
    for (const auto& a : cmd.args) has_long = has_long || a.long_help;
    use_long_ = long_help && has_long;
  }

  // Copies the template and replaces each {field} in one pass. Inserted text is not scanned again,
  // so braces inside a help text stay as they are. A brace that is not closed ends the search, and
  // the rest is copied as written.
  std::string render() {
    const std::string layout = cmd_.help_template.value_or(std::string(default_template));
    std::string out;
    std::size_t at = 0;
    while (at < layout.size()) {
      const std::size_t open = layout.find('{', at);
      if (open == std::string::npos) {
        out += layout.substr(at);
        break;
      }
      out += layout.substr(at, open - at);
      const std::size_t close = layout.find('}', open);
      if (close == std::string::npos) {
        out += layout.substr(open);
        break;
      }
      const std::string field = layout.substr(open + 1, close - open - 1);
      // No value means an unknown field, which stays on the page with its braces; an empty string
      // means a known field with nothing to show.
      if (auto text = expand(field)) {
        out += *text;
      } else {
        out += layout.substr(open, close - open + 1);
      }
      at = close + 1;
    }
    // Whatever the last field left behind, the page ends in exactly one line feed.
    return trim_end(std::move(out)) + "\n";
  }

 private:
  std::optional<std::string> expand(std::string_view field) {
    if (field == "before-help") {
      if (!cmd_.before_help) return std::string{};
      return wrap(*cmd_.before_help, style_.width, "") + "\n\n";
    }
    if (field == "about-with-newline") {
      const auto& about = use_long_ && cmd_.long_about ? *cmd_.long_about : cmd_.about;
      if (about.empty()) return std::string{};
      return wrap(about, style_.width, "") + "\n";
    }
    if (field == "about") return wrap(cmd_.about, style_.width, "");
    if (field == "usage-heading") return header("Usage:", style_.styled);
    if (field == "usage") return usage_line(root_, path_, style_.styled);
    if (field == "all-args") return all_args();
    if (field == "after-help") {
      // The long page falls back to the short closing text when the command has no long one, as
      // the about field does.
      const std::optional<std::string>& after =
          use_long_ && cmd_.after_long_help ? cmd_.after_long_help : cmd_.after_help;
      if (!after) return std::string{};
      return "\n\n" + wrap(*after, style_.width, "");
    }
    if (field == "name") return cmd_.name;
    if (field == "bin") return bin_name(root_, path_);
    // The version belongs to the root, whichever command the page is for.
    if (field == "version") return root_.version.value_or("");
    if (field == "tab") return std::string("  ");
    return std::nullopt;
  }

  // Joins the sub-command section and the argument sections with blank lines. A group is created
  // only when an argument falls into it, so no heading stands over an empty list.
  std::string all_args() {
    std::vector<std::string> sections;
    if (cmd_.has_visible_subcommands()) sections.push_back(subcommands());

    // Sections by heading: unheaded positionals, unheaded options, then the
    // named headings in the order they first appear; equal headings are one.
    auto shown = shown_args(root_, cmd_);
    std::vector<std::pair<std::string, std::vector<Shown>>> groups;
    // The reference points into `groups`, and a later emplace_back may move the elements. Use it
    // at once, as the push_back calls below do, and do not keep it.
    auto group = [&](const std::string& heading) -> std::vector<Shown>& {
      for (auto& g : groups) {
        if (g.first == heading) return g.second;
      }
      groups.emplace_back(heading, std::vector<Shown>{});
      return groups.back().second;
    };
    for (const auto& s : shown) {
      if (!s.arg->heading && s.arg->positional()) group("Arguments").push_back(s);
    }
    for (const auto& s : shown) {
      if (!s.arg->heading && !s.arg->positional()) group("Options").push_back(s);
    }
    for (const auto& s : shown) {
      if (s.arg->heading) group(*s.arg->heading).push_back(s);
    }
    for (auto& [heading, args] : groups) {
      // Equal keys fall back to the declaration position: an option at position 5 with
      // display_order 1 comes right after the unordered option at position 1.
      std::stable_sort(args.begin(), args.end(), [](const Shown& a, const Shown& b) {
        const int ka = sort_key(a), kb = sort_key(b);
        if (ka != kb) return ka < kb;
        return a.index < b.index;
      });
      std::vector<Entry> entries;
      for (const auto& s : args) {
        // The fallback is made for each argument, so a long page may mix long and short texts.
        const auto& help = use_long_ && s.arg->long_help ? *s.arg->long_help : s.arg->help;
        entries.push_back({left_column(*s.arg, style_.styled), left_width(*s.arg), help});
      }
      sections.push_back(header(heading + ":", style_.styled) + "\n" + write_entries(entries, style_.width, use_long_));
    }
    std::string out;
    for (std::size_t k = 0; k < sections.size(); ++k) {
      if (k) out += "\n\n";
      out += sections[k];
    }
    return out;
  }

  std::string subcommands() {
    std::vector<Entry> entries;
    for (const auto& sub : cmd_.subcommands) {
      if (sub.hidden) continue;
      // The 2 counts the two leading spaces of the left column.
      entries.push_back({"  " + literal(sub.name, style_.styled), 2 + display_width(sub.name), sub.about});
    }
    // Sub-commands are listed short even in the long help.
    return header(cmd_.subcommand_heading + ":", style_.styled) + "\n" + write_entries(entries, style_.width, false);
  }

  const CommandDef& root_;
  const CommandDef& cmd_;
  std::span<const std::string> path_;
  PageStyle style_;
  bool use_long_ = false;
};

// Lower-cases UTF-8 text. ASCII is converted by hand and works without a locale; other characters
// need the C.UTF-8 locale, and where that cannot be loaded they are copied unchanged.
std::string lower(std::string_view text) {
  std::string out;
  std::locale loc;
  bool have = false;
  try {
    loc = std::locale("C.UTF-8");
    have = true;
  } catch (const std::exception&) {
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t from = at;
    // Moves `at` past the character it reads, which is what drives the loop; `from` keeps its
    // start for the unchanged copy below.
    char32_t cp = utf8::next_or_replacement(text, at);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
      continue;
    }
    if (!have) {
      out.append(text.substr(from, at - from));
      continue;
    }
    const wchar_t low = std::use_facet<std::ctype<wchar_t>>(loc).tolower(static_cast<wchar_t>(cp));
    const char32_t l = static_cast<char32_t>(low);
    // Encode the lower-cased code point.
    if (l < 0x800) {
      // Two-byte form: é is U+00E9, so 0xE9 >> 6 is 3 and gives 0xC3, and 0xE9 & 0x3F is 0x29 and
      // gives 0xA9.
      out += static_cast<char>(0xC0 | (l >> 6));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else if (l < 0x10000) {
      out += static_cast<char>(0xE0 | (l >> 12));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (l >> 18));
      out += static_cast<char>(0x80 | ((l >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    }
  }
  return out;
}

// Continues behind the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty: it would match at each position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::optional<std::string> render_help(const CommandDef& root, std::span<const std::string> path, bool long_help,
                                       PageStyle style) {
  const CommandDef* cmd = root.at_path(path);
  if (!cmd) return std::nullopt;
  return Page(root, *cmd, path, long_help, style).render();
}

std::string render_help_for(const CommandDef& root, const ParseError& request, PageStyle style) {
  // Only a display_help request can ask for the long form; other kinds get the short page.
  const bool long_help = request.kind() == ErrorKind::display_help && request.long_help();
  if (auto page = render_help(root, request.command_path(), long_help, style)) return *page;
  // Reached when the requested path names no command. The empty path stands for the root itself,
  // so the result is dereferenced untested.
  return *render_help(root, {}, long_help, style);
}

std::string usage_line(const CommandDef& root, std::span<const std::string> path, bool styled) {
  const CommandDef* cmd = root.at_path(path);
  // An unknown path takes the root's arguments, while the name in front still shows the path as
  // given.
  if (!cmd) cmd = &root;
  std::string out = literal(bin_name(root, path), styled);
  bool options = false;
  std::vector<const ArgDef*> required;
  for (const auto& s : shown_args(root, *cmd)) {
    const ArgDef& a = *s.arg;
    // Positionals are written further down, in grammar order. Help and version do not count as
    // options, so a command that has nothing else shows no [OPTIONS].
    if (a.positional() || a.action == Action::help || a.action == Action::version) continue;
    if (a.required) {
      required.push_back(&a);
    } else {
      options = true;
    }
  }
  if (options) out += " [OPTIONS]";
  // Required options are spelled out because [OPTIONS] covers only the optional ones. Each must
  // have a long name, which is dereferenced here without a test.
  for (const auto* a : required) out += " " + literal("--" + *a->long_name, styled) + value_part(*a);
  for (const auto* a : cmd->positionals()) {
    if (!a->hidden) out += " " + value_part(*a);
  }
  if (!cmd->subcommands.empty()) {
    out += cmd->subcommand_required ? " <" + cmd->subcommand_value_name + ">" : " [" + cmd->subcommand_value_name + "]";
  }
  return out;
}

std::string version_line(const CommandDef& root) { return root.name + " " + root.version.value_or("") + "\n"; }

std::string plain(std::string_view rendered) {
  std::string out;
  out.reserve(rendered.size());
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    // Skips from ESC [ through the final byte, which lies in 0x40 to 0x7E: "\x1b[1mName\x1b[0m"
    // becomes "Name". An ESC without the bracket is kept, and a sequence that is cut off drops the
    // rest of the text.
    if (rendered[i] == '\x1b' && i + 1 < rendered.size() && rendered[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < rendered.size() && !(rendered[j] >= 0x40 && rendered[j] <= 0x7E)) ++j;
      // Stops on the final byte itself; the loop's ++i then steps over it.
      i = j;
      continue;
    }
    out += rendered[i];
  }
  return out;
}

std::size_t output_width() { return output_width_of(STDOUT_FILENO); }

// The cap applies to a known width as well: 180 columns give 100, 72 stay 72.
std::size_t output_width_of(int fd) { return std::min<std::size_t>(terminal_columns(fd).value_or(100), 100); }

// NO_COLOR counts as soon as it is set, empty too.
bool keeps_styling() { return isatty(STDOUT_FILENO) && !core::platform::env_value("NO_COLOR"); }

std::string finished_page(strings::Lang lang, std::string_view rendered, bool styled) {
  std::string out = styled ? std::string(rendered) : plain(rendered);
  if (lang.is_zh()) {
    replace_all(out, "[OPTIONS]", "[选项]");
    for (std::string_view word : {"命令", "选项", "参数"}) {
      // This works on styled pages too, because header() puts the colon inside the styling, right
      // after the word. The replacement runs over the whole page, so the same word and colon in a
      // help text change as well.
      replace_all(out, std::string(word) + ":", std::string(word) + "：");
    }
  }
  return out;
}

void print_help(strings::Lang lang, std::string_view rendered) {
  write_stdout(finished_page(lang, rendered, keeps_styling()));
}

std::string argument_phrase(strings::Lang lang, std::string_view command_path, std::string_view arg_id) {
  if (lang.is_zh()) {
    if (auto word = strings::help::zh_value_name(command_path, arg_id)) return std::string(*word);
    return std::string(arg_id);
  }
  // The one English phrase fixed here; other arguments take "the" and their value name.
  if (command_path == "label" && arg_id == "speaker") return "the speaker number";
  return "the " + strings::help::value_name_of(arg_id);
}

std::string value_name_phrase_in(const CommandDef& root, strings::Lang lang, std::string_view command_path,
                                 std::string_view value_name) {
  if (const CommandDef* cmd = root.at_path(command_path)) {
    for (const auto& arg : cmd->args) {
      // Searches only the command's own arguments, and the first one carrying the value name wins.
      // Its id then leads to the phrase.
      if (std::find(arg.value_names.begin(), arg.value_names.end(), value_name) != arg.value_names.end()) {
        return argument_phrase(lang, command_path, arg.id);
      }
    }
  }
  if (lang.is_zh()) return std::string(value_name);
  // No argument matched, so the value name itself is used: "SESSION" becomes "the session".
  return "the " + lower(value_name);
}

std::string value_name_phrase(strings::Lang lang, std::string_view command_path, std::string_view value_name) {
  return value_name_phrase_in(localized_root(lang), lang, command_path, value_name);
}

bool names_a_command(const CommandDef& command, std::string_view name) {
  // Tested before the name and before the recursion, which is what shuts out a hidden command's
  // whole subtree.
  if (command.hidden) return false;
  if (command.name == name) return true;
  return std::any_of(command.subcommands.begin(), command.subcommands.end(),
                     [&](const CommandDef& sub) { return names_a_command(sub, name); });
}

const ArgDef* nth_positional(const CommandDef& command, std::size_t n) {
  auto all = command.positionals();
  if (n < all.size()) return all[n];
  // Past the last positional there is nothing to point at, so callers must test for null.
  return nullptr;
}

}  // namespace quorvel::cli

#pragma once
// Help and usage pages rendered from the grammar, and the words by which
// sentences name an argument.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/definition.hpp"
#include "cli/grammar/error.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

// How a page is rendered: with terminal styling (bold and underlined
// headings, bold names) or plain, and the width that help texts wrap at.
struct PageStyle {
  bool styled = true;
  std::size_t width = 100;
};

// The help page of the command at `path` below the root (empty: the root).
// `long_help` is the --help form: long descriptions, and each argument's help
// on its own line when the command has a long description. Nothing when the
// path names no command.
std::optional<std::string> render_help(const CommandDef& root, std::span<const std::string> path, bool long_help,
                                       PageStyle style = {});
// The help page a help request asks for.
std::string render_help_for(const CommandDef& root, const ParseError& request, PageStyle style = {});
// The usage line of a command (without its heading), such as
// "quorvel start [OPTIONS]".
std::string usage_line(const CommandDef& root, std::span<const std::string> path, bool styled = false);
// "quorvel 1.0.0" and a line feed.
std::string version_line(const CommandDef& root);

// The text without its styling sequences.
std::string plain(std::string_view rendered);
// The width help wraps at on standard output: the terminal's columns (into a
// pipe, COLUMNS when set), at most 100; 100 when nothing tells.
std::size_t output_width();
// The same for text written to the file descriptor `fd`.
std::size_t output_width_of(int fd);

// Whether a printed page keeps its styling: standard output is a terminal and
// NO_COLOR is not set (set to anything, even empty, counts).
bool keeps_styling();
// The page as it is printed: plain unless `styled`; in Chinese "[OPTIONS]"
// becomes "[选项]" and the headings 命令, 选项 and 参数 take a full-width colon.
std::string finished_page(strings::Lang lang, std::string_view rendered, bool styled);
// Prints a rendered page on standard output, finished for the terminal and
// the language, and flushes. Write errors are ignored.
void print_help(strings::Lang lang, std::string_view rendered);

// How a sentence names an argument: English "the meeting", "the speaker
// number"; Chinese the table's word (会议), else the id.
std::string argument_phrase(strings::Lang lang, std::string_view command_path, std::string_view arg_id);
// The same, found from a value name as the parser shows it (such as
// "meeting" or "SESSION"), in the command at `command_path` of the root
// localised for `lang`.
std::string value_name_phrase(strings::Lang lang, std::string_view command_path, std::string_view value_name);
// The same against a given root (already localised).
std::string value_name_phrase_in(const CommandDef& root, strings::Lang lang, std::string_view command_path,
                                 std::string_view value_name);

// Whether `name` is the name of `command` or of a command below it; hidden
// commands (and all below them) never match.
bool names_a_command(const CommandDef& command, std::string_view name);
// The n-th positional argument (from 0, in grammar order).
const ArgDef* nth_positional(const CommandDef& command, std::size_t n);

}  // namespace quorvel::cli

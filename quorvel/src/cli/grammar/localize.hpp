#pragma once
// The grammar rewritten for the person's language before it is parsed: every
// public command's and argument's help (strings/help's, the one copy of it), the value placeholders, the page
// layout and headings, the help and version flags, the exit-code table after
// the program's help and the extra sections of a few commands. Names, ids,
// actions and everything else the parser reads stay as declared; the hidden
// commands keep their own English texts and their own help flag.
#include <span>
#include <string>
#include <string_view>

#include "cli/grammar/definition.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

// The root command rewritten for the language. The recognisers named in the
// help of `models get` and `models plan` are those of the built-in manifest.
CommandDef localize(CommandDef root, strings::Lang lang);

// What the parser and its messages read: the same without the help texts
// (descriptions, argument help, the sections after the help), which only help
// pages show and which cost more than the parse.
CommandDef localize_grammar(CommandDef root, strings::Lang lang);

// The same with the help texts of one page, that of the command at `path`: its
// own, those of the commands above it (their global arguments) and its
// sub-commands' descriptions. The page renders as from localize.
CommandDef localize_page(CommandDef root, strings::Lang lang, std::span<const std::string> path);

// The same with the recogniser list given, already joined for the language.
CommandDef localize_with(CommandDef root, strings::Lang lang, std::string_view recognizers);

// Display positions of the arguments localisation places.
inline constexpr int json_position = 1000;
inline constexpr int quiet_position = 1001;
inline constexpr int library_position = 1002;
inline constexpr int help_position = 1010;
inline constexpr int version_position = 1011;

// The ids of the help and version flags localisation puts in place of the
// declared ones (any argument whose action is help, or version on the root).
inline constexpr std::string_view help_id = "help";
inline constexpr std::string_view version_id = "version";

}  // namespace quorvel::cli

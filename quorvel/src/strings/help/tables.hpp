#pragma once
// The help pages' own words in Chinese and English, as data: the help of every
// public command, sub-command and argument keyed by command path and argument
// id, the Chinese value names, the fixed words of the page layout, the
// exit-code table and the extra sections of a few commands. The hidden
// commands have no rows: they keep the grammar's own English texts.
#include <array>
#include <string_view>

#include "strings/lang.hpp"
#include "text/packed.hpp"

namespace quorvel::strings::help {

// One help text. `path` is empty for the program itself, else a command name,
// or a command and one of its sub-commands separated by one space. `arg` is
// empty for the command's own description, else the id of one of its
// arguments. A text may hold "{formats}", "{recognizers}", "{download}" and "{installed}".
struct Text {
  std::string_view path;
  std::string_view arg;
  std::string_view zh;
  std::string_view en;

  constexpr std::string_view in(Lang lang) const { return lang.is_zh() ? zh : en; }
};

inline constexpr std::size_t text_count = 156;
// Every text, in the order the localisation applies them.
core::text::packed::View<Text> texts();

// The word that stands for an argument's value in Chinese usage lines and
// help, in place of the grammar's upper-case value name.
struct ValueName {
  std::string_view path;
  std::string_view arg;
  std::string_view zh;
};

inline constexpr std::size_t value_name_count = 75;
core::text::packed::View<ValueName> zh_value_names();

// A paragraph shown after a command's help; a command may have several, in
// table order.
struct Note {
  std::string_view path;
  std::string_view zh;
  std::string_view en;

  constexpr std::string_view in(Lang lang) const { return lang.is_zh() ? zh : en; }
};

inline constexpr std::size_t note_count = 6;
extern const std::array<Note, note_count> NOTES;

// The audio formats `transcribe` reads, in the order its help lists them.
inline constexpr std::array<std::string_view, 6> FORMATS{"wav", "m4a", "mp4", "mov", "aiff", "mp3"};

// The fixed words of a help page in one language.
struct Words {
  // The help template: "{before-help}", "{about-with-newline}",
  // "{usage-heading}", "{usage}", "{all-args}" and "{after-help}" are the
  // renderer's fields.
  std::string_view layout;
  std::string_view commands_heading;
  std::string_view command_placeholder;
  std::string_view arguments_heading;
  std::string_view options_heading;
  std::string_view help_flag;
  std::string_view version_flag;
  // Between two names of the formats list.
  std::string_view separator;
};

const Words& words(Lang lang);

// The exit codes 0 to 7 under their heading.
struct ExitCodes {
  std::string_view heading;
  std::array<std::string_view, 8> meanings;
};

const ExitCodes& exit_code_words(Lang lang);

// The long description of `glossary`, which its --help shows in place of the
// short one.
std::string_view glossary_long(Lang lang);

}  // namespace quorvel::strings::help

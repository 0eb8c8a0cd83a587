#pragma once
// Lookups in the help tables: the help of a command or argument in the
// person's language, the words for argument values, the exit-code table and
// the extra sections. The driver and the help renderer read these; the
// localisation of the grammar is built on them.
#include <optional>
#include <string>
#include <string_view>

#include "strings/help/tables.hpp"
#include "strings/lang.hpp"

namespace quorvel::strings::help {

// The row of a command (empty `arg`) or of one of its arguments, or nothing.
// `path` is empty for the program itself, else "command" or "command sub".
std::optional<Text> row_of(std::string_view path, std::string_view arg);

// The row's text in the language with its placeholders as written.
std::optional<std::string_view> raw_text_of(std::string_view path, std::string_view arg, Lang lang);

// The audio formats joined with the separator of the language.
std::string formats(Lang lang);

// The text with every "{formats}" and then every "{recognizers}" replaced.
std::string filled(std::string_view text, std::string_view formats, std::string_view recognizers);

// The text with every "{download}" and "{installed}" replaced by the sizes of
// the first download of the built-in model manifest; the manifest is read
// only when the text names one of them.
std::string sized(std::string text);

// The help a row gives the command or argument, its placeholders filled with
// the formats and the recognisers and sizes of the built-in model manifest; nothing for
// a command or argument without a row (the hidden commands).
std::optional<std::string> text_of(std::string_view path, std::string_view arg, Lang lang);

// The Chinese word for the argument's value, or nothing when no row names the
// command and argument.
std::optional<std::string_view> zh_value_name(std::string_view path, std::string_view arg);

// The English value name of an argument id: "when" for spec, "recording" for
// audio, "meeting" for session and sessions, else the id with every "_"
// replaced by "-".
std::string value_name_of(std::string_view id);
// The same word under the name the error re-wording knows it by.
inline std::string topic_of(std::string_view id) { return value_name_of(id); }

// The text after the program's own help: a line feed, the heading and one line
// per exit code, with no line feed at the end.
std::string exit_codes(Lang lang);

// The paragraphs shown after the command's help, joined with one empty line;
// nothing for a command without notes.
std::optional<std::string> notes_of(std::string_view path, Lang lang);

}  // namespace quorvel::strings::help

#pragma once
// The library's glossary.md, as the speech engines read it: the whole text and
// the term of one line.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"

namespace core::intelligence::glossary {

struct Term {
  std::string spelling;
  std::vector<std::string> aliases;
  std::optional<std::string> note;
};

// The folder joined with "glossary.md".
std::filesystem::path path(const std::filesystem::path& folder);

// The whole glossary text of a library folder; the empty text when there is no
// glossary. Text that is not UTF-8 fails with invalid_data.
std::expected<std::string, io::Error> read(const std::filesystem::path& library);

// The term a line holds: a table row, a bullet or a plain line; nothing for
// empty lines, headings, quotes, comments, header and rule rows, and rows
// whose first cell is empty.
std::optional<Term> parse_line(std::string_view line);

}  // namespace core::intelligence::glossary

#pragma once
// The library's glossary.md: names, product words and jargon with the
// spellings the recogniser hears instead. Read leniently, rewritten in one
// normal form under glossary.md.lock in the library's data folder.
#include <cstddef>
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

  bool operator==(const Term&) const = default;
};

// The outcome for one term handed to add().
struct Added {
  std::string spelling;  // the spelling under which the term now stands
  bool added = false;

  bool operator==(const Added&) const = default;
};

// What check() finds first.
struct Problem {
  enum class Kind { empty_spelling, bad_spelling, bad_alias, bad_note };
  Kind kind = Kind::empty_spelling;
  std::size_t alias = 0;  // for bad_alias: the alias's index

  bool operator==(const Problem&) const = default;
};

// The folder joined with "glossary.md".
std::filesystem::path path(const std::filesystem::path& folder);

// The whole glossary text of a library folder; the empty text when there is no
// glossary. Text that is not UTF-8 fails with invalid_data.
[[nodiscard]] std::expected<std::string, io::Error> read(const std::filesystem::path& library);

// Every term row of a text, in file order, duplicates included.
std::vector<Term> terms(std::string_view text);

// The term a line holds: a table row, a bullet or a plain line; nothing for
// empty lines, headings, quotes, comments, header and rule rows, and rows
// whose first cell is empty.
std::optional<Term> parse_line(std::string_view line);

// The matching key: trimmed, NFKC, lower case. Blank spellings give "".
std::string key(std::string_view spelling);

// One table row, without its line feed.
std::string row(const Term& term);

// The normal form of a glossary text with `new_terms` appended; `lang` ("en"
// or another code) only chooses the header row.
std::string write_table(std::string_view text, const std::vector<Term>& new_terms, std::string_view lang);

// Appends the terms whose key is not there yet; one outcome per term, in order.
[[nodiscard]]
std::expected<std::vector<Added>, io::Error> add(const std::filesystem::path& library, const std::vector<Term>& terms,
                                                 std::string_view lang);

// Removes every row whose spelling has the key of `spelling`; whether any was.
[[nodiscard]]
std::expected<bool, io::Error> remove(const std::filesystem::path& library, std::string_view spelling,
                                      std::string_view lang);

// The first reason the term cannot be written as one row.
std::optional<Problem> check(const Term& term);

}  // namespace core::intelligence::glossary

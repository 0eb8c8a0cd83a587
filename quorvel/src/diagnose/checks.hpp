#pragma once
// The doctor's check rows as the package carries them: each reduced to words
// that say what failed without saying where or whose.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "diagnose/bundle.hpp"

namespace quorvel::diagnose {

Json check_row(const Json& check);
std::string check_name(const Json& name);
// The row's reason code: a known "why" word, else a known code of the check's
// diagnose details; never a code copied unchecked. The word is the table's
// own, and lives as long as the program.
std::optional<std::string_view> code_of(const Json& check);
Json failed_source_row(const Json& source);
std::string one_of_or_other(std::string_view text, const std::array<std::string_view, 4>& words);

}  // namespace quorvel::diagnose

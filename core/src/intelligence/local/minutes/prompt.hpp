#pragma once
// A pass template of the language's prompts filled with its named values.
// The templates quote what they are given between marker lines that stand at
// the start of a line ("<<<NAME" ... "NAME>>>"); a line of a value that looks
// like such a marker, or like a section line of the job input ("@@"), is
// indented by one blank, so that no text of the transcript or of an answer
// can close its quoted section or open another.
#include <string>
#include <string_view>

#include "intelligence/local.hpp"
#include "intelligence/local/words.hpp"

namespace core::intelligence::local::minutes {

// The pass template `name` filled by the double-brace filler with the values
// fenced (`input::fenced`); "" for a name the prompts lack.
std::string fill_prompt(const words::Prompts& prompts, std::string_view name, const Pairs& values);

}  // namespace core::intelligence::local::minutes

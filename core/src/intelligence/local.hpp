#pragma once
// The files of the local prompts folder as the passes read them: a prompt
// file's text (CR LF made LF), a job template turned into the local one by the
// edits kept beside it, and the double-brace filler of the pass templates.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/local/failure.hpp"

namespace core::intelligence::local {

using Pairs = std::vector<std::pair<std::string_view, std::string>>;

// The file's UTF-8 text with every CR LF made LF, or a `start` failure
// (cause "prompts" and the reading error's, message "<path>: <error>").
[[nodiscard]] std::expected<std::string, Failure> read_prompt_file(const std::filesystem::path& path);

// `<name>.md` of the prompt templates folder (the parent of `local_dir`) after
// the edits of `local_dir/edits/<name>.md`, when that file exists.
[[nodiscard]]
std::expected<std::string, Failure> edited_prompt(const std::filesystem::path& local_dir, std::string_view name);

// Every "{{name}}" whose name is given replaced by its value (the first pair of a
// name wins); anything else, and the values themselves, stay as written.
std::string fill(std::string_view tmpl, const Pairs& values);
// The same filler between other marks ("{" and "}" for the phrases of the words file).
std::string fill_between(std::string_view tmpl, std::string_view open, std::string_view close, const Pairs& values);

}  // namespace core::intelligence::local

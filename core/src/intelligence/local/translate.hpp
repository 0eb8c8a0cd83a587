#pragma once
// Translating minutes on the device: one call whose schema is the minutes'
// own shape with only the texts free, and the answer laid over the source so
// that everything but the texts (numbers, flags, line references) stays the
// source's whatever the model wrote.
#include <expected>
#include <optional>
#include <string_view>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/words.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::translate {

// The section MINUTES translated; the model asked once with the job template "translate".
[[nodiscard]]
std::expected<json::Json, Failure> run(client::Model& model, const words::Prompts& prompts, const input::Input& input);

// The schema of a value's shape; `member` is the key it sits under in its parent object.
json::Json answer_schema(const json::Json& value, std::optional<std::string_view> member = std::nullopt);

// At most 16384 answer tokens: three for each token of the minutes, and 512.
std::uint32_t answer_limit(std::size_t minutes_tokens);

}  // namespace core::intelligence::local::translate

namespace core::intelligence::local::minutes {

// The translation laid over the source: only its texts are taken; nulls,
// numbers, flags and "refs" stay the source's, arrays are as long as the
// shorter, members the translation lacks come from the source.
json::Json merge_items(const json::Json& source, const json::Json& translated);

}  // namespace core::intelligence::local::minutes

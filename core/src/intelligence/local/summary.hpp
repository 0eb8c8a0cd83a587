#pragma once
// The on-device summary's records (each item of its answer's `background`),
// its job templates filled, and the key its terms are compared under.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/words.hpp"
#include "intelligence/render.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::summary {

struct Background {
  std::string term;
  std::string text;
  bool operator==(const Background&) const = default;
};

// The `background` list of a summary answer (required).
[[nodiscard]] std::expected<std::vector<Background>, std::string> read_background(const json::Json& answer);

// The job template `name` ("summary", "translate") filled by the job renderer's filler; "" for a name not there.
std::string fill_prompt(const words::Prompts& prompts, std::string_view name, const render::Values& values);

// The text without its parenthesised parts (either width, one shared depth), folded and trimmed.
std::string term_key(std::string_view text);

// What the job templates' placeholders take: the input's sections as written
// (less one final line feed) and its language.
render::Values render_values(const input::Input& input);

// The interval summary, one model call: the answer's summary cleaned and held
// to its words, its background terms kept when the earlier summaries did not
// explain them yet.
[[nodiscard]]
std::expected<json::Json, Failure> run(client::Model& model, const words::Prompts& prompts, const input::Input& input);

}  // namespace core::intelligence::local::summary

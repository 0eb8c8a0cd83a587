/*
 * Reads the background records out of a model's answer, fills job templates, and reduces a term to
 * the key it is compared under.
 */
#include "intelligence/local/summary.hpp"

#include "intelligence/local/fields.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::summary {

std::expected<std::vector<Background>, std::string> read_background(const json::Json& answer) {
  auto o = fields::object(answer, "the answer");
  if (!o) return std::unexpected(o.error());
  // An item with a wrong shape gives its error text back instead of a record.
  return fields::list<Background>(**o, "background", true, [](const json::Json& v) -> std::expected<Background, std::string> {
    auto item = fields::record(v, "a background item", {"term", "text"});
    if (!item) return std::unexpected(item.error());
    auto term = fields::text(*item, "term");
    if (!term) return std::unexpected(term.error());
    auto text = fields::text(*item, "text");
    if (!text) return std::unexpected(text.error());
    return Background{std::move(*term), std::move(*text)};
  });
}

std::string fill_prompt(const words::Prompts& prompts, std::string_view name, const render::Values& values) {
  auto it = prompts.jobs.find(name);
  return it == prompts.jobs.end() ? std::string() : render::fill(it->second, values);
}

// "API (Interface)" becomes "api". A closing bracket with none open is kept as text, while an
// opening one never closed drops everything after it. A term wholly in brackets gives an empty
// key.
std::string term_key(std::string_view t) {
  namespace u8 = core::text::utf8;
  std::string kept;
  std::size_t depth = 0;
  for (std::size_t at = 0; at < t.size();) {
    const std::size_t here = at;
    const char32_t c = u8::next_or_replacement(t, at);
    if (c == U'(' || c == U'（') {
      ++depth;
    } else if ((c == U')' || c == U'）') && depth > 0) {
      --depth;
    } else if (depth == 0) {
      // Copies the bytes as they stand, not the decoded character, which may be a replacement.
      kept.append(t.substr(here, at - here));
    }
  }
  return std::string(core::text::trim_white_space(core::text::unicode::fold(kept)));
}

}  // namespace core::intelligence::local::summary

#include "intelligence/local/summary.hpp"

#include "intelligence/local/fields.hpp"

namespace core::intelligence::local::summary {

std::expected<std::vector<Background>, std::string> read_background(const json::Json& answer) {
  auto o = fields::object(answer, "the answer");
  if (!o) return std::unexpected(o.error());
  return fields::list<Background>(**o, "background", true, [](const json::Json& v) -> std::expected<Background, std::string> {
    auto item = fields::object(v, "a background item");
    if (!item) return std::unexpected(item.error());
    auto term = fields::text(**item, "term");
    if (!term) return std::unexpected(term.error());
    auto text = fields::text(**item, "text");
    if (!text) return std::unexpected(text.error());
    return Background{std::move(*term), std::move(*text)};
  });
}

}  // namespace core::intelligence::local::summary

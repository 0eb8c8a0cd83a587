/*
 * Reads the naming answer from JSON into typed values, stopping at the first part that does not
 * fit and returning its message. The list reader calls the lambda for the items, which takes line,
 * name and how as text. Whether the line exists and says the name is left to the naming pass.
 */
#include "intelligence/local/names.hpp"

#include "intelligence/local/fields.hpp"

namespace core::intelligence::local::names {

std::expected<Answer, std::string> read_answer(const json::Json& value) {
  auto o = fields::record(value, "the answer", {"names"});
  if (!o) return std::unexpected(o.error());
  auto said = fields::list<Said>(*o, "names", false, [](const json::Json& v) -> std::expected<Said, std::string> {
    auto item = fields::record(v, "a name", {"line", "name", "how"});
    if (!item) return std::unexpected(item.error());
    auto line = fields::text(*item, "line");
    if (!line) return std::unexpected(line.error());
    auto name = fields::text(*item, "name");
    if (!name) return std::unexpected(name.error());
    auto how = fields::text(*item, "how");
    if (!how) return std::unexpected(how.error());
    return Said{std::move(*line), std::move(*name), std::move(*how)};
  });
  if (!said) return std::unexpected(said.error());
  return Answer{std::move(*said)};
}

}  // namespace core::intelligence::local::names

/*
 * Reads settings text by handing the shared reader a mode with settings wording, depth limit and
 * shape.
 */
#include "json/settings.hpp"

#include "json/reader.hpp"

namespace core::json {

std::expected<Json, Error> parse_settings(std::string_view text, const Shape& shape, std::size_t max_depth) {
  return detail::read(text, ParseOptions{}, detail::Mode{true, max_depth, &shape});
}

}  // namespace core::json

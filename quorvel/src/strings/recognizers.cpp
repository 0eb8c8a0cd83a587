#include "strings/recognizers.hpp"

#include "models/known_names.hpp"
#include "strings/fixed.hpp"

namespace quorvel::strings {

std::string recognizers(Lang lang) {
  auto manifest = core::models::Models::parse(core::models::manifest_text());
  if (!manifest) return {};
  return recognizer_list(lang, *manifest);
}

std::string recognizer_list(Lang lang, const core::models::Models& manifest) {
  const std::string_view separator = table::text_by_id(lang, 2);
  std::string out;
  bool first = true;
  for (const auto& entry : manifest.entries()) {
    if (entry.kind != core::models::ModelKind::transducer) continue;
    if (!first) out += separator;
    out += entry.name;
    first = false;
  }
  return out;
}

}  // namespace quorvel::strings

/*
 * Picks the transducer models out of a manifest and joins their names into one text, with
 * recognizers supplying the built-in manifest.
 */
#include "strings/recognizers.hpp"

#include "strings/sentence.hpp"

namespace quorvel::strings {

std::string recognizers(Lang lang) {
  const auto* manifest = core::models::manifest::builtin();
  if (!manifest) return {};
  return recognizer_list(lang, *manifest);
}

std::string recognizer_list(Lang lang, const core::models::manifest::Models& manifest) {
  const std::string_view separator = table::text_by_id(lang, sentence::list_separator);
  std::string out;
  // A flag rather than a test for empty output, so a separator would still follow an empty first
  // name.
  bool first = true;
  for (const auto& entry : manifest.entries()) {
    if (entry.kind != core::models::manifest::ModelKind::transducer) continue;
    if (!first) out += separator;
    out += entry.name;
    first = false;
  }
  return out;
}

}  // namespace quorvel::strings

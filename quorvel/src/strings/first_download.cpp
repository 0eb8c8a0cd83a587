/*
 * Adds up the transfer size and the installed size of the models the default setup needs, giving
 * either both complete sums or nothing.
 */
#include "strings/first_download.hpp"

#include "models/download.hpp"
#include "models/roles.hpp"

namespace quorvel::strings {

std::optional<FirstDownload> first_download(const core::models::manifest::Models& manifest) {
  const auto needed = core::models::roles::needed(manifest, std::nullopt);
  // One unmet need drops the whole answer, so a sentence never quotes a partial sum.
  if (!needed) return std::nullopt;
  FirstDownload out;
  for (const auto* entry : *needed) {
    // The two totals come from separate figures of each entry, so neither can be worked out from
    // the other.
    out.download += core::models::download::download_bytes(*entry);
    out.installed += entry->pinned_bytes();
  }
  return out;
}

std::optional<FirstDownload> first_download() {
  const auto* manifest = core::models::manifest::builtin();
  // Without a built-in manifest the answer is the same empty one, and the caller can't tell the
  // two cases apart.
  if (!manifest) return std::nullopt;
  return first_download(*manifest);
}

}  // namespace quorvel::strings

/*
 * Stops at the first speaker or unknown kind: wired_headphones followed by builtin_speakers gives
 * speakers, while a list holding only combined gives none.
 */
#include "capture/output.hpp"

namespace core::capture::output {

std::optional<contract::session::Output> read(OutputReader& reader) {
  bool any = false;
  for (OutputKind kind : reader.playing()) {
    if (kind == OutputKind::combined) continue;
    if (kind == OutputKind::builtin_speakers || kind == OutputKind::other) return contract::session::Output::speakers;
    any = true;
  }
  if (!any) return std::nullopt;
  return contract::session::Output::headphones;
}

}  // namespace core::capture::output

/*
 * Turns the outcome of finalisation into the fixed words it is reported with, and looks skip codes
 * up by their text.
 */
#include "pipeline/finalized.hpp"

#include <algorithm>

#include "contract/session/enums.hpp"

namespace core::pipeline::finalize {

std::string_view word(SpeakersHint hint) {
  switch (hint) {
    case SpeakersHint::none: return "none";
    case SpeakersHint::checked_ok: return "checked_ok";
    case SpeakersHint::checked_more: return "checked_more";
    case SpeakersHint::checked_fewer: return "checked_fewer";
    case SpeakersHint::two_tracks: return "two_tracks";
  }
  // A value outside the enumerators ends up here; with no default case, compilers can warn when a
  // new hint lacks its word.
  return "none";
}

std::vector<std::string_view> Finalized::slots_full_codes() const {
  std::vector<std::string_view> out;
  for (const auto t : slots_full) out.push_back(contract::session::word(t));
  if (participants) out.push_back("participants");
  return out;
}

bool Finalized::skipped_any(std::string_view code) const {
  return std::find(skipped.begin(), skipped.end(), code) != skipped.end();
}

}  // namespace core::pipeline::finalize

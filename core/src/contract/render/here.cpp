/*
 * Builds a rendering context from the shared placeholder book and the local zone.
 */
#include "contract/render/here.hpp"

#include "contract/render/card_words.hpp"

namespace core::contract::render {

View here() {
  View v;
  v.words = &Untranslated::shared();
  v.zone = local_zone();
  return v;
}

}  // namespace core::contract::render

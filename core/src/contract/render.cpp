/*
 * Builds a View from the shared untranslated phrase book and the local zone.
 */
#include "contract/render.hpp"

#include "contract/render/card_words.hpp"
#include "contract/render/times.hpp"

namespace core::contract::render {

View View::here() {
  View v;
  v.words = &Untranslated::shared();
  v.zone = local_zone();
  return v;
}

}  // namespace core::contract::render

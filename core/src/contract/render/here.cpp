// The default rendering context. Defined apart from the context's type, which
// the session records carry, because it needs the phrase books and local
// times that are built on those records.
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

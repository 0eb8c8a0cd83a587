#include "contract/render.hpp"

namespace core::contract::render {

View View::here() { return View{}; }

}  // namespace core::contract::render

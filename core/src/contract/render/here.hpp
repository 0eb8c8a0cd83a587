#pragma once
// The default rendering context, made where the phrase books are.
#include "contract/render.hpp"

namespace core::contract::render {

// The placeholder book, the zone of the registered local-zone reader (UTC
// when none was registered), recorder not asked.
View here();

}  // namespace core::contract::render

#pragma once
// The rendering context every Session carries: which phrase book words the
// notes, in which zone local times are shown, what is known of the recorder.
#include <cstdint>

#include "contract/render/zone.hpp"

namespace core::contract::render {

class CardWords;

struct View {
  // The phrase book; it lives for the whole run. None words the notes with the
  // placeholder book (render::words_or_untranslated); render::here() names it.
  const CardWords* words = nullptr;
  Zone zone;                  // where local times are shown (UTC by default)
  std::uint8_t recorder = 0;  // 0 not asked, 1 alive, 2 gone, 3 left behind
};

}  // namespace core::contract::render

#pragma once
// The rendering context every Session carries: which phrase book words the
// notes, at which local offset times are shown, what is known of the recorder.
#include <cstdint>

namespace core::contract::render {

class CardWords;

struct View {
  // The phrase book; it lives for the whole run. `here()` sets the placeholder book.
  const CardWords* words = nullptr;
  std::int32_t zone = 0;      // seconds east of UTC
  std::uint8_t recorder = 0;  // 0 not asked, 1 alive, 2 gone, 3 left behind

  // The default context: the placeholder book, the offset of the registered
  // local-offset reader (0 when none was registered), recorder not asked.
  static View here();
};

}  // namespace core::contract::render

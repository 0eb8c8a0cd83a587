#pragma once
// The rendering context every Session carries: which phrase book words the
// notes, in which zone local times are shown, what is known of the recorder.
#include <cstdint>

#include "contract/render/zone.hpp"

namespace core::contract::render {

class CardWords;

// What is known of a meeting's recorder (view::recorder_liveness judges it).
enum class Liveness : std::uint8_t {
  none,         // not asked, or nothing to judge here
  alive,        // it runs (and owns the view log)
  gone,         // recording, but the recorder does not run
  left_behind,  // finalizing, no recorder, the meeting's lock free
};

struct View {
  // The phrase book; it lives for the whole run. None words the notes with the
  // placeholder book (render::words_or_untranslated); render::here() names it.
  const CardWords* words = nullptr;
  Zone zone;                  // where local times are shown (UTC by default)
  Liveness recorder = Liveness::none;
};

}  // namespace core::contract::render

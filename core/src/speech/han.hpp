#pragma once
// The Chinese characters (CJK unified and compatibility ideographs) that the
// recogniser's vocabulary and the hotwords treat as one piece each.
namespace core::speech {

inline bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x323AF);
}

}  // namespace core::speech

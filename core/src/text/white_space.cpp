#include "text/white_space.hpp"

#include <unicode/uchar.h>

namespace core::text {

bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace core::text

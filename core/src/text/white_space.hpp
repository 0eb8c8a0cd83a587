#pragma once
// Unicode white space (the White_Space property), the one test every text rule uses.
#include <string_view>

namespace core::text {

bool is_white_space(char32_t c);
// The text without Unicode white space at either end; inner white space stays.
std::string_view trim_white_space(std::string_view text);
// Nothing is left after trimming Unicode white space.
bool is_blank(std::string_view text);

}  // namespace core::text

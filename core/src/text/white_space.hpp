#pragma once
// Unicode white space (the White_Space property), the one test every text rule uses.
namespace core::text {

bool is_white_space(char32_t c);

}  // namespace core::text

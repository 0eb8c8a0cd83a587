#pragma once
// The PDF's layout template and the script that runs the typesetting engine.
#include <string_view>

namespace core::exporting::pdf {

extern const std::string_view kTemplate;
extern const std::string_view kRunner;

}  // namespace core::exporting::pdf

#pragma once
// A Word document (WordprocessingML) of one export document, built and zipped
// in memory. Every word is the document's own; this only lays it out.
#include <string>
#include <string_view>

#include "export/export.hpp"

namespace core::exporting::docx {

// The bytes of the .docx file. Pure; never fails.
std::string render(const Document& document, std::string_view east_asian_font);

// The text without the characters XML 1.0 cannot hold (C0 controls other than
// tab, line feed and carriage return; U+FFFE and U+FFFF).
std::string xml_safe(std::string_view text);

}  // namespace core::exporting::docx

#pragma once
// A Word document (WordprocessingML) of one export document, built and zipped
// in memory. Every word is the document's own; this only lays it out.
#include <expected>
#include <string>
#include <string_view>

#include "export/export.hpp"
#include "io/error.hpp"

namespace core::exporting::docx {

// The bytes of the .docx file. Pure; fails only when the zip library cannot
// be opened or memory runs out, never with a file of no bytes.
std::expected<std::string, io::Error> render(const Document& document, std::string_view east_asian_font);

// The text without the characters XML 1.0 cannot hold (C0 controls other than
// tab, line feed and carriage return; U+FFFE and U+FFFF).
std::string xml_safe(std::string_view text);

}  // namespace core::exporting::docx

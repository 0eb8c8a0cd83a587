#pragma once
// The WordprocessingML package around a document body: content types,
// relationships, styles and the body, zipped into memory.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"

namespace core::exporting::docx {

// Text escaped for XML character data and attribute values.
void append_escaped(std::string& out, std::string_view text);

struct Package {
  std::string body;  // the children of <w:body> before the section properties
  std::string east_asian_font;
  std::vector<std::string> external_links;  // relationship targets, numbered from 1 after the styles

  // The relationship id of an external link to `address`, added once per link.
  std::string link_id(std::string_view address);
  // The bytes of the .docx file; the zip library's error when it cannot be
  // opened or memory runs out.
  std::expected<std::string, io::Error> pack() const;
};

}  // namespace core::exporting::docx

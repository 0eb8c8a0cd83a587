/*
 * Wraps a finished document body in the five XML parts of a Word package and zips them in memory.
 * The body's writer fills the public fields and calls link_id for each web link; pack() then
 * writes the styles, the relationships and the document around them. Link ids are never stored but
 * follow from the position in the list, so link_id and pack() must count in the same way, and the
 * list must not be reordered in between.
 */
#include "export/docx_package.hpp"

#include <fmt/format.h>

#include "io/zip.hpp"

namespace core::exporting::docx {

namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Each part needs a content type: the two defaults go by file extension, and the overrides name
// the parts that are more than plain XML. A new part in pack() may need an entry here.
std::string content_types() {
  return std::string(kXmlHead) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "<Override PartName=\"/word/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
         "</Types>";
}

std::string package_rels() {
  return std::string(kXmlHead) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>";
}

// The size is in half-points, so 36 is 18 pt. Outline levels count from 0, which is the top level;
// a negative one leaves the element out, keeping the title out of the outline.
std::string style(std::string_view id, std::string_view name, int size, int outline) {
  std::string out = fmt::format("<w:style w:type=\"paragraph\" w:styleId=\"{}\"><w:name w:val=\"{}\"/><w:pPr>", id, name);
  if (outline >= 0) out += fmt::format("<w:outlineLvl w:val=\"{}\"/>", outline);
  out += fmt::format("</w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"{0}\"/><w:szCs w:val=\"{0}\"/></w:rPr></w:style>", size);
  return out;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // An XML parser turns a bare carriage return into a line feed, so it is written as a
      // character reference to survive. Other bytes pass through, which leaves multi-byte UTF-8
      // intact.
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

std::string Package::link_id(std::string_view address) {
  external_links.emplace_back(address);
  // rId1 belongs to the styles, so the first link gets rId2: the size is already 1 after the
  // insertion. The same address added twice gets two ids.
  return fmt::format("rId{}", external_links.size() + 1);
}

std::expected<std::string, io::Error> Package::pack() const {
  std::string styles = std::string(kXmlHead) + fmt::format("<w:styles xmlns:w=\"{}\"><w:docDefaults><w:rPrDefault><w:rPr>", kW);
  // The font is set only for East Asian text, and the name is escaped because it stands in an
  // attribute.
  styles += "<w:rFonts w:eastAsia=\"";
  append_escaped(styles, east_asian_font);
  styles += "\"/><w:sz w:val=\"21\"/><w:szCs w:val=\"21\"/></w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>";
  styles += style("Title", "Title", 36, -1);
  styles += style("Heading1", "heading 1", 27, 0);
  styles += style("Heading2", "heading 2", 22, 1);
  styles += "</w:styles>";

  std::string rels = std::string(kXmlHead) +
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                     "Target=\"styles.xml\"/>";
  // Index 0 becomes rId2, matching what link_id returned for the first address.
  for (std::size_t i = 0; i < external_links.size(); ++i) {
    rels += fmt::format(
        "<Relationship Id=\"rId{}\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"",
        i + 2);
    append_escaped(rels, external_links[i]);
    rels += "\" TargetMode=\"External\"/>";
  }
  rels += "</Relationships>";

  std::string document = std::string(kXmlHead) + fmt::format("<w:document xmlns:w=\"{}\" xmlns:r=\"{}\"><w:body>", kW, kR);
  // The section properties follow the body because the schema wants them as the last child of
  // w:body. The page is A4, 11906 by 16838 twentieths of a point.
  document += body;
  document +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
      "<w:pgMar w:top=\"1985\" w:right=\"1701\" w:bottom=\"1701\" w:left=\"1701\" w:header=\"851\" w:footer=\"992\" "
      "w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

  // The names are paths inside the zip, and the targets and part names in the XML above refer to
  // them, so a renamed part must change there too.
  const std::vector<std::pair<const char*, std::string>> parts{
      {"[Content_Types].xml", content_types()},
      {"_rels/.rels", package_rels()},
      {"word/document.xml", std::move(document)},
      {"word/styles.xml", std::move(styles)},
      {"word/_rels/document.xml.rels", std::move(rels)},
  };

  // In memory throughout: a failure here is the zip library missing or memory running out.
  std::vector<io::zip::Entry> entries;
  for (const auto& [name, bytes] : parts) entries.push_back({name, bytes});
  return io::zip::in_memory(entries);
}

}  // namespace core::exporting::docx

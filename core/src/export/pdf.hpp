#pragma once
// A PDF of one export document: the fonts chosen for the characters it holds,
// the data file built from it, and the typesetting engine run over the
// program's own layout template in a closed world of those two files.
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "export/export.hpp"
#include "json/strict.hpp"
#include "log/cause.hpp"

namespace core::exporting::pdf {

struct FontMissing {
  std::vector<std::string> families;  // every family asked for, as given
};
struct Layout {
  std::string stage;  // "data", "compile" or "pdf"
  std::string message;
};

class PdfError {
 public:
  PdfError(FontMissing f) : value_(std::move(f)) {}
  PdfError(Layout l) : value_(std::move(l)) {}
  const std::variant<FontMissing, Layout>& value() const { return value_; }
  // ["pdf", "font_missing"] or ["pdf", "layout", stage].
  log::Cause cause() const;
  std::string message() const;

 private:
  std::variant<FontMissing, Layout> value_;
};

// The PDF's bytes, set in `families` (in order of preference) and the
// fallback families the text needs.
std::expected<std::string, PdfError> render(const Document& document, const std::vector<std::string>& families);

// The families the text is set in, in order: those of `families` that are
// installed, then the fallback families for the characters of the data's
// string values that they lack; and the font files of all of them.
struct FontChoice {
  std::vector<std::string> families;
  std::vector<std::filesystem::path> files;
};
std::expected<FontChoice, PdfError> choose_fonts(const json::Json& data, const std::vector<std::string>& families);

// The data file the template reads everything it shows from; "fonts" is empty.
json::Json meeting_data(const Document& document);

}  // namespace core::exporting::pdf

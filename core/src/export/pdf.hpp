#pragma once
// A PDF of one export document: the fonts chosen for the characters it holds,
// the data file built from it, and the typesetting engine run over the
// program's own layout template in a closed world of those two files.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "export/export.hpp"
#include "export/fonts.hpp"
#include "json/strict.hpp"
#include "log/cause.hpp"

namespace core::exporting::pdf {

struct FontMissing {
  std::vector<std::string> families;  // every family asked for, as given
};
// The system's fonts could not be looked up at all: fontconfig did not open.
struct FontsUnreadable {
  std::string reason;  // the loader's
};
struct Layout {
  std::string stage;  // "data", "compile" or "pdf"
  std::string message;
};

class PdfError {
 public:
  PdfError(FontMissing f) : value_(std::move(f)) {}
  PdfError(FontsUnreadable f) : value_(std::move(f)) {}
  PdfError(Layout l) : value_(std::move(l)) {}
  const std::variant<FontMissing, FontsUnreadable, Layout>& value() const { return value_; }
  // ["pdf", "font_missing"], ["pdf", "fonts", "library_missing"] or
  // ["pdf", "layout", stage].
  log::Cause cause() const;
  std::string message() const;

 private:
  std::variant<FontMissing, FontsUnreadable, Layout> value_;
};

// The PDF's bytes, set in `families` (in order of preference) and the
// fallback families the text needs.
[[nodiscard]]
std::expected<std::string, PdfError> render(const Document& document, const std::vector<std::string>& families);
// The same for several documents, in their order, from one run of the engine
// over one scan of the system's fonts.
[[nodiscard]]
std::expected<std::vector<std::string>, PdfError> render(std::span<const Document* const> documents,
                                                         const std::vector<std::string>& families);

// What `render` hands the engine for the documents: their data, fonts and the template.
struct EngineInput {
  std::string text;
  std::size_t documents = 0;
};
[[nodiscard]]
std::expected<EngineInput, PdfError> engine_input(std::span<const Document* const> documents,
                                                  const std::vector<std::string>& families);
// The engine run over it: one PDF per document.
[[nodiscard]] std::expected<std::vector<std::string>, PdfError> typeset(const EngineInput& input);

// The families the text is set in, in order: those of `families` that are
// installed, then the fallback families for the characters of the data's
// string values that they lack; and the font files of all of them.
struct FontChoice {
  std::vector<std::string> families;
  std::vector<std::filesystem::path> files;
};
[[nodiscard]]
std::expected<FontChoice, PdfError> choose_fonts(const json::Json& data, const std::vector<std::string>& families);
[[nodiscard]]
std::expected<FontChoice, PdfError> choose_fonts(const fonts::Collection& system, const json::Json& data,
                                                 const std::vector<std::string>& families);

// The data file the template reads everything it shows from; "fonts" is empty.
json::Json meeting_data(const Document& document);

}  // namespace core::exporting::pdf

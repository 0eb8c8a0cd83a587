#include "export/pdf.hpp"

namespace core::exporting::pdf {

log::Cause PdfError::cause() const {
  if (std::holds_alternative<FontMissing>(value_)) return log::Cause::make("font_missing").within("pdf");
  const auto& layout = std::get<Layout>(value_);
  std::string_view stage = layout.stage == "data" ? "data" : layout.stage == "compile" ? "compile" : "pdf";
  return log::Cause::make(stage).within("layout").within("pdf");
}

std::string PdfError::message() const {
  if (const auto* missing = std::get_if<FontMissing>(&value_)) {
    std::string out;
    for (const auto& f : missing->families) {
      if (!out.empty()) out += ", ";
      out += f;
    }
    return out;
  }
  return std::get<Layout>(value_).message;
}

}  // namespace core::exporting::pdf

namespace core::exporting::pdf {
std::expected<std::string, PdfError> render(const Document&, const std::vector<std::string>& families) {
  return std::unexpected(PdfError(FontMissing{families}));
}
json::Json meeting_data(const Document&) { return json::Json::object(); }
}  // namespace core::exporting::pdf

#pragma once
// The system's fonts as the PDF needs them, through fontconfig (opened by the
// first collection rather than at every start): a family by name and its font
// files, which characters a font covers, the families the system falls back
// to for a character, the generic families, and all installed families. One
// collection per render.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::exporting::fonts {

struct Font {
  std::filesystem::path file;
  int index = 0;  // within a collection file
  std::string family;  // as the font names its own family
  std::shared_ptr<const void> charset;  // the font's character map
  bool regular = false;

  bool covers(char32_t c) const;
};

class Collection {
 public:
  // The installed fonts as they are now; the loader's reason when fontconfig
  // cannot be opened.
  static std::expected<Collection, std::string> open();

  // Every font of the family (names compared as fontconfig does); empty when it is not installed.
  std::vector<Font> family(std::string_view name) const;
  // The families the system prefers for the character, best first.
  std::vector<std::string> fallback_for(char32_t c) const;
  // The family a generic name ("sans-serif", "emoji", "math") resolves to.
  std::optional<std::string> generic(std::string_view name) const;
  // Every installed family name.
  std::vector<std::string> installed() const;

 private:
  std::shared_ptr<void> config_;
};

// The font a family is shown in by default: its regular face, else its first.
const Font* default_font(const std::vector<Font>& fonts);

}  // namespace core::exporting::fonts

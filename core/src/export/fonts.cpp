#include "export/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>

namespace core::exporting::fonts {

namespace {

FcConfig* config_of(const std::shared_ptr<void>& c) { return static_cast<FcConfig*>(c.get()); }

std::string first_family(FcPattern* p) {
  FcChar8* name = nullptr;
  if (FcPatternGetString(p, FC_FAMILY, 0, &name) != FcResultMatch || !name) return {};
  return reinterpret_cast<const char*>(name);
}

Font font_of(FcPattern* p) {
  Font f;
  FcChar8* file = nullptr;
  if (FcPatternGetString(p, FC_FILE, 0, &file) == FcResultMatch && file) f.file = reinterpret_cast<const char*>(file);
  FcPatternGetInteger(p, FC_INDEX, 0, &f.index);
  f.family = first_family(p);
  FcCharSet* cs = nullptr;
  if (FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) == FcResultMatch && cs)
    f.charset = std::shared_ptr<const void>(FcCharSetCopy(cs), [](const void* s) {
      FcCharSetDestroy(static_cast<FcCharSet*>(const_cast<void*>(s)));
    });
  int weight = 0, slant = 0;
  FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
  FcPatternGetInteger(p, FC_SLANT, 0, &slant);
  f.regular = weight == FC_WEIGHT_REGULAR && slant == FC_SLANT_ROMAN;
  return f;
}

// The best match of a pattern after the configuration's substitutions.
FcPattern* matched(FcConfig* config, FcPattern* pattern) {
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  return FcFontMatch(config, pattern, &result);
}

}  // namespace

bool Font::covers(char32_t c) const {
  return charset && FcCharSetHasChar(static_cast<FcCharSet*>(const_cast<void*>(charset.get())), c);
}

Collection Collection::open() {
  Collection c;
  FcInit();
  c.config_ = std::shared_ptr<void>(FcInitLoadConfigAndFonts(), [](void* p) {
    if (p) FcConfigDestroy(static_cast<FcConfig*>(p));
  });
  return c;
}

std::vector<Font> Collection::family(std::string_view name) const {
  std::vector<Font> out;
  if (!config_) return out;
  const std::string n(name);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(n.c_str()));
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, FC_CHARSET, FC_WEIGHT, FC_SLANT, nullptr);
  if (FcFontSet* set = FcFontList(config_of(config_), pattern, os)) {
    for (int i = 0; i < set->nfont; ++i) {
      Font f = font_of(set->fonts[i]);
      if (!f.file.empty()) out.push_back(std::move(f));
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(os);
  FcPatternDestroy(pattern);
  // Files in a fixed order, so that a render does not depend on the cache's.
  std::ranges::sort(out, [](const Font& a, const Font& b) {
    return std::tie(a.file, a.index) < std::tie(b.file, b.index);
  });
  return out;
}

std::vector<std::string> Collection::fallback_for(char32_t c) const {
  std::vector<std::string> out;
  if (!config_) return out;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* cs = FcCharSetCreate();
  FcCharSetAddChar(cs, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, cs);
  FcCharSetDestroy(cs);
  FcConfigSubstitute(config_of(config_), pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  if (FcFontSet* set = FcFontSort(config_of(config_), pattern, FcFalse, nullptr, &result)) {
    for (int i = 0; i < set->nfont; ++i) {
      Font f = font_of(set->fonts[i]);
      if (!f.covers(c) || f.family.empty()) continue;
      if (std::ranges::find(out, f.family) == out.end()) out.push_back(f.family);
    }
    FcFontSetDestroy(set);
  }
  FcPatternDestroy(pattern);
  return out;
}

std::optional<std::string> Collection::generic(std::string_view name) const {
  if (!config_) return std::nullopt;
  const std::string n(name);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(n.c_str()));
  FcPattern* best = matched(config_of(config_), pattern);
  FcPatternDestroy(pattern);
  if (!best) return std::nullopt;
  std::string family = first_family(best);
  FcPatternDestroy(best);
  if (family.empty()) return std::nullopt;
  return family;
}

std::vector<std::string> Collection::installed() const {
  std::vector<std::string> out;
  if (!config_) return out;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (FcFontSet* set = FcFontList(config_of(config_), pattern, os)) {
    for (int i = 0; i < set->nfont; ++i) {
      std::string f = first_family(set->fonts[i]);
      if (!f.empty()) out.push_back(std::move(f));
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(os);
  FcPatternDestroy(pattern);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const Font* default_font(const std::vector<Font>& fonts) {
  for (const auto& f : fonts)
    if (f.regular) return &f;
  return fonts.empty() ? nullptr : &fonts.front();
}

}  // namespace core::exporting::fonts

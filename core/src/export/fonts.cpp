/*
 * Finds installed fonts through fontconfig, which is opened at run time and called through a table
 * of function pointers. Opening a collection loads the library and a configuration; its methods
 * then list the files of a family, the families that hold a character, or the family behind a
 * generic name. Each query builds a pattern, asks fontconfig and copies the answer into plain
 * strings and Font values before freeing what it was given. Character maps are the exception: a
 * Font shares them by reference count, so the library stays loaded until the process ends.
 */
#include "export/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_FONTCONFIG_SONAME
#error "the build names the font configuration library's SONAME"
#endif

namespace core::exporting::fonts {

namespace {

namespace so = platform::shared_library;

// Each pointer takes its type from the fontconfig header, so calls are checked by the compiler
// although nothing is linked. The fields carry the names of the functions because BIND uses one
// word for both.
struct Functions {
  decltype(&::FcCharSetAddChar) FcCharSetAddChar = nullptr;
  decltype(&::FcCharSetCopy) FcCharSetCopy = nullptr;
  decltype(&::FcCharSetCreate) FcCharSetCreate = nullptr;
  decltype(&::FcCharSetDestroy) FcCharSetDestroy = nullptr;
  decltype(&::FcCharSetHasChar) FcCharSetHasChar = nullptr;
  decltype(&::FcConfigDestroy) FcConfigDestroy = nullptr;
  decltype(&::FcConfigSubstitute) FcConfigSubstitute = nullptr;
  decltype(&::FcDefaultSubstitute) FcDefaultSubstitute = nullptr;
  decltype(&::FcFontList) FcFontList = nullptr;
  decltype(&::FcFontMatch) FcFontMatch = nullptr;
  decltype(&::FcFontSetDestroy) FcFontSetDestroy = nullptr;
  decltype(&::FcFontSort) FcFontSort = nullptr;
  decltype(&::FcInit) FcInit = nullptr;
  decltype(&::FcInitLoadConfigAndFonts) FcInitLoadConfigAndFonts = nullptr;
  decltype(&::FcObjectSetBuild) FcObjectSetBuild = nullptr;
  decltype(&::FcObjectSetDestroy) FcObjectSetDestroy = nullptr;
  decltype(&::FcPatternAddCharSet) FcPatternAddCharSet = nullptr;
  decltype(&::FcPatternAddString) FcPatternAddString = nullptr;
  decltype(&::FcPatternCreate) FcPatternCreate = nullptr;
  decltype(&::FcPatternDestroy) FcPatternDestroy = nullptr;
  decltype(&::FcPatternGetCharSet) FcPatternGetCharSet = nullptr;
  decltype(&::FcPatternGetInteger) FcPatternGetInteger = nullptr;
  decltype(&::FcPatternGetString) FcPatternGetString = nullptr;
};

// A function needs both a field above and a line here; without the line its pointer is not bound.
void fill(const so::Binder& bind, Functions& f) {
#define BIND(name) bind(f.name, #name)
  BIND(FcCharSetAddChar);
  BIND(FcCharSetCopy);
  BIND(FcCharSetCreate);
  BIND(FcCharSetDestroy);
  BIND(FcCharSetHasChar);
  BIND(FcConfigDestroy);
  BIND(FcConfigSubstitute);
  BIND(FcDefaultSubstitute);
  BIND(FcFontList);
  BIND(FcFontMatch);
  BIND(FcFontSetDestroy);
  BIND(FcFontSort);
  BIND(FcInit);
  BIND(FcInitLoadConfigAndFonts);
  BIND(FcObjectSetBuild);
  BIND(FcObjectSetDestroy);
  BIND(FcPatternAddCharSet);
  BIND(FcPatternAddString);
  BIND(FcPatternCreate);
  BIND(FcPatternDestroy);
  BIND(FcPatternGetCharSet);
  BIND(FcPatternGetInteger);
  BIND(FcPatternGetString);
#undef BIND
}

using Loaded = std::expected<so::Bound<Functions>, so::LoadError>;

// Opened by the first collection, for every thread, and kept to the end of
// the process: a font's character map may outlive every collection.
const Loaded& loaded() {
  // A static local is initialised once even when several threads arrive together, so the library
  // is opened a single time. A failed load is kept as well and is not tried again.
  static platform::Lasting<const Loaded> once(so::open_table<Functions>({{QUORVEL_FONTCONFIG_SONAME, fill}}));
  return *once;
}

// Only once a collection has found the library: every font and configuration
// comes from one.
const Functions& fc() { return loaded()->table; }

FcConfig* config_of(const std::shared_ptr<void>& c) { return static_cast<FcConfig*>(c.get()); }

// Takes only the first name of a font that lists several. The string belongs to the pattern, so it
// is copied before the pattern can be destroyed; a missing name gives an empty string.
std::string first_family(FcPattern* p) {
  FcChar8* name = nullptr;
  if (fc().FcPatternGetString(p, FC_FAMILY, 0, &name) != FcResultMatch || !name) return {};
  return reinterpret_cast<const char*>(name);
}

Font font_of(FcPattern* p) {
  Font f;
  FcChar8* file = nullptr;
  if (fc().FcPatternGetString(p, FC_FILE, 0, &file) == FcResultMatch && file) f.file = reinterpret_cast<const char*>(file);
  fc().FcPatternGetInteger(p, FC_INDEX, 0, &f.index);
  f.family = first_family(p);
  FcCharSet* cs = nullptr;
  // FcCharSetCopy adds a reference instead of duplicating the set, so the map survives the pattern
  // it came from. The deleter gives that reference back when the last copy of the Font is gone.
  if (fc().FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) == FcResultMatch && cs)
    f.charset = std::shared_ptr<const void>(fc().FcCharSetCopy(cs), [](const void* s) {
      fc().FcCharSetDestroy(static_cast<FcCharSet*>(const_cast<void*>(s)));
    });
  // A weight that is missing or not a plain integer leaves 0, which is not FC_WEIGHT_REGULAR, so
  // such a font does not count as regular. A missing slant reads as upright, since FC_SLANT_ROMAN
  // is 0.
  int weight = 0, slant = 0;
  fc().FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
  fc().FcPatternGetInteger(p, FC_SLANT, 0, &slant);
  f.regular = weight == FC_WEIGHT_REGULAR && slant == FC_SLANT_ROMAN;
  return f;
}

// The best match of a pattern after the configuration's substitutions.
FcPattern* matched(FcConfig* config, FcPattern* pattern) {
  fc().FcConfigSubstitute(config, pattern, FcMatchPattern);
  fc().FcDefaultSubstitute(pattern);
  FcResult result;
  return fc().FcFontMatch(config, pattern, &result);
}

}  // namespace

bool Font::covers(char32_t c) const {
  // A font without a character map covers nothing. The test also comes first because it keeps fc()
  // from being called for a Font that no collection made.
  return charset && fc().FcCharSetHasChar(static_cast<FcCharSet*>(const_cast<void*>(charset.get())), c);
}

std::expected<Collection, std::string> Collection::open() {
  // Only a library that cannot be loaded is an error. A configuration that fails to load leaves
  // config_ null, and each query then returns an empty answer.
  if (const Loaded& l = loaded(); !l) return std::unexpected(l.error().message());
  Collection c;
  fc().FcInit();
  c.config_ = std::shared_ptr<void>(fc().FcInitLoadConfigAndFonts(), [](void* p) {
    // A shared_ptr made with a deleter calls it even for a null pointer, hence the test.
    if (p) fc().FcConfigDestroy(static_cast<FcConfig*>(p));
  });
  return c;
}

std::vector<Font> Collection::family(std::string_view name) const {
  std::vector<Font> out;
  if (!config_) return out;
  // Copied because a string_view need not end in a NUL, which c_str() guarantees.
  const std::string n(name);
  FcPattern* pattern = fc().FcPatternCreate();
  fc().FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(n.c_str()));
  // Listed patterns carry only the properties named here, and these are the ones font_of reads. A
  // property added there must be added here, before the closing null.
  FcObjectSet* os = fc().FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, FC_CHARSET, FC_WEIGHT, FC_SLANT, nullptr);
  // FcFontList makes no substitutions, so a family that is not installed gives an empty list and
  // not a similar font.
  if (FcFontSet* set = fc().FcFontList(config_of(config_), pattern, os)) {
    for (int i = 0; i < set->nfont; ++i) {
      Font f = font_of(set->fonts[i]);
      if (!f.file.empty()) out.push_back(std::move(f));
    }
    fc().FcFontSetDestroy(set);
  }
  fc().FcObjectSetDestroy(os);
  fc().FcPatternDestroy(pattern);
  // Files in a fixed order, so that a render does not depend on the cache's.
  std::ranges::sort(out, [](const Font& a, const Font& b) {
    return std::tie(a.file, a.index) < std::tie(b.file, b.index);
  });
  return out;
}

std::vector<std::string> Collection::fallback_for(char32_t c) const {
  std::vector<std::string> out;
  if (!config_) return out;
  FcPattern* pattern = fc().FcPatternCreate();
  FcCharSet* cs = fc().FcCharSetCreate();
  fc().FcCharSetAddChar(cs, c);
  fc().FcPatternAddCharSet(pattern, FC_CHARSET, cs);
  // The pattern holds its own reference to the set, so ours can be dropped at once.
  fc().FcCharSetDestroy(cs);
  fc().FcConfigSubstitute(config_of(config_), pattern, FcMatchPattern);
  fc().FcDefaultSubstitute(pattern);
  FcResult result;
  // Sorts the fonts by closeness to the pattern. FcFalse turns trimming off, so fonts that add no
  // new characters to earlier ones stay in the list.
  if (FcFontSet* set = fc().FcFontSort(config_of(config_), pattern, FcFalse, nullptr, &result)) {
    for (int i = 0; i < set->nfont; ++i) {
      Font f = font_of(set->fonts[i]);
      // The sorted set also holds fonts without the character, so each one is checked.
      if (!f.covers(c) || f.family.empty()) continue;
      // Several files can share a family; only the first is kept, which preserves the order of
      // preference. A sort here would lose it.
      if (std::ranges::find(out, f.family) == out.end()) out.push_back(f.family);
    }
    fc().FcFontSetDestroy(set);
  }
  fc().FcPatternDestroy(pattern);
  return out;
}

// Unlike family(), this goes through the substitutions, so a name such as "sans-serif" becomes the
// family that is really used. A name that is not installed also gets the closest match, so a
// result does not prove that the name exists.
std::optional<std::string> Collection::generic(std::string_view name) const {
  if (!config_) return std::nullopt;
  const std::string n(name);
  FcPattern* pattern = fc().FcPatternCreate();
  fc().FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(n.c_str()));
  FcPattern* best = matched(config_of(config_), pattern);
  // The match is a pattern of its own, so the query can be destroyed before it is read.
  fc().FcPatternDestroy(pattern);
  if (!best) return std::nullopt;
  std::string family = first_family(best);
  fc().FcPatternDestroy(best);
  if (family.empty()) return std::nullopt;
  return family;
}

std::vector<std::string> Collection::installed() const {
  std::vector<std::string> out;
  if (!config_) return out;
  // An empty pattern matches every font, and only the family is asked for.
  FcPattern* pattern = fc().FcPatternCreate();
  FcObjectSet* os = fc().FcObjectSetBuild(FC_FAMILY, nullptr);
  if (FcFontSet* set = fc().FcFontList(config_of(config_), pattern, os)) {
    for (int i = 0; i < set->nfont; ++i) {
      std::string f = first_family(set->fonts[i]);
      if (!f.empty()) out.push_back(std::move(f));
    }
    fc().FcFontSetDestroy(set);
  }
  fc().FcObjectSetDestroy(os);
  fc().FcPatternDestroy(pattern);
  std::ranges::sort(out);
  // std::unique removes only neighbouring duplicates, so the sort above has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The first regular upright font, or else the first of the list; null when the list is empty. The
// result points into the vector, so it is valid only while that vector lives unchanged.
const Font* default_font(const std::vector<Font>& fonts) {
  for (const auto& f : fonts)
    if (f.regular) return &f;
  return fonts.empty() ? nullptr : &fonts.front();
}

}  // namespace core::exporting::fonts

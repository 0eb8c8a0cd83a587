// ICU's common library opened on first use instead of linked: linked, its
// locale and property tables were relocated at every start of the program,
// whether or not a command looked at a character beyond ASCII. Our code calls
// it through the C functions below only, each defined here under ICU's own
// (versioned) name and handed on to the library's.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_ICUUC_SONAME
#error "the build names ICU's SONAME"
#endif

namespace {

namespace so = core::platform::shared_library;

// ICU's name for a function of this version: the headers rename each one
// (u_charType is u_charType_72).
#define QUORVEL_ICU_NAME_OF(renamed) #renamed
// The second macro is needed because # turns its argument into text without expanding it. Going
// through this one lets ICU's renaming apply first, so u_charType becomes "u_charType_72"; used
// directly, the other would give the bare "u_charType".
#define QUORVEL_ICU_NAME(name) QUORVEL_ICU_NAME_OF(name)

// One pointer for each ICU function used, null until fill() binds it. decltype takes the type from
// ICU's own header, so a changed signature reaches the pointer by itself. A further function needs
// three additions: a field here, a line in fill(), and a forwarding definition below.
struct Icu {
  decltype(&::u_charType) char_type = nullptr;
  decltype(&::u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&::u_isalnum) is_alnum = nullptr;
  decltype(&::u_ispunct) is_punct = nullptr;
  decltype(&::u_toupper) to_upper = nullptr;
  decltype(&::uscript_getScript) script = nullptr;
  decltype(&::utf8_prevCharSafeBody) prev_char = nullptr;
  decltype(&::u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&::u_strToUTF8WithSub) to_utf8 = nullptr;
  decltype(&::u_strToLower) str_to_lower = nullptr;
  decltype(&::u_strToUpper) str_to_upper = nullptr;
  decltype(&::unorm2_getNFCInstance) nfc = nullptr;
  decltype(&::unorm2_getNFKCInstance) nfkc = nullptr;
  decltype(&::unorm2_getNFKDInstance) nfkd = nullptr;
  decltype(&::unorm2_normalize) normalize = nullptr;
};

// The names are plain strings here, so the compiler cannot tell when a field is paired with the
// wrong one. Keep field and name in step by hand.
void fill(const so::Binder& bind, Icu& t) {
  bind(t.char_type, QUORVEL_ICU_NAME(u_charType));
  bind(t.has_binary_property, QUORVEL_ICU_NAME(u_hasBinaryProperty));
  bind(t.is_alnum, QUORVEL_ICU_NAME(u_isalnum));
  bind(t.is_punct, QUORVEL_ICU_NAME(u_ispunct));
  bind(t.to_upper, QUORVEL_ICU_NAME(u_toupper));
  bind(t.script, QUORVEL_ICU_NAME(uscript_getScript));
  bind(t.prev_char, QUORVEL_ICU_NAME(utf8_prevCharSafeBody));
  bind(t.from_utf8, QUORVEL_ICU_NAME(u_strFromUTF8WithSub));
  bind(t.to_utf8, QUORVEL_ICU_NAME(u_strToUTF8WithSub));
  bind(t.str_to_lower, QUORVEL_ICU_NAME(u_strToLower));
  bind(t.str_to_upper, QUORVEL_ICU_NAME(u_strToUpper));
  bind(t.nfc, QUORVEL_ICU_NAME(unorm2_getNFCInstance));
  bind(t.nfkc, QUORVEL_ICU_NAME(unorm2_getNFKCInstance));
  bind(t.nfkd, QUORVEL_ICU_NAME(unorm2_getNFKDInstance));
  bind(t.normalize, QUORVEL_ICU_NAME(unorm2_normalize));
}

// The table behind each forwarding function below. The static is initialised by the first call,
// and C++ makes other threads that arrive meanwhile wait for it. Loaded holds either the table or
// the error, so a failed opening is kept too and not tried again.
const Icu& library() {
  using Loaded = std::expected<so::Bound<Icu>, so::LoadError>;
  static core::platform::Lasting<const Loaded> once(so::open_table<Icu>({{QUORVEL_ICUUC_SONAME, fill}}));
  // Failure is dealt with here, since functions such as u_charType have no status through which to
  // report it.
  return so::required(*once);
}

}  // namespace

// char_type is a pointer taken from the table, not this function's own name, so the call does not
// come back here.
U_CAPI int8_t U_EXPORT2 u_charType(UChar32 c) { return library().char_type(c); }

U_CAPI UBool U_EXPORT2 u_hasBinaryProperty(UChar32 c, UProperty which) {
  return library().has_binary_property(c, which);
}

U_CAPI UBool U_EXPORT2 u_isalnum(UChar32 c) { return library().is_alnum(c); }

U_CAPI UBool U_EXPORT2 u_ispunct(UChar32 c) { return library().is_punct(c); }

// Maps one code point to one code point, so a sharp s stays as it is; u_strToUpper can write it as
// SS.
U_CAPI UChar32 U_EXPORT2 u_toupper(UChar32 c) { return library().to_upper(c); }

U_CAPI UScriptCode U_EXPORT2 uscript_getScript(UChar32 codepoint, UErrorCode* err) {
  return library().script(codepoint, err);
}

// No code here calls this by name: ICU's U8_PREV macro, used by trim_white_space, expands to a
// call of it when it steps back over a non-ASCII byte.
U_CAPI UChar32 U_EXPORT2 utf8_prevCharSafeBody(const uint8_t* s, int32_t start, int32_t* pi, UChar32 c,
                                                int8_t strict) {
  return library().prev_char(s, start, pi, c, strict);
}

// The length comes back through pDestLength, not the return value. When dest is too small, ICU
// still stores the full length there, and made() in unicode.cpp counts on that to size its second
// try.
U_CAPI UChar* U_EXPORT2 u_strFromUTF8WithSub(UChar* dest, int32_t destCapacity, int32_t* pDestLength, const char* src,
                                             int32_t srcLength, UChar32 subchar, int32_t* pNumSubstitutions,
                                             UErrorCode* pErrorCode) {
  return library().from_utf8(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
}

U_CAPI char* U_EXPORT2 u_strToUTF8WithSub(char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src,
                                          int32_t srcLength, UChar32 subchar, int32_t* pNumSubstitutions,
                                          UErrorCode* pErrorCode) {
  return library().to_utf8(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
}

// mapped() takes the address of this function and of u_strToUpper and calls either one the same
// way, so the two must keep the same parameter order.
U_CAPI int32_t U_EXPORT2 u_strToLower(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                                      const char* locale, UErrorCode* pErrorCode) {
  return library().str_to_lower(dest, destCapacity, src, srcLength, locale, pErrorCode);
}

U_CAPI int32_t U_EXPORT2 u_strToUpper(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                                      const char* locale, UErrorCode* pErrorCode) {
  return library().str_to_upper(dest, destCapacity, src, srcLength, locale, pErrorCode);
}

// normalized() receives one of these three getters as a pointer. The instance belongs to ICU, so
// callers must not close it.
U_CAPI const UNormalizer2* U_EXPORT2 unorm2_getNFCInstance(UErrorCode* pErrorCode) { return library().nfc(pErrorCode); }

U_CAPI const UNormalizer2* U_EXPORT2 unorm2_getNFKCInstance(UErrorCode* pErrorCode) {
  return library().nfkc(pErrorCode);
}

U_CAPI const UNormalizer2* U_EXPORT2 unorm2_getNFKDInstance(UErrorCode* pErrorCode) {
  return library().nfkd(pErrorCode);
}

// norm2 has to come from one of the getters above, so that it belongs to the same loaded library.
// Lengths count UTF-16 units, not bytes.
U_CAPI int32_t U_EXPORT2 unorm2_normalize(const UNormalizer2* norm2, const UChar* src, int32_t length, UChar* dest,
                                          int32_t capacity, UErrorCode* pErrorCode) {
  return library().normalize(norm2, src, length, dest, capacity, pErrorCode);
}

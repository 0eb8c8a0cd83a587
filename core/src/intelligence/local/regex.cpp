/*
 * Compiles patterns with PCRE2, finds matches and fills in replacements. An Re owns its compiled
 * code and frees it at the end; find makes its own match data on each call, so matching changes
 * nothing in a shared Re. replace_all only expands the replacement text and leaves the walk over
 * the matches to replace_each, which calls find.
 */
#include "intelligence/local/regex.hpp"

// Must come before pcre2.h, which uses it to map the plain names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log/machine.hpp"

namespace core::intelligence::local::regex {

namespace {
constexpr std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
}

std::unique_ptr<Re> Re::compile(std::string_view source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset, nullptr);
  if (!code) return nullptr;
  // The result may be ignored: without JIT code, pcre2_match falls back to the interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<Re>(new Re(code));
}

Re::~Re() { pcre2_code_free(code_); }

// The groups are views into `subject`, which must outlive the match. A matching error gives
// nothing, just as no match does.
std::optional<Re::Match> Re::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data, nullptr);
  std::optional<Match> out;
  if (rc >= 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    // rc is one more than the highest group that was set, so later groups are absent: (a)|(b) on
    // "a" gives 2, and group 2 is not in the list.
    const int groups = rc == 0 ? static_cast<int>(pcre2_get_ovector_count(data)) : rc;
    Match m{ov[0], ov[1], {}};
    for (int g = 0; g < groups; ++g)
      m.groups.push_back(ov[2 * g] == PCRE2_UNSET ? std::nullopt
                                                  : std::optional(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
    out = std::move(m);
  }
  pcre2_match_data_free(data);
  return out;
}

std::string Re::replace_all(std::string_view subject, std::string_view replacement, bool first_only) const {
  return replace_each(
      subject,
      [&](const Match& m) {
        std::string r;
        for (std::size_t i = 0; i < replacement.size(); ++i) {
          // Only one digit is read: "$12" is group 1 followed by "2", and "$0" is the whole match.
          // A "$" without a digit is copied as it is.
          if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
              replacement[i + 1] <= '9') {
            const std::size_t g = static_cast<std::size_t>(replacement[i + 1] - '0');
            if (g < m.groups.size() && m.groups[g]) r += *m.groups[g];
            ++i;
          } else {
            r += replacement[i];
          }
        }
        return r;
      },
      first_only);
}

std::unique_ptr<const Re> must(std::string_view source) {
  auto re = Re::compile(source);
  if (!re) log::machine::panic("a fixed pattern");
  return re;
}

}  // namespace core::intelligence::local::regex

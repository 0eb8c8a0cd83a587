#include "contract/schema/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace core::contract::schema::pattern {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::expected<Pattern, std::string> Pattern::compile(std::string_view source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_DOLLAR_ENDONLY |
                                       PCRE2_MATCH_INVALID_UTF,
                                   &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(buffer), offset));
  }
  // \uXXXX, the empty classes [] and [^], and $ as the very end of the text (never
  // before a final line feed) read as in ECMAScript, the dialect of JSON Schema.
  // JIT is an optimisation only: without it the interpreter matches the same.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  Pattern p;
  p.source_ = std::string(source);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  p.code_ = std::move(holder);
  return p;
}

bool Pattern::search(std::string_view utf8) const {
  if (!code_) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!data) return false;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

}  // namespace core::contract::schema::pattern

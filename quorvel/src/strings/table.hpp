#pragma once
// The message table: one operation per key in `say`, each taking the language
// and the key's typed arguments and giving the finished sentence. The texts
// are data (the messages/*.msg files), generated into these operations at
// build time; the generator refuses a key without both languages or with
// placeholders that do not match its arguments.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "strings/lang.hpp"

namespace quorvel::strings::table {

// Noncharacters that frame each argument while a template is formatted, so
// that `spaced` knows where inserted values begin and end.
inline constexpr std::string_view mark_open = "\xEF\xB7\x90";   // U+FDD0
inline constexpr std::string_view mark_close = "\xEF\xB7\x91";  // U+FDD1

// An argument as it goes into a template: displays the markers around the
// value's own display. A "{0:.1}" placeholder asks a decimal number for one
// digit after the point; without a precision a decimal number prints in the
// shortest fixed form that reads back to the same value.
class Marked {
 public:
  enum class Kind : std::uint8_t { text, u32, u64, f64 };

  Marked(std::string_view text) : kind_(Kind::text), text_(text) {}
  Marked(const char* text) : Marked(std::string_view(text)) {}
  Marked(const std::string& text) : Marked(std::string_view(text)) {}
  Marked(std::uint32_t n) : kind_(Kind::u32), whole_(n) {}
  Marked(std::uint64_t n) : kind_(Kind::u64), whole_(n) {}
  Marked(double x) : kind_(Kind::f64), decimal_(x) {}

  Kind kind() const { return kind_; }
  // The value's own display, without markers; precision < 0 means none given.
  std::string display(int precision = -1) const;

 private:
  Kind kind_;
  std::string_view text_;
  std::uint64_t whole_ = 0;
  double decimal_ = 0;
};

// A text value as it stands inside a sentence: each line feed shown as
// "\\x0a", as the terminal is shown the other controls, so that a value can
// never start a line of its own.
std::string one_line(std::string_view text);

// The finished sentence of a marked text: the markers dropped, and the edges of
// inserted values spaced for mixed Chinese and Latin text. Values that are
// commands, or stand inside a command the sentence shows, are left as they are.
std::string spaced(std::string_view marked);

// A decimal number as an argument displays it.
std::string decimal(double x, int precision = -1);

// One key of the table as data, for checks over the whole table.
struct Entry {
  std::string_view key;
  // One letter per argument: t text, w unsigned 32-bit, u unsigned 64-bit,
  // d decimal.
  std::string_view args;
  std::string_view en;
  std::string_view zh;
  // Argument numbers that one language leaves out on purpose, as digits.
  std::string_view en_omits;
  std::string_view zh_omits;
  // The key whose text this one shares, or empty.
  std::string_view same_as;
};

// Every key the table holds, in key order.
std::span<const Entry> entries();

}  // namespace quorvel::strings::table

template <>
struct fmt::formatter<quorvel::strings::table::Marked> {
  int precision = -1;

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '.') {
      ++it;
      int p = 0;
      bool digits = false;
      while (it != ctx.end() && *it >= '0' && *it <= '9') {
        p = p * 10 + (*it - '0');
        digits = true;
        ++it;
      }
      if (!digits) ctx.on_error("a precision needs digits");
      precision = p;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("only a precision is accepted");
    return it;
  }

  template <typename Ctx>
  auto format(const quorvel::strings::table::Marked& m, Ctx& ctx) const -> decltype(ctx.out()) {
    using quorvel::strings::table::mark_close;
    using quorvel::strings::table::mark_open;
    auto out = std::copy(mark_open.begin(), mark_open.end(), ctx.out());
    const std::string shown = m.display(precision);
    out = std::copy(shown.begin(), shown.end(), out);
    return std::copy(mark_close.begin(), mark_close.end(), out);
  }
};

#include "strings/say.hpp"

#pragma once
// Stretches of a meeting as the minutes jobs name them.
#include <optional>
#include <string>
#include <string_view>

namespace core::intelligence::render {

// [from, to) in seconds from the meeting's start.
struct Range {
  double from = 0.0;
  double to = 0.0;

  // "from:to": finite, not negative, from < to; blanks around each bound and
  // exponents allowed, a leading "+" not; "-0" counts as 0.
  static std::optional<Range> parse(std::string_view text);
  // Each bound to hundredths, trailing zeros and point dropped: "0:300", "12.5:60.25".
  static std::string token(const Range& range);

  bool operator==(const Range&) const = default;
};

}  // namespace core::intelligence::render

#include "intelligence/render.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "contract/session/queries.hpp"

namespace core::intelligence::render {

namespace {

using contract::session::trim_white_space;

std::optional<double> bound(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  if (value < 0.0) return std::nullopt;
  return value == 0.0 ? 0.0 : value;  // minus zero is zero
}

std::string hundredths(double v) {
  std::string s = fmt::format("{:.2f}", std::round(v * 100.0) / 100.0);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

}  // namespace

std::optional<Range> Range::parse(std::string_view text) {
  text = trim_white_space(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto from = bound(text.substr(0, colon));
  auto to = bound(text.substr(colon + 1));
  if (!from || !to || !(*from < *to)) return std::nullopt;
  return Range{*from, *to};
}

std::string Range::token(const Range& range) { return hundredths(range.from) + ":" + hundredths(range.to); }

}  // namespace core::intelligence::render

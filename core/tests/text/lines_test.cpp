#include "text/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(TextLines, TheLineEndingKeepsItsCarriageReturns) {
  struct Case {
    std::string_view text;
    Lines want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a"}},               // a lone CR at the very end ends the line
      {"a\r\nb\r", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},         // one inside a line is text
      {"a\r\r\n", {"a\r"}},         // only the last before the feed goes
      {"\r", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
  };
  for (const auto& c : cases) {
    Lines got;
    for (auto line : core::text::lines(c.text)) got.emplace_back(line);
    EXPECT_EQ(got, c.want) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace

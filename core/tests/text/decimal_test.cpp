/*
 * Table check that decimal_u32 turns a whole string of ASCII digits into a number, or gives
 * nothing.
 */
#include "text/decimal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DecimalU32, DigitsWithinThirtyTwoBitsOnly) {
  struct Case {
    const char* text;
    bool plus;
    std::optional<std::uint32_t> want;
  };
  // 4294967295 is 2^32 - 1, the largest that fits; one more gives nothing instead of wrapping.
  const Case cases[] = {
      {"0", true, 0u},           {"42", true, 42u},          {"+7", true, 7u},          {"+7", false, std::nullopt},
      {"", true, std::nullopt},  {"+", true, std::nullopt},  {"-1", true, std::nullopt}, {" 1", true, std::nullopt},
      {"4294967295", true, 4294967295u}, {"4294967296", true, std::nullopt}, {"١", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::decimal_u32(c.text, c.plus), c.want) << c.text;
}

}  // namespace

#include "text/packed.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace packed = core::text::packed;

struct Row {
  std::string_view key;
  std::string_view text;
};

constexpr std::array<Row, 4> ROWS{{
    {"", ""},
    {"a", "one"},
    {"", "中文，两个字段之一为空"},
    {"last", "\\ \" |"},
}};
constexpr auto fields = [](const Row& r) { return std::array{r.key, r.text}; };
constexpr auto PACKED = packed::pack<packed::bytes_of(ROWS, fields)>(ROWS, fields);

Row at(std::size_t i) { return packed::row<Row>(PACKED, i); }

// Every row reads back as written, empty fields and the last one included, and
// the packed form holds the characters and offsets only.
TEST(PackedTable, RowsReadBackAsWritten) {
  static_assert(PACKED.at(1, 1) == "one");
  static_assert(sizeof(PACKED) < sizeof(ROWS));
  const packed::View<Row> view(&at, ROWS.size());
  ASSERT_EQ(view.size(), ROWS.size());
  std::vector<Row> seen(view.begin(), view.end());
  ASSERT_EQ(seen.size(), ROWS.size());
  for (std::size_t i = 0; i < ROWS.size(); ++i) {
    EXPECT_EQ(seen[i].key, ROWS[i].key) << i;
    EXPECT_EQ(seen[i].text, ROWS[i].text) << i;
    EXPECT_EQ(view[i].text, ROWS[i].text) << i;
  }
}

}  // namespace

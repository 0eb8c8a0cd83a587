#include "json/fast.hpp"
#include "json/write.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using core::json::parse;
using core::json::parse_fast;

// The fast reader gives the strict reader's value, or nothing where the strict
// reader refuses or needs its own rules.
TEST(FastParse, AgreesWithTheStrictReaderOrGivesWay) {
  const std::string agree[] = {
      R"({"id":"u000001","t0":1.5,"t1":3,"n":-2,"big":18446744073709551615,"e":1E2,"z":-0})",
      R"([true,false,null,"",[],{},[[1]],{"a":{"b":[{"c":"d"}]}}])",
      R"({"s":"\u00e9\ud83d\ude00\n\"\\\/","k\u0041":1})",
      "  \n\t{\"a\" : [ 1 , 2 ] }\r\n ",
      "\"张伟\"",
      "12",
      R"([-0.0,1.5e-7,-9223372036854775808,9223372036854775808,1e21,0.1,"\u001f\u007f\t"])",
  };
  for (const auto& text : agree) {
    SCOPED_TRACE(text);
    auto strict = parse(text);
    auto fast = parse_fast(text);
    ASSERT_TRUE(strict.has_value());
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->dump(), strict->dump());
    // Signed and unsigned integers, and floats, keep the strict reader's kinds.
    EXPECT_EQ(fast->is_number_unsigned(), strict->is_number_unsigned());
    // Written straight from simdjson's reading, it is the text of the tree.
    std::string direct;
    core::json::write::element(direct, *core::json::parse_dom(text));
    EXPECT_EQ(direct, fast->dump(-1, ' ', false, core::json::Json::error_handler_t::replace));
  }
  EXPECT_TRUE(parse_fast(R"({"n":5})")->at("n").is_number_unsigned());
  EXPECT_TRUE(parse_fast(R"({"n":-5})")->at("n").is_number_integer());
  EXPECT_TRUE(parse_fast(R"({"n":5.0})")->at("n").is_number_float());

  std::string deep(120, '[');
  deep += std::string(120, ']');
  const std::string give_way[] = {
      "", " ", "{}{}", "{} x", "{}\f", "[1,]", "nul", "01", "\"a\x01\"", "\"\\ud800\"", "\"\xff\"",
      R"({"a":1,"a":2})", R"({"o":{"k":1,"j":2,"k":3}})", "1e400", "-1e400", "18446744073709551616", deep,
  };
  for (const auto& text : give_way) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_fast(text).has_value());
  }
  // Deep but within the strict reader's limit: it still reads there.
  EXPECT_TRUE(parse(deep).has_value());
}

}  // namespace

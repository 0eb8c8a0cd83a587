// The forms of the answer schemas, compared as the text the server is sent.
#include "intelligence/local/minutes/schema.hpp"

#include <gtest/gtest.h>

#include "intelligence/local/text.hpp"

namespace {

using namespace core::intelligence::local;

// Comparing dumped text also fixes the order of the keys, which comparing JSON values might not.
TEST(LocalSchema, FormsKeepTheirKeysInOrder) {
  EXPECT_EQ(minutes::text_schema(120).dump(), R"({"type":"string","minLength":1,"maxLength":120})");
  // Zero is written out as a limit and does not mean "no limit".
  EXPECT_EQ(minutes::text_schema(0).dump(), R"({"type":"string","minLength":1,"maxLength":0})");
  EXPECT_EQ(minutes::plain_text_schema().dump(), R"({"type":"string","minLength":1})");
  EXPECT_EQ(minutes::choice_schema({}).dump(), R"({"enum":[]})");
  EXPECT_EQ(minutes::choice_schema({"u000002", "u000001"}).dump(), R"({"enum":["u000002","u000001"]})");
  // The maximum is given first and the minimum second, though minItems is written first. Without a
  // minimum the key is left out, as the next check shows.
  EXPECT_EQ(minutes::list_schema(minutes::choice_schema({"a"}), 4, 1).dump(),
            R"({"type":"array","minItems":1,"maxItems":4,"items":{"enum":["a"]}})");
  EXPECT_EQ(minutes::list_schema(minutes::text_schema(9), 8).dump(),
            R"({"type":"array","maxItems":8,"items":{"type":"string","minLength":1,"maxLength":9}})");
  // "b" comes before "a" in the properties as well as in "required", so the given order is kept
  // and not sorted.
  EXPECT_EQ(minutes::object_schema({{"b", text::nullable(minutes::text_schema(3))}, {"a", minutes::plain_text_schema()}},
                                   {"b", "a"})
                .dump(),
            R"({"type":"object","additionalProperties":false,"required":["b","a"],"properties":{)"
            R"("b":{"anyOf":[{"type":"string","minLength":1,"maxLength":3},{"type":"null"}]},)"
            R"("a":{"type":"string","minLength":1}}})");
}

}  // namespace

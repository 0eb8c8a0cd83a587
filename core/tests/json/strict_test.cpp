/*
 * Pins down what the strict JSON reader accepts and, for what it refuses, the class, line and
 * column it reports. Accepted input is checked for key order, the ends of the 64-bit integer range
 * and the deepest nesting; refused input runs through a table of exact positions. Repeated keys
 * are well-formed JSON but are refused as data errors, unless a callback in the options allows
 * them for the object at a given path. The remaining tests fix the wording of messages and the
 * class codes.
 */
#include "json/strict.hpp"

#include <gtest/gtest.h>

using core::json::Class;
using core::json::parse;

namespace {

// nested(2) is "[[]]". A depth of 128 is read and 129 is refused at column 129, the first bracket
// past the limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(StrictParse, ReadsWellFormedDocuments) {
  auto doc = parse(" {\"b\": 1, \"a\": [true, null, -2.5, \"x\\u00e9\\ud83d\\ude00\"], \"c\": {}} \n\t");
  ASSERT_TRUE(doc) << doc.error().message();
  // Key order is the document's.
  std::vector<std::string> keys;
  // Walking the object, and not looking keys up, is what shows the order: a tree that sorted its
  // keys would give a, b, c.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*doc)["a"][3], "xé😀");
  // 2^64 - 1 has no exact double, so an equal result shows that the number was kept as an integer.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(parse("\"中文\"").has_value());
  EXPECT_TRUE(parse(nested(128)).has_value());
}

TEST(StrictParse, ClassesAndPositions) {
  struct Case {
    std::string text;
    Class cls;
    std::size_t line, col;
  };
  const std::vector<Case> cases = {
      {"{\n\"a\": 1,\n\"b\":2 \"c\": 3\n}", Class::syntax, 3, 7},  // missing comma: at the next key
      {"[1 23]", Class::syntax, 1, 4},
      {"[\"ab\" true]", Class::syntax, 1, 7},
      {"[1 false]", Class::syntax, 1, 4},
      {"[\"中\" \"中\"]", Class::syntax, 1, 8},  // columns count bytes
      {"{\"a\" 1}", Class::syntax, 1, 6},              // missing colon
      {"[\"\\q\"]", Class::syntax, 1, 4},              // bad escape
      {"[01]", Class::syntax, 1, 3},                   // bad number
      {"[1.]", Class::syntax, 1, 4},
      {"[\"a\x01\"]", Class::syntax, 1, 4},            // control character in a string
      {"[1,]", Class::syntax, 1, 4},                   // trailing comma
      {"{\"a\":1,}", Class::syntax, 1, 8},
      {"{\"a\":1} x", Class::syntax, 1, 9},            // trailing characters
      {"[1] [2]", Class::syntax, 1, 5},
      {"{1:2}", Class::syntax, 1, 2},                  // a key that is not a string
      {"[tru]", Class::syntax, 1, 5},
      {"[\"\xff\"]", Class::syntax, 1, 3},             // not UTF-8
      {nested(129), Class::syntax, 1, 129},            // nesting too deep
      {"", Class::eof, 1, 1},
      {"  \n ", Class::eof, 2, 2},
      {"{\"a\": [1, 2", Class::eof, 1, 12},
      {"{\"a\"", Class::eof, 1, 5},
      {"{\"a\":", Class::eof, 1, 6},
      {"\"abc", Class::eof, 1, 5},
      {"[1,\n  \"x\\ny\" 2]", Class::syntax, 2, 10},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().cls, c.cls) << c.text << " | " << r.error().message();
    EXPECT_EQ(r.error().line, c.line) << c.text << " | " << r.error().message();
    EXPECT_EQ(r.error().col, c.col) << c.text << " | " << r.error().message();
  }
}

TEST(StrictParse, RepeatedKeysAreRefused) {
  // In the second text another key stands between the two a's, so comparing a key with its
  // neighbour would not find the repeat.
  for (std::string text : {"{\"a\": 1, \"a\": 2}", "{\"x\": {\"a\": 1, \"b\": 2, \"a\": 3}}", "[{}, {\"k\": [], \"k\": []}]"}) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().cls, Class::data) << text;
    EXPECT_EQ(r.error().line, 1u) << text;
    EXPECT_NE(r.error().message().find("duplicate field"), std::string::npos) << r.error().message();
  }
  // The same key in different objects is no repeat.
  EXPECT_TRUE(parse("{\"a\": {\"a\": 1}, \"b\": [{\"a\": 1}, {\"a\": 2}]}").has_value());
}

TEST(StrictParse, RepeatsAllowedWhereTheCallerSays) {
  std::vector<std::vector<std::string>> asked;
  core::json::ParseOptions options;
  // The path names the object that holds the repeat by the keys leading to it, so it is empty for
  // the top-level object, as the last check shows.
  options.repeat_allowed = [&](const std::vector<std::string>& path) {
    asked.push_back(path);
    return path == std::vector<std::string>{"speakers"};
  };
  auto ok = parse("{\"speakers\": {\"S1\": 1, \"S1\": {\"n\": 2}}}", options);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["speakers"]["S1"]["n"], 2);  // the last value stands
  // One entry: the second S1 replaced the first and was not kept beside it.
  EXPECT_EQ((*ok)["speakers"].size(), 1u);

  auto refused = parse("{\"a\": 1, \"a\": 2}", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cls, Class::data);
  EXPECT_EQ(asked.back(), std::vector<std::string>{});
}

TEST(StrictParse, ErrorTexts) {
  auto e = core::json::data_error("missing field `id`");
  EXPECT_EQ(e.cls, Class::data);
  EXPECT_EQ(e.line, 0u);
  EXPECT_EQ(e.message(), "missing field `id`");
  EXPECT_EQ(e.class_code(), "data");
  EXPECT_EQ((core::json::Error{Class::eof, 2, 5, "ended"}).message(), "ended at line 2 column 5");
  EXPECT_EQ((core::json::Error{Class::syntax, 0, 0, ""}).class_code(), "syntax");
  EXPECT_EQ((core::json::Error{Class::io, 0, 0, ""}).class_code(), "io");
  EXPECT_EQ((core::json::Error{Class::eof, 0, 0, ""}).class_code(), "eof");
}

TEST(StrictParse, RefusesWhatFollowsTheValue) {
  for (const char* text : {"{} {}", "{\"a\":1}x", "3 4", "[1]]"}) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, "trailing characters") << text;
    EXPECT_EQ(r.error().cls, Class::syntax);
  }
  // Whitespace may follow the value. 1e400 is the one that must fail: it is beyond the largest
  // double, about 1.8e308, and is refused instead of becoming infinity.
  for (const char* text : {"{}\n", "{} \t\r\n", "1e400"}) {
    auto r = parse(text);
    EXPECT_EQ(static_cast<bool>(r), std::string(text) != "1e400") << text;
  }
}

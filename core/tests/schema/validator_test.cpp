/*
 * Checks a JSON Schema validator from the outside: schemas are compiled from text, instances are
 * run through them, and the failures that come back are compared by place, keyword and order. A
 * broad table goes through the keywords with small schemas; the later tests look closer at what a
 * failure carries, at pointer escaping, at references and at schemas that must be refused when
 * compiled. Compiling comes first, and one compiled validator may then serve several instances. No
 * state passes from one test to the next.
 */
#include "contract/schema/validator.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace validator_test {

using core::contract::schema::validator::equal;
using core::contract::schema::validator::Failure;
using core::contract::schema::validator::pointer_token;
using core::contract::schema::validator::Validator;
using core::json::Json;

// Compiles schema text that the caller expects to be accepted. A refusal is recorded as a test
// failure with the schema and the error's message. The validator is moved out of the local result,
// so the caller owns it.
Validator compile(const char* schema) {
  auto v = Validator::compile(Json::parse(schema));
  EXPECT_TRUE(v) << schema << ": " << (v ? "" : v.error().message());
  return std::move(*v);
}

// "location keyword" per failure, in order.
std::vector<std::string> where(const std::vector<Failure>& failures) {
  std::vector<std::string> out;
  // The root's location is the empty string, so its entries begin with the space: a type failure
  // at the root reads " type", one in member a reads "/a type".
  for (const auto& f : failures) out.push_back(f.location + " " + f.keyword);
  return out;
}

// One row of the table. An empty list of failures means the instance is valid. The list is
// compared as a whole, so a missing, extra or reordered failure breaks the row.
struct Case {
  const char* schema;
  const char* instance;
  std::vector<std::string> failures;
};

TEST(Validator, AppliesEachKeyword) {
  using V = std::vector<std::string>;
  // Some results may surprise. A keyword meant for another type is passed over, so required
  // accepts [] and pattern accepts 12345. 2.0 counts as an integer, and 1.0 repeats 1 for
  // uniqueItems. Lengths are in characters, not bytes: the Chinese string has two characters but
  // six bytes in UTF-8, and still fits maxLength 2. Two extra members give one
  // additionalProperties failure at the object, while items set to false fails at the element. An
  // unfit format is no failure.
  const Case cases[] = {
      {R"({"type":"integer"})", "2", V{}},
      {R"({"type":"integer"})", "2.0", V{}},
      {R"({"type":"integer"})", "2.5", V{" type"}},
      {R"({"type":"number"})", "2", V{}},
      {R"({"type":["string","null"]})", "null", V{}},
      {R"({"type":["string","null"]})", "false", V{" type"}},
      {R"({"enum":["a","b"]})", R"("c")", V{" enum"}},
      {R"({"enum":[1]})", "1.0", V{}},
      {R"({"enum":[{"a":1,"b":2}]})", R"({"b":2,"a":1})", V{}},
      // A value of the wrong type gets one failure, not two.
      {R"({"type":"string","enum":["a"]})", "3", V{" type"}},
      {R"({"const":true})", "false", V{" const"}},
      {R"({"required":["a","b"]})", R"({"b":1})", V{" required"}},
      {R"({"required":["a"]})", "[]", V{}},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1,"b":1})", V{"/a type"}},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x","b":1,"c":2})",
       V{" additionalProperties"}},
      {R"({"additionalProperties":{"type":"integer"}})", R"({"x":1,"y":"z"})", V{"/y type"}},
      {R"({"patternProperties":{"^S[0-9]+$":{"type":"number"}},"additionalProperties":false})",
       R"({"S1":1,"S2":"x","T":0})", V{"/S2 type", " additionalProperties"}},
      {R"({"items":{"type":"integer"}})", "[1,\"x\",3,null]", V{"/1 type", "/3 type"}},
      {R"({"prefixItems":[{"const":"a"}],"items":false})", R"(["a","b"])", V{"/1 false"}},
      {R"({"minItems":2,"maxItems":3})", "[1]", V{" minItems"}},
      {R"({"maxItems":1})", "[1,2]", V{" maxItems"}},
      {R"({"uniqueItems":true})", "[1,2,1.0]", V{" uniqueItems"}},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", V{" uniqueItems"}},
      {R"({"minimum":1,"maximum":4294967295})", "0", V{" minimum"}},
      {R"({"maximum":4294967295})", "4294967296", V{" maximum"}},
      {R"({"maximum":18446744073709551615})", "18446744073709551615", V{}},
      {R"({"minimum":-1})", "-9223372036854775808", V{" minimum"}},
      {R"({"exclusiveMinimum":0,"exclusiveMaximum":1})", "0", V{" exclusiveMinimum"}},
      {R"({"exclusiveMaximum":1})", "1", V{" exclusiveMaximum"}},
      {R"({"minLength":2,"maxLength":2})", R"("张伟")", V{}},
      {R"({"minLength":3})", R"("张伟")", V{" minLength"}},
      {R"({"maxLength":1})", R"("ab")", V{" maxLength"}},
      {R"({"minProperties":1})", "{}", V{" minProperties"}},
      {R"({"pattern":"^u[0-9]{6}$"})", R"("u12345")", V{" pattern"}},
      {R"({"pattern":"^u[0-9]{6}$"})", "12345", V{}},
      {R"({"format":"date-time"})", R"("not a time")", V{}},
      {R"({"allOf":[{"minimum":2},{"maximum":1}]})", "3", V{" maximum"}},
      {R"({"anyOf":[{"type":"string"},{"type":"object","required":["a"]}]})", "{}", V{" anyOf"}},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "1", V{" oneOf"}},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "1.5", V{}},
      {R"({"not":{"type":"null"}})", "null", V{" not"}},
      {R"({"if":{"required":["echo"]},"then":{"properties":{"src":{"const":"corrected"}}}})",
       R"({"echo":true,"src":"live"})", V{"/src const"}},
      {R"({"if":{"const":1},"then":false,"else":{"type":"string"}})", "2", V{" type"}},
      {R"({"if":{"const":1},"then":false})", "1", V{" false"}},
      {R"({"$defs":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/$defs/n"}}})", R"({"a":"x"})",
       V{"/a type"}},
      {"true", "123", V{}},
      {"false", "123", V{" false"}},
  };
  for (const auto& c : cases) {
    const auto v = compile(c.schema);
    const auto instance = Json::parse(c.instance);
    const auto failures = v.validate(instance);
    EXPECT_EQ(where(failures), c.failures) << c.schema << " on " << c.instance;
    // The yes-or-no answer and the collected list must agree; otherwise a caller using valid()
    // alone would accept what validate() rejects.
    EXPECT_EQ(v.valid(instance), failures.empty()) << c.schema << " on " << c.instance;
    for (const auto& f : failures) {
      EXPECT_FALSE(f.message.empty());
      EXPECT_EQ(f.message.back(), '.') << f.message;
    }
  }
}

// Order counts here: an object's own failure comes before those of its members, and a member's
// nested failures come before the next member's.
TEST(Validator, CollectsEveryFailureWithItsLocation) {
  const auto v = compile(R"({
    "type": "object", "additionalProperties": false, "required": ["a", "b", "c"],
    "properties": {
      "a": {"type": "integer"},
      "b": {"type": "object", "additionalProperties": false, "properties": {"x": {"type": "string"}}},
      "c": {"type": "array", "items": {"minimum": 0}}
    }})");
  // Members a, b and c are present, so required stays silent. At the root d is extra, "1" is a
  // string where an integer is due, y and z~/ are extra in b, and -1 and -2 sit at indexes 1 and 2
  // of c, counted from 0.
  const auto failures = v.validate(Json::parse(R"({"a":"1","b":{"x":2,"y":3,"z~/":4},"c":[1,-1,-2],"d":0})"));
  EXPECT_EQ(where(failures), (std::vector<std::string>{" additionalProperties", "/a type", "/b additionalProperties",
                                                       "/b/x type", "/c/1 minimum", "/c/2 minimum"}));
  EXPECT_EQ(failures[0].unexpected, std::vector<std::string>{"d"});
  // The names come raw, not as pointer tokens: z~/ stays as it is, where a location would write
  // z~0~1.
  EXPECT_EQ(failures[2].unexpected, (std::vector<std::string>{"y", "z~/"}));
  EXPECT_EQ(failures[2].message, "The properties \"y\" and \"z~/\" are not allowed here.");
  EXPECT_FALSE(failures[2].missing);
}

// Extra properties are gathered into one failure, but missing ones get one each, in the order the
// required list names them. The location is the object that lacks the member, /o, not the path the
// member would have had.
TEST(Validator, NamesTheMissingProperty) {
  const auto v = compile(R"({"properties":{"o":{"required":["first","second"]}}})");
  const auto failures = v.validate(Json::parse(R"({"o":{}})"));
  // Fatal on a wrong count, because the lines below index into the list.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].location, "/o");
  EXPECT_EQ(failures[0].missing, "first");
  EXPECT_EQ(failures[0].message, "The required property \"first\" is missing.");
  EXPECT_EQ(failures[1].missing, "second");
  EXPECT_TRUE(failures[0].unexpected.empty());
}

// A slash inside a key would read as a step down in a JSON pointer, so it is written ~1; to keep
// that unambiguous, ~ itself is written ~0.
TEST(Validator, EscapesPointerTokens) {
  EXPECT_EQ(pointer_token("a/b~c"), "a~1b~0c");
  const auto v = compile(R"({"additionalProperties":{"type":"string"}})");
  const auto failures = v.validate(Json::parse(R"({"a/b~c":1})"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].location, "/a~1b~0c");
  // A $ref reads the same escapes back; "~01" is "~1", not "/".
  const auto ref = compile(R"({"$defs":{"a/b":{"type":"string"},"~1":{"type":"integer"}},
      "properties":{"s":{"$ref":"#/$defs/a~1b"},"n":{"$ref":"#/$defs/~01"}}})");
  // If decoding is done in two passes, ~1 must be handled before ~0. On ~01 the first pass then
  // finds nothing and the second gives ~1, the defined key; the other way round the result would
  // be /, which no definition has. The locations name the members s and n, not the definitions
  // they refer to.
  EXPECT_EQ(where(ref.validate(Json::parse(R"({"s":1,"n":"x"})"))), (std::vector<std::string>{"/s type", "/n type"}));
}

// When no branch of anyOf matches, only the anyOf is reported, at the element. Item 1 is no
// string, and the | in its spelling breaks the pattern of the object branch; item 2 is shorter
// than minLength 1 and is no object. None of these inner failures may show up in the list.
TEST(Validator, SaysNothingAboutTheMembersOfAFailedAlternative) {
  const auto v = compile(R"({"items":{"anyOf":[{"type":"string","minLength":1},
      {"type":"object","required":["spelling"],"properties":{"spelling":{"pattern":"^[^|]+$"}}}]}})");
  const auto failures = v.validate(Json::parse(R"(["ok", {"spelling":"a|b"}, ""])"));
  EXPECT_EQ(where(failures), (std::vector<std::string>{"/1 anyOf", "/2 anyOf"}));
}

TEST(Validator, FollowsRecursiveReferences) {
  // A reference may lead back to a schema around it as long as each round goes down into the
  // instance: tree reaches itself through items, so the walk ends where the kids end.
  const auto v = compile(R"({"$ref":"#/$defs/tree","$defs":{"tree":{"type":"object","properties":{
      "value":{"type":"integer"},"kids":{"type":"array","items":{"$ref":"#/$defs/tree"}}}}}})");
  const auto failures = v.validate(Json::parse(R"({"value":1,"kids":[{"value":2},{"kids":[{"value":"x"}]}]})"));
  EXPECT_EQ(where(failures), std::vector<std::string>{"/kids/1/kids/0/value type"});
  // The reference # means the whole schema, so self must have an a of its own. The inner object
  // has no self, which is allowed and ends the recursion.
  EXPECT_TRUE(compile(R"({"properties":{"self":{"$ref":"#"}},"required":["a"]})")
                  .validate(Json::parse(R"({"a":0,"self":{"a":1}})"))
                  .empty());
  // A reference can point into properties as well as $defs, and the failure is still placed at the
  // member being checked, /b.
  const auto sibling = compile(R"({"properties":{"a":{"type":"string"},"b":{"$ref":"#/properties/a"}}})");
  EXPECT_TRUE(sibling.validate(Json::parse(R"({"a":"x","b":"y"})")).empty());
  EXPECT_EQ(where(sibling.validate(Json::parse(R"({"b":1})"))), std::vector<std::string>{"/b type"});
}

TEST(Validator, RefusesSchemasItCannotHonour) {
  // Some reasons are easy to miss. additionalProperty is a misspelt keyword, which would have no
  // effect if it were ignored. /allOf/1 is past the end of a one-element array, and the long index
  // does not fit in 64 bits. Definitions a and b lead to each other without stepping into the
  // instance, so following them would not end. 3 is neither an object nor a boolean, the two forms
  // a schema may take.
  const char* bad[] = {
      R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
      R"({"unevaluatedProperties":false})",
      R"({"additionalProperty":false})",
      R"({"items":[{"type":"string"}]})",
      R"({"$ref":"#/$defs/missing"})",
      R"({"$ref":"other.json#/x"})",
      R"({"allOf":[true],"$ref":"#/allOf/99999999999999999999999"})",
      R"({"allOf":[true],"$ref":"#/allOf/1"})",
      R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}}})",
      R"j({"pattern":"(x"})j",
      R"({"patternProperties":{"[":{}}})",
      R"({"type":"text"})",
      R"({"type":["string","string"]})",
      R"({"minLength":-1})",
      R"({"required":"a"})",
      R"({"enum":[]})",
      R"({"properties":{"a":3}})",
      "3",
  };
  for (const char* schema : bad) {
    auto v = Validator::compile(Json::parse(schema));
    EXPECT_FALSE(v) << schema;
    // The error is read only after a refusal, so a schema wrongly accepted fails the line above
    // and the loop goes on.
    if (!v) {
      EXPECT_FALSE(v.error().message().empty());
    }
  }
}

// Numbers compare by value and objects without regard to member order, also when nested. Array
// order counts, and a number equals neither a boolean nor a string that looks like it.
TEST(Validator, ComparesLikeJsonSchema) {
  EXPECT_TRUE(equal(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(equal(Json::parse(R"({"a":[1,{"b":null}],"c":"x"})"), Json::parse(R"({"c":"x","a":[1.0,{"b":null}]})")));
  EXPECT_FALSE(equal(Json::parse("[1,2]"), Json::parse("[2,1]")));
  // The left side is a subset of the right, so a comparison that only looked up the left's members
  // would wrongly call these equal.
  EXPECT_FALSE(equal(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":1})")));
  EXPECT_FALSE(equal(Json::parse("0"), Json::parse("false")));
  EXPECT_FALSE(equal(Json::parse(R"("1")"), Json::parse("1")));
}

}  // namespace validator_test

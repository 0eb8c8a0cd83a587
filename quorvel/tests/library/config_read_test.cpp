// The command line's strict reading of the library config and the app config:
// what reads, what is refused, and the reader's words and positions.
#include "library/config_read.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace quorvel::cli;
using core::contract::session::IntelligenceMode;
using core::contract::session::Retention;

// The smallest text that reads: library_version, default_lang, intelligence and its mode are the
// fields whose absence is refused further down, so whatever else the parsed config holds after
// this must be a default.
constexpr const char* minimal = R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": "skill"}})";

// Gives the full message of a refused text, words and position together. A text that reads gives
// "(read)" instead, so a case that wrongly passes shows up as a plain mismatch and error() is not
// asked of a config that read.
std::string refusal(const std::string& text) {
  auto r = parse_library_config(text);
  return r ? std::string("(read)") : r.error().message();
}

TEST(LibraryConfigRead, MinimalObjectTakesEveryDefault) {
  auto c = parse_library_config(minimal);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->library_version, 2u);
  EXPECT_EQ(c->default_lang, "zh");
  EXPECT_EQ(c->intelligence.mode, IntelligenceMode::skill);
  // The optional fields are tested for presence in one expression; one of them being set is enough
  // to fail it.
  EXPECT_FALSE(c->recognizer || c->consent || c->summary_interval_min || c->audio_retention || c->threads);
  EXPECT_FALSE(c->minutes_both_langs);
  EXPECT_TRUE(c->default_tags.empty());
}

// Unknown keys stand at both levels, "later" inside intelligence and "newer" at the top. The
// second holds nested lists and a null, so skipping an unknown value has to step over a whole
// subtree and still find the closing brace.
TEST(LibraryConfigRead, EveryFieldReadsAndUnknownKeysAreDropped) {
  auto c = parse_library_config(R"({
    "library_version": 2, "default_lang": "en",
    "intelligence": {"mode": "byok", "endpoint": "https://x", "key_ref": "env:K", "model": "m", "agent": "a",
                     "effort": "high", "later": true},
    "recognizer": "r", "consent": {"byok": {"at": "t"}}, "summary_interval_min": 10, "minutes_both_langs": true,
    "default_tags": ["a", "b"], "audio_retention": "3m", "threads": {"asr": 3, "embed": null, "diarize": 8},
    "newer": [1, {"x": [null]}]
  })");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->intelligence.mode, IntelligenceMode::byok);
  EXPECT_EQ(c->intelligence.effort, "high");
  // Consent is kept as JSON rather than taken apart into fields. Its dump is compact, so the
  // spaces after the colons of the input are gone from the expected text.
  EXPECT_EQ(c->consent->dump(), R"({"byok":{"at":"t"}})");
  EXPECT_EQ(c->summary_interval_min, 10u);
  EXPECT_TRUE(c->minutes_both_langs);
  EXPECT_EQ(c->default_tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->audio_retention, Retention::three_months);
  ASSERT_TRUE(c->threads);
  EXPECT_EQ(c->threads->asr, 3u);
  // A null inside threads leaves that one count unset, while asr and diarize beside it keep their
  // numbers.
  EXPECT_FALSE(c->threads->embed);
  EXPECT_EQ(c->threads->diarize, 8u);
}

// Null stands for absence in the optional fields, including one nested in intelligence. The
// refusal cases below hold the other half of the rule: minutes_both_langs and default_tags have
// defaults yet refuse null, as does the required library_version.
TEST(LibraryConfigRead, NullReadsAsAbsentOnlyWhereAllowed) {
  auto c = parse_library_config(R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": "skill",
    "endpoint": null}, "threads": null, "audio_retention": null, "consent": null, "recognizer": null})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->threads || c->audio_retention || c->consent || c->recognizer || c->intelligence.endpoint);
}

// One text that must not read. what names the case when it fails, and message is compared whole,
// so a change in wording or in column counting breaks it.
struct Refused {
  const char* what;
  std::string text;
  std::string message;
};

TEST(LibraryConfigRead, RefusalsCarryTheReadersWordsAndPosition) {
  // Left without its closing brace, so that a case can add one more field and close the object
  // itself. It is 78 characters long: a field added with ", " has its opening quote in column 81,
  // which is where the three-digit columns below are counted from.
  const std::string head = R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": "skill"})";
  // The column depends on how far reading got. A scalar of the wrong type is read first, so null
  // after `{"library_version": ` in columns 21 to 24 is reported at 24. A list is refused before
  // its bracket is taken, hence column 0 for "[1]". A repeated key is reported at its closing
  // quote, a missing field at the brace that ends the object. 4294967296 is one more than a u32
  // holds. With several fields missing, the first in declared order is named, not the first the
  // text would have needed.
  const std::vector<Refused> cases{
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"duplicate", R"({"default_lang": "zh", "default_lang": "zh"})",
       "duplicate field `default_lang` at line 1 column 37"},
      {"no intelligence", R"({"library_version": 2, "default_lang": "zh"})",
       "missing field `intelligence` at line 1 column 44"},
      {"no mode", R"({"library_version": 2, "default_lang": "zh", "intelligence": {}})",
       "missing field `mode` at line 1 column 63"},
      {"first missing in declared order", R"({"default_lang": "zh"})", "missing field `library_version` at line 1 column 22"},
      {"capital mode", R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": "Skill"}})",
       "unknown variant `Skill`, expected one of `hosted`, `byok`, `harness`, `skill`, `local` at line 1 column 77"},
      {"negative version", R"({"library_version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"fractional version", R"({"library_version": 2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 23"},
      {"version too large", R"({"library_version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"null flag", head + R"(, "minutes_both_langs": null})",
       "invalid type: null, expected a boolean at line 1 column 106"},
      {"null tags", head + R"(, "default_tags": null})", "invalid type: null, expected a sequence at line 1 column 100"},
      {"null required", R"({"library_version": null})", "invalid type: null, expected u32 at line 1 column 24"},
      {"two objects", head + "}\n{}", "trailing characters at line 2 column 1"},
      {"not an object", "[1]", "invalid type: sequence, expected struct Config at line 1 column 0"},
      {"cut short", R"({"library_version": 2, "default_)", "EOF while parsing a string at line 1 column 32"},
      {"open object", "{\n  \"library_version\": 2,\n", "EOF while parsing a value at line 3 column 0"},
      {"missing comma", R"({"library_version": 2 "default_lang": "zh"})",
       "expected `,` or `}` at line 1 column 23"},
      {"tags of numbers", head + R"(, "default_tags": [1]})",
       "invalid type: integer `1`, expected a string at line 1 column 98"},
      // A word's place holding another kind of value is a type error, not a syntax error.
      {"number mode", R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": 3}})",
       "invalid type: integer `3`, expected enum IntelligenceMode at line 1 column 71"},
      {"boolean mode", R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": true}})",
       "invalid type: boolean `true`, expected enum IntelligenceMode at line 1 column 74"},
      {"list retention", head + R"(, "audio_retention": ["30d"]})",
       "invalid type: sequence, expected enum Retention at line 1 column 99"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, so one change of
  // wording shows its whole reach at once.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.what;
}

// Faults anywhere in the text, each worded and placed where reading stopped
// (columns count characters, not bytes).
TEST(LibraryConfigRead, FaultsAnywhereInTheTextAreWordedAndPlaced) {
  const std::string head = R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": "skill"})";
  // Stops just before the value of mode, which therefore starts in column 71. The cases that use
  // it end in three braces: one for the word written as an object, one for intelligence and one
  // for the config.
  const std::string mode = R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": )";
  const std::vector<Refused> cases{
      {"only white space", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"list trailing comma", head + R"(, "consent": [1,]})", "trailing comma at line 1 column 95"},
      {"object trailing comma", head + R"(, "consent": {"a": 1,}})", "trailing comma at line 1 column 100"},
      {"value then comma then end", R"({"library_version": 2 , })", "trailing comma at line 1 column 25"},
      {"number key", R"({1: 2})", "key must be a string at line 1 column 2"},
      {"no colon", R"({"library_version" 2})", "expected `:` at line 1 column 20"},
      {"list without comma", head + R"(, "default_tags": ["a" "b"]})", "expected `,` or `]` at line 1 column 102"},
      {"numbers without comma", head + R"(, "consent": [1 2]})", "expected `,` or `]` at line 1 column 95"},
      {"open list", head + R"(, "consent": [)", "EOF while parsing a list at line 1 column 92"},
      {"open object", head + R"(, "consent": {)", "EOF while parsing an object at line 1 column 92"},
      {"end after comma", R"({"library_version": 2,)", "EOF while parsing a value at line 1 column 22"},
      {"end after key", R"({"library_version")", "EOF while parsing an object at line 1 column 18"},
      {"bad literal", head + R"(, "consent": tru})", "expected ident at line 1 column 95"},
      {"literal cut short", head + R"(, "consent": nul)", "EOF while parsing a value at line 1 column 94"},
      {"not a value", head + R"(, "consent": x})", "expected value at line 1 column 92"},
      {"leading zero", R"({"library_version": 01})", "invalid number at line 1 column 22"},
      {"leading zero for a string", R"({"default_lang": 01})", "invalid number at line 1 column 19"},
      {"lone minus", R"({"library_version": -})", "invalid number at line 1 column 22"},
      {"no digit after the point", R"({"library_version": 1.})", "invalid number at line 1 column 23"},
      // Once read as 0.0; a number past a double's range is refused.
      {"too large for a double", R"({"library_version": 1e999})", "number out of range at line 1 column 25"},
      {"control character", "{\"default_lang\": \"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {"bad escape", R"({"default_lang": "\x"})", "invalid escape at line 1 column 20"},
      {"lone low half", R"({"default_lang": "\uDC00"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {"high half then a letter", R"({"default_lang": "\uD800x"})", "unexpected end of hex escape at line 1 column 24"},
      {"high half then no low half", R"({"default_lang": "\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 30"},
      {"high half at the end", R"({"default_lang": "\uD800)", "EOF while parsing a string at line 1 column 24"},
      {"after the value", head + "}  x", "trailing characters at line 1 column 82"},
      {"a list for a number", R"({"library_version": [})", "invalid type: sequence, expected u32 at line 1 column 20"},
      {"a string for the record", R"("x")", R"(invalid type: string "x", expected struct Config at line 1 column 3)"},
      {"repeat before a spaced colon", R"({"default_lang": "zh", "default_lang" : "x"})", "duplicate field `default_lang` at line 1 column 38"},
      {"repeat counted in characters", R"({"default_lang": "周会", "default_lang": 1})", "duplicate field `default_lang` at line 1 column 37"},
      {"repeat in a nested record", head + R"(, "threads": {"asr": 3, "asr": 4}})", "duplicate field `asr` at line 1 column 107"},
      {"missing before what follows", R"({"library_version": 2}x)", "missing field `default_lang` at line 1 column 22"},
      {"word object with a value", mode + R"({"skill": 1}}})", "invalid type: integer `1`, expected unit at line 1 column 81"},
      {"word object with a second key", mode + R"({"skill": null, "x": 1}}})", "expected value at line 1 column 84"},
      {"empty word object", mode + R"({}}})", "expected value at line 1 column 72"},
      {"unknown word object", mode + R"({"nope": null}}})", "unknown variant `nope`, expected one of `hosted`, `byok`, `harness`, `skill`, `local` at line 1 column 77"},
      {"word object holding a list", mode + R"({"skill": []}}})", "invalid type: sequence, expected unit at line 1 column 80"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.what;
}

// The duplicate check covers the fields the reader knows. An unknown key may repeat, and so may a
// key inside consent, which is kept as plain JSON where the later value replaces the earlier one.
TEST(LibraryConfigRead, RepeatsOutsideTheKnownFieldsKeepTheLastValue) {
  const std::string head = R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": )";
  // Here the mode is given as an object with the word as its single key and null as its value,
  // which reads the same as the plain string "skill".
  auto c = parse_library_config(head + R"({"skill": null}}, "x": 1, "x": 2, "consent": {"a": 1, "a": 2}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->intelligence.mode, IntelligenceMode::skill);
  EXPECT_EQ(c->consent->dump(), R"({"a":2})");
}

TEST(LibraryConfigRead, NestingStopsAtTheLimit) {
  // Puts the given number of empty lists inside one another under an unknown key, so the limit is
  // shown to hold for values that are dropped too. Each bracket is closed again, which leaves
  // depth as the one thing wrong with the text.
  auto nested = [](int levels) {
    return std::string(R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": "skill"}, "deep": )") +
           std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']') +
           "}";
  };
  // The config object itself is one level.
  EXPECT_TRUE(parse_library_config(nested(config_max_depth - 1)));
  // One list more than the text above: config_max_depth lists and the object around them make one
  // level over the limit.
  auto refused = parse_library_config(nested(config_max_depth));
  ASSERT_FALSE(refused);
  // text holds the words without the position, so this expectation does not shift with the column
  // when the limit changes.
  EXPECT_EQ(refused.error().text, "recursion limit exceeded");
}

// The three inputs differ by a character or two but fail at different stages: nothing to read, a
// comma where a key belongs, and a well-formed object that lacks its required fields. The last is
// a data error because the JSON itself is sound.
TEST(LibraryConfigRead, ErrorClassesTellSyntaxFromData) {
  EXPECT_EQ(parse_library_config("").error().cls, core::json::Class::eof);
  EXPECT_EQ(parse_library_config("{,}").error().cls, core::json::Class::syntax);
  EXPECT_EQ(parse_library_config("{}").error().cls, core::json::Class::data);
}

// Empty here means an empty object. Text with nothing in it is still refused, as the last
// expectation shows. Unknown keys and white space around the object do not matter.
TEST(AppConfigRead, EmptyOrNullMeansNoLibraryChosen) {
  for (const char* text : {"{}", R"({"library": null, "terms_accepted": null})", " {\"other\": 1}\n"}) {
    auto a = parse_app_config(text);
    ASSERT_TRUE(a) << text << ": " << a.error().message();
    EXPECT_FALSE(a->library) << text;
  }
  auto named = parse_app_config(R"({"terms_accepted": "2024-01-01T00:00:00Z", "library": "/m"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->library, "/m");
  // The app config shares the wording and position rules of the library config: the 3 is the 13th
  // character, and a scalar is reported at its last character.
  EXPECT_EQ(parse_app_config(R"({"library": 3})").error().message(),
            "invalid type: integer `3`, expected a string at line 1 column 13");
  EXPECT_EQ(parse_app_config("").error().message(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace

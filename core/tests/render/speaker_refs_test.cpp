/*
 * Checks how speaker labels in running text are turned into names. Each replacing test builds a
 * small set of speakers and passes it with a text, a language and a fallback that words a label
 * having no usable name. Most fallbacks come from the untranslated book, so expected texts show
 * its key, as in "{speaker} 3"; the spacing tests use a Chinese wording instead, because spaces
 * depend on the characters at the edges. The last test looks at the two scanners alone, which find
 * labels without replacing them.
 */
#include "contract/render/speaker_refs.hpp"

#include "records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::contract::render::fallback_over;
using core::contract::render::speaker_called;
using core::contract::render::SpeakerFallback;
using core::contract::render::Untranslated;
using core::contract::render::with_names_or;
using core::contract::minutes::bare_numbers;
using core::contract::minutes::placeholders;
using core::contract::minutes::with_speakers_or;
using core::contract::session::Speakers;

using test_support::speakers_named;

// The static object is built on the first call and lives until the process ends, so the returned
// reference stays valid in every test.
const SpeakerFallback& placeholder_fallback() {
  static const SpeakerFallback f = fallback_over(Untranslated::shared());
  return f;
}

// The Chinese book's numbered speaker, without the book.
std::string chinese_numbered(std::string_view label) {
  // The size check keeps a lone "S" as it is; without it the result would be "说话人 " with no
  // number. "S3" gives "说话人 3".
  if (label.size() > 1 && label[0] == 'S') return "说话人 " + std::string(label.substr(1));
  return std::string(label);
}

TEST(WithSpeakersOr, ReplacesPlaceholders) {
  const Speakers people = speakers_named({{"S1", "Alice"}, {"S2", "张伟"}, {"S3", std::nullopt}, {"S4", "  "}});
  struct Case {
    const char* text;
    const char* lang;
    std::string want;
  };
  // A missing name (S3), a blank one (S4) and a label the record doesn't hold (S7) all go to the
  // fallback. A placeholder must be a brace, a capital S, digits and a closing brace, so "{S3a}"
  // and "{s3}" stay as text. In "{{S1}}" just the inner part matches, which leaves the outer
  // braces around the name.
  const std::vector<Case> cases = {
      {"{S1} will send the deck.", "en", "Alice will send the deck."},
      {"{S1} and {S1}", "en", "Alice and Alice"},
      {"{S2} owns it", "zh", "张伟 owns it"},
      {"{S3} is unnamed", "en", "{speaker} 3 is unnamed"},
      {"{S4} has a blank name", "en", "{speaker} 4 has a blank name"},
      {"{S7} is unknown", "en", "{speaker} 7 is unknown"},
      {"{S} {S3 {S3a} {Sx} {s3}", "en", "{S} {S3 {S3a} {Sx} {s3}"},
      {"{{S1}}", "en", "{Alice}"},
      {"", "en", ""},
      {"{S1}", "en", "Alice"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_speakers_or(c.text, people, c.lang, placeholder_fallback()), c.want) << c.text;
}

TEST(WithSpeakersOr, ChineseNamesInPinyinForEnglishOnly) {
  const Speakers people = speakers_named({{"S2", "张伟"}});
  // The language decides the form of the name: the same record gives pinyin, family name first,
  // for "en" and the characters themselves for "zh".
  auto en = with_speakers_or("Ask {S2}.", people, "en", placeholder_fallback());
  EXPECT_EQ(en, "Ask Zhang Wei.");
  EXPECT_EQ(with_speakers_or("问{S2}。", people, "zh", placeholder_fallback()), "问张伟。");
}

TEST(WithSpeakersOr, SpacesAnInsertedNameAgainstChinese) {
  const Speakers people = speakers_named({{"S3", std::nullopt}, {"S1", "Alice"}});
  SpeakerFallback zh = chinese_numbered;
  // The fallback starts with a CJK character and ends with a digit, so a space is added after it
  // but not before. "Alice" is Latin at both ends and gets one on each side.
  EXPECT_EQ(with_speakers_or("由{S3}负责", people, "zh", zh), "由说话人 3 负责");
  EXPECT_EQ(with_speakers_or("由{S1}负责", people, "zh", zh), "由 Alice 负责");
}

TEST(WithNamesOr, BareNumbers) {
  const Speakers people = speakers_named({{"S1", "Alice"}, {"S2", "张伟"}, {"S3", std::nullopt}});
  struct Case {
    const char* text;
    const char* lang;
    std::string want;
  };
  // Unlike a placeholder, a bare number must belong to the record: S7 stays, while S3, known but
  // unnamed, gets the fallback. A letter or underscore touching the label blocks the match, as in
  // "GS1" and "S1_". A Chinese character does not, so "由S2负责" is replaced.
  const std::vector<Case> cases = {
      {"S1 agreed", "en", "Alice agreed"},
      {"(S1), S1: S1", "en", "(Alice), Alice: Alice"},
      {"S2 agreed", "en", "Zhang Wei agreed"},
      {"由S2负责", "zh", "由张伟负责"},
      {"（S1）", "zh", "（Alice）"},
      {"GS1 _S1 S1a S1_ S1x", "en", "GS1 _S1 S1a S1_ S1x"},
      {"S7 is a product", "en", "S7 is a product"},
      {"S3 spoke", "en", "{speaker} 3 spoke"},
      {"no speakers here", "en", "no speakers here"},
      {"", "en", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_names_or(c.text, people, c.lang, placeholder_fallback()), c.want) << c.text;
}

TEST(WithNamesOr, FallbackIsSpacedIntoRunningText) {
  const Speakers people = speakers_named({{"S3", std::nullopt}});
  SpeakerFallback zh = chinese_numbered;
  EXPECT_EQ(with_names_or("由S3负责", people, "zh", zh), "由说话人 3 负责");
  EXPECT_EQ(with_names_or("S3", people, "zh", zh), "说话人 3");
  // A fallback that is the label itself is copied as it is.
  SpeakerFallback same = [](std::string_view l) { return std::string(l); };
  // Inserted like a name, the label would have come out as "由 S3 负责".
  EXPECT_EQ(with_names_or("由S3负责", people, "zh", same), "由S3负责");
}

TEST(SpeakerCalled, Labels) {
  const Speakers people = speakers_named({{"S1", " Alice "}, {"S2", std::nullopt}, {"S3", "张伟"}});
  const auto& book = Untranslated::shared();
  EXPECT_EQ(speaker_called(people, "?", book), "?");
  // The name comes back exactly as recorded, outer spaces included. No language is passed, so "张伟"
  // is not turned into pinyin either.
  EXPECT_EQ(speaker_called(people, "S1", book), " Alice ");
  EXPECT_EQ(speaker_called(people, "S3", book), "张伟");
  EXPECT_EQ(speaker_called(people, "S2", book), "{speaker} 2");
  EXPECT_EQ(speaker_called(people, "S12", book), "{speaker} 12");
  EXPECT_EQ(speaker_called(people, "", book), "");
  // Text that is not an S with a number is returned unchanged, whereas S12 is worded by the book
  // although the record doesn't hold it.
  EXPECT_EQ(speaker_called(people, "S", book), "S");
  EXPECT_EQ(speaker_called(people, "mic-0", book), "mic-0");
}

TEST(Scanners, PlaceholdersAndBareNumbers) {
  using V = std::vector<std::string>;
  // Placeholders are listed in text order with repeats. The parentheses keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(placeholders("{S1} met {S1} and {S2}"), (V{"S1", "S1", "S2"}));
  EXPECT_EQ(placeholders("{S} {S3 {S3a} {Sx}"), V{});
  // The failed start "{S" must not swallow the valid placeholder that begins right after it.
  EXPECT_EQ(placeholders("{S{S4}"), V{"S4"});

  const std::set<std::string> known = {"S1", "S2"};
  // Here a repeated label is listed once, at its first place, and labels outside the known set are
  // passed over.
  EXPECT_EQ(bare_numbers("S1, then S2, then S1 again", known), (V{"S1", "S2"}));
  EXPECT_EQ(bare_numbers("{S1}", known), V{});
  EXPECT_EQ(bare_numbers("{S1} and S2", known), V{"S2"});
  EXPECT_EQ(bare_numbers("S3 and S1", known), V{"S1"});
  EXPECT_EQ(bare_numbers("GS1 _S1 S1a S1_", known), V{});
  EXPECT_EQ(bare_numbers("由S2负责", known), V{"S2"});
  EXPECT_EQ(bare_numbers("S1", {}), V{});
  // Half a placeholder is a bare number.
  EXPECT_EQ(bare_numbers("{S1 and S2}", known), (V{"S1", "S2"}));
}

}  // namespace

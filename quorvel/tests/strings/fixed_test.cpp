#include "strings/fixed.hpp"

#include <gtest/gtest.h>

namespace {

using quorvel::strings::Lang;
using quorvel::strings::table::Sentence;
using quorvel::strings::table::text_by_id;

TEST(FixedSentences, SeparatorsAndLanguageNames) {
  struct Case {
    Sentence sentence;
    std::string_view en, zh;
  } const cases[] = {
      {2, ", ", "、"},       {3, "and", "和"},          {4, "; ", "；"},
      {5, ", ", "，"},       {256, "English", "中文"}, {383, "Chinese", "中文"},
      {384, "English", "英文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_by_id(Lang::en, c.sentence), c.en) << c.sentence.number();
    EXPECT_EQ(text_by_id(Lang::zh, c.sentence), c.zh) << c.sentence.number();
  }
}

TEST(FixedSentences, AnyByteButZeroIsEnglish) {
  EXPECT_EQ(text_by_id(Lang{2}, 3), "and");
  EXPECT_EQ(text_by_id(Lang{255}, 3), "and");
}

TEST(FixedSentences, BarsAndHostAreTheSentencesOwn) {
  EXPECT_EQ(text_by_id(Lang::en, 287), "A term contains | or a line break.");
  EXPECT_EQ(text_by_id(Lang::en, 66), R"(Names can't contain / \ : * ? " < > |.)");
  const auto send = text_by_id(Lang::en, 517);
  EXPECT_TRUE(send.starts_with("This would send the following to ")) << send;
  EXPECT_TRUE(send.ends_with(":")) << send;
  EXPECT_EQ(send.find('@'), std::string_view::npos) << send;
}

TEST(FixedSentences, EveryNumberHasBothTextsWithoutLineBreaks) {
  for (unsigned n = 0; n < Sentence::count; ++n) {
    const auto sentence = Sentence::of(n);
    ASSERT_TRUE(sentence);
    for (const auto lang : {Lang::en, Lang::zh}) {
      const auto text = text_by_id(lang, *sentence);
      EXPECT_FALSE(text.empty()) << n;
      EXPECT_EQ(text.find_first_of("\n\t"), std::string_view::npos) << n;
    }
  }
  EXPECT_FALSE(Sentence::of(Sentence::count));
}

}  // namespace

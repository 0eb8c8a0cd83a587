#include "contract/pinyin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pinyin = core::contract::pinyin;

TEST(NameIn, OtherLanguagesAndLatinNamesAreBorrowed) {
  const std::string name = "王小明";
  auto zh = pinyin::name_in(name, "zh");
  EXPECT_FALSE(zh.changed());
  EXPECT_EQ(zh.view().data(), name.data());
  EXPECT_FALSE(pinyin::name_in(name, "EN").changed());
  const std::string latin = "Anna-Lena 3";
  auto en = pinyin::name_in(latin, "en");
  EXPECT_FALSE(en.changed());
  EXPECT_EQ(en.view().data(), latin.data());
}

TEST(NameIn, RomanisesChineseNamesForEnglish) {
  struct Case {
    std::string name, en;
  } cases[] = {
      {"王小明", "Wang Xiaoming"},
      {"司马懿", "Sima Yi"},
      {"吕", "Lyu"},
      {"Zhang 三", "Zhang San"},           // a first run without a surname is one word
      {"单田芳", "Shan Tianfang"},         // surname readings, not the everyday dan
      {"曾国藩", "Zeng Guofan"},           // ... and ceng
      {"欧阳娜娜", "Ouyang Nana"},
      {"万俟", "Moqi"},                     // all surname
      {"张三 and 西安", "Zhang San and Xi'an"},  // only the first run has a surname
      {"王小安", "Wang Xiao'an"},
      {"王女", "Wang Nyu"},
      {"Tom王", "Tom Wang"},
      {"王Tom", "Wang Tom"},
      {"3王", "3 Wang"},
      {"(王)", "(Wang)"},
      {"王\xF0\x9F\x98\x80明", "Wang\xF0\x9F\x98\x80Ming"},  // a character without syllable splits the runs
      {"王·小明", "Wang·Xiaoming"},
  };
  for (const auto& c : cases) {
    auto got = pinyin::name_in(c.name, "en");
    EXPECT_TRUE(got.changed()) << c.name;
    EXPECT_EQ(got.view(), c.en) << c.name;
  }
}

TEST(SyllablesOf, OneToneLessSyllablePerCharacter) {
  EXPECT_EQ(pinyin::syllables_of(U'王'), "wang");
  EXPECT_EQ(pinyin::syllables_of(U'女'), "nü");
  EXPECT_EQ(pinyin::syllables_of(U'略'), "lüe");
  EXPECT_EQ(pinyin::syllables_of(U'单'), "dan");  // the everyday reading; surnames have their own table
  EXPECT_EQ(pinyin::syllables_of(U'地'), "di");
  EXPECT_EQ(pinyin::syllables_of(U'卜'), "bu");
  EXPECT_EQ(pinyin::syllables_of(U'\U00020000'), "he");  // outside the basic plane
  EXPECT_EQ(pinyin::syllables_of(U'A'), std::nullopt);
  EXPECT_EQ(pinyin::syllables_of(U'。'), std::nullopt);
  EXPECT_EQ(pinyin::syllables_of(U'\u3042'), std::nullopt);  // hiragana

  // The unified ideographs block is covered, every reading plain letters or ü.
  int covered = 0;
  for (char32_t c = 0x4E00; c <= 0x9FA5; ++c) {
    auto s = pinyin::syllables_of(c);
    if (!s) continue;
    ++covered;
    std::string_view rest = *s;
    ASSERT_FALSE(rest.empty());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest.compare(i, 2, "\xC3\xBC") == 0) {
        ++i;
        continue;
      }
      ASSERT_TRUE(rest[i] >= 'a' && rest[i] <= 'z') << static_cast<std::uint32_t>(c) << " " << rest;
    }
  }
  EXPECT_GE(covered, 20000);
}

// The spacing rule for mixed Chinese and Latin text.
#include "contract/minutes/spacing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace minutes = core::contract::minutes;
using minutes::Piece;

namespace {

// The flag marks text from the template. Where two such pieces meet, spaced_join leaves the joint
// as written, so "中 ", "文" and "A" give "中 文A".
Piece fixed(std::string_view s) { return {s, false}; }
// A true flag marks inserted text, and both joints around it may gain or lose a space.
Piece value(std::string_view s) { return {s, true}; }

}  // namespace

TEST(Spacing, NeedsSpaceBetweenCjkAndLatinOnly) {
  struct Case {
    char32_t before, after;
    bool expected;
  };
  // A pair needs a space when one side is CJK and the other Latin or a digit, in either order.
  // Some cases sit on the edges of the classes: U+024F still counts as Latin and U+0250 does not,
  // while U+20000 is CJK and U+2A700 is not. Full-width letters, Greek, bopomofo, punctuation and
  // the space itself belong to neither class, so they give false.
  const Case cases[] = {
      {U'中', U'A', true},   {U'A', U'中', true},  {U'中', U'1', true},  {U'é', U'中', true},
      {U'の', U'A', true},   {U'ア', U'z', true},  {U'한', U'7', true},  {U'㐀', U'a', true},
      {U'𠀀', U'a', true},   {U'豈', U'Z', true},  {U'中', U'ɏ', true},  {U'中', U'×', true},
      {U'中', U'中', false}, {U'A', U'B', false},  {U'。', U'A', false}, {U'中', U' ', false},
      {U'Ａ', U'中', false}, {U'中', U'-', false}, {U'，', U'a', false}, {U'中', U'ɐ', false},
      {U'ㄅ', U'a', false},  {U'𪜀', U'a', false}, {U'Ω', U'中', false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(minutes::needs_space(c.before, c.after), c.expected)
        << "U+" << std::hex << static_cast<unsigned>(c.before) << " U+" << static_cast<unsigned>(c.after);
}

TEST(Spacing, JoinAdjustsOnlyTheEdgesOfValues) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string expected;
  };
  // A template space beside a value is judged by the characters on its two sides. In "说话人 " plus
  // "张三" both are CJK and the space goes; in "see " plus "张三" the left one is Latin and it stays.
  // An empty value has no edge to judge, so both spaces around it remain. A piece that is just a
  // space is kept too.
  const std::vector<Case> cases = {
      {"number between CJK", {fixed("第"), value("3"), fixed("段")}, "第 3 段"},
      {"CJK value after a template space", {fixed("说话人 "), value("张三")}, "说话人张三"},
      {"Latin value keeps the template space", {fixed("说话人 "), value("3")}, "说话人 3"},
      {"both template spaces go", {fixed("会议 "), value("周会"), fixed(" 已保存")}, "会议周会已保存"},
      {"none before punctuation", {fixed("正在下载"), value("speech model"), fixed("：")}, "正在下载 speech model："},
      {"English stays", {fixed("Track "), value("3")}, "Track 3"},
      {"English with Latin values stays", {fixed("Added "), value("3"), fixed(" terms, "), value("ok"), fixed(".")},
       "Added 3 terms, ok."},
      {"empty value is skipped", {fixed("运行 "), value(""), fixed(" 再试")}, "运行  再试"},
      {"first value gets no space", {value("Atlas"), fixed("的错误")}, "Atlas 的错误"},
      {"a lone space stays before CJK", {fixed(" "), value("中")}, " 中"},
      {"a fixed lone space after a value stays", {fixed("中"), value("中"), fixed(" ")}, "中中 "},
      {"fixed pieces meet unchanged", {fixed("中 "), fixed("文"), fixed("A")}, "中 文A"},
      {"Latin value after CJK value", {fixed("由"), value("张三"), value("Bob"), fixed("负责")}, "由张三 Bob 负责"},
      {"CJK value after a space after a Latin", {fixed("see "), value("张三")}, "see 张三"},
      {"space kept before a Latin fixed piece", {fixed("中"), value("中"), fixed(" A")}, "中中 A"},
      {"Chinese value in English text", {fixed("Meeting "), value("周会"), fixed(" saved.")}, "Meeting 周会 saved."},
      {"nothing at all", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(minutes::spaced_join(c.pieces), c.expected) << c.name;
}

TEST(Spacing, InsertSpacesBothSidesAgainstNeighbours) {
  struct Case {
    std::string written;
    std::string_view piece;
    std::optional<char32_t> following;
    std::string expected;
  };
  // The result is the running text with the piece inserted; the following
  // character itself is the caller's to write.
  const Case cases[] = {
      {"由", "说话人 3", U'负', "由说话人 3 "},
      {"由", "Speaker 3", U'负', "由 Speaker 3 "},
      {"", "Bob", U'说', "Bob "},
      {"问", "Bob", std::nullopt, "问 Bob"},
      {"由", "", U'负', "由"},
      {"(", "张三", U')', "(张三"},
      {"A", "中", U'b', "A 中 "},
  };
  for (const Case& c : cases) {
    // insert_spaced edits the string in place, so each case works on a copy. With "由", "Bob" and
    // no following character the result is "由 Bob" in form: a space in front, none behind. An
    // empty piece adds nothing, even before a CJK character.
    std::string out = c.written;
    minutes::insert_spaced(out, c.piece, c.following);
    EXPECT_EQ(out, c.expected) << c.written << "|" << c.piece;
  }
}

TEST(Spacing, BrokenUtf8ReadsAsReplacement) {
  // The literal is split because a hex escape takes in every hex digit after it, and a, b and c
  // are hex digits.
  EXPECT_EQ(minutes::first_char("\xFF" "abc"), U'\uFFFD');
  // E4 B8 are the first two bytes of a three-byte character, so the text ends inside it.
  EXPECT_EQ(minutes::last_char("abc\xE4\xB8"), U'\uFFFD');
  EXPECT_EQ(minutes::first_char("中文"), U'中');
  EXPECT_EQ(minutes::last_char("中文"), U'文');
  // A broken byte next to a value is neither class: nothing is added.
  EXPECT_EQ(minutes::spaced_join({fixed("\xFF"), value("A")}), "\xFF" "A");
}

// Front-matter quoting, Markdown escaping, shown names and tidied text.
#include "contract/render/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace render = core::contract::render;
namespace session = core::contract::session;
using namespace std::string_literals;

TEST(YamlQuoted, EscapesBackslashQuoteAndControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Control characters with a short YAML escape use it, such as \e for 1B and \N for U+0085;
  // others are written as \x and two hex digits, so 7F gives \x7F. The s suffix on the NUL case
  // matters: it keeps the full length, where a plain literal would end at the zero byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"two\nlines", R"("two\nlines")"},
      {"a\r\nb\tc", R"("a\r\nb\tc")"},
      {"nul\0here"s, R"("nul\0here")"},
      {"bell\x01\x1b\x7f", R"("bell\x01\e\x7F")"},
      {"next\u0085line\u2028sep\u2029para", R"("next\Nline\Lsep\Ppara")"},
      {"中文 · 会议 🎙", "\"中文 · 会议 🎙\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render::yaml_quoted(c.text), c.quoted) << c.text;
}

TEST(YamlQuoted, TitleCannotEndTheFrontMatter) {
  const std::string quoted = render::yaml_quoted("Plan\n---\nstatus: forged");
  // A raw line break would put "---" on a line of its own, which closes the front matter and turns
  // the rest of the title into body text.
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
  EXPECT_EQ(quoted, R"("Plan\n---\nstatus: forged")");
}

TEST(YamlList, BracketsAndCommas) {
  EXPECT_EQ(render::yaml_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(render::yaml_list(std::vector<std::string>{"a\"b"}), R"(["a\"b"])");
  EXPECT_EQ(render::yaml_list(std::vector<std::string>{"x", "y"}), R"(["x", "y"])");
}

TEST(NoticesBlock, OneLinePerSentence) {
  // With no notices the key itself is left out, unlike yaml_list, which writes "[]".
  EXPECT_EQ(render::notices_block(std::vector<std::string>{}), "");
  EXPECT_EQ(render::notices_block(std::vector<std::string>{"Mic was off.", "Say \"stop\""}),
            "notices:\n  - \"Mic was off.\"\n  - \"Say \\\"stop\\\"\"\n");
  EXPECT_EQ(render::notices_block(std::vector<std::string>{"one\ntwo"}), "notices:\n  - \"one\\ntwo\"\n");
}

TEST(EscapeMarkdown, OnlyBracketsAnglesAndBackslashes) {
  // Emphasis marks and the pipe are left alone, so "*f_g|h" comes through unchanged.
  EXPECT_EQ(render::escape_markdown(R"(a<b>[c](d)\e*f_g|h])"), R"(a\<b>\[c\](d)\\e*f_g|h\])");
  EXPECT_EQ(render::escape_markdown("会议 (一)"), "会议 (一)");
}

TEST(DisplayName, AddsTheLocalDateUnlessTheTitleHoldsIt) {
  struct Case {
    const char* title;
    const char* started_at;
    std::int32_t zone;
    const char* shown;
  };
  // The zone is in seconds east of UTC. A start at 20:00Z with 28800 is 04:00 the next day, so a
  // title holding 2025-03-05 still gets 2025-03-06 added. The compact form 20250305 counts as
  // holding the date. When the start can't be read, the trimmed title stands alone.
  const Case cases[] = {
      {"2025-03-05 14:07", "2025-03-05T06:07:00Z", 28800, "2025-03-05 14:07"},
      {"Weekly sync", "2025-03-05T06:07:00Z", 28800, "Weekly sync · 2025-03-05"},
      {"  Weekly sync \n", "2025-03-05T06:07:00Z", 0, "Weekly sync · 2025-03-05"},
      {"Review 20250305", "2025-03-05T06:07:00Z", 0, "Review 20250305"},
      // The local day, not the UTC one.
      {"Sync", "2025-03-05T20:00:00Z", 28800, "Sync · 2025-03-06"},
      {"2025-03-05 20:00", "2025-03-05T20:00:00Z", 28800, "2025-03-05 20:00 · 2025-03-06"},
      {"  Plan ", "yesterday", 28800, "Plan"},
  };
  for (const auto& c : cases) {
    session::Meta meta;
    meta.title = c.title;
    meta.started_at = c.started_at;
    EXPECT_EQ(render::display_name(meta, render::Zone::fixed(std::chrono::seconds{c.zone})), c.shown) << c.title;
  }
}

TEST(Tidy, DropsSpacesAfterChinesePunctuation) {
  struct Case {
    const char* text;
    const char* tidied;
  };
  // Plain spaces directly after a Chinese mark go, however many there are; a tab, a full-width
  // space and a space before the mark stay. The last case ends after two bytes of a three-byte
  // character and must come back unchanged.
  const Case cases[] = {
      {"你好， 世界", "你好，世界"},
      {"好。  是的", "好。是的"},
      {"a,  b", "a,  b"},
      {"？ ！ x", "？！x"},
      {"、 ： ； 完", "、：；完"},
      {"前 。后", "前 。后"},
      {"，\t制表", "，\t制表"},
      {"，\u3000全角", "，\u3000全角"},
      {"", ""},
      {"x\xEF\xBC", "x\xEF\xBC"},
  };
  for (const auto& c : cases) EXPECT_EQ(render::tidy(c.text), c.tidied) << c.text;
}

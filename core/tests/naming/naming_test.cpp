#include "contract/naming.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace naming = core::contract::naming;
using namespace std::chrono;

namespace {

naming::OffsetTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, seconds offset) {
  sys_seconds utc = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  return {utc, offset};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

TEST(Composed, ComposesDecomposedText) {
  EXPECT_EQ(naming::composed("Jose\xCC\x81"), "Jos\xC3\xA9");  // e + combining acute -> é
  EXPECT_EQ(naming::composed("王小明"), "王小明");
  EXPECT_EQ(naming::composed(""), "");
  // Invalid UTF-8 does not pass through as it is.
  EXPECT_EQ(naming::composed("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Slug, Examples) {
  struct Case {
    std::string title, slug;
  } cases[] = {
      {"Weekly sync: Q2 plans", "weekly-sync-q2-plans"},
      {"周会 (产品)", "周会-产品"},
      {"!!!", "untitled"},
      {"\xF0\x9F\x8E\x89 \xF0\x9F\x9A\x80", "untitled"},  // emoji only
      {"", "untitled"},
      {"  Good   Morning!  ", "good-morning"},
      {"ÀÉÎ", "àéî"},
      {"A\xCC\x80", "à"},  // composed before it is walked
      {"Straße", "straße"},
      {"\xC4\xB0stanbul", "istanbul"},  // İ lowercases to i + dot; only the i is kept
      {"a\xF0\x9F\x8E\x89--b", "a-b"},
      {"会議 ミーティング 회의", "会議-ミーティング-회의"},
      {"Plan \xE2\x85\xAB \xC2\xBD", "plan-\xE2\x85\xBB-\xC2\xBD"},  // Ⅻ -> ⅻ, ½ kept: numerals
      {"--a--", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(naming::slug(c.title), c.slug) << c.title;
}

TEST(Slug, CapAtFortyCharacters) {
  struct Case {
    std::string title, slug;
  } cases[] = {
      {repeat("a", 50), repeat("a", 40)},
      // A dash would be the 40th character: the slug ends before it.
      {repeat("x", 39) + " yy", repeat("x", 39)},
      // Only "20" of 2024 fits after the dash: the partial number and its dash go.
      {repeat("x", 37) + " 2024", repeat("x", 37)},
      // A number cut straight after letters loses its digits.
      {repeat("x", 38) + "2024", repeat("x", 38)},
      // The cut falls after the number: it stays.
      {repeat("x", 39) + "1abc", repeat("x", 39) + "1"},
      // Only digits: the cut digits stay.
      {repeat("1", 50), repeat("1", 40)},
      // The cut digits go even when they are all of the last word.
      {"2024 " + repeat("1", 50), "2024"},
      {repeat("周", 45), repeat("周", 40)},
  };
  for (const auto& c : cases) {
    std::string s = naming::slug(c.title);
    EXPECT_EQ(s, c.slug) << c.title;
    EXPECT_LE(chars(s), 40u);
    EXPECT_NE(s.back(), '-');
  }
  // Words of many sizes never leave a dash at the end.
  for (int n = 1; n <= 12; ++n) {
    std::string s = naming::slug(repeat(std::string(static_cast<std::size_t>(n), 'w') + " ", 20));
    EXPECT_LE(chars(s), 40u);
    EXPECT_NE(s.back(), '-') << n;
  }
}

TEST(SessionDirName, DateTimeOfTheLocalOffset) {
  EXPECT_EQ(naming::session_dir_name(at(2024, 3, 5, 14, 30, 45, hours{8}), "Weekly sync: Q2 plans", "k3x9"),
            "20240305-2230-weekly-sync-q2-plans-k3x9");
  EXPECT_EQ(naming::session_dir_name(at(2024, 3, 5, 2, 0, 0, -hours{5}), "周会 (产品)", "0000"),
            "20240304-2100-周会-产品-0000");
  EXPECT_EQ(naming::session_dir_name(at(2024, 1, 1, 9, 5, 0, seconds{0}), "!!!", "abcd"),
            "20240101-0905-untitled-abcd");
}

TEST(SessionDirName, SameMinuteAndTitleDifferOnlyInTheSuffix) {
  auto start = naming::OffsetTime::of(time_point_cast<nanoseconds>(system_clock::now()), hours{2});
  std::string a = naming::new_session_dir_name(start, "Stand-up");
  std::string b = naming::new_session_dir_name(start, "Stand-up");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, a.size() - 4), b.substr(0, b.size() - 4));
  EXPECT_NE(a.substr(a.size() - 4), b.substr(b.size() - 4));
  EXPECT_EQ(a.substr(13, a.size() - 17), "-stand-up-");
}

TEST(RandomSuffix, FourCharactersOfTheAlphabetAndFresh) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::set<char> seen;
  std::string previous;
  for (int i = 0; i < 2000; ++i) {
    std::string s = naming::random_suffix();
    ASSERT_EQ(s.size(), 4u);
    for (char c : s) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << s;
      seen.insert(c);
    }
    ASSERT_NE(s, previous);
    previous = s;
  }
  // Every character of the alphabet turns up.
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(RefuseTheName, Table) {
  using R = naming::Refusal;
  struct Case {
    std::string name;
    std::optional<R> refusal;
  } cases[] = {
      {"Anna-Lena", std::nullopt},
      {"王小明", std::nullopt},
      {"", std::nullopt},
      {"O'Brien, Jr", std::nullopt},
      {repeat("a", 64), std::nullopt},
      {repeat("王", 64), std::nullopt},  // 192 bytes, 64 characters
      {"a/b", R::reserved},
      {"\"a\"", R::reserved},
      {"a*", R::reserved},
      {"a:b", R::reserved},
      {"<a>", R::reserved},
      {"a?", R::reserved},
      {"a\\b", R::reserved},
      {"a|b", R::reserved},
      {"a/b ", R::reserved},  // the first check that fails decides
      {"a\tb", R::invisible},
      {"a\x7f", R::invisible},
      {"a\xC2\x85", R::invisible},  // U+0085 is also white space: invisible comes first
      {"a\xC2\x9F" "b", R::invisible},
      {"Anna\t", R::invisible},
      {" Anna", R::edges},
      {"Anna ", R::edges},
      {"Anna.", R::edges},
      {"Anna\xE3\x80\x80", R::edges},  // ideographic space
      {"\xC2\xA0" "Anna", R::edges},  // no-break space
      {repeat("a", 65), R::too_long},
      {repeat("王", 65), R::too_long},
      {repeat("a", 64) + ".", R::edges},
  };
  for (const auto& c : cases) EXPECT_EQ(naming::refuse_the_name(c.name), c.refusal) << c.name;
  EXPECT_EQ(naming::code(R::reserved), "reserved");
  EXPECT_EQ(naming::code(R::invisible), "invisible");
  EXPECT_EQ(naming::code(R::edges), "edges");
  EXPECT_EQ(naming::code(R::too_long), "too_long");
}

TEST(StartedAtFromName, AcceptedAndRefusedNames) {
  const seconds local = hours{8};
  const auto local_1430 = at(2024, 3, 5, 6, 30, 0, local);  // 14:30:00 at +08:00
  const auto utc_1430 = at(2024, 3, 5, 14, 30, 0, local);
  struct Case {
    std::string name;
    std::optional<naming::OffsetTime> when;
  } cases[] = {
      {"20240305143000", local_1430},
      {"2024-03-05T14:30:00", local_1430},
      {"Recording 2024-03-05 14.30.00.m4a", local_1430},
      {"meeting 2024-03-05 at 14:30:00.wav", local_1430},  // four characters between date and time
      {"v2 2024-03-05 14:30:00", local_1430},               // "2 20" is no date: later position
      {"会议 2024年03月05日 14时30分00秒.m4a", local_1430},  // separators are characters, not bytes
      {"20240305_143000 UTC.wav", utc_1430},
      {"20240305_143000_utc.wav", utc_1430},
      {"20240305143000-UTC", utc_1430},
      {"20240305143000.Utc", utc_1430},
      {"20240305_143000  UTC.wav", local_1430},  // UTC lies beyond the four characters looked at
      {"20240305_143000 UTX.wav", local_1430},
      {"2024-02-29 10:00:00", at(2024, 2, 29, 2, 0, 0, local)},
      {"bad 2024-13-05 14:30:00, good 2024-03-05 14:30:00", local_1430},
      {"meeting-2024-03-05.m4a", std::nullopt},
      {"2024030514300012", std::nullopt},  // a digit follows the time
      {"x12024030514300", std::nullopt},   // never from the middle of a group of digits
      {"2024-03-05 - at 14:30:00", std::nullopt},  // six characters between date and time
      {"2024-03-05 1 14:30:00", std::nullopt},     // a digit between date and time
      {"2024-13-05 14:30:00", std::nullopt},
      {"2024-03-05 25:00:00", std::nullopt},
      {"2024-03-05 14:60:00", std::nullopt},
      {"2023-02-29 10:00:00", std::nullopt},
      {"2024-03-32 10:00:00", std::nullopt},
      {"2024\n03\n05 14:30:00", std::nullopt},  // a line feed is no separator
      {"2024--03-05 14:30:00", std::nullopt},   // one separator at most
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = naming::started_at_from_name(c.name, local);
    EXPECT_EQ(got, c.when) << c.name;
    if (got) {
      EXPECT_EQ(got->offset, local);
    }
  }
  // The wall-clock reading at the local offset is what the name spelled.
  auto got = naming::started_at_from_name("20240305143000", local);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->local(), local_days{year{2024} / 3 / 5} + hours{14} + minutes{30});
  // Negative offsets and the year bounds of four digits.
  EXPECT_EQ(naming::started_at_from_name("99991231235959", -hours{5}), at(9999, 12, 31, 28, 59, 59, -hours{5}));
  EXPECT_EQ(naming::started_at_from_name("00000101000000 utc", seconds{0}), at(0, 1, 1, 0, 0, 0, seconds{0}));
}

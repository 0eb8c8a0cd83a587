/*
 * Checks the reader of words.json and the phrases built from it: filled patterns, the calendar
 * given to the model, and the lines for groups of steps. Loading is tested against a copied
 * prompts folder whose file is overwritten for each case. The phrases are tested twice, with the
 * small fixture, where patterns are easy to change, and with the shipped English and Chinese
 * words, whose exact wording is pinned here.
 */
#include "intelligence/local/words.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "intelligence/local_prompts_fixture.hpp"
#include "intelligence/local_words_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace core::intelligence::local;
using namespace std::chrono;

// Goes through the reader as a real file's text would; the result is dereferenced unchecked, so
// the fixture must stay valid.
words::Words sample() { return *words::read(local_test::words_json().dump()); }

TEST(LocalWords, LoadRefusesABrokenFileInTheReadersWords) {
  test_support::TempDir dir;
  const auto local = local_test::copy_prompts(dir.path());
  const auto file = local / "en" / "words.json";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  // Turns a load into one string, "ok" or the reader's message, and checks on the way that each
  // refusal has the same cause.
  auto said = [&]() -> std::string {
    auto p = words::load(local, "en");
    if (p) return "ok";
    EXPECT_EQ(p.error().cause().chain(), "local.start.prompts.words");
    return *p.error().said();
  };
  write(local_test::words_json().dump());
  EXPECT_EQ(said(), "ok");

  // Each case starts from the intact fixture, so exactly one change explains the refusal.
  auto broken = [&](auto change) {
    auto j = local_test::words_json();
    change(j);
    write(j.dump());
    return said();
  };
  // Three kinds need three shown forms. The next case breaks the same pair from the other side,
  // and the one after shows that equal lengths do not help when there is just one kind.
  EXPECT_EQ(broken([](auto& j) { j["kinds_shown"] = {"a", "b"}; }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["kinds"] = {"a", "b"}; }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["kinds"] = {"one"}; j["kinds_shown"] = {"one"}; }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["weekdays"].erase(0); }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["term_kinds"] = nlohmann::ordered_json::array(); }), "words.json: a list is short");
  // Unknown names are ignored, and their values are not checked: even a negative limit passes
  // under a name the reader does not use.
  EXPECT_EQ(broken([](auto& j) { j["extra"] = 1; j["comment"] = "x"; j["limits"]["extra"] = -5; }), "ok");
  // 4294967296 is one more than a 32-bit unsigned number can hold. The message has to name the
  // field, as it does for negative and fractional values.
  const std::string too_big = broken([](auto& j) { j["limits"]["topic"] = 4294967296ull; });
  EXPECT_TRUE(too_big.starts_with("words.json: ") && too_big.find("topic") != std::string::npos) << too_big;
  EXPECT_NE(broken([](auto& j) { j["limits"]["topic"] = -1; }).find("topic"), std::string::npos);
  EXPECT_NE(broken([](auto& j) { j["limits"]["topic"] = 1.5; }).find("topic"), std::string::npos);
  EXPECT_NE(broken([](auto& j) { j.erase("weeks"); }).find("weeks"), std::string::npos);
  // Written as text because a JSON value cannot hold the same key twice.
  write(R"({"kinds": [], "kinds": []})");
  EXPECT_NE(said().find("duplicate field `kinds`"), std::string::npos);
  write("{}  x");
  EXPECT_TRUE(said().starts_with("words.json: "));
}

TEST(LocalWords, FillReplacesOnlyTheNamesGiven) {
  EXPECT_EQ(words::fill("{month}/{day}", {{"month", "March"}, {"day", "5"}}), "March/5");
  // A name without a value stays as written, and so does a brace that never closes.
  EXPECT_EQ(words::fill("{a} {other} {a", {{"a", "x"}}), "x {other} {a");
  // Only the inner pair is a placeholder; the outer braces are kept.
  EXPECT_EQ(words::fill("{{a}}", {{"a", "x"}}), "{x}");
  EXPECT_EQ(words::fill("no braces", {{"a", "x"}}), "no braces");
}

TEST(LocalWords, CalendarOfTheMeetingsDay) {
  // A short pattern without the weekday keeps the expected text readable.
  auto w = sample();
  w.date = "{month}/{day}";
  EXPECT_EQ(words::date_phrase(w, 2025y / March / 5), "March/5");
  // 2025-03-05 is a Wednesday.
  EXPECT_EQ(words::calendar(w, "Meeting of 2025-03-05, 10:00"),
            "Today is March/5 2025.\n"
            "Then March/6 and March/7 (Friday).\n"
            "this week: March/5; March/6; March/7; March/8; March/9\n"
            "next week: March/10; March/11; March/12; March/13; March/14; March/15; March/16\n"
            "the week after: March/17; March/18; March/19; March/20; March/21; March/22; March/23\n"
            "Month ends March/31.");
  // A Sunday's own week has that day alone; a year's end rolls over.
  EXPECT_EQ(words::week_days(w, 2025y / March / 9, 0), std::vector<std::string>{"March/9"});
  // Without week labels the calendar has no week lines, while the other three sentences stay.
  w.weeks.clear();
  EXPECT_EQ(words::calendar(w, "on 2024-12-31"),
            "Today is December/31 2024.\nThen January/1 and January/2 (Thursday).\nMonth ends December/31.");
  // Month 13 has the shape of a date but is none, and with no other date the calendar is empty.
  EXPECT_EQ(words::calendar(w, "no date, 2024-13-01 is none either"), "");
}

TEST(LocalWords, CalendarsOfTheShippedWordsAcrossMonthAndYearEnds) {
  const auto en = local_test::prompts("en").words;
  EXPECT_EQ(words::calendar(en, "2025-03-05, Wednesday 10:00"),
            "Today is Wednesday 5 March 2025.\n"
            "Tomorrow is Thursday 6 March, the day after is Friday 7 March.\n"
            "this week: Wednesday 5 March, Thursday 6 March, Friday 7 March, Saturday 8 March, Sunday 9 March\n"
            "next week: Monday 10 March, Tuesday 11 March, Wednesday 12 March, Thursday 13 March, Friday 14 March, "
            "Saturday 15 March, Sunday 16 March\n"
            "the week after next: Monday 17 March, Tuesday 18 March, Wednesday 19 March, Thursday 20 March, "
            "Friday 21 March, Saturday 22 March, Sunday 23 March\n"
            "The month ends on Monday 31 March.");
  // The first shaped text that is no date is passed over.
  EXPECT_TRUE(words::calendar(en, "2025-02-30 planning, 2025-03-04").starts_with("Today is Tuesday 4 March 2025."));
  // In a leap year the 29th is itself the month's last day, and two days later is already 2 March.
  const auto leap = words::calendar(en, "2024-02-29");
  EXPECT_NE(leap.find("the day after is Saturday 2 March."), std::string::npos) << leap;
  EXPECT_TRUE(leap.ends_with("The month ends on Thursday 29 February.")) << leap;
  const auto year_end = words::calendar(en, "2025-12-31 09:00");
  EXPECT_NE(year_end.find("Tomorrow is Thursday 1 January, the day after is Friday 2 January."), std::string::npos);
  EXPECT_TRUE(year_end.ends_with("The month ends on Wednesday 31 December.")) << year_end;
  const auto sunday = words::calendar(en, "2025-03-09");
  EXPECT_NE(sunday.find("\nthis week: Sunday 9 March\n"), std::string::npos) << sunday;

  const auto zh = local_test::prompts("zh").words;
  // A Monday gives a full first week, which here runs into January. The weekday comes from the
  // date, and the month's end stays that of the meeting's own month.
  EXPECT_EQ(words::calendar(zh, "2025-12-29 14:00（星期一）"),
            "今天是2025年12月29日（星期一）。\n"
            "明天是12月30日（星期二），后天是12月31日（星期三）。\n"
            "本周：12月29日（星期一）、12月30日（星期二）、12月31日（星期三）、1月1日（星期四）、1月2日（星期五）、"
            "1月3日（星期六）、1月4日（星期日）\n"
            "下周：1月5日（星期一）、1月6日（星期二）、1月7日（星期三）、1月8日（星期四）、1月9日（星期五）、"
            "1月10日（星期六）、1月11日（星期日）\n"
            "下下周：1月12日（星期一）、1月13日（星期二）、1月14日（星期三）、1月15日（星期四）、1月16日（星期五）、"
            "1月17日（星期六）、1月18日（星期日）\n"
            "本月最后一天是12月31日（星期三）。");
  // A copy, because the shipped weeks are needed again further down.
  auto no_weeks = zh;
  no_weeks.weeks.clear();
  // The day after tomorrow is already in February, yet the last line still speaks of January.
  EXPECT_EQ(words::calendar(no_weeks, "会议 2026-01-30"),
            "今天是2026年1月30日（星期五）。\n明天是1月31日（星期六），后天是2月1日（星期日）。\n"
            "本月最后一天是1月31日（星期六）。");
  EXPECT_EQ(words::calendar(zh, "没有日期"), "");
  EXPECT_EQ(words::date_phrase(zh, 2025y / March / 5), "3月5日（星期三）");
}

TEST(LocalWords, StepGroupsNameNobodyAndWhatWasNotSaid) {
  const auto zh = local_test::prompts("zh").words;
  // An empty owner and a missing time are each replaced by the language's own phrase. A group
  // without steps is its heading line alone, with no line break at the end.
  EXPECT_EQ(words::groups({{"g1", "", "发布", {{"发邮件", std::nullopt}, {"测试", "周五前"}}}, {"g2", "{S1}", "预算", {}}}, zh),
            (std::vector<std::string>{"g1：负责人 未指定，事项：发布\n- 发邮件（时间：未说明时间）\n- 测试（时间：周五前）",
                                      "g2：负责人 {S1}，事项：预算"}));
  const auto en = local_test::prompts("en").words;
  EXPECT_EQ(words::group_line(en, "g3", "", "Deck"), "g3: owner nobody named, matter: Deck");
  EXPECT_EQ(words::item_line(en, std::nullopt, "Send"), "- Send (time: no time said)");
}

}  // namespace

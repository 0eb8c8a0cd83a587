#include "intelligence/local/words.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "intelligence/local_prompts_fixture.hpp"
#include "intelligence/local_words_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace core::intelligence::local;
using namespace std::chrono;

words::Words sample() { return *words::read(local_test::words_json().dump()); }

TEST(LocalWords, LoadRefusesABrokenFileInTheReadersWords) {
  test_support::TempDir dir;
  const auto local = local_test::copy_prompts(dir.path());
  const auto file = local / "en" / "words.json";
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  auto said = [&]() -> std::string {
    auto p = words::load(local, "en");
    if (p) return "ok";
    EXPECT_EQ(p.error().cause().chain(), "local.start.prompts.words");
    return *p.error().said();
  };
  write(local_test::words_json().dump());
  EXPECT_EQ(said(), "ok");

  auto broken = [&](auto change) {
    auto j = local_test::words_json();
    change(j);
    write(j.dump());
    return said();
  };
  EXPECT_EQ(broken([](auto& j) { j["kinds_shown"] = {"a", "b"}; }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["kinds"] = {"a", "b"}; }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["kinds"] = {"one"}; j["kinds_shown"] = {"one"}; }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["weekdays"].erase(0); }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["term_kinds"] = nlohmann::ordered_json::array(); }), "words.json: a list is short");
  EXPECT_EQ(broken([](auto& j) { j["extra"] = 1; j["comment"] = "x"; j["limits"]["extra"] = -5; }), "ok");
  const std::string too_big = broken([](auto& j) { j["limits"]["topic"] = 4294967296ull; });
  EXPECT_TRUE(too_big.starts_with("words.json: ") && too_big.find("topic") != std::string::npos) << too_big;
  EXPECT_NE(broken([](auto& j) { j["limits"]["topic"] = -1; }).find("topic"), std::string::npos);
  EXPECT_NE(broken([](auto& j) { j["limits"]["topic"] = 1.5; }).find("topic"), std::string::npos);
  EXPECT_NE(broken([](auto& j) { j.erase("weeks"); }).find("weeks"), std::string::npos);
  write(R"({"kinds": [], "kinds": []})");
  EXPECT_NE(said().find("duplicate field `kinds`"), std::string::npos);
  write("{}  x");
  EXPECT_TRUE(said().starts_with("words.json: "));
}

TEST(LocalWords, FillReplacesOnlyTheNamesGiven) {
  EXPECT_EQ(words::fill("{month}/{day}", {{"month", "March"}, {"day", "5"}}), "March/5");
  EXPECT_EQ(words::fill("{a} {other} {a", {{"a", "x"}}), "x {other} {a");
  EXPECT_EQ(words::fill("{{a}}", {{"a", "x"}}), "{x}");
  EXPECT_EQ(words::fill("no braces", {{"a", "x"}}), "no braces");
}

TEST(LocalWords, CalendarOfTheMeetingsDay) {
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
  w.weeks.clear();
  EXPECT_EQ(words::calendar(w, "on 2024-12-31"),
            "Today is December/31 2024.\nThen January/1 and January/2 (Thursday).\nMonth ends December/31.");
  EXPECT_EQ(words::calendar(w, "no date, 2024-13-01 is none either"), "");
}

}  // namespace

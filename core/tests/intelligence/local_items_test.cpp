// Item lines of the prompts' listings, the text keys and the small text rules.
#include "intelligence/local/minutes/items.hpp"

#include <gtest/gtest.h>

#include "intelligence/local/minutes/keys.hpp"
#include "intelligence/local/summary.hpp"
#include "intelligence/local/text.hpp"
#include "intelligence/local_words_fixture.hpp"
#include "text/utf8.hpp"

namespace {

using namespace core::intelligence::local;
using namespace core::intelligence::local::minutes;

// The times do not rise with the positions, so tests can tell sorting by time from sorting by
// place. Position 1 alone has a speaker name, and position 3 has the unknown speaker "?".
std::vector<input::Line> meeting() {
  std::vector<input::Line> out;
  for (auto l : {"[u000001 00:05] S1: 好，我来负责这个", "[u000002 1:02:09] S2 Bo: Can you send the deck?",
                 "[u000003 07:05] S1: Sure, will do", "[u000004 00:59] ?: hm"})
    out.push_back(*input::parse_line(l));
  return out;
}

// Every blank ends a word, so two blanks in a row would give an empty word, and empty input gives
// one empty word.
std::vector<std::string> split(std::string_view words) {
  std::vector<std::string> out;
  std::string w;
  for (char c : words) {
    if (c == ' ') {
      out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  out.push_back(w);
  return out;
}

TEST(LocalItems, TimesAndListingsOfPointsActionsAndTopics) {
  // Hours appear from 3600 seconds on, and only then are minutes padded: 3725 is 1 h, 2 min and 5
  // s, hence "1:02:05", while 425 gives "7:05".
  for (auto [s, t] : std::vector<std::pair<std::uint32_t, const char*>>{
           {0, "0:00"}, {59, "0:59"}, {65, "1:05"}, {425, "7:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"},
           {3729, "1:02:09"}})
    EXPECT_EQ(time_text(s), t);

  const auto lines = meeting();
  const auto pos = positions(lines);
  const auto w = *words::read(local_test::words_json().dump());
  // Deck's refs lie at 425 s and 3729 s, and the point is placed at 425. Misc refers to a line
  // that does not exist.
  const std::vector<Point> ps = {{"Deck", "decision", "ship it", std::nullopt, {"u000003", "u000002"}},
                                 {"Misc", "aside", "multi\nline", std::nullopt, {"u999999"}}};
  const auto tp = timed(ps, lines, pos);
  // Unknown refs give time 0, which sorts first.
  ASSERT_EQ(tp.size(), 2u);
  EXPECT_EQ(tp[0].at_s, 0u);
  EXPECT_EQ(tp[1].at_s, 425u);
  // Numbers follow the sorted order, not the order given, and a line break inside a text becomes a
  // blank so that each item stays on one line.
  EXPECT_EQ(numbered_points(tp), (std::vector<std::string>{"n1 [0:00] Misc:multi line", "n2 [7:05] Deck:ship it"}));
  EXPECT_EQ(points_by_kind(tp), (std::vector<std::string>{"[0:00] aside|Misc:multi line", "[7:05] decision|Deck:ship it"}));
  // A kind not in `kinds` is shown as itself.
  EXPECT_EQ(numbered_shown_points(tp, w), (std::vector<std::string>{"n1 [0:00] aside:multi line", "n2 [7:05] decided:ship it"}));

  const std::vector<Action> as = {{"send\nthe deck", std::nullopt, {"u000002"}, std::nullopt, std::nullopt}};
  const auto ta = timed(as, lines, pos);
  EXPECT_EQ(numbered_actions(ta), std::vector<std::string>{"a1 [1:02:09] send the deck"});
  EXPECT_EQ(action_lines(ta), std::vector<std::string>{"- send the deck"});
  EXPECT_EQ(title_lines({"Deck"}), std::vector<std::string>{"- Deck"});
  EXPECT_EQ(numbered_topics({{"Deck", true, "Shipped."}, {"Budget", false, "Open."}}, w),
            (std::vector<std::string>{"1. Deck(settled):Shipped.", "2. Budget(open):Open."}));
  // An empty listing gives a dash, not empty text.
  EXPECT_EQ(listing({}), "-");
  EXPECT_EQ(listing({"a", "b"}), "a\nb");
  // Each speaker label appears once, without the name Bo, and "?" is left out.
  EXPECT_EQ(people(lines), "{S1} {S2}");
  // The latest line goes by position and not by clock time: u000003 is at position 2. Unknown ids
  // are skipped, and if none is known there is no result.
  EXPECT_EQ(latest_line({"u000003", "u000001", "nope"}, pos), 2u);
  EXPECT_EQ(latest_line({"nope"}, pos), std::nullopt);
}

TEST(LocalItems, KeysFoldSpellingsAndTerms) {
  // Case and full-width forms are folded and repeated characters collapse to one, so "LLAMMA" and
  // "Llama" share the key "lama".
  EXPECT_EQ(spelling_key("Llama"), "lama");
  EXPECT_EQ(spelling_key("LLAMMA"), "lama");
  EXPECT_EQ(spelling_key("好好好的"), "好的");
  EXPECT_EQ(spelling_key("ＡＡＩ"), "ai");
  EXPECT_EQ(summary::term_key("Kubernetes (K8s)"), "kubernetes");
  // Nested brackets go as a whole, and the blanks on both sides stay, which leaves two. A closing
  // bracket without an opening one is ordinary text, and half-width and full-width brackets can
  // close each other.
  EXPECT_EQ(summary::term_key("A (b (c) d) e"), "a  e");
  EXPECT_EQ(summary::term_key("x) y"), "x) y");
  EXPECT_EQ(summary::term_key("（注）说明"), "说明");
  EXPECT_EQ(summary::term_key("(open） closed"), "closed");

  // "the plan" is the longest common run and gives 2, and "ready" after it gives 1. "is" lies
  // after that run on one side and before it on the other, so it does not count.
  EXPECT_EQ(text::matched_units(split("the plan is ready"), split("is the plan ready")), 3u);
  EXPECT_EQ(text::matched_units(split("a b"), split("c d")), 0u);
  EXPECT_EQ(text::matched_units({}, split("a")), 0u);
  EXPECT_EQ(text::matched_units(split("a a b"), split("a b a")), 2u);  // "a b", then nothing before it on both sides

  // The glossary has to be folded before the call. A term may stand in any column, and empty text
  // counts as present.
  const std::string glossary = assembly_fold("| Qwen | 通义 | model |\r\n| Bo | boss |");
  for (auto term : {"qwen", "QWEN", "ＱＷＥＮ", "model", " 通义 ", ""}) EXPECT_FALSE(not_in_glossary(glossary, term)) << term;
  EXPECT_TRUE(not_in_glossary(glossary, "Qwen2"));
}

TEST(LocalItems, WhoTheQuotedWordsPointAt) {
  struct Case {
    const char* text;
    int kind;
  };
  // Kind 1 points at the speaker, 2 at the person spoken to, and 0 at nobody in particular.
  // Plurals such as 我们 and "you guys" give 0, as do opinions such as "i think"; case, leading
  // blanks and full-width letters make no difference.
  const Case cases[] = {
      {"我来负责这个", 1}, {"我们来", 0},        {"你来整理一下", 2},   {"您看一下", 2},  {"你们都来", 0},
      {"我觉得可以", 0},   {"I'll send it", 1}, {"  ME too", 1},       {"myself", 1},    {"i think so", 0},
      {"you send it", 2},  {"You'll do it", 2}, {"you guys take this", 0}, {"you'll both go", 0},
      {"Alice will", 0},   {"", 0},             {"Ｉ'll go", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(who_kind(c.text), c.kind) << c.text;

  const auto lines = meeting();
  const auto quoted = core::text::utf8::code_points("我来");
  // Only the given positions are searched, and only lines holding the quote are returned. Each
  // occurrence is judged by the text from there on, here 我来负责这个, which gives kind 1.
  const auto got = quoted_in_lines({2, 0, 1}, lines, quoted);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].position, 0u);
  EXPECT_EQ(got[0].kinds, std::vector<int>{1});
  // Overlapping occurrences each count; the words are compared folded.
  auto you = quoted_in_lines({1}, lines, core::text::utf8::code_points("you"));
  ASSERT_EQ(you.size(), 1u);
  EXPECT_EQ(you[0].kinds, std::vector<int>{2});
  EXPECT_TRUE(quoted_in_lines({1}, lines, U"").empty());
  // A quote longer than the line's text finds nothing.
  EXPECT_TRUE(quoted_in_lines({3}, lines, U"hmm and more").empty());
}

TEST(LocalItems, TextRulesOfTheEchoAndNamingPasses) {
  // In zh each character is a token, digits included; in en, words are lowercased and split at
  // punctuation.
  EXPECT_EQ(echo_tokens("zh", "A1会议"), (std::vector<std::string>{"a", "1", "会", "议"}));
  EXPECT_EQ(echo_tokens("en", "Good, world-2!"), (std::vector<std::string>{"good", "world", "2"}));
  // Words need at least two characters, counted as characters and not bytes, so 我 drops out.
  EXPECT_EQ(long_words("a bc\tdef 我 你好"), (std::vector<std::string>{"bc", "def", "你好"}));
  EXPECT_EQ(pieces("a-b  c"), (std::vector<std::string>{"a", "b", "", "c"}));
  // One entry is given per line, so S1 appears twice. S2 has a name, and "?" cannot be given one.
  EXPECT_EQ(unnamed_speakers(meeting()), (std::vector<std::string>{"S1", "S1"}));
  // The first column is matched without regard to case. Both kinds of comma separate aliases,
  // spellings that differ only in case both stay, and a row without aliases adds nothing.
  EXPECT_EQ(glossary_aliases("| Foo | foo bar, fubar、FUBAR |\n| Foo |\n|Bar| b |", "FOO"),
            (std::vector<std::string>{"foo bar", "fubar", "FUBAR"}));
  EXPECT_TRUE(glossary_aliases("| Foo |", "foo").empty());
}

}  // namespace

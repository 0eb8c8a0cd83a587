/*
 * Checks how glossary terms become hotword lines for the recogniser. A term is split at slashes,
 * and each part either becomes a line or is dropped with a reason, with or without a speller that
 * knows the model's vocabulary. The other tests cover the speller's search through pieces, the
 * reading of terms from a glossary file, and the log events, which must not reveal the text of a
 * dropped term.
 */
#include "speech/hotwords.hpp"

#include <gtest/gtest.h>

#include "clock.hpp"
#include "log/run_log.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::speech::hotwords::convert;
using core::speech::hotwords::Dropped;
using core::speech::hotwords::Speller;
using core::speech::hotwords::usable;
using Why = core::speech::hotwords::Why;

// A vocabulary with the letters, the word-start mark on its own and a few
// Chinese characters, as a bilingual model has.
core::models::vocab::Pieces vocabulary() {
  core::models::vocab::Pieces out{{"<blk>", 0.0f}, {"\u2581", -1.0f}, {"'", -2.0f}, {"-", -2.0f}};
  // Each letter goes in four times: lower and upper case, with and without the word-start mark. A
  // word of plain letters can thus always be spelt, for example "Go" as a marked "G" followed by
  // "o".
  for (char c = 'a'; c <= 'z'; ++c) {
    out.push_back({std::string(1, c), -3.0f});
    out.push_back({"\u2581" + std::string(1, c), -3.0f});
    out.push_back({std::string(1, static_cast<char>(c - 'a' + 'A')), -3.0f});
    out.push_back({"\u2581" + std::string(1, static_cast<char>(c - 'a' + 'A')), -3.0f});
  }
  // These have no form joined to the word-start mark, so a word that begins with one needs the
  // mark as a piece of its own.
  for (const char* han : {"会", "议", "你", "好"}) out.push_back({han, -4.0f});
  return out;
}

TEST(Hotwords, EachTermPartIsALineOrDroppedWithItsReason) {
  const Speller speller(vocabulary());
  const struct {
    const char* term;
    std::vector<std::string> lines;
    std::vector<Why> dropped;
  } cases[] = {
      {"GPT-4", {}, {Why::digit}},
      {"Ⅻ plan", {}, {Why::digit}},  // a letter number counts as a digit
      {"R&D", {}, {Why::symbol}},
      {"don\u2019t-care", {"don't-care"}, {}},
      {"tab\there", {}, {Why::symbol}},
      {"- -", {}, {Why::symbol}},
      {"会议你好", {"会 议 你 好"}, {}},
      {"Go会议", {"Go 会 议"}, {}},
      {"  two   words ", {"two words"}, {}},
      {"中文", {}, {Why::unspellable}},  // not in the vocabulary
      {"A/B\uFF0F C / ", {"A", "B", "C"}, {}},
      {"ok/4U", {"ok"}, {Why::digit}},
  };
  for (const auto& c : cases) {
    // One term at a time, so the lines and reasons belong to that term alone. A case may fill both
    // lists: "ok/4U" keeps "ok" and drops "4U" for its digit.
    auto got = convert({c.term}, &speller);
    EXPECT_EQ(got.lines, c.lines) << c.term;
    std::vector<Why> why;
    for (const auto& d : got.dropped) why.push_back(d.why);
    EXPECT_EQ(why, c.dropped) << c.term;
  }
}

TEST(Hotwords, DroppedPartsKeepTheirTextAndTermNumber) {
  // Terms are numbered from 1 by their place in the input, not by part. "bad/R&D" is term 2, so
  // its dropped half carries 2 although its other half became a line.
  auto got = convert({"fine", "bad/R&D", "x9"}, nullptr);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"fine", "bad"}));
  EXPECT_EQ(got.dropped, (std::vector<Dropped>{{"R&D", 2, Why::symbol}, {"x9", 3, Why::digit}}));
}

TEST(Hotwords, WithoutASpellerOnlyTheCharactersAreChecked) {
  // The vocabulary above refuses this term as unspellable. With no speller it passes, and its
  // characters are still set apart by spaces.
  EXPECT_EQ(convert({"中文"}, nullptr).lines, std::vector<std::string>{"中 文"});
  EXPECT_TRUE(usable("R&D/rnd", nullptr));  // one good part is enough
  EXPECT_FALSE(usable("R&D/4", nullptr));
  EXPECT_FALSE(usable(" / ", nullptr));
}

TEST(HotwordsSpeller, SpellsWhenSomeCutIntoPiecesReachesTheEnd) {
  // The best-scoring first piece "▁ab" leaves "c", which is no piece; the
  // word still spells as "▁a" + "bc".
  const Speller speller({{"\u2581ab", 10.0f}, {"\u2581a", -1.0f}, {"bc", -1.0f}});
  // A search that took only the best-scoring piece at each step would fail here, so other cuts
  // have to be tried.
  EXPECT_TRUE(speller.spells("abc"));
  EXPECT_TRUE(speller.spells("ab"));
  EXPECT_FALSE(speller.spells("abd"));
  EXPECT_FALSE(speller.spells("bc"));  // no piece starts with the word-start mark and "b"
  EXPECT_FALSE(Speller({}).spells("a"));
}

TEST(HotwordsGlossary, SpellingsOfTheGlossaryRowsInFileOrder) {
  test_support::TempDir tmp("hotwords");
  EXPECT_TRUE(core::speech::hotwords::glossary(tmp.path()).empty());  // no glossary: no terms
  test_support::spill(tmp / "glossary.md",
                      "\xEF\xBB\xBF| Quorvel | qorvel |\r\n"
                      "# Glossary\n"
                      "| Spelling | Aliases | Note |\n"
                      "| --- | --- | --- |\n"
                      "| Kubernetes | k8s, kube | cluster |\n"
                      "|  | orphan |\n"
                      "- 会议\n");
  // The first row counts despite the byte order mark before it and the CRLF after it. The heading,
  // the column titles, the rule under them and the row with an empty first cell give nothing,
  // while the list item does. Aliases such as "k8s" are left out.
  EXPECT_EQ(core::speech::hotwords::glossary(tmp.path()),
            (std::vector<std::string>{"Quorvel", "Kubernetes", "会议"}));
  test_support::spill(tmp / "glossary.md", "| bad \xFF |\n");  // not UTF-8: unreadable
  EXPECT_TRUE(core::speech::hotwords::glossary(tmp.path()).empty());
}

TEST(HotwordsLog, CountsThenOneEventPerDroppedTermWithoutItsText) {
  test_support::TempDir tmp("hotwords");
  auto run_log = core::log::RunLog::open(tmp.path());
  ASSERT_TRUE(run_log);
  const test_support::FixedClock clock;
  // The log file is not there afterwards, so neither opening the run log nor this call creates it.
  core::speech::hotwords::log(&*run_log, clock, 0, 0, {});  // no terms: nothing
  EXPECT_FALSE(std::filesystem::exists(run_log->path()));
  core::speech::hotwords::log(&*run_log, clock, 2, 1, {{"R&D", 2, Why::symbol}});
  const std::string text = test_support::slurp(run_log->path());
  const auto first = text.find("hotwords n=1 dropped=1");
  const auto second = text.find("hotword_dropped why=symbol term=2");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  // A missing second event would give npos, which is larger than any offset and would pass here,
  // hence the separate checks against npos above.
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("R&D"), std::string::npos);
}

}  // namespace

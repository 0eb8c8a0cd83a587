// The fixed patterns the local passes check proposals with.
#include "intelligence/local/minutes/patterns.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace core::intelligence::local::minutes;
using patterns::Pattern;

// Placeholder rows pin both ends of a match. The word must open the text, so "see notes (none)"
// misses, and a bracket with more text behind it, as in "none (see below) later", misses too.
// Plain words after it do no harm, as "None of these" and "无需处理" show.
TEST(LocalPatterns, EachPatternMatchesWhatItMeans) {
  struct Case {
    Pattern pattern;
    const char* text;
    bool hit;
  };
  // Filler has to cover the whole text and cannot be empty: "嗯嗯嗯" hits while "嗯好" and "" miss.
  // English cues count only as words of their own, so "unsuggested" and "ithink so" miss.
  const Case cases[] = {
      {Pattern::self_talk, "我觉得可以", true},
      {Pattern::self_talk, "i think so", true},
      {Pattern::self_talk, "i'm on it", true},
      {Pattern::self_talk, "i will send it", false},
      {Pattern::placeholder, "无", true},
      {Pattern::placeholder, "（无）", true},
      {Pattern::placeholder, "N/A", true},
      {Pattern::placeholder, "n/a.", true},
      {Pattern::placeholder, "(none - pending)", true},
      {Pattern::placeholder, "无需处理", true},
      {Pattern::placeholder, "None of these", true},
      {Pattern::placeholder, "NONE", true},
      {Pattern::placeholder, "没有", true},
      {Pattern::placeholder, "no action", false},
      {Pattern::placeholder, "see notes (none)", false},
      {Pattern::placeholder, "none (see below) later", false},
      // A placeholder word that runs on into a name is a real action.
      {Pattern::placeholder, "Nancy sends the deck", false},
      {Pattern::placeholder, "Nathan will check", false},
      {Pattern::placeholder, "nonetheless call Bo", false},
      {Pattern::acceptance, "好的", true},
      {Pattern::acceptance, "嗯嗯，可以", true},
      {Pattern::acceptance, "sure, will do", true},
      {Pattern::acceptance, "i'll take it", true},
      {Pattern::acceptance, "不行", false},
      {Pattern::filler, "嗯嗯嗯", true},
      {Pattern::filler, "嗯好", false},
      {Pattern::filler, "", false},
      {Pattern::proposal, "We suggest a freeze", true},
      {Pattern::proposal, "the proposal stands", true},
      {Pattern::proposal, "建议下周发布", true},
      {Pattern::proposal, "unsuggested", false},
      {Pattern::opinion, "其实我觉得可以", true},
      {Pattern::opinion, "maybe friday", true},
      {Pattern::opinion, "ithink so", false},
      {Pattern::opinion, "we ship friday", false},
      {Pattern::group_you, "you all", true},
      {Pattern::group_you, "you'll both", true},
      {Pattern::group_you, "you", false},
      {Pattern::group_you, "your team", false},
      {Pattern::doer_zh, "{S2}", true},
      {Pattern::doer_zh, "{S2}需要负责", true},
      {Pattern::doer, "{S2} will", true},
      {Pattern::doer, "{S2} send", true},
      {Pattern::doer, "{S2}will", false},
  };
  // A failed row does not stop the loop. The pattern is printed as its number in the enum, next to
  // the text, to tell the rows apart.
  for (const auto& c : cases)
    EXPECT_EQ(patterns::matches(c.pattern, c.text), c.hit) << static_cast<int>(c.pattern) << ": " << c.text;
}

// Text that does not match at its start comes back unchanged, so a caller cannot tell from an
// empty result alone that nothing matched.
TEST(LocalPatterns, DoersAreStrippedFromTheStartOnly) {
  EXPECT_EQ(patterns::strip(Pattern::doer_zh, "{S1}负责整理纪要"), "整理纪要");
  // Only the tag goes here and "will" stays, while the same text under doer is left whole below,
  // because doer needs a space after the tag.
  EXPECT_EQ(patterns::strip(Pattern::doer_zh, "{S2}will send"), "will send");
  EXPECT_EQ(patterns::strip(Pattern::doer_zh, "{S2}"), "");
  EXPECT_EQ(patterns::strip(Pattern::doer, "{S2} will send the slides"), "send the slides");
  // The run of two spaces after "to" goes with the doer, so the rest starts at its first word.
  EXPECT_EQ(patterns::strip(Pattern::doer, "{S2} needs to  go"), "go");
  EXPECT_EQ(patterns::strip(Pattern::doer, "{S2}will send"), "{S2}will send");
  EXPECT_EQ(patterns::strip(Pattern::doer, "then {S2} will"), "then {S2} will");
}

TEST(LocalPatterns, FirstUsersOnManyThreadsShareOneCompilation) {
  std::vector<std::thread> threads;
  // Eight threads add to the count at once, so it has to be atomic.
  std::atomic<int> hits{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { hits += patterns::matches(Pattern::acceptance, "ok") ? 1 : 0; });
  // Joining comes before the count is read, and a thread still joinable when the vector is
  // destroyed would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 8);
}

}  // namespace

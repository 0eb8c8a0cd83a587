// Reading what agent tools print about themselves: model listings in their
// five printed forms, flag lines and their values, refusals.
#include <gtest/gtest.h>

#include "intelligence/offers/help.hpp"
#include "intelligence/offers/listing.hpp"

namespace o = core::intelligence::offers;

namespace {

std::vector<std::string> ids(const std::vector<o::Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(OfferListings, Codex) {
  // The hidden model and the one without a slug are left out together with their efforts, so
  // "secret" and "nope" never appear. gpt-b adds only max, because high is already listed and the
  // empty effort is dropped. The second gpt-a is a duplicate.
  const auto l = o::codex_models(R"({"models":[
    {"slug":"gpt-a","supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}]},
    {"slug":"hidden","visibility":"hide","supported_reasoning_levels":[{"effort":"secret"}]},
    {"name":"no slug","supported_reasoning_levels":[{"effort":"nope"}]},
    {"slug":"gpt-b","supported_reasoning_levels":[{"effort":"high"},{"effort":"max"},{"effort":""}]},
    {"slug":"gpt-a"}]})");
  EXPECT_EQ(ids(l.models), (V{"gpt-a", "gpt-b"}));
  EXPECT_EQ(l.efforts, (V{"low", "high", "max"}));
  EXPECT_FALSE(l.from_catalogue);
  // Only hidden models, text that is not JSON and a "models" that is no array all give an empty
  // list, not a failure.
  EXPECT_TRUE(o::codex_models(R"({"models":[{"slug":"x","visibility":"hide"}]})").models.empty());
  EXPECT_TRUE(o::codex_models("not json").models.empty());
  EXPECT_TRUE(o::codex_models(R"({"models":{}})").models.empty());
}

TEST(OfferListings, TabSeparatedLines) {
  // The heading, the blank line and the line with an empty first column are skipped. A third
  // column and the carriage return are cut off, and the second beta does not change the first
  // one's label.
  const auto m = o::lines("MODEL\tNAME\nalpha\talpha\nbeta\tBeta One\textra\r\ngamma\n\n  \t x\nbeta\tagain\n");
  EXPECT_EQ(ids(m), (V{"alpha", "beta", "gamma"}));
  // A label that only repeats the id is dropped, as if none had been printed.
  EXPECT_EQ(m[0].label, std::nullopt);
  EXPECT_EQ(m[1].label, "Beta One");
  EXPECT_EQ(m[2].label, std::nullopt);
}

TEST(OfferListings, CursorLines) {
  // An id has to stand before " - " and start with a letter. Slashes, dots and hyphens are fine
  // inside it, but "fast 1", "1fast", "ok:" and "bad$" are refused for a space, a leading digit, a
  // colon and a dollar sign.
  EXPECT_EQ(o::cursor_models("Available models:\n  fast-1 - Fast model\nfast 1 - x\n1fast - x\nok: - y\n"
                             "team/big.v2 - Big\nfast-1 - again\nno separator\nbad$ - z\n"),
            (V{"fast-1", "team/big.v2"}));
}

TEST(OfferListings, OpencodeModelLinesAndTheirVariants) {
  // A model line may be followed by a JSON object, on one line or several, that describes it. The
  // disabled "high" is left out and the second "low" is a duplicate. The broken object costs
  // acme/broken its variants but neither its own place nor the models after it. acme/plain, with
  // neither a reasoning mark nor a thinking setting, adds no effort.
  const auto l = o::opencode_models(
      "\"quoted/x\"\n"
      "ACME/BIG\n"
      "acme/big\n"
      "{\n  \"reasoning\": true,\n  \"variants\": {\"low\": {}, \"high\": {\"disabled\": true}}\n}\n"
      "acme/small  extra words\n"
      "{\"variants\": {\"quick\": {\"thinking\": 1}, \"deep\": {}, \"low\": {}}}\n"
      "acme/broken\n"
      "{ not json\n"
      "acme/plain\n"
      "{\"variants\": {\"only\": {}}}\n");
  EXPECT_EQ(ids(l.models), (V{"acme/big", "acme/small", "acme/broken", "acme/plain"}));
  EXPECT_EQ(l.efforts, (V{"low", "quick", "deep"}));
}

TEST(OfferListings, PiColumns) {
  // Provider and model are joined by a slash whether a space, a colon or a slash stood between
  // them, so "acme fast-1" becomes acme/fast-1. A line lacking either half is skipped, as are the
  // heading and the messages.
  EXPECT_EQ(o::pi_models("Provider Model\nacme fast-1\nacme:fast-2\nteam/big extra\n/fast-1\nacme/\nalone\n"
                         "Warning: something\nerror: x\nNo models match pattern q\n\nacme fast-1\n"),
            (V{"acme/fast-1", "acme/fast-2", "team/big"}));
}

TEST(OfferHelp, FlagLines) {
  struct Case {
    std::string_view line;
    bool lists;
  };
  // The flag counts only among the flags that open the line, as a whole name. A mention in another
  // flag's description does not count, nor does the longer "--efforts".
  for (const auto& c : std::vector<Case>{{"  --effort LEVEL  Reasoning effort", true},
                                         {"-e, --effort=LEVEL  Effort", true},
                                         {"--model <m>, --effort <e>  Both", true},
                                         {"--model MODEL  Also takes --effort", false},
                                         {"Use --effort to choose", false},
                                         {"--efforts  Plural", false},
                                         {"", false}})
    EXPECT_EQ(o::lists_flag(c.line, "--effort"), c.lists) << c.line;
}

TEST(OfferHelp, FlagValues) {
  // Gives no value for both of the other outcomes, so the cases that must tell them apart look at
  // the variant directly.
  auto levels = [](std::string_view help) -> std::optional<V> {
    auto v = o::flag_values(help, "--effort");
    if (auto* l = std::get_if<o::Levels>(&v)) return *l;
    return std::nullopt;
  };
  EXPECT_EQ(levels("Options:\n  --effort LEVEL  Reasoning effort (low|medium|high)\n"), (V{"low", "medium", "high"}));
  // The list may stand on an indented line below the flag, and commas serve as well as bars.
  EXPECT_EQ(levels("  --effort LEVEL  Reasoning effort\n      (low, medium, high)\n  --next\n"),
            (V{"low", "medium", "high"}));
  // The flag is there but has no list, which must not be confused with a tool that lacks the flag.
  // The same holds below, where "very high" contains a space and spoils the whole list instead of
  // leaving just "low".
  EXPECT_TRUE(std::holds_alternative<o::Unreadable>(o::flag_values("  --effort LEVEL  Reasoning effort\n", "--effort")));
  EXPECT_TRUE(std::holds_alternative<o::Unreadable>(
      o::flag_values("  --effort LEVEL  Effort (very high, low)\n", "--effort")));
  // The list in brackets belongs to a mention inside the description of --model, so it must not be
  // taken as the values of --effort.
  EXPECT_TRUE(std::holds_alternative<o::NotListed>(
      o::flag_values("  --model M  Model; see --effort (low|high)\n", "--effort")));
}

TEST(OfferHelp, ValueListsAndRefusals) {
  EXPECT_EQ(o::split_values(" low | medium ,high "), (V{"low", "medium", "high"}));
  // One empty part or a quote makes the whole list unusable. Returning the rest would pass off a
  // misread text as the tool's values.
  EXPECT_EQ(o::split_values("a,,b"), std::nullopt);
  EXPECT_EQ(o::split_values("x\"y"), std::nullopt);
  EXPECT_EQ(o::split_values(""), std::nullopt);
  // The list runs to the end of its line. The full stop and the carriage return are not part of
  // "high", and the next line is ignored.
  EXPECT_EQ(o::refusal_values("error: bad value\nValid values are: low, medium, high.\r\nmore"),
            (V{"low", "medium", "high"}));
  EXPECT_EQ(o::refusal_values("Valid values are: low|low|max"), (V{"low", "max"}));
  // Without the word "are" the phrase is not recognised, and nothing is guessed from the list.
  EXPECT_EQ(o::refusal_values("Valid values: low"), std::nullopt);
  EXPECT_TRUE(o::mentions_flag("usage\n  --no-session-persistence  Forget\r\n", "--no-session-persistence"));
  // The flag has to open its line. Inside the brackets of a usage line it does not count.
  EXPECT_FALSE(o::mentions_flag("usage: tool [--no-session-persistence]\n", "--no-session-persistence"));
}

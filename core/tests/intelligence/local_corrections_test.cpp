/*
 * Runs scripted model answers through `minutes::respell` and checks which proposed spellings reach
 * the transcript. `job` wraps two fixed transcript lines, and `respell` queues one answer under
 * the label "fix", runs the pass and leaves its result, counters and the questions asked in a
 * `Respelling` for the test to read. A proposal either changes the line or adds to a counter
 * naming the reason it was refused. One test calls the pass directly, because the helper insists
 * on success.
 */
#include "intelligence/local/minutes/corrections.hpp"

#include <gtest/gtest.h>

#include "intelligence/local_model_fixture.hpp"
#include "intelligence/local_prompts_here.hpp"

namespace {

using namespace core::intelligence::local;
using core::json::Json;
using local_test::ScriptedModel;

// The text of a line starts right after the colon, so expected corrected texts begin with a blank.
const char* const transcript = "[u000001 00:01] S1: hello all\n[u000002 00:05] S2: we tried Quin yesterday\n";

input::Input job(const std::string& glossary, const std::string& context = "") {
  return *input::build("@@QUORVEL-LOCAL minutes en\n@@CONTEXT\n" + context + "\n@@GLOSSARY\n" + glossary +
                       "\n@@TRANSCRIPT\n" + transcript);
}

Json fix(const char* ref, const char* from, const char* to) { return Json{{"ref", ref}, {"from", from}, {"to", to}}; }

struct Respelling {
  minutes::Respelled out;
  minutes::Diagnostics counts;
  ScriptedModel model;
};

// GoogleTest's fatal assertions need a function returning void, so the result travels through `r`.
// The default window makes position 0 leading context and position 1 the only line whose text may
// change.
void respell(Respelling& r, const input::Input& in, ScriptedModel::Answer answer, const minutes::Notes& notes = {},
             minutes::Stretch window = {0, 1, 2}) {
  r.model.on("fix", std::move(answer));
  auto got = minutes::respell(r.model, local_test::prompts_here(), in, window, {}, notes, r.counts);
  ASSERT_TRUE(got);
  r.out = std::move(*got);
}

TEST(LocalCorrections, ProtectedSpellingsFromGlossaryNamesAndAttendees) {
  auto in = *input::build(
      "@@QUORVEL-LOCAL minutes en\n@@CONTEXT\n{\"attendees\": [\"Ada\", {\"name\": \"Lin\"}, 3, {\"role\": \"x\"}]}\n"
      "@@GLOSSARY\n\xEF\xBB\xBF| Qwen | Quin |\n# Heading\n| Zed |  |\n"
      "@@TRANSCRIPT\n[u000001 00:01] S1 Bo: hi\n[u000002 00:02] S2: yo\n");
  // Only the first glossary column counts, so Quin is absent, and the byte order mark does not
  // spoil the first row. The number 3 and the attendee without a name add nothing, while Bo comes
  // from the speaker label. The result is sorted.
  EXPECT_EQ(minutes::protected_spellings(in), (std::vector<std::string>{"Ada", "Bo", "Lin", "Qwen", "Zed"}));
}

TEST(LocalCorrections, ARespellingStandsOnlyWhenConfirmed) {
  {
    Respelling r;
    respell(r, job("| Qwen | |"), Json{{"fixes", {fix("u000002", "Quin", "Qwen")}}});
    EXPECT_EQ(r.out.corrected, (std::vector<std::pair<std::string, std::string>>{{"u000002", " we tried Qwen yesterday"}}));
    ASSERT_EQ(r.out.fixed.size(), 1u);
    EXPECT_EQ(r.counts.at("fix_kept"), 1u);
    const auto& asked = r.model.asked.at(0);
    EXPECT_EQ(asked.label, "fix");
    EXPECT_EQ(asked.max_tokens, 800u);
    // The glossary, the known spellings and the window's own lines fill the prompt in that order.
    // The context line u000001 is neither shown here nor allowed as a ref by the schema below.
    EXPECT_EQ(asked.prompt, "FIX || Qwen | ||Qwen|[u000002 00:05] S2: we tried Quin yesterday");
    EXPECT_EQ(asked.schema["properties"]["fixes"]["items"]["properties"]["ref"]["enum"], Json::array({"u000002"}));
  }
  struct Case { const char* glossary; Json fixes; const char* counted; };
  // Each answer holds one proposal that fails one check. In the first, Quin is itself a glossary
  // spelling and may not be changed; in the last, Qwen is not known from anywhere.
  const Case cases[] = {
      {"| Qwen | |\n| Quin | |", Json::array({fix("u000002", "Quin", "Qwen")}), "fix_protected"},
      // A line of the leading context is no own line.
      {"| Qwen | |", Json::array({fix("u000001", "hello", "Qwen")}), "fix_not_in_line"},
      {"| Qwen | |", Json::array({fix("u000002", "Bob", "Qwen")}), "fix_not_in_line"},
      {"| Qwen | |", Json::array({fix("u000002", "tried", "Qwen")}), "fix_not_same_sound"},
      {"| Other | |", Json::array({fix("u000002", "Quin", "Qwen")}), "fix_no_known_spelling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixes.dump());
    Respelling r;
    respell(r, job(c.glossary), Json{{"fixes", c.fixes}});
    EXPECT_TRUE(r.out.corrected.empty());
    EXPECT_TRUE(r.out.fixed.empty());
    EXPECT_EQ(r.counts.at(c.counted), 1u);
    EXPECT_FALSE(r.counts.contains("fix_kept"));
  }
}

TEST(LocalCorrections, RespellingsThatCancelOutLeaveNothing) {
  minutes::Notes notes;
  // Both spellings are known through the notes and not through the glossary, so each may be a
  // target and neither is protected. With Quin in the glossary the first fix would be refused.
  notes.terms = {{"Qwen", "product", "n"}, {"Quin", "product", "n"}};
  Respelling r;
  respell(r, job(""), Json{{"fixes", {fix("u000002", "Quin", "Qwen"), fix("u000002", "Qwen", "Quin")}}}, notes);
  // The fixes apply in turn: Quin becomes Qwen, then Qwen becomes Quin again. Both count as kept,
  // but the line ends as it began, so it is not reported and its fixes go too.
  EXPECT_EQ(r.counts.at("fix_kept"), 2u);
  EXPECT_TRUE(r.out.corrected.empty());
  EXPECT_TRUE(r.out.fixed.empty());
}

TEST(LocalCorrections, CutOrBrokenAnswersGiveFewerRespellings) {
  {
    Respelling r;
    // The text breaks off inside the second entry, and the complete first entry is still used.
    respell(r, job("| Qwen | |"),
            ScriptedModel::Raw{R"({"fixes": [{"ref": "u000002", "from": "Quin", "to": "Qwen"}, {"ref": "u0000)"});
    EXPECT_EQ(r.out.fixed.size(), 1u);
  }
  {
    Respelling r;
    // This JSON is complete, but its second entry lacks "to". The whole answer is dropped, the
    // good first entry included, and no counter records it.
    respell(r, job("| Qwen | |"), Json{{"fixes", {fix("u000002", "Quin", "Qwen"), Json{{"ref", "u000002"}, {"from", "x"}}}}});
    EXPECT_TRUE(r.out.fixed.empty());
    EXPECT_TRUE(r.counts.empty());
  }
  {
    Respelling r;
    // A failed call is not treated as an empty answer: the error goes back to the caller with its
    // cause.
    r.model.on("fix", Failure::call(core::log::Cause::make("http"), "down"));
    minutes::Diagnostics counts;
    auto got = minutes::respell(r.model, local_test::prompts_here(), job(""), {0, 1, 2}, {}, {}, counts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause().chain(), "local.call.http");
  }
}

}  // namespace

// The context and glossary commands run as the built program.
#include <gtest/gtest.h>

#include "contract/lock.hpp"
#include "clock.hpp"
#include "people_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;
using people_fixture::People;

class Context : public People {};

// A meeting with no stored notes reads as an empty object, not as an error, in both output forms.
TEST_F(Context, ShowsAndReplacesTheNotesWhole) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", ""}});
  auto r = run({"context", s.id()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(json_of(run({"--json", "context", s.id()})), Json::parse(R"({"context":{}})"));

  // The blank lines around the document must not count as content or as a second document. The
  // plain output is the parsed value printed again with an indent of two, so the test compares
  // against `dump(2)` and not against the text that was given.
  const std::string doc = R"({"notes": "budget first"})";
  test_support::spill(scratch.root() / "ok.json", "\n\n" + doc + "\n\n");
  r = run({"--json", "context", s.id(), "--set", (scratch.root() / "ok.json").string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"written":true})"));
  EXPECT_EQ(run({"context", s.id()}).out, Json::parse(doc).dump(2) + "\n");
}

TEST_F(Context, RefusesWhatIsNotOneCheckedDocument) {
  auto s = named("20240101-1000-weekly-aaaa", {{"S1", ""}});
  // An empty `which` stands for the path of the input file, which is only known inside the loop.
  struct Case {
    std::string text;
    std::string code;
    std::string which;
  } cases[] = {
      {"", "bad_context", "line:1"},
      {"[1, 2]", "bad_context", "/"},
      {"{\"notes\": []}\n\n{\"notes\": []}", "bad_context", "line:3"},
      {"\xff\xfe{}", "input_missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path f = scratch.root() / "doc.json";
    test_support::spill(f, c.text);
    auto r = run({"--json", "context", s.id(), "--set", f.string()});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(json_of(r)["error"], c.code);
    EXPECT_EQ(json_of(r)["which"], c.which.empty() ? f.string() : c.which);
  }
  auto r = run({"--json", "context", s.id(), "--set", (scratch.root() / "missing.json").string()});
  EXPECT_EQ(json_of(r)["error"], "input_missing");
  // Standard input, here empty.
  r = run({"--json", "context", s.id(), "--set", "-"});
  EXPECT_EQ(json_of(r)["which"], "line:1");
  // The meeting never had notes, so a file here would mean that one of the refused inputs was
  // written after all.
  EXPECT_FALSE(fs::exists(s.context_path()));

  // Another process holds the meeting: nothing is written.
  test_support::spill(scratch.root() / "ok.json", "{}");
  // The lock is taken in the test's own process and `held` stays in scope past the run, so the
  // program meets a lock that is still held and exits with 7.
  auto held = core::contract::lock::acquire(s.lock_path(), core::clock::system());
  ASSERT_TRUE(held.has_value());
  r = run({"--json", "context", s.id(), "--set", (scratch.root() / "ok.json").string()});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(json_of(r)["error"], "locked");
  EXPECT_FALSE(fs::exists(s.context_path()));
}

class Glossary : public People {};

TEST_F(Glossary, AddsListsAndRemovesTerms) {
  // The alias list mixes the ASCII comma with the full-width one, and both split it. The empty
  // pieces at the end are dropped, the spaces are trimmed, and an alias equal to the spelling is
  // kept, which leaves three.
  auto r = run({"--json", "glossary", "add", " Kubernetes ", "--alias", "Kubernetes, k8s，kube,, "});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"added":true,"hotword":true,"spelling":"Kubernetes"})"));
  r = run({"--json", "glossary"});
  EXPECT_EQ(json_of(r), Json::parse(R"({"entries":[{"spelling":"Kubernetes","aliases":["Kubernetes","k8s","kube"],
                                        "note":null,"hotword":true}]})"));
  // Another width and case is the same term.
  r = run({"--json", "glossary", "add", "ＫＵＢＥＲＮＥＴＥＳ"});
  EXPECT_EQ(json_of(r)["added"], false);
  EXPECT_EQ(run({"glossary", "add", "ＫＵＢＥＲＮＥＴＥＳ"}).out, "\"Kubernetes\" is already in the glossary.\n");

  // Digits keep a term from captions and transcription, which the answer tells.
  r = run({"glossary", "add", "GPT4"});
  EXPECT_NE(r.out.find("Added \"GPT4\" to the glossary. It isn't used for captions or transcription"), std::string::npos)
      << r.out;
  EXPECT_EQ(json_of(run({"--json", "glossary", "add", "GPT5"}))["hotword"], false);

  // Terms are listed in the order they were added, and one without aliases is just its spelling.
  EXPECT_EQ(run({"glossary"}).out, "Kubernetes · Often misheard as: Kubernetes, k8s, kube\nGPT4\nGPT5\n");
  EXPECT_EQ(json_of(run({"--json", "glossary", "remove", "gpt4"})), Json::parse(R"({"removed":true})"));
  // Removing a term that isn't there succeeds with exit code 0; only `removed` tells the
  // difference.
  r = run({"--json", "glossary", "remove", "Nope"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json_of(r), Json::parse(R"({"removed":false})"));
}

TEST_F(Glossary, RefusesATermThatCannotBeARowBeforeLookingForTheLibrary) {
  // `blamed` says whether the plain message on stderr names the argument. An option is named
  // there, while "<spelling>" appears only in the JSON answer.
  struct Case {
    std::vector<std::string> args;
    std::string which;
    bool blamed;
  } cases[] = {
      {{"a|b"}, "<spelling>", false},
      {{"ok", "--alias", "x|y"}, "--alias", true},
      {{"ok", "--note", "two\nlines"}, "--note", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"glossary", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No library at all: the app-data folder names none.
    auto r = scratch.run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.find(c.which) != std::string::npos, c.blamed) << r.err;
    args.insert(args.begin(), "--json");
    EXPECT_EQ(json_of(scratch.run(args))["which"], c.which);
  }
  // A blank spelling is refused by the parser already, as every blank value is.
  EXPECT_EQ(scratch.run({"glossary", "add", "   "}).code, 2);
  // This run does have a library, and its glossary is still empty after all the refusals.
  EXPECT_EQ(json_of(run({"--json", "glossary"})), Json::parse(R"({"entries":[]})"));
}

}  // namespace

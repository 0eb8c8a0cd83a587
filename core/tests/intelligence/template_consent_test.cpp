/*
 * Checks where prompt templates are looked for and which modes need a consent record. The template
 * tests work in a temporary folder, either passing paths straight to candidates or pointing the
 * environment variable at the folder through PromptsEnv. The consent test parses small JSON
 * records into a Config and asks whether they count.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "intelligence/consent.hpp"
#include "intelligence/template.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace template_consent_test {

namespace t = core::intelligence::template_;
using core::contract::session::Kind;

namespace {
// Sets the variable for one scope, or unsets it when given null, and puts the former state back.
// The environment belongs to the whole process, so a leftover value would reach later tests.
struct PromptsEnv {
  explicit PromptsEnv(const char* value) {
    // Copied into a string, because the pointer from getenv may not outlast the setenv below.
    if (const char* was = std::getenv("QUORVEL_PROMPTS_DIR")) old = was;
    if (value) ::setenv("QUORVEL_PROMPTS_DIR", value, 1);
    else ::unsetenv("QUORVEL_PROMPTS_DIR");
  }
  ~PromptsEnv() {
    if (old) ::setenv("QUORVEL_PROMPTS_DIR", old->c_str(), 1);
    else ::unsetenv("QUORVEL_PROMPTS_DIR");
  }
  std::optional<std::string> old;
};
}  // namespace

TEST(Prompts, CandidatesBesideTheExecutable) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  const auto list = t::candidates(std::nullopt, dir / "bin" / "quorvel");
  ASSERT_EQ(list.size(), 2u);
  // Paths compare element by element, so the ".." must stay in the result unresolved.
  EXPECT_EQ(list[0], dir / "bin" / ".." / "share" / "quorvel" / "prompts");
  EXPECT_EQ(list[1], dir / "bin" / ".." / "Resources" / "prompts");
  // An explicit folder replaces the whole list instead of heading it.
  EXPECT_EQ(t::candidates(std::filesystem::path("/x"), dir / "bin" / "q"), std::vector<std::filesystem::path>{"/x"});
  EXPECT_TRUE(t::candidates(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(t::TemplateError(t::TemplateError::NotFound{}).message(), "no prompts directory found; looked in ");
}

TEST(Prompts, EnvironmentFolderAndMissingTemplates) {
  test_support::TempDir dir;
  test_support::spill(dir / "p" / "minutes.md", "M {{lang}}");
  test_support::spill(dir / "p" / "local" / "summary.md", "L");
  PromptsEnv env((dir / "p").c_str());
  // The result is canonical, so the expected path must be too: the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(t::prompts_dir().value(), std::filesystem::canonical(dir / "p"));
  EXPECT_EQ(t::read(*t::prompts_dir(), Kind::minutes).value(), "M {{lang}}");
  auto names = t::prompts_for(Kind::names);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), (std::filesystem::canonical(dir / "p") / "names.md").string() + " is missing");
  // The folder returned is the parent, not its local subfolder, but the template must exist under
  // local: minutes.md lies only beside it and is refused.
  EXPECT_EQ(t::local_prompts_for(Kind::summary).value(), std::filesystem::canonical(dir / "p"));
  EXPECT_FALSE(t::local_prompts_for(Kind::minutes));
}

TEST(Consent, OnlyTheModesThatSendNeedARecord) {
  using core::contract::session::Config;
  using core::contract::session::IntelligenceMode;
  Config config;
  EXPECT_TRUE(core::intelligence::consent::given(config, IntelligenceMode::local));
  EXPECT_FALSE(core::intelligence::consent::given(config, IntelligenceMode::hosted));
  struct Case {
    const char* record;
    bool byok;
  };
  // A record counts for byok when it stands under that key, its time is a string and its version
  // is not blank. The time is not parsed, so "not a time" passes while the number 5 does not.
  const Case cases[] = {
      {R"({"hosted":{"at":"t","version":"1"}})", false},
      {R"({"byok":{"at":"t","version":"  "}})", false},
      {R"({"byok":{"at":5,"version":"1"}})", false},
      {R"({"byok":{"at":"not a time","version":"1"}})", true},
  };
  for (const auto& c : cases) {
    config.consent = core::json::Json::parse(c.record);
    EXPECT_EQ(core::intelligence::consent::given(config, IntelligenceMode::byok), c.byok) << c.record;
  }
}

}  // namespace template_consent_test

// The prompt templates that ship with the program: the built program and the
// installed one find them without being told where; every general template
// renders for a real meeting, and every local one for a job, with no
// placeholder left; both languages' words load.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../library/library_fixture.hpp"
#include "../support/program.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "intelligence/local.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/summary.hpp"
#include "intelligence/local/words.hpp"
#include "intelligence/render.hpp"
#include "json/strict.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace local = core::intelligence::local;
namespace minutes = core::contract::minutes;
using core::contract::session::Session;
using core::json::Json;
using library_test::Env;
using library_test::slurp;

const fs::path shipped = fs::path(QUORVEL_TESTS_DIR).parent_path() / "prompts";

Json json_of(const std::string& out) {
  auto parsed = Json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

// A finished English meeting of two speakers, the second not yet named.
class ShippedPrompts : public ::testing::Test {
 protected:
  ShippedPrompts() {
    lib_ = env_.library("lib", "en");
    meeting_.emplace(env_.meeting(lib_, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z"));
    line("u000001", 1, "S1", "I'm Ann, let's start with the launch.");
    line("u000002", 4, "S2", "I will send the draft to Ann by Friday.");
    core::contract::session::Speakers sp;
    sp.speakers["S1"].seconds = 3;
    sp.speakers["S1"].name = "Ann";
    sp.speakers["S2"].seconds = 3;
    EXPECT_TRUE(meeting_->lock_speakers()->write(sp));
  }

  void line(const std::string& id, double t0, const std::string& speaker, const std::string& text) {
    core::contract::session::TranscriptLine l;
    l.id = id;
    l.t0 = t0;
    l.t1 = t0 + 2;
    l.speaker = speaker;
    l.text = text;
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    EXPECT_TRUE(meeting_->append_transcript(l));
  }

  // The prompt of a task as the program prints it, QUORVEL_PROMPTS_DIR unset.
  std::string prompt(const std::string& task, const std::string& lang, const char* bin = nullptr) {
    program_test::Outcome out;
    const std::vector<std::string> args{"--json", "--library", lib_.string(), "prompt", dir(), task, "--lang", lang};
    if (bin) {
      test_support::Env swap;
      swap.set("QUORVEL_BIN", bin);
      out = program_.run(args);
    } else {
      out = program_.run(args);
    }
    EXPECT_EQ(out.code, 0) << task << ": " << out.out << out.err;
    return json_of(out.out).value("prompt", "");
  }

  std::string dir() const { return meeting_->dir().string(); }

  Env env_;
  program_test::Scratch program_;
  fs::path lib_;
  std::optional<Session> meeting_;
};

void expect_filled(const std::string& text, const std::string& what) {
  EXPECT_FALSE(text.empty()) << what;
  EXPECT_EQ(text.find("{{"), std::string::npos) << what << ":\n" << text;
}

// A shipped template's first line, up to its first placeholder.
std::string head_of(const fs::path& file) {
  const std::string text = slurp(file);
  return text.substr(0, std::min(text.find('\n'), text.find("{{")));
}

TEST_F(ShippedPrompts, TheBuiltProgramRendersEveryGeneralTemplateFromTheShippedFolder) {
  const std::string summary = prompt("summary", "en");
  expect_filled(summary, "summary");
  EXPECT_TRUE(summary.starts_with(head_of(shipped / "summary.md"))) << summary;
  EXPECT_NE(summary.find("[u000002 0:04] S2:I will send the draft"), std::string::npos) << summary;

  const std::string wanted = prompt("minutes", "en");
  expect_filled(wanted, "minutes");
  EXPECT_TRUE(wanted.starts_with(head_of(shipped / "minutes.md"))) << wanted;
  // The answer shape the minutes check takes.
  for (const char* member : {"\"corrections\"", "\"minutes\"", "\"recap\"", "\"next_steps\"", "\"refs\""})
    EXPECT_NE(wanted.find(member), std::string::npos) << member;

  const std::string names = prompt("names", "en");
  expect_filled(names, "names");
  EXPECT_NE(names.find("S1 Ann:I'm Ann"), std::string::npos) << names;

  minutes::Minutes written;
  written.lang = "en";
  written.at = "2024-01-01T11:00:00Z";
  written.summary = "The launch was planned.";
  minutes::NextStep step;
  step.todo = "{S2} sends the draft to {S1}.";
  step.refs = {"u000002"};
  written.next_steps = {step};
  ASSERT_TRUE(minutes::write(meeting_->dir(), written));
  const std::string translate = prompt("translate", "zh");
  expect_filled(translate, "translate");
  EXPECT_NE(translate.find("{S2} sends the draft to {S1}."), std::string::npos) << translate;
}

TEST_F(ShippedPrompts, TheInstalledProgramFindsItsOwnCopy) {
  test_support::TempDir dest{"install"};
  // The test program is <build>/quorvel/quorvel_test.
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const std::string command = "DESTDIR='" + dest.path().string() + "' '" QUORVEL_CMAKE "' --install '" +
                              build.string() + "' --prefix /usr >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path resources = dest.path() / "usr" / "lib" / "quorvel" / "Resources" / "prompts";
  EXPECT_EQ(slurp(resources / "local" / "zh" / "words.json"), slurp(shipped / "local" / "zh" / "words.json"));
  const fs::path bin = dest.path() / "usr" / "lib" / "quorvel" / "Helpers" / "quorvel";
  const std::string got = prompt("minutes", "en", bin.c_str());
  expect_filled(got, "installed minutes");
  EXPECT_TRUE(got.starts_with(head_of(shipped / "minutes.md"))) << got;
}

// Every value a template may name, none of them empty.
core::intelligence::render::Values every_value() {
  core::intelligence::render::Values v;
  v.context = "{\"title\": \"Weekly\"}";
  v.transcript = "[u000001 0:01] S1 Ann:let's start\n[u000002 0:04] S2:I will send the draft";
  v.summaries = "[0:00\u20130:05] The launch was planned.";
  v.minutes = "{\"summary\": \"s\", \"recap\": [], \"next_steps\": []}";
  v.lang = "en";
  v.glossary = "Quorvel | corvel";
  v.when = "2024-01-01, Monday, 10:00\u201310:30 (UTC+00:00)";
  v.interval = "5 minutes";
  return v;
}

TEST(ShippedLocalPrompts, EveryJobTemplateRendersIntoAJobInputOfItsOwnKind) {
  for (const char* job : {"summary", "minutes", "translate", "names"}) {
    const std::string rendered =
        core::intelligence::render::fill(slurp(shipped / "local" / (std::string(job) + ".md")), every_value());
    expect_filled(rendered, job);
    auto input = local::input::build(rendered);
    ASSERT_TRUE(input) << job;
    EXPECT_EQ(input->job, job);
    EXPECT_EQ(input->lang, "en");
    EXPECT_EQ(input->lines.size(), 2u) << job;
    EXPECT_EQ(input->section("GLOSSARY"), "Quorvel | corvel") << job;
  }
  auto translate = local::input::build(
      core::intelligence::render::fill(slurp(shipped / "local" / "translate.md"), every_value()));
  EXPECT_EQ(translate->section("MINUTES"), every_value().minutes);
  auto summary = local::input::build(
      core::intelligence::render::fill(slurp(shipped / "local" / "summary.md"), every_value()));
  EXPECT_EQ(summary->section("SUMMARIES"), every_value().summaries);
}

TEST(ShippedLocalPrompts, BothLanguagesLoadAndEveryPassTemplateFills) {
  // Each pass template with the names its pass gives it.
  const std::vector<std::pair<std::string, local::Pairs>> passes = {
      {"notes", {{"when", "w"}, {"context", "c"}, {"glossary", "g"}, {"transcript", "t"}}},
      {"owner", {{"items", "a1 send the draft"}}},
      {"topics", {{"notes", "n"}}},
      {"assign", {{"topics", "t"}, {"notes", "n"}, {"actions", "a"}}},
      {"write", {{"notes", "n"}}},
      {"steps", {{"when", "w"}, {"calendar", "c"}, {"groups", "g"}}},
      {"overview", {{"topics", "t"}}},
      {"names", {{"transcript", "t"}}},
      {"fix", {{"glossary", "g"}, {"transcript", "t"}}},
  };
  for (const char* lang : {"en", "zh"}) {
    auto prompts = local::words::load(shipped / "local", lang);
    ASSERT_TRUE(prompts) << lang << ": " << prompts.error().said().value_or("");
    EXPECT_EQ(prompts->passes.size(), passes.size()) << lang;
    for (const auto& [name, values] : passes)
      expect_filled(local::minutes::fill_prompt(*prompts, name, values), std::string(lang) + " " + name);
    // The general summary with the local edits laid over it, and the translation.
    for (const char* job : {"summary", "translate"})
      expect_filled(local::summary::fill_prompt(*prompts, job, every_value()), std::string(lang) + " " + job);
    EXPECT_EQ(prompts->jobs.at("summary").find("\"source\""), std::string::npos) << "the edits apply";
  }
}

TEST(ShippedLocalPrompts, TheWordsFilesHoldEveryMember) {
  const std::set<std::string> members = {
      "kinds",  "term_kinds", "owner_status", "name_how", "earlier_head", "own_head", "nobody",   "not_said",
      "kinds_shown", "leave_out", "standing", "group",    "group_item",   "weekdays", "months",   "date",
      "today",  "tomorrow",   "week_day",     "weeks",    "week_line",    "day_sep",  "month_end", "limits"};
  ASSERT_EQ(members.size(), 24u);
  for (const char* lang : {"en", "zh"}) {
    const Json words = json_of(slurp(shipped / "local" / lang / "words.json"));
    std::set<std::string> got;
    for (auto it = words.begin(); it != words.end(); ++it) got.insert(it.key());
    EXPECT_EQ(got, members) << lang;
    EXPECT_EQ(words["limits"].size(), 12u) << lang;
  }
}

}  // namespace

// The on-device writer end to end: the built program writes summaries,
// minutes, translations and name guesses with the local model (our stand-in
// server), every pass asked in its order, the answer checked and filed by the
// minutes job, the events in the meeting's run log; a minutes job killed
// between windows resumes at the next one.
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "contract/minutes/record.hpp"
#include "contract/session/speakers.hpp"
#include "intelligence/local/checkpoint.hpp"
#include "local_fixture.hpp"
#include "support/jobs.hpp"
#include "support/poll.hpp"

namespace {

using namespace local_road;
using core::contract::session::Kind;

const std::vector<Said> release = {
    {"S1", "Let us decide the release date today."},
    {"S2", "I think we ship on Friday, that is decided."},
    {"S1", "Good. I will write the release notes by Thursday."},
    {"S2", "We tried Quin yesterday and it worked."},
    {"S1", "Then Qwen stays in the build."},
};

Json notes_answer() {
  return Json::parse(R"({
    "points": [{"topic": "Release", "kind": "decision", "what": "Ship on Friday", "decided_ref": "u000002",
                "refs": ["u000001", "u000002"]}],
    "actions": [{"todo": "Write the release notes", "when_said": "by Thursday", "refs": ["u000003"]}],
    "terms": [{"spelling": "Qwen", "kind": "product", "note": "the model in the build"}]})");
}

// Every answer of a minutes job, by the pass that asks for it; `fix_delay` slows the fourth window's respelling.
Json minutes_script(int fix_delay_ms = 0) {
  Json by_name = Json::object();
  auto many = [](const Json& answer, int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(reply(answer));
    return list;
  };
  by_name["notes"] = many(notes_answer(), 40);
  by_name["owner"] = many(Json{{"items", Json::array()}}, 10);
  by_name["fix"] = many(Json{{"fixes", {{{"ref", "u000004"}, {"from", "Quin"}, {"to", "Qwen"}}}}}, 10);
  if (fix_delay_ms) by_name["fix"][3]["delay_ms"] = fix_delay_ms;
  by_name["topics"] = many(Json{{"topics", {"Release"}}}, 2);
  by_name["assign"] = many(Json{{"n1", "Release"}, {"a1", "Release"}}, 2);
  by_name["write"] = many(Json{{"point", "We ship on Friday."}}, 2);
  by_name["steps"] = many(Json{{"steps", {{{"id", "g1"}, {"todo", "Write the release notes"}, {"due", "Thursday"}}}}}, 2);
  by_name["overview"] = many(Json{{"summary", "The team agreed to ship on Friday."}}, 2);
  return Json{{"by_name", by_name}};
}

TEST_F(LocalRoad, MinutesAreWrittenPassByPassAndFiled) {
  script(minutes_script());
  const fs::path lib = env_.library_with("lib", local_config);
  const Session s = meeting(lib, "20240101-1000-weekly-ab12", release);
  auto out = run({"--library", lib.string(), "minutes", s.dir().string()});
  ASSERT_EQ(out.code, 0) << out.out << out.err << run_log(s);
  // The respelling of Quin stands: the line is corrected and the term comes with its heard spelling.
  EXPECT_EQ(out.out, "The minutes are written.\nCorrected 1 line of the transcript.\nAdded 1 term to the glossary.\n");
  auto minutes = core::contract::minutes::read(s.dir(), "en");
  ASSERT_TRUE(minutes && *minutes);
  EXPECT_EQ((*minutes)->summary, "The team agreed to ship on Friday.");
  ASSERT_EQ((*minutes)->recap.size(), 1u);
  EXPECT_EQ((*minutes)->generated_by.mode, core::contract::session::GeneratedBy::local);
  EXPECT_NE(slurp(s.dir() / "meeting.md").find("ship on Friday"), std::string::npos);
  const auto names = asked();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "notes");
  EXPECT_EQ(names.back(), "overview");
  const std::string log = run_log(s);
  EXPECT_TRUE(test_support::has_line(log, "local_model_started", "task=minutes"));
  EXPECT_TRUE(test_support::has_line(log, "local_minutes", "windows=1 resumed_at=0"));
  EXPECT_TRUE(test_support::has_line(log, "local_minutes", "fix_kept=1"));
  // The finished job leaves no checkpoint behind.
  EXPECT_TRUE(!fs::exists(env_.app() / "run" / "local") || fs::is_empty(env_.app() / "run" / "local"));
}

TEST_F(LocalRoad, ChineseMinutesOnTheirOwnPrompts) {
  script(minutes_script());
  const fs::path lib = env_.library_with("lib", R"({"library_version": 2, "default_lang": "zh", "intelligence": {"mode": "local"}})");
  const Session s = meeting(lib, "20240101-1000-weekly-ab12",
                            {{"S1", "我们今天定一下发布日期。", "zh"}, {"S2", "周五发布，就这么定了。", "zh"},
                             {"S1", "好，我周四前写发布说明。", "zh"}, {"S2", "昨天试了Quin，可以用。", "zh"},
                             {"S1", "那Qwen就留在版本里。", "zh"}});
  auto out = run({"--library", lib.string(), "minutes", s.dir().string()});
  ASSERT_EQ(out.code, 0) << out.out << out.err << run_log(s);
  auto minutes = core::contract::minutes::read(s.dir(), "zh");
  ASSERT_TRUE(minutes && *minutes);
  EXPECT_TRUE(test_support::has_line(run_log(s), "local_minutes", "windows=1"));
}

// Five lines of 3,500 words each, the speakers taking turns: one window each.
std::vector<Said> five_long_lines() {
  std::vector<Said> lines;
  for (int i = 0; i < 5; ++i) {
    std::string text;
    for (int w = 0; w < 3500; ++w) text += (w % 7 ? "word " : "Quin ");
    lines.push_back({i % 2 ? "S2" : "S1", text + "end."});
  }
  return lines;
}

// Five windows of one long line each; the fourth window's respelling is slow, the job killed while it waits.
TEST_F(LocalRoad, AKilledMinutesJobResumesAtTheNextWindow) {
  const std::vector<Said> long_lines = five_long_lines();
  script(minutes_script(30'000));
  const fs::path lib = env_.library_with("lib", local_config);
  const Session s = meeting(lib, "20240101-1000-weekly-ab12", long_lines);
  const pid_t job = start({"--library", lib.string(), "minutes", s.dir().string()});
  const fs::path folder = env_.app() / "run" / "local";
  auto windows_saved = [&]() -> std::size_t {
    if (!fs::exists(folder)) return 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      auto j = Json::parse(slurp(e.path()), nullptr, false);
      if (j.is_object() && j.contains("done")) return j["done"].size();
    }
    return 0;
  };
  // Killed while it waits for the fourth window's slow respelling: three
  // windows saved, and that request already in the server's hands, so none
  // of the killed job's requests is counted as the next run's.
  auto fixes_asked = [&] {
    const auto names = asked();
    return std::count(names.begin(), names.end(), std::string("fix"));
  };
  ASSERT_TRUE(test_support::wait_for([&] { return windows_saved() == 3 && fixes_asked() == 4; },
                                     std::chrono::seconds(120)))
      << windows_saved() << " windows saved, " << fixes_asked() << " respellings asked\n" << run_log(s);
  ::kill(job, SIGKILL);
  int status = 0;
  ::waitpid(job, &status, 0);
  EXPECT_EQ(windows_saved(), 3u);

  script(minutes_script());
  auto resumed = run({"--library", lib.string(), "minutes", s.dir().string()});
  ASSERT_EQ(resumed.code, 0) << resumed.out << resumed.err << run_log(s);
  EXPECT_TRUE(test_support::has_line(run_log(s), "local_minutes", "windows=5 resumed_at=3"));
  const auto names = asked();
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string("fix")), 2);

  // The same meeting written at one go gives the same minutes.
  const fs::path other = env_.library_with("other", local_config);
  const Session whole = meeting(other, "20240101-1000-weekly-ab12", long_lines);
  script(minutes_script());
  auto at_once = run({"--library", other.string(), "minutes", whole.dir().string()});
  ASSERT_EQ(at_once.code, 0) << at_once.err;
  auto a = core::contract::minutes::read(s.dir(), "en");
  auto b = core::contract::minutes::read(whole.dir(), "en");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->summary, (*b)->summary);
  EXPECT_EQ((*a)->recap, (*b)->recap);
  EXPECT_EQ((*a)->next_steps, (*b)->next_steps);
  EXPECT_EQ(slurp(s.dir() / "transcript.md"), slurp(whole.dir() / "transcript.md"));
}

// While a long minutes job runs, status says which part is under way and
// about how long is left, in words and in JSON; Ctrl-C then gives the job up.
TEST_F(LocalRoad, StatusShowsTheRunningPartAndTheTimeLeft) {
  const std::vector<Said> long_lines = five_long_lines();
  script(minutes_script(30'000));
  const fs::path lib = env_.library_with("lib", local_config);
  const Session s = meeting(lib, "20240101-1000-weekly-ab12", long_lines);
  const pid_t job = start({"--library", lib.string(), "minutes", s.dir().string()});
  // The fourth window's respelling is held back: the job sits in part 4 of 6.
  auto at_part = [&]() -> std::optional<Json> {
    auto state = s.read_state();
    if (!state) return std::nullopt;
    for (const auto& p : state->pending_intelligence)
      if (p.running && p.running->part == 4u) return Json::parse(run({"--json", "--library", lib.string(), "status", s.dir().string()}).out, nullptr, false);
    return std::nullopt;
  };
  std::optional<Json> seen;
  ASSERT_TRUE(test_support::wait_for([&] { return (seen = at_part()).has_value(); }, std::chrono::seconds(120)));
  const std::string row = seen->dump();
  EXPECT_NE(row.find(R"("part":4,"parts":6,"eta_s":)"), std::string::npos) << row;

  const std::regex en(R"(Part 4 of 6 · (About .+ left|Less than a minute left)\.)");
  const auto words = run({"--library", lib.string(), "status", s.dir().string()});
  EXPECT_TRUE(std::regex_search(words.out, en)) << words.out;

  ::kill(job, SIGINT);
  const auto stopped = program_.wait(job);
  EXPECT_EQ(stopped.code, 1) << stopped.out << stopped.err;
}

TEST_F(LocalRoad, AnIntervalSummaryIsOnePass) {
  script(Json{{"by_name", {{"summary", Json::array({reply(Json{{"summary", "They fixed the date."},
                                                               {"background", {{{"term", "Qwen"}, {"text", "a model"}}}}})})}}}});
  const fs::path lib = env_.library_with("lib", local_config);
  const Session s = meeting(lib, "20240101-1000-weekly-ab12", release);
  auto out = run({"--library", lib.string(), "summarize", s.dir().string(), "--range", "0:60"});
  ASSERT_EQ(out.code, 0) << out.out << out.err << run_log(s);
  EXPECT_EQ(asked(), std::vector<std::string>{"summary"}) << out.out << out.err << run_log(s);
  EXPECT_NE(slurp(s.dir() / "summaries.md").find("They fixed the date."), std::string::npos);
  EXPECT_TRUE(test_support::has_line(run_log(s), "local_model_started", "task=summary"));
}

TEST_F(LocalRoad, MinutesAreTranslatedIntoTheOtherLanguage) {
  script(minutes_script());
  const fs::path lib = env_.library_with("lib", local_config);
  const Session s = meeting(lib, "20240101-1000-weekly-ab12", release);
  ASSERT_EQ(run({"--library", lib.string(), "minutes", s.dir().string()}).code, 0);
  script(Json{{"by_name", {{"translate", Json::array({reply(Json::parse(R"({"summary": "团队同意周五发布。"})"))})}}}});
  auto out = run({"--library", lib.string(), "minutes", s.dir().string(), "--lang", "zh"});
  ASSERT_EQ(out.code, 0) << out.out << out.err << run_log(s);
  EXPECT_EQ(asked(), std::vector<std::string>{"translate"});
  auto zh = core::contract::minutes::read(s.dir(), "zh");
  ASSERT_TRUE(zh && *zh);
  EXPECT_EQ((*zh)->summary, "团队同意周五发布。");
}

TEST_F(LocalRoad, UnnamedSpeakersGetNamesSaidInTheirLines) {
  script(Json{{"by_name", {{"names", Json::array({reply(Json{{"names", {{{"line", "u000002"}, {"name", "Lena"}, {"how", "addressed"}},
                                                                        {{"line", "u000001"}, {"name", "Max"}, {"how", "addressed"}}}}})})}}}});
  const fs::path lib = env_.library_with("lib", local_config);
  core::contract::session::State state = library_test::Env::done_state();
  state.pending_intelligence = {test_support::job(Kind::names, "en")};
  const Session s = meeting(lib, "20240101-1000-weekly-ab12",
                            {{"S1", "Hello, here is Tom."}, {"S2", "I am Lena from sales."}, {"S1", "Welcome."}}, state);
  env_.remember(lib.string());
  auto out = run({"_owed"});
  ASSERT_EQ(out.code, 0) << out.out << out.err << run_log(s);
  EXPECT_EQ(asked(), std::vector<std::string>{"names"});
  EXPECT_TRUE(test_support::has_line(run_log(s), "local_names", "names_not_said=1"));
}

}  // namespace

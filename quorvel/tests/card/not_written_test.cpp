// The sentence that a queued job was not written: how the job is named, the
// command that redoes it, and the advice for its last error. Also whether the
// local model's files can be named.
#include "strings/not_written.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/local_model.hpp"
#include "support/jobs.hpp"

namespace strings = quorvel::strings;
namespace session = core::contract::session;
using quorvel::strings::Cmd;
using quorvel::strings::Lang;

namespace {

using test_support::job;

// Starts from the settings a new library in `lang` would get and overrides only the intelligence
// mode. Tests that need an endpoint, model or agent set those fields on the copy they get back.
session::Config config(session::IntelligenceMode mode, std::string lang = "en") {
  auto c = session::Config::for_new_library(lang);
  c.intelligence.mode = mode;
  return c;
}

// Each row is worded in both languages, with "en" passed as the language to compare the job with.
// Minutes in "en" go without a language name, while "zh" and even "fr" come out as Chinese, so the
// wording knows just two languages. A translation names its language even when it is "en".
TEST(NotWritten, JobNames) {
  using K = session::Kind;
  // The summary rows pin how a range is read. " 3599.4 : 3725 " is accepted despite its spaces:
  // 3725 s is 1 h, 2 min and 5 s, so it ends at 1:02:05, and the hour shows only on the side that
  // reaches one. An end before its start (5:3), a negative start, a leading plus or a second colon
  // makes the range unusable; the name then falls back to the wording without times, where
  // `since_start` picks between the two phrases. "-0" still counts as zero.
  const struct {
    session::Pending job;
    bool since_start;
    std::string en, zh;
  } cases[] = {
      {job(K::minutes, "en"), false, "the minutes", "纪要"},
      {job(K::minutes, "zh"), false, "the Chinese minutes", "中文纪要"},
      {job(K::minutes, "fr"), false, "the Chinese minutes", "中文纪要"},
      {job(K::translate, "en"), false, "the English minutes", "英文纪要"},
      {job(K::names, "en"), false, "guessing who the speakers are", "按会上内容猜说话人的名字"},
      {job(K::summary, "en", "0:300"), false, "the summary of 0:00–5:00", "0:00–5:00 的小结"},
      {job(K::summary, "en", " 3599.4 : 3725 "), false, "the summary of 59:59–1:02:05", "59:59–1:02:05 的小结"},
      {job(K::summary, "en"), true, "the summary since the meeting started", "会议开始以来的小结"},
      {job(K::summary, "en"), false, "the summary since the last one", "上次小结之后的小结"},
      {job(K::summary, "en", "5:3"), false, "the summary since the last one", "上次小结之后的小结"},
      {job(K::summary, "en", "-1:5"), true, "the summary since the meeting started", "会议开始以来的小结"},
      {job(K::summary, "en", "+1:5"), false, "the summary since the last one", "上次小结之后的小结"},
      {job(K::summary, "en", "-0:5"), false, "the summary of 0:00–0:05", "0:00–0:05 的小结"},
      {job(K::summary, "en", "1:2:3"), false, "the summary since the last one", "上次小结之后的小结"},
  };
  // All rows share these two checks, so the expected text is streamed to show which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(strings::job_name(Lang::en, c.job, "en", c.since_start), c.en) << c.en;
    EXPECT_EQ(strings::job_name(Lang::zh, c.job, "en", c.since_start), c.zh) << c.zh;
  }
}

// A translation and a guess at names are both redone by the minutes command, and the translation's
// range is dropped; only a summary carries `--range`. `--lang` appears only when the job's
// language differs from the "en" passed in.
TEST(NotWritten, RetryCommands) {
  using K = session::Kind;
  const Cmd plain;
  // The commands are meant to be pasted into a shell, so a value with a space, `;` or `$(` must
  // arrive as one single-quoted argument. Plain values such as m1 and 0:300 stay bare.
  const struct {
    session::Pending job;
    std::string meeting;
    std::string command;
  } cases[] = {
      {job(K::minutes, "en"), "m1", "quorvel minutes m1"},
      {job(K::minutes, "zh"), "m1", "quorvel minutes m1 --lang zh"},
      {job(K::translate, "zh", "0:300"), "m1", "quorvel minutes m1 --lang zh"},
      {job(K::names, "en"), "m1", "quorvel minutes m1"},
      {job(K::summary, "en", "0:300"), "m1", "quorvel summarize m1 --range 0:300"},
      {job(K::summary, "zh"), "weekly sync", "quorvel summarize 'weekly sync' --lang zh"},
      {job(K::minutes, "en; rm -rf x"), "m1", "quorvel minutes m1 --lang 'en; rm -rf x'"},
      {job(K::summary, "en", "0:3 $(x)"), "m1", "quorvel summarize m1 --range '0:3 $(x)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::retry_command(plain, c.meeting, c.job, "en"), c.command);
}

TEST(NotWritten, AdviceForTheLastError) {
  // Makes a minutes job that differs only in its last error and time limit. Without a limit the
  // agent's advice speaks of 60 minutes; with 15 it says 15.
  auto failed = [](std::optional<std::string> error, std::optional<std::uint32_t> limit = std::nullopt) {
    auto j = job(session::Kind::minutes, "en");
    j.last_error = std::move(error);
    j.limit_min = limit;
    return j;
  };
  auto byok = config(session::IntelligenceMode::byok);
  // Capitals, port and path are there on purpose: the advice names just the host in lower case,
  // while the setup command must repeat the endpoint exactly as it was given.
  byok.intelligence.endpoint = "https://API.Example.com:8443/v1";
  byok.intelligence.model = "big-model";
  auto harness = config(session::IntelligenceMode::harness);
  harness.intelligence.agent = "coder";
  const auto local = config(session::IntelligenceMode::local);
  const Cmd plain;
  // The advice embeds this ready-made command where writing again is the remedy; for a rejected
  // model it gives the setup command instead.
  const std::string retry = "quorvel minutes m1";
  // Rows point at the configs above, which must outlive the loop. A missing error and an unknown
  // code share the same general advice.
  const struct {
    session::Pending job;
    const session::Config* config;
    std::string advice;
  } cases[] = {
      {failed(std::nullopt), &local, "Run quorvel minutes m1 to try again and see why."},
      {failed("something_new"), &local, "Run quorvel minutes m1 to try again and see why."},
      {failed("local_model_busy"), &local,
       "The local model was busy with another meeting. To write it again, run quorvel minutes m1."},
      {failed("agent_timed_out"), &harness,
       "coder was stopped at the 60-minute limit. To write it again, run quorvel minutes m1."},
      {failed("agent_timed_out", 15), &harness,
       "coder was stopped at the 15-minute limit. To write it again, run quorvel minutes m1."},
      // The rejected model is never offered again; the key's advice carries it.
      {failed("bad_model"), &byok,
       "The model “big-model” isn't available on api.example.com. Choose another one. To set it up again, run "
       "quorvel setup --mode byok --endpoint 'https://API.Example.com:8443/v1' --model <model>."},
      {failed("library_broken"), &local,
       "This library's settings couldn't be read at the time. To write it again, run quorvel minutes m1."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strings::fix_advice(Lang::en, c.job, false, *c.config, plain, retry), c.advice) << c.advice;
  // Only two fragments are checked, so the rest of the wording can change. The model is kept in
  // the command because the key was refused, not the model.
  const auto key = strings::fix_advice(Lang::en, failed("bad_key"), false, byok, plain, retry);
  EXPECT_NE(key.find("api.example.com"), std::string::npos) << key;
  EXPECT_NE(key.find("--model big-model"), std::string::npos) << key;
}

// Joins the job's name, the advice and the retry command. The library's language is "zh" like the
// job's, so the command has no `--lang`, even in the English sentence: the language of the
// sentence plays no part in it.
TEST(NotWritten, TheWholeSentence) {
  auto j = job(session::Kind::summary, "zh", "0:300");
  j.last_error = "local_model_failed";
  const auto local = config(session::IntelligenceMode::local, "zh");
  EXPECT_EQ(strings::not_written_sentence(Lang::en, "m1", j, false, false, local, Cmd{}),
            "The summary of 0:00–5:00 couldn't be written. The local model didn't run properly. To check it, run "
            "quorvel doctor. Then, to write it again, run quorvel summarize m1 --range 0:300.");
  EXPECT_EQ(strings::not_written_sentence(Lang::zh, "m1", j, false, false, local, Cmd{}),
            "0:00–5:00 的小结没有生成出来。本地模型没有正常运行，请先运行 quorvel doctor 检查它。"
            "然后再生成一次：quorvel summarize m1 --range 0:300");
}

TEST(LocalModelFiles, NeedTheManifestAndItsLocalModel) {
  // The built-in manifest reads; its server has no build for this machine.
  ASSERT_FALSE(core::models::local_model_files());
  EXPECT_EQ(core::models::local_model_files().error(), "models.json has no entry named llama");
  EXPECT_EQ(core::models::local_model_files_in("", "/nowhere").error(), "models.json");
  // Text that is not valid JSON is reported by the file's name alone.
  EXPECT_EQ(core::models::local_model_files_in("{ broken", "/nowhere").error(), "models.json");
  const auto none = core::models::local_model_files_in(R"({"models": []})", "/nowhere");
  ASSERT_FALSE(none.has_value());
  // A manifest that parses but lists no model must fail with a different message from an
  // unreadable one.
  EXPECT_NE(none.error(), "models.json");
  // A local model pinned to another platform is not this machine's.
  const auto elsewhere = core::models::local_model_files_in(
      R"({"models": [{"name": "chat", "version": "1", "kind": "llm", "platform": "macos-aarch64",
                      "files": [], "sources": []}]})",
      "/nowhere");
  ASSERT_FALSE(elsewhere.has_value());
  // Comparing the two errors, instead of spelling one out, pins that a model for another platform
  // is treated just like no model at all.
  EXPECT_EQ(elsewhere.error(), none.error());
}

}  // namespace

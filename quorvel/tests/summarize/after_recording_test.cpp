// After a recording is finished the recorder starts `_after` in the
// background, which writes the owed minutes through the library's endpoint.
#include <gtest/gtest.h>

#include "../intel/chat_server.hpp"
#include "../recorder/recorder_fixture.hpp"
#include "contract/minutes/record.hpp"
#include "json/strict.hpp"
#include "support/log_text.hpp"
#include "../support/models.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using recorder_test::Recorder;
using recorder_test::speech_wav;

std::string openai_reply(const std::string& text) {
  // `text` is itself JSON but travels as a string inside `content`, so `dump` escapes its quotes
  // and the receiver has to parse twice.
  return Json{{"choices", {{{"message", {{"content", text}}}}}}, {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}}
      .dump();
}

}  // namespace

TEST(AfterRecording, TheRecordersFinishingStartsTheJobThatWritesTheMinutes) {
  Recorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  intel_test::ChatServer server;
  // Only one reply is scripted, which fits the single request expected at the end.
  server.script({{200, openai_reply(R"({"corrections":[],"minutes":{"summary":"The plan was agreed.","recap":[],"next_steps":[]}})")}});
  // The library is the meeting folder's parent. Its config sends requests to the local server and
  // records consent for the byok mode it selects.
  test_support::spill(r.meeting().parent_path() / ".quorvel" / "config.json",
                      Json{{"library_version", 2},
                           {"default_lang", "en"},
                           {"intelligence", {{"mode", "byok"}, {"endpoint", server.base() + "/v1"}, {"model", "m"}}},
                           {"consent", {{"byok", {{"at", "2024-01-01T00:00:00Z"}, {"version", "1"}}}}}}
                          .dump());
  auto meta = r.meeting_session().read_meta();
  ASSERT_TRUE(meta);
  // Matches the file: source given on the command line below; the rest of the metadata is written
  // back as it was read.
  meta->sources = {core::contract::session::Source::file};
  ASSERT_TRUE(r.meeting_session().write_meta(*meta));
  const fs::path prompts = r.root() / "prompts";
  test_support::spill(prompts / "minutes.md", "Write the minutes.\n{{transcript}}");
  const fs::path wav = speech_wav(r.root(), "talk", "good morning everyone and welcome to the plan", "en-us", 5.0);

  const pid_t kid = r.spawn("", {"_run", r.meeting().string(), "--source", "file:" + wav.string()},
                            {"QUORVEL_PROMPTS_DIR=" + prompts.string()}, r.root() / "recorder.out", wav);
  int status = 0;
  // WNOHANG makes each check return at once, so the timeout can take effect if the recorder hangs.
  // The child is reaped by the call that returns its id, and that call also fills in `status`.
  ASSERT_TRUE(test_support::wait_for([&] { return ::waitpid(kid, &status, WNOHANG) == kid; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output() << r.log_text();

  // The recorder has gone; its background job writes the minutes on its own.
  EXPECT_TRUE(test_support::has_line(r.log_text(), "intelligence_started")) << r.log_text();
  ASSERT_TRUE(test_support::wait_for(
      [&] {
        // Two conditions in one: the read succeeded, and it found minutes. The file may not exist
        // yet on early tries.
        auto minutes = core::contract::minutes::read(r.meeting(), "en");
        return minutes && *minutes;
      },
      std::chrono::seconds(60)))
      << r.log_text();
  // The finished recording must lead to exactly one request, so the minutes are not asked for
  // twice.
  EXPECT_EQ(server.seen().size(), 1u);
  // Polls again because the minutes can be readable before the job has taken its entry off the
  // pending list.
  ASSERT_TRUE(test_support::wait_for(
      [&] {
        auto s = r.state();
        return s && std::none_of(s->pending_intelligence.begin(), s->pending_intelligence.end(),
                                 [](const auto& p) { return p.kind == core::contract::session::Kind::minutes; });
      },
      std::chrono::seconds(10)));
}

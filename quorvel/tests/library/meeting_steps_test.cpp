// The shared steps of meeting commands: the meeting context, --lang, the
// unreadable-files report, the refresh after a change, and the row words.
#include "library/meeting_steps.hpp"

#include <set>

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace meeting_steps_test {

using namespace quorvel::cli;
using namespace library_test;
using core::contract::view::RowState;
using quorvel::strings::table::text_by_id;
namespace sentence = quorvel::strings::sentence;

TEST(LangOption, GivenOrTheLibrarys) {
  Env env;
  Config config;
  config.default_lang = "En";
  // Starts as a failure, so only a result from lang_option can turn it into a value.
  std::expected<std::string_view, Failure> got = std::unexpected(Failure{});
  // The option string is a temporary that is gone when the next line reads `got`. The returned
  // view must therefore point at text that outlives the argument, never into it.
  got = lang_option(std::string(" EN "), config, Lang::en);
  EXPECT_EQ(got, "en");
  got = lang_option(std::string("zh"), config, Lang::en);
  EXPECT_EQ(got, "zh");
  // With no option the library's own "En" is used, in lower case like a given one.
  got = lang_option(std::nullopt, config, Lang::en);
  EXPECT_EQ(got, "en");
  config.default_lang = "fr";
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  got = lang_option(std::nullopt, config, Lang::en);
  EXPECT_EQ(got, "zh");  // the fallback: no app library, so the system language

  // Blank text is refused and does not count as leaving the option out. "zh-CN" is refused too,
  // although the system setting zh_CN.UTF-8 is understood as Chinese.
  for (std::string bad : {"", "  ", "english", "zh-CN"}) {
    auto j = env.run([&] {
                 got = lang_option(bad, config, Lang::zh);
                 if (!got) (void)emit(json_mode(Lang::zh), got.error());
               }).json();
    EXPECT_EQ(got.error().exit, Exit::usage) << bad;
    // Comparing the whole dump pins the order of the fields and rules out extra ones. "which"
    // repeats the option as typed, spaces included.
    EXPECT_EQ(j.dump(),
              Json({{"error", "bad_lang"}, {"which", bad}, {"fix", text_by_id(Lang::zh, sentence::lang_only_zh_or_en)}})
                  .dump());
  }
  auto p = env.run([&] { (void)emit(sentences(), lang_option(std::string("x"), config, Lang::en).error()); });
  EXPECT_EQ(p.err, std::string(text_by_id(Lang::en, sentence::lang_only_zh_or_en)) + "\n");  // no blame line
}

TEST(MeetingContext, APathChoosesTheLibrary) {
  Env env;
  const fs::path lib = env.library("lib", "zh");
  env.meeting(lib, "m1", "One", "2024-01-01T10:00:00Z");
  std::expected<MeetingContext, Failure> got = std::unexpected(Failure{});
  // For failing lookups only: it parses the printed JSON, and a success prints none. Lookups that
  // should succeed call library_and_meeting directly.
  const auto reported = [&](const char* name) {
    return env
        .run([&] {
          got = library_and_meeting(std::nullopt, std::string(name), Lang::en);
          if (!got) (void)emit(json_mode(), got.error());
        })
        .json();
  };
  got = library_and_meeting(std::nullopt, (lib / "m1").string(), Lang::en);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->library, fs::canonical(lib));
  EXPECT_EQ(got->config.default_lang, "zh");
  EXPECT_EQ(got->meeting.id(), "m1");
  EXPECT_EQ(got->prefix, quorvel::strings::Cmd::of(fs::canonical(lib)));

  // A title says nothing about where its library is. With no option and no app config the lookup
  // stops at no_library, and the same title is found once the library is remembered below.
  auto j = reported("One");
  EXPECT_EQ(got.error().exit, Exit::failed);
  EXPECT_EQ(j["error"], "no_library");

  env.remember(lib.string());
  got = library_and_meeting(std::nullopt, std::string("One"), Lang::en);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meeting.id(), "m1");
  // Now the library is found but the meeting isn't, which counts as a usage error and not as a
  // failed run.
  j = reported("Two");
  EXPECT_EQ(got.error().exit, Exit::usage);
  EXPECT_EQ(j["error"], "no_such_session");
}

TEST(MeetingSteps, UnreadableFilesAndTheRefresh) {
  Env env;
  const fs::path lib = env.library("lib", "en");
  auto s = env.meeting(lib, "m1", "One", "2024-01-01T10:00:00Z");
  // A JSON line cut off after its key, so reading the transcript fails and gives a real error to
  // report.
  spill(s.transcript_path(), "{\"id\":\n");
  auto read = s.read_transcript();
  ASSERT_FALSE(read);
  int code = 0;
  auto j = env.run([&] {
              code = emit(json_mode(), package_corrupt(Lang::en, s.id(), read.error(), "transcript.jsonl"));
            }).json();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(j["error"], "package_corrupt");
  EXPECT_EQ(j["which"], "m1");
  EXPECT_EQ(j["fix"], text_by_id(Lang::en, sentence::meeting_files_unreadable));
  EXPECT_EQ(j["detail"], "transcript.jsonl: " + read.error().message());

  // Takes the unreadable transcript away before the refresh, which then succeeds for a meeting
  // with no transcript file. The library is passed explicitly because this test has no app config.
  fs::remove(s.transcript_path());
  auto context = library_and_meeting(lib.string(), std::string("m1"), Lang::en);
  ASSERT_TRUE(context);
  EXPECT_TRUE(regenerated(*context, core::clock::system(), Lang::en));
  EXPECT_TRUE(fs::exists(s.dir() / "meeting.md"));
}

TEST(MeetingSteps, RowStateWords) {
  // Listed in the order of the RowState values, since the loop casts each index to the enum:
  // "idle" is 0, "crashed" 5 and "done" 13. A state inserted in the middle shifts all later ones,
  // and one added after the last is not checked until its word is added here.
  const std::vector<std::string> words{"idle",      "recording",     "transcribing", "finalizing", "not_saved",
                                       "crashed",   "capture_lost",  "disk_full",    "failed",     "stopped_early",
                                       "no_voice",  "nothing_recognised", "no_transcript", "done"};
  for (std::size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(row_state_word(static_cast<RowState>(i)), words[i]);
}

}  // namespace meeting_steps_test

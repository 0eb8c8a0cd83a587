// The endpoint back end built from a library's settings, each refusal with
// its code, the thing at fault and its exit code; and the reports of a job
// that failed after it started.
#include "intel/backend.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../library/library_fixture.hpp"
#include "intel/report.hpp"
#include "intelligence/keychain.hpp"

namespace {

namespace kc = core::intelligence::keychain;
namespace task = core::intelligence::task;
using library_test::Env;
using library_test::json_mode;
using quorvel::intel::Config;

// An in-memory keychain that the tests fill through its public fields. A set error wins over the
// stored items, so one object can play a working store or one that fails on every read.
class Store : public kc::Keychain {
 public:
  // The transparent comparator lets read look up a string_view directly, without building a
  // std::string first.
  std::map<std::string, std::string, std::less<>> items;
  std::optional<kc::KeychainError> broken;
  // Gives three distinct outcomes: the error when broken is set, an empty optional when the name
  // is absent, and otherwise a copy of the stored value.
  std::expected<std::optional<std::string>, kc::KeychainError> read(std::string_view name) const override {
    if (broken) return std::unexpected(*broken);
    auto it = items.find(name);
    // An absent name is a successful read with nothing in it, not an error. The "keychain:other"
    // case relies on this to reach the refusal for a missing key rather than the one for a failing
    // store.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Reports success but keeps nothing, so a key has to be put into items directly before a read
  // can find it.
  std::expected<void, kc::KeychainError> write(std::string_view, std::span<const std::byte>) const override { return {}; }
};

// Builds a whole library configuration around the given text, which must be a complete JSON value,
// braces included. Consent for byok is added unless the caller passes false.
Config settings(const std::string& intelligence, bool consent = true) {
  std::string text = R"({"library_version": 2, "default_lang": "en", "intelligence": )" + intelligence;
  // The outer object is still open here, which is why the consent can be appended with a leading
  // comma; the closing brace is added in the call to parse.
  if (consent) text += R"(, "consent": {"byok": {"at": "2024-01-01T00:00:00Z", "version": "1"}})";
  auto parsed = Config::parse(text + "}");
  EXPECT_TRUE(parsed) << text;
  return std::move(*parsed);
}

}  // namespace

// Runs a table of settings that must be refused, then three that must give a back end: a key from
// the environment lookup, a key from the store, and no key at all.
TEST(EndpointBackend, RefusalsInTheirOrder) {
  Store store;
  store.items["work"] = "sk-store";
  // The lookup stands in for the real environment and knows the single name SET, so results don't
  // depend on the machine. The store is held by pointer and must outlive keys.
  const quorvel::intel::KeySources keys{&store, [](const std::string& n) -> std::optional<std::string> {
                                          if (n == "SET") return std::string("sk-env");
                                          return std::nullopt;
                                        }};
  struct Case {
    std::string intelligence;
    bool consent;
    int exit;
    // The value of which is compared exactly, while fix_part has to appear somewhere in the fix,
    // so the wording around it can change freely.
    std::string code, which, fix_part;
  };
  // The members of a valid object without the braces, so that a case can append a key_ref before
  // closing it.
  const std::string byok = R"("mode": "byok", "endpoint": "https://llm.example.com/v1", "model": "m1")";
  const Case cases[] = {
      {R"({"mode": "hosted", "model": "m"})", true, 2, "not_available_yet", "hosted", "setup --help"},
      {R"({"mode": "byok", "endpoint": "   ", "model": "m1"})", true, 2, "bad_config", "intelligence.endpoint", "--endpoint <url> --model m1"},
      {R"({"mode": "byok", "endpoint": "https://e/v1"})", true, 2, "bad_config", "intelligence.model", "--endpoint 'https://e/v1' --model <model>"},
      {"{" + byok + "}", false, 4, "no_consent", "byok", "llm.example.com"},
      {"{" + byok + R"(, "key_ref": "OPENAI_KEY"})", true, 2, "bad_config", "intelligence.key_ref", "intelligence.key_ref"},
      {"{" + byok + R"(, "key_ref": "env:UNSET_KEY"})", true, 2, "bad_config", "intelligence.key_ref", "UNSET_KEY"},
      {"{" + byok + R"(, "key_ref": "keychain:other"})", true, 2, "bad_config", "intelligence.key_ref", "setup --mode byok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intelligence);
    Env env;
    int exit = 0;
    auto printed = env.run([&] {
      auto got = quorvel::intel::endpoint_backend(settings(c.intelligence, c.consent), {}, json_mode().lang, keys);
      // A failed ASSERT returns from the lambda alone, so exit stays 0 and the checks after the
      // run still report on this case.
      ASSERT_FALSE(got);
      exit = quorvel::cli::emit(json_mode(), got.error());
    });
    EXPECT_EQ(exit, c.exit);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], c.which);
    EXPECT_NE(out["fix"].get<std::string>().find(c.fix_part), std::string::npos) << out.dump();
  }

  // The spaces around env:SET are deliberate: the reference must still resolve to the value for
  // SET.
  auto env_key = quorvel::intel::endpoint_backend(settings("{" + byok + R"(, "key_ref": " env:SET "})"), {}, json_mode().lang, keys);
  ASSERT_TRUE(env_key);
  EXPECT_EQ(env_key->key, "sk-env");
  EXPECT_EQ(env_key->endpoint, "https://llm.example.com/v1");
  auto stored = quorvel::intel::endpoint_backend(settings("{" + byok + R"(, "key_ref": "keychain:work"})"), {}, json_mode().lang, keys);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key, "sk-store");
  // Without a key_ref the back end is still built, and its key is nullopt rather than an empty
  // string.
  auto keyless = quorvel::intel::endpoint_backend(settings("{" + byok + "}"), {}, json_mode().lang, keys);
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->key, std::nullopt);
}

// Both stores fail the read and both exit with 1, but the status decides the code: -25308 gives
// key_unreadable with the number as detail, while 0 gives bad_config. A wrong key_ref in the test
// above also gives bad_config, but exits with 2.
TEST(EndpointBackend, AStoreThatFailsIsToldFromOneThatCannotBeUsedHere) {
  struct Case { std::int32_t status; int exit; std::string code, detail; };
  for (const Case& c : {Case{-25308, 1, "key_unreadable", "-25308"}, Case{0, 1, "bad_config", ""}}) {
    Store store;
    store.broken = kc::KeychainError(kc::KeychainError::Failed{c.status});
    Env env;
    int exit = 0;
    auto printed = env.run([&] {
      // No environment lookup is supplied, since a keychain: reference is answered by the store.
      auto got = quorvel::intel::endpoint_backend(
          settings(R"({"mode": "byok", "endpoint": "https://e/v1", "model": "m", "key_ref": "keychain:work"})"), {},
          json_mode().lang, {&store, nullptr});
      exit = got ? 0 : quorvel::cli::emit(json_mode(), got.error());
    });
    EXPECT_EQ(exit, c.exit);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], "intelligence.key_ref");
    // An empty detail in the table means that nothing is checked about it, not that the output
    // must lack one.
    if (!c.detail.empty()) {
      EXPECT_EQ(out["detail"], c.detail);
    }
  }
}

TEST(FailedJobReport, EndpointAndLocalFailures) {
  Env env;
  const auto lib = env.library();
  const auto meeting = env.meeting(lib, "m1", "Weekly", "2024-01-01T10:00:00Z");
  // The host given here is what the endpoint cases expect as which, and the model m1 is what the
  // fix for a bad key repeats.
  const quorvel::intel::Failing job{meeting, {}, {quorvel::intel::Who::Endpoint{"llm.example.com", "https://llm.example.com/v1", "m1"}}};
  // Starts at 33 characters and grows by 11 a round, ending at 264. That is long enough to be
  // shortened, and the line break near the start tests the joining of lines.
  std::string long_text = "HTTP 500: first line\nsecond line ";
  while (long_text.size() < 260) long_text += "more words ";
  struct Case {
    task::SourceFailure failure;
    std::string code, which, fix_part;
  };
  // The code of a failure is mostly passed through, but the local one called interrupted is
  // reported as local_model_failed. Local failures name "local" where endpoint failures name the
  // host.
  const Case cases[] = {
      {task::SourceFailure(task::SourceFailure::Endpoint{"unreachable", "llm.example.com: refused"}), "unreachable", "llm.example.com", "reach"},
      {task::SourceFailure(task::SourceFailure::Endpoint{"bad_key", "HTTP 401: nope\n  not this key"}), "bad_key", "llm.example.com", "--model m1"},
      {task::SourceFailure(task::SourceFailure::Endpoint{"bad_model", "HTTP 404: no such model"}), "bad_model", "llm.example.com", "--model <model>"},
      {task::SourceFailure(task::SourceFailure::Endpoint{"failed", long_text}), "failed", "llm.example.com", "usable"},
      {task::SourceFailure(task::SourceFailure::Local{"local_model_busy", std::nullopt}), "local_model_busy", "local", "busy"},
      {task::SourceFailure(task::SourceFailure::Local{"interrupted", std::string("gone")}), "local_model_failed", "local", "didn't run properly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    int exit = 0;
    auto printed = env.run([&] {
      const auto failure =
          quorvel::intel::failure_of(task::Failed(task::Failed::Source{c.failure}), job, json_mode().lang);
      exit = quorvel::cli::emit(json_mode(), failure);
    });
    EXPECT_EQ(exit, 6);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], c.which);
    EXPECT_NE(out["fix"].get<std::string>().find(c.fix_part), std::string::npos) << out.dump();
    const std::string detail = out.value("detail", "");
    // The "HTTP 401: " prefix is dropped, and the line break with its two spaces becomes one
    // space.
    if (c.code == "bad_key") {
      EXPECT_EQ(detail, "nope not this key");
    }
    if (c.code == "failed") {
      // One line, its last 199 characters behind the mark.
      EXPECT_EQ(detail.find('\n'), std::string::npos);
      EXPECT_TRUE(detail.starts_with("\u2026")) << detail;
      // The size counts bytes: the ellipsis takes three in UTF-8 and the kept text is ASCII, so
      // 199 characters make 202 bytes.
      EXPECT_EQ(detail.size(), 199u + 3u);
    }
  }
}

TEST(FailedJobReport, RenderAndSubmitFailures) {
  namespace render = core::intelligence::render;
  namespace submit = core::intelligence::submit;
  Env env;
  const auto lib = env.library();
  const auto meeting = env.meeting(lib, "m1", "Weekly", "2024-01-01T10:00:00Z");
  const quorvel::intel::Failing job{meeting, {}, {quorvel::intel::Who::Local{}}};
  const auto broken = core::io::Error::make(core::io::Kind::invalid_data, "line 1: not JSON");
  // The pointer set on the rejection is what the bad_result case expects back as which.
  submit::Rejection refused;
  refused.pointer = "/minutes/summary";
  struct Case {
    task::Failed failed;
    int exit;
    std::string code, which;
  };
  // The same kind of read error names different things: a broken context.json is named itself, a
  // broken transcript.jsonl is reported under the meeting m1. A failed write names the meeting's
  // directory.
  const Case cases[] = {
      {task::Failed(task::Failed::Render{render::RenderError(render::RenderError::File{"context.json", broken})}), 7,
       "package_corrupt", "context.json"},
      {task::Failed(task::Failed::Render{render::RenderError(render::RenderError::File{"transcript.jsonl", broken})}), 7,
       "package_corrupt", "m1"},
      {task::Failed(task::Failed::Render{render::RenderError(render::RenderError::NoMinutes{})}), 3, "no_minutes", "m1"},
      {task::Failed(task::Failed::Submit{submit::SubmitError(submit::SubmitError::BadResult{refused})}), 6, "bad_result",
       "/minutes/summary"},
      {task::Failed(task::Failed::Submit{submit::SubmitError(submit::SubmitError::CannotWrite{broken})}), 1,
       "cannot_write", meeting.dir().string()},
  };
  for (const auto& c : cases) {
    // package_corrupt occurs twice in the table, so the trace needs which as well to tell the
    // cases apart.
    SCOPED_TRACE(c.code + " " + c.which);
    int exit = 0;
    auto printed = env.run([&] {
      exit = quorvel::cli::emit(json_mode(), quorvel::intel::failure_of(c.failed, job, json_mode().lang));
    });
    EXPECT_EQ(exit, c.exit);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], c.which);
  }
}

// Each way an agent's run ends is said for what it is, with its own code; the
// fixes name the library when it is not the default one.
TEST(FailedJobReport, AgentFailures) {
  using A = task::SourceFailure::Agent;
  using core::intelligence::agents::Refusal;
  Env env;
  const auto lib = env.library();
  const auto meeting = env.meeting(lib, "m1", "Weekly", "2024-01-01T10:00:00Z");
  const quorvel::strings::Cmd cmd = quorvel::strings::Cmd::of(lib);
  // Stops the test before the next line dereferences the library, which is empty when no --library
  // option is needed.
  ASSERT_TRUE(cmd.library()) << "a library other than the default one";
  const std::string in_lib = "quorvel --library " + *cmd.library() + " ";
  // The id "claude" appears as which and in the setup command, the display name in the sentences,
  // and opus is the chosen model that a run on another one is compared with.
  const quorvel::intel::Who who{quorvel::intel::Who::Agent{"claude", "Claude Code", "opus"}};
  using End = quorvel::intel::AgentEnd;
  struct Case {
    A failure;
    End end;
    int exit;
    std::string code, which, fix, zh;
  };
  // The limit is told in whole minutes, rounded up: 300 seconds read as 5 minutes, 301 as 6. The
  // code agent_failed has three sentences, depending on whether the agent said something or ran on
  // another model. A refused effort exits with 2 and names the setting instead of the agent.
  const Case cases[] = {
      {A{"agent_failed", std::nullopt}, {}, 6, "agent_failed", "claude",
       "Claude Code didn't finish the task normally. Run this command again, or to use another way, run " + in_lib +
           "setup --mode skill.",
       "Claude Code 没有正常结束这次任务。可以再运行一次这条命令，或者改用其他方式：" + in_lib + "setup --mode skill"},
      {A{"agent_failed", std::string("Credit balance is too low")}, {}, 6, "agent_failed", "claude",
       "Claude Code didn't finish the task; its own words are below. Deal with what it says and run this command "
       "again, or to use another way, run " + in_lib + "setup --mode skill.",
       "Claude Code 没有完成这次任务，原因见下面它自己的话。处理好之后再运行一次这条命令，或者改用其他方式：" + in_lib +
           "setup --mode skill"},
      {A{"agent_timed_out", std::nullopt}, End{std::nullopt, std::chrono::seconds(300), std::nullopt}, 6, "agent_timed_out",
       "claude", "Claude Code was stopped at the 5-minute limit. Run this command again.",
       "Claude Code 运行超过了 5 分钟的上限，已停止。可以再运行一次这条命令。"},
      {A{"agent_timed_out", std::nullopt}, End{std::nullopt, std::chrono::seconds(301), std::nullopt}, 6, "agent_timed_out",
       "claude", "Claude Code was stopped at the 6-minute limit. Run this command again.", ""},
      {A{"agent_failed", std::nullopt}, End{std::nullopt, std::nullopt, std::string("claude-haiku-4")}, 6,
       "agent_failed", "claude",
       "Claude Code ran on claude-haiku-4 instead of opus, so the result doesn't count. To choose a model it has, "
       "run " + in_lib + "setup --mode harness --agent claude.",
       "Claude Code 没有用所选的模型 opus，用的是 claude-haiku-4，这次的结果不算数。换一个它有的模型：" + in_lib +
           "setup --mode harness --agent claude"},
      {A{"not_submitted", std::nullopt}, {}, 6, "not_submitted", "claude",
       "Claude Code finished without writing its answer, so nothing was saved. Run this command again.",
       "Claude Code 结束了，但没有写出结果，这次什么都没有保存。可以再运行一次这条命令。"},
      {A{"bad_config", std::nullopt}, End{Refusal::no_effort, std::nullopt, std::nullopt}, 2, "bad_config",
       "intelligence.effort",
       "Claude Code can't be given a reasoning effort for one run. Leave it out and try again.",
       "Claude Code 不能在单次运行时指定推理强度。请去掉这一项再试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fix);
    for (const auto lang : {quorvel::strings::Lang::en, quorvel::strings::Lang::zh}) {
      const std::string& expected = lang == quorvel::strings::Lang::en ? c.fix : c.zh;
      // An empty zh text skips that language; the 301-second case checks the rounding in English
      // alone.
      if (expected.empty()) continue;
      int exit = 0;
      // Built anew for each case because the way the run ended travels in the job, not in the
      // failure.
      const quorvel::intel::Failing job{meeting, cmd, who, c.end};
      auto printed = env.run([&] {
        exit = quorvel::cli::emit(
            json_mode(lang),
            quorvel::intel::failure_of(task::Failed(task::Failed::Source{task::SourceFailure(c.failure)}), job, lang));
      });
      EXPECT_EQ(exit, c.exit);
      const auto out = printed.json();
      EXPECT_EQ(out["error"], c.code);
      EXPECT_EQ(out["which"], c.which);
      EXPECT_EQ(out.value("fix", ""), expected) << out.dump();
      // The agent's own words come back unchanged as the detail, and an absent detail reads as
      // empty when it said nothing.
      EXPECT_EQ(out.value("detail", ""), c.failure.said.value_or(""));
    }
  }
  // The tool's own words follow the sentence on their own line.
  const quorvel::intel::Failing job{meeting, cmd, who};
  auto printed = env.run([&] {
    (void)quorvel::cli::emit(
        library_test::sentences(),
        quorvel::intel::failure_of(
            task::Failed(task::Failed::Source{task::SourceFailure(A{"agent_failed", std::string("Credit balance is too low")})}),
            job, library_test::sentences().lang));
  });
  // In sentence mode the report goes to the error stream. Searching from the end of the fix
  // through the quoted words checks their order and the line break between them.
  EXPECT_NE(printed.err.find("setup --mode skill.\nError message from Claude Code: “Credit balance is too low”\n"),
            std::string::npos)
      << printed.err;
}

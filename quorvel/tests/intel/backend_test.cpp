// The endpoint back end built from a library's settings, each refusal with
// its code, the thing at fault and its exit code; and the reports of a job
// that failed after it started.
#include "intel/backend.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../cli/library_fixture.hpp"
#include "intel/report.hpp"
#include "intelligence/keychain.hpp"

namespace {

namespace kc = core::intelligence::keychain;
namespace task = core::intelligence::task;
using library_test::Env;
using library_test::json_mode;
using quorvel::intel::Config;

class Store : public kc::Keychain {
 public:
  std::map<std::string, std::string, std::less<>> items;
  std::optional<kc::KeychainError> broken;
  std::expected<std::optional<std::string>, kc::KeychainError> read(std::string_view name) const override {
    if (broken) return std::unexpected(*broken);
    auto it = items.find(name);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, kc::KeychainError> write(std::string_view, std::span<const std::byte>) const override { return {}; }
};

Config settings(const std::string& intelligence, bool consent = true) {
  std::string text = R"({"library_version": 2, "default_lang": "en", "intelligence": )" + intelligence;
  if (consent) text += R"(, "consent": {"byok": {"at": "2024-01-01T00:00:00Z", "version": "1"}})";
  auto parsed = Config::parse(text + "}");
  EXPECT_TRUE(parsed) << text;
  return std::move(*parsed);
}

}  // namespace

TEST(EndpointBackend, RefusalsInTheirOrder) {
  Store store;
  store.items["work"] = "sk-store";
  const quorvel::intel::KeySources keys{&store, [](const std::string& n) -> std::optional<std::string> {
                                          if (n == "SET") return std::string("sk-env");
                                          return std::nullopt;
                                        }};
  struct Case {
    std::string intelligence;
    bool consent;
    int exit;
    std::string code, which, fix_part;
  };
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
      auto got = quorvel::intel::endpoint_backend(settings(c.intelligence, c.consent), {}, json_mode(), keys);
      ASSERT_FALSE(got);
      exit = got.error();
    });
    EXPECT_EQ(exit, c.exit);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], c.which);
    EXPECT_NE(out["fix"].get<std::string>().find(c.fix_part), std::string::npos) << out.dump();
  }

  auto env_key = quorvel::intel::endpoint_backend(settings("{" + byok + R"(, "key_ref": " env:SET "})"), {}, json_mode(), keys);
  ASSERT_TRUE(env_key);
  EXPECT_EQ(env_key->key, "sk-env");
  EXPECT_EQ(env_key->endpoint, "https://llm.example.com/v1");
  auto stored = quorvel::intel::endpoint_backend(settings("{" + byok + R"(, "key_ref": "keychain:work"})"), {}, json_mode(), keys);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key, "sk-store");
  auto keyless = quorvel::intel::endpoint_backend(settings("{" + byok + "}"), {}, json_mode(), keys);
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->key, std::nullopt);
}

TEST(EndpointBackend, AStoreThatFailsIsToldFromOneThatCannotBeUsedHere) {
  struct Case { std::int32_t status; int exit; std::string code, detail; };
  for (const Case& c : {Case{-25308, 1, "key_unreadable", "-25308"}, Case{0, 1, "bad_config", ""}}) {
    Store store;
    store.broken = kc::KeychainError(kc::KeychainError::Failed{c.status});
    Env env;
    int exit = 0;
    auto printed = env.run([&] {
      auto got = quorvel::intel::endpoint_backend(
          settings(R"({"mode": "byok", "endpoint": "https://e/v1", "model": "m", "key_ref": "keychain:work"})"), {},
          json_mode(), {&store, nullptr});
      exit = got ? 0 : got.error();
    });
    EXPECT_EQ(exit, c.exit);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], "intelligence.key_ref");
    if (!c.detail.empty()) {
      EXPECT_EQ(out["detail"], c.detail);
    }
  }
}

TEST(FailedJobReport, EndpointAndLocalFailures) {
  Env env;
  const auto lib = env.library();
  const auto meeting = env.meeting(lib, "m1", "Weekly", "2024-01-01T10:00:00Z");
  const quorvel::intel::Failing job{meeting, {}, {quorvel::intel::Who::Endpoint{"llm.example.com", "https://llm.example.com/v1", "m1"}}};
  std::string long_text = "HTTP 500: first line\nsecond line ";
  while (long_text.size() < 260) long_text += "more words ";
  struct Case {
    task::SourceFailure failure;
    std::string code, which, fix_part;
  };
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
      exit = quorvel::intel::report_failed(task::Failed(task::Failed::Source{c.failure}), job, json_mode());
    });
    EXPECT_EQ(exit, 6);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], c.which);
    EXPECT_NE(out["fix"].get<std::string>().find(c.fix_part), std::string::npos) << out.dump();
    const std::string detail = out.value("detail", "");
    if (c.code == "bad_key") {
      EXPECT_EQ(detail, "nope not this key");
    }
    if (c.code == "failed") {
      // One line, its last 199 characters behind the mark.
      EXPECT_EQ(detail.find('\n'), std::string::npos);
      EXPECT_TRUE(detail.starts_with("\u2026")) << detail;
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
  submit::Rejection refused;
  refused.pointer = "/minutes/summary";
  struct Case {
    task::Failed failed;
    int exit;
    std::string code, which;
  };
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
    SCOPED_TRACE(c.code + " " + c.which);
    int exit = 0;
    auto printed = env.run([&] { exit = quorvel::intel::report_failed(c.failed, job, json_mode()); });
    EXPECT_EQ(exit, c.exit);
    const auto out = printed.json();
    EXPECT_EQ(out["error"], c.code);
    EXPECT_EQ(out["which"], c.which);
  }
}

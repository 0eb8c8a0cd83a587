// Parsing the model manifest: its form, entry order, kinds and the default
// recogniser.
#include "models/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::models::ModelKind;
using core::models::Models;

constexpr const char* full = R"({
  "manifest_version": 1,
  "note": "pinned",
  "default_recognizer": "asr",
  "models": [
    {"name": "asr", "version": "2026-06-03", "kind": "transducer",
     "files": [{"path": "enc.onnx", "sha256": "TODO", "size": 10}, {"path": "bpe.model", "sha256": "ab", "optional": true}],
     "sources": [{"region": "global", "url": "https://example.org/m"}],
     "archive": "asr.tar.bz2", "archive_size": 136396739, "note": "licence",
     "label": {"zh": "语音转文字模型", "en": "speech-to-text model"}, "unknown": [1, 2]},
    {"name": "vad", "version": "1", "kind": null, "platform": null, "files": [], "sources": []},
    {"name": "server", "version": "b1", "platform": "macos-aarch64", "files": [], "sources": []},
    ["chat", "3", "llm", null, [["w.gguf", "TODO"]], [["cn", "https://mirror.example/x"]]]
  ]
})";

TEST(ModelsParse, KeepsEntriesInOrderWithKinds) {
  auto m = Models::parse(full);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->entries().size(), 4u);
  std::vector<std::string> names;
  for (const auto& e : m->entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"asr", "vad", "server", "chat"}));
  EXPECT_EQ(m->entries()[0].kind, ModelKind::transducer);
  EXPECT_EQ(m->entries()[0].version, "2026-06-03");
  EXPECT_EQ(m->entries()[1].kind, std::nullopt);
  EXPECT_EQ(m->entries()[1].platform, std::nullopt);
  EXPECT_EQ(m->entries()[2].platform, "macos-aarch64");
  EXPECT_EQ(m->entries()[3].kind, ModelKind::llm);
  EXPECT_EQ(m->default_recognizer(), "asr");
}

TEST(ModelsParse, DefaultRecognizerAbsentOrEmptyIsNone) {
  for (const char* text : {R"({"models": []})", R"({"default_recognizer": "", "models": []})",
                           R"({"manifest_version": 2, "models": []})", "[\"\", []]", "{\"models\": []}\n \t\n"}) {
    auto m = Models::parse(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    EXPECT_EQ(m->default_recognizer(), std::nullopt) << text;
    EXPECT_TRUE(m->entries().empty());
  }
}

TEST(ModelsParse, RefusesDocumentsOfTheWrongForm) {
  const char* entry_tail = R"("files": [], "sources": []}]})";
  const std::vector<std::string> bad = {
      "",
      "[",
      "{\"models\": []} x",
      "{}",
      "{\"models\": {}}",
      "{\"default_recognizer\": null, \"models\": []}",
      "{\"default_recognizer\": 3, \"models\": []}",
      "{\"models\": [], \"models\": []}",
      std::string(R"({"models": [{"version": "1", )") + entry_tail,
      std::string(R"({"models": [{"name": "a", )") + entry_tail,
      R"({"models": [{"name": "a", "version": "1", "sources": []}]})",
      R"({"models": [{"name": "a", "version": "1", "files": []}]})",
      std::string(R"({"models": [{"name": "a", "version": "1", "kind": "Transducer", )") + entry_tail,
      std::string(R"({"models": [{"name": "a", "version": "1", "kind": "vad", )") + entry_tail,
      std::string(R"({"models": [{"name": "a", "version": "1", "kind": {"llm": 1}, )") + entry_tail,
      std::string(R"({"models": [{"name": "a", "version": "1", "archive_size": -1, )") + entry_tail,
      std::string(R"({"models": [{"name": "a", "version": "1", "archive_size": 1.5, )") + entry_tail,
      std::string(R"({"models": [{"name": "a", "version": "1", "label": {"zh": "x"}, )") + entry_tail,
      R"({"models": [{"name": "a", "version": "1", "files": [{"path": "x"}], "sources": []}]})",
      R"({"models": [{"name": "a", "version": "1", "files": [{"path": "x", "sha256": "TODO", "optional": null}], "sources": []}]})",
      R"({"models": [{"name": "a", "version": "1", "files": [], "sources": [{"region": "cn"}]}]})",
      R"({"models": [["a", "1", null, null, [], [], null, null, null, null, "extra"]]})",
      R"({"models": ["a"]})",
  };
  for (const auto& text : bad) EXPECT_FALSE(Models::parse(text)) << text;
}

TEST(ModelsParse, SyntaxErrorsCarryTheirPosition) {
  auto m = Models::parse("{\n  \"models\": [,]\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().line, 2u);
}

}  // namespace

// The on-device writer where the built-in manifest has no local inference
// server for this system: the program as shipped, run as a person would.
// Choosing it is refused with nothing written, and a library already set to
// it is told the same by every command that would use it.
#include "../lifecycle/meeting_fixture.hpp"

namespace {

using namespace meeting_fixture;
using core::json::Json;

const std::string en_words =
    "The local model can't write summaries and minutes on this computer: there is no local model server for this "
    "system.";
const std::string zh_words = "这台电脑上不能用本地模型写小结和纪要：没有适用于这个系统的本地模型服务程序。";

class LocalUnavailable : public Library {
 protected:
  fs::path config() const { return lib / ".quorvel" / "config.json"; }
  // The library's language comes before the locale's: each case sets both.
  void set_local(std::string_view lang = "en") {
    spill(config(), R"({"library_version": 2, "default_lang": ")" + std::string(lang) +
                        R"(", "intelligence": {"mode": "local"}})");
  }
  // Nothing it says may send the person to a download of nothing or a reinstall.
  static void no_dead_end(const Outcome& r) {
    for (const char* wrong : {"0 B", "Install Quorvel again", "重新安装"})
      EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << wrong << "\n" << r.out << r.err;
  }
};

// Each language's case: the library's language, the locale, the words.
struct Said {
  const char* code;
  const char* locale;
  const std::string& words;
};
const Said both[] = {{"en", "LANG=en_US.UTF-8", en_words}, {"zh", "LANG=zh_CN.UTF-8", zh_words}};

TEST_F(LocalUnavailable, SetupModeLocalIsRefusedWithNothingWritten) {
  for (const auto& [code, lang, words] : both) {
    SCOPED_TRACE(lang);
    test_support::make_library(lib, code);
    const std::string before = program_test::slurp(config());
    const auto r = run({"setup", "--mode", "local", "--accept-terms"}, {lang});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    no_dead_end(r);
    EXPECT_EQ(program_test::slurp(config()), before);
    EXPECT_FALSE(fs::exists(scratch.app() / "config.json")) << "not even the terms were recorded";
  }
  const std::string before = program_test::slurp(config());
  const auto r = run({"--json", "setup", "--mode", "local", "--accept-terms"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r)["error"], "not_available_yet");
  EXPECT_EQ(json_of(r)["which"], "local");
  EXPECT_EQ(program_test::slurp(config()), before);
}

TEST_F(LocalUnavailable, ALibraryAlreadySetToLocalIsToldByEachCommand) {
  const Session s = meeting("2024-01-01 Weekly", state(RunState::done));
  add_line(s, "l1", 0.0, 2.0, "Good morning, let us begin.");
  const std::string id = s.id();
  const std::vector<std::vector<std::string>> refusing = {
      {"minutes", id}, {"summarize", id}, {"models", "get", "--local"}, {"models", "plan", "--local"}};
  for (const auto& [code, lang, words] : both) {
    set_local(code);
    for (const auto& args : refusing) {
      SCOPED_TRACE(std::string(lang) + " " + args[0] + " " + args[1]);
      const auto r = run(args, {lang});
      EXPECT_EQ(r.code, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
      no_dead_end(r);
    }
    SCOPED_TRACE(lang);
    // The row as JSON: the plain listing wraps its lines.
    const auto doctor = run({"--json", "doctor"}, {lang});
    EXPECT_NE(doctor.out.find(words), std::string::npos) << doctor.out << doctor.err;
    no_dead_end(doctor);
    const auto status = run({"status", id}, {lang});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE((status.out + status.err).find(words), std::string::npos) << status.out << status.err;
    no_dead_end(status);
  }
  set_local();
  const auto r = run({"--json", "minutes", id});
  EXPECT_EQ(json_of(r)["error"], "not_available_yet");
  EXPECT_EQ(json_of(r)["which"], "local");
  // Nothing was queued for a writer that cannot run here.
  auto st = s.read_state();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->pending_intelligence.empty());
}

}  // namespace

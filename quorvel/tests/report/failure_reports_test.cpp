// The shared reports: broken settings in the system language, failed writes
// by the kind of failure, disk low with the bytes it needs.
#include "report/failure_reports.hpp"

#include <gtest/gtest.h>

#include "contract/session/config.hpp"
#include "../library/library_fixture.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace failure_reports_test {

using namespace quorvel::cli;
using namespace library_test;
using core::io::Error;
using core::io::Kind;
using quorvel::strings::table::text_by_id;
namespace sentence = quorvel::strings::sentence;
namespace say = quorvel::strings::table::say;

// The context handed to emit asks for Chinese, yet the English sentence is expected:
// library_broken is given no language here and settles its wording before emit sees the failure.
TEST(FailureReports, BrokenLibraryConfigSpeaksTheSystemLanguage) {
  Env env;
  const fs::path lib = env.root() / "lib";
  const ConfigReadError err{"EOF while parsing a value at line 1 column 0", std::nullopt};

  auto p = env.run([&] { (void)emit(sentences(Lang::zh), library_broken(lib, err)); });
  EXPECT_EQ(p.err,
            std::string(text_by_id(Lang::en, sentence::library_settings_unreadable_restore)) + "\n");  // no blame line

  // The path that the text form left out is still in the object under "which", and the parser's
  // message is under "detail".
  auto j = env.run([&] { (void)emit(json_mode(Lang::zh), library_broken(lib, err)); }).json();
  EXPECT_EQ(j["error"], "library_broken");
  EXPECT_EQ(j["which"], (lib / ".quorvel" / "config.json").string());
  EXPECT_EQ(j["fix"], text_by_id(Lang::en, sentence::library_settings_unreadable_restore));
  EXPECT_EQ(j["detail"], err.message);
}

// Any file of the library's that does not read: the caller's file, sentence
// and language, named after the sentence only when asked.
TEST(FailureReports, ABrokenLibraryFileIsWordedAsItsCallerAsks) {
  Env env;
  const fs::path file = env.root() / "lib" / ".quorvel" / "voiceprints.json";
  const ConfigReadError err{"EOF while parsing a value at line 1 column 0", std::nullopt};
  // This overload takes language, file and sentence from its caller, unlike the two-argument one
  // above. Here name_which is the one thing that varies.
  const auto broken = [&](bool name_which) {
    return library_broken(Lang::zh, file, sentence::voices_on_file_unreadable, err, name_which);
  };
  const std::string said(text_by_id(Lang::zh, sentence::voices_on_file_unreadable));
  int code = 0;
  // Built with name_which false, yet "which" is still expected in the object: the flag governs the
  // blame line of the text form, not the JSON.
  auto j = env.run([&] { code = emit(json_mode(Lang::zh), broken(false)); }).json();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(j["error"], "library_broken");
  EXPECT_EQ(j["which"], file.string());
  EXPECT_EQ(j["fix"], said);
  EXPECT_EQ(j["detail"], err.message);

  EXPECT_EQ(env.run([&] { (void)emit(sentences(Lang::zh), broken(false)); }).err, said + "\n");
  EXPECT_EQ(env.run([&] { (void)emit(sentences(Lang::zh), broken(true)); }).err,
            said + "\n" + say::blame(Lang::zh, file.string()) + "\n");
}

TEST(FailureReports, BrokenAppConfigNamesTheFileAndTheReason) {
  Env env;
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  const ConfigReadError err{"trailing characters at line 1 column 3", std::nullopt};
  // The context says English but LANG was set to zh_CN just above, and the fix is expected in
  // Chinese. The setting must come before the call, since the sentence is worded while the failure
  // is built.
  auto j =
      env.run([&] { (void)emit(json_mode(Lang::en), app_config_broken(sentence::reason_wrong_format, err)); }).json();
  const std::string path = (env.app() / "config.json").string();
  EXPECT_EQ(j["error"], "app_config_broken");
  EXPECT_EQ(j["which"], path);
  // The reason is itself a sentence from the table, set inside the outer one, so both must be in
  // the same language.
  EXPECT_EQ(j["fix"], say::app_config_broken(Lang::zh, path, text_by_id(Lang::zh, sentence::reason_wrong_format)));
  EXPECT_EQ(j["detail"], err.message);
}

TEST(FailureReports, DiskLowCarriesTheNeededBytes) {
  Env env;
  int code = 0;
  auto j = env.run([&] {
              // The caller supplies the wording and disk_low supplies the size already formatted.
              // Units are decimal: 2'000'000'000 bytes reach the callback as "2 GB".
              code = emit(json_mode(), disk_low(Lang::en, "/rec", 2'000'000'000, [](Lang lang, std::string_view size) {
                            return say::disk_low(lang, size);
                          }));
            }).json();
  EXPECT_EQ(code, 3);
  // The dumps are compared as text, so the order of the keys counts and an extra key such as
  // "detail" would fail. The byte count stays a plain number beside the rounded size in the
  // sentence.
  EXPECT_EQ(j.dump(), Json({{"error", "disk_low"},
                            {"which", "/rec"},
                            {"fix", say::disk_low(Lang::en, "2 GB")},
                            {"needs_bytes", 2'000'000'000}})
                          .dump());
}

// The function gives back the path only when it differs from the second one. As std::filesystem
// paths, "/a/lib/" and "/a/./lib" do not equal "/a/lib", because the trailing slash and the dot
// count as components, so a plain comparison would fail the first two lines.
TEST(FailureReports, UnlessSamePathComparesComponents) {
  EXPECT_FALSE(unless_same_path(fs::path("/a/lib/"), "/a/lib"));
  EXPECT_FALSE(unless_same_path(fs::path("/a/./lib"), "/a/lib"));
  EXPECT_EQ(unless_same_path(fs::path("/a/old"), "/a/lib"), fs::path("/a/old"));
  EXPECT_FALSE(unless_same_path(std::nullopt, "/a/lib"));
}

TEST(FailureReports, CannotWriteTextByKind) {
  const Error full = Error::make(Kind::storage_full, "full");
  const Error quota = Error::make(Kind::quota, "quota");
  const Error denied = Error::make(Kind::permission_denied, "denied");
  const Error missing = Error::make(Kind::not_found, "missing");
  const Error other = Error::make(Kind::other, "other");
  const fs::path dir = "/x/y";
  // With a folder given, the sentence names it. A full disk and a spent quota share one wording,
  // and a missing folder falls to the general one.
  EXPECT_EQ(cannot_write_text(Lang::en, dir, full), say::write_local_full(Lang::en, "/x/y"));
  EXPECT_EQ(cannot_write_text(Lang::en, dir, quota), say::write_local_full(Lang::en, "/x/y"));
  EXPECT_EQ(cannot_write_text(Lang::zh, dir, denied), say::write_local_permission(Lang::zh, "/x/y"));
  EXPECT_EQ(cannot_write_text(Lang::en, dir, missing), say::write_local_other(Lang::en, "/x/y"));
  // Without a folder the sentences speak of the library instead. Here not_found has a sentence of
  // its own, apart from the general failure that Kind::other gets.
  EXPECT_EQ(cannot_write_text(Lang::en, std::nullopt, full), text_by_id(Lang::en, sentence::library_save_disk_full));
  EXPECT_EQ(cannot_write_text(Lang::en, std::nullopt, denied),
            text_by_id(Lang::en, sentence::library_save_no_permission));
  EXPECT_EQ(cannot_write_text(Lang::en, std::nullopt, missing), text_by_id(Lang::en, sentence::library_not_found));
  EXPECT_EQ(cannot_write_text(Lang::en, std::nullopt, other), text_by_id(Lang::en, sentence::library_save_failed));
}

TEST(FailureReports, WriteFailedNamesOnlyFoldersOfTheAppData) {
  Env env;
  const Error denied = Error::make(Kind::permission_denied, "denied");
  const fs::path inside = env.app() / "run" / "start.lock";
  // The lock file is really created, so this first case covers a path that exists; the cases
  // further down cover paths that do not.
  spill(inside, "");
  int code = 0;
  auto j = env.run([&] { code = emit(json_mode(), write_failed(Lang::en, inside, denied)); }).json();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(j["error"], "cannot_write");
  EXPECT_EQ(j["which"], inside.string());
  // "which" names the file that failed, while the sentence names the folder holding it, here run.
  EXPECT_EQ(j["fix"], say::write_local_permission(Lang::en, (env.app() / "run").string()));
  EXPECT_EQ(j["detail"], "denied");

  // Not there yet: with an extension its folder, without one the path itself.
  j = env.run([&] { (void)emit(json_mode(), write_failed(Lang::en, env.app() / "new" / "a.json", denied)); }).json();
  EXPECT_EQ(j["fix"], say::write_local_permission(Lang::en, (env.app() / "new").string()));
  j = env.run([&] { (void)emit(json_mode(), write_failed(Lang::en, env.app() / "new" / "dir", denied)); }).json();
  EXPECT_EQ(j["fix"], say::write_local_permission(Lang::en, (env.app() / "new" / "dir").string()));

  // Outside the app data the sentence names no folder: the fix is the library's general one, and
  // the full path is found in "which" alone.
  const fs::path in_library = env.root() / "lib" / "m" / "meeting.md";
  j = env.run([&] { (void)emit(json_mode(), write_failed(Lang::en, in_library, denied)); }).json();
  EXPECT_EQ(j["which"], in_library.string());
  EXPECT_EQ(j["fix"], text_by_id(Lang::en, sentence::library_save_no_permission));
}

TEST(FailureReports, IoFailureRecordsItsCause) {
  Env env;
  const Error full = Error::os(ENOSPC, "writing");
  int code = 0;
  // The exit is the caller's choice and is not derived from the errno: ENOSPC goes in with
  // Exit::permission, and 4 comes out.
  auto p =
      env.run([&] { code = emit(sentences(), io_failure(Exit::permission, "cannot_write", "/z", "Sentence.", full)); });
  EXPECT_EQ(code, 4);
  EXPECT_NE(p.err.find("Sentence."), std::string::npos);
  EXPECT_NE(p.err.find("/z"), std::string::npos);  // blame line
  // The cause travels apart from what is printed: after the run it is waiting in the trail, and
  // its chain must equal the one made directly from the same error.
  auto taken = quorvel::trail::take_caused();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->chain(), core::log::Cause::io(full).chain());

  // The same failure built by hand leaves print_which at its default, so the "/z" that io_failure
  // put in a blame line is not printed. Attaching an I/O error does not change the text.
  p = env.run([&] {
    (void)emit(sentences(),
               Failure{.code = "cannot_write", .which = "/z", .sentence = "Sentence.", .exit = Exit::permission}.with_io(full));
  });
  EXPECT_EQ(p.err, "Sentence.\n");
}

}  // namespace failure_reports_test

// What `uninstall` and the help say about removing the program itself on
// this system: the package when dpkg lists the program among its files,
// else the folder the program runs from; never a macOS place, in either language.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "../support/program.hpp"

namespace {

namespace fs = std::filesystem;
using program_test::Scratch;

fs::path program() {
  const char* bin = std::getenv("QUORVEL_BIN");
  return fs::canonical(bin ? bin : "quorvel");
}

TEST(UninstallWords, TheLastStepRemovesThePackageOrNamesTheProgramsFolder) {
  struct Case {
    std::string lang;
    bool packaged;
    std::string said;
  };
  const std::string folder = program().parent_path().string();
  const std::vector<Case> cases = {
      {"en_US.UTF-8", true, "To finish, remove the package: sudo apt remove quorvel"},
      {"zh_CN.UTF-8", true, "要完成卸载，请移除软件包：sudo apt remove quorvel"},
      {"en_US.UTF-8", false, "To finish, delete the folder Quorvel runs from: “" + folder + "”."},
      {"zh_CN.UTF-8", false, "要完成卸载，请删除 Quorvel 所在的文件夹：「" + folder + "」。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + (c.packaged ? " packaged" : " not packaged"));
    Scratch s;
    const fs::path admin = s.root() / "dpkg";
    // dpkg's list of the package's files, as it keeps one per package.
    test_support::spill(admin / "info" / "quorvel.list",
                        "/.\n/usr\n" + (c.packaged ? program().string() : std::string("/usr/lib/quorvel/Helpers/quorvel")) + "\n");
    test_support::spill(s.app() / "config.json", "{}");
    const auto ran = s.run({"uninstall", "--confirm"}, {"LANG=" + c.lang, "DPKG_ADMINDIR=" + admin.string(),
                                                        "QUORVEL_TRASH_DIR=" + (s.root() / "trash").string()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find(c.said), std::string::npos) << ran.out;
    for (const char* macos : {"Applications", "应用程序", "drag", "拖到"}) EXPECT_EQ(ran.out.find(macos), std::string::npos) << ran.out;
  }
}

TEST(UninstallWords, HelpNamesNoMacOsPlace) {
  Scratch s;
  for (const std::string lang : {"en_US.UTF-8", "zh_CN.UTF-8"})
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"uninstall", "--help"}, {"start", "--help"}, {"resume", "--help"}, {"permissions", "ask", "--help"}}) {
      auto args = command;
      const auto ran = s.run(args, {"LANG=" + lang});
      SCOPED_TRACE(lang + " " + command.front());
      EXPECT_EQ(ran.code, 0) << ran.err;
      ASSERT_FALSE(ran.out.empty());
      for (const char* macos : {"System Settings", "系统设置", "app is open", "drag the app", "拖到废纸篓"})
        EXPECT_EQ(ran.out.find(macos), std::string::npos) << macos << "\n" << ran.out;
    }
}

}  // namespace

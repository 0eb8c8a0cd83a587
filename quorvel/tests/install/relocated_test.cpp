// The installed tree as a user gets it: `cmake --install` into a prefix of the
// test's own, the tree moved to another folder, and the program run there with
// the checkout and the build folder hidden (a mount namespace with an empty
// folder over each), so that it can only find what it loads beside itself.
// Also the Debian package of that tree: its files and its Depends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "../lifecycle/meeting_fixture.hpp"
#include "../support/models.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spill;

// What a shell command printed, and whether it exited 0.
std::pair<bool, std::string> output_of(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {false, ""};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {::pclose(p) == 0, out};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The test program is <build>/quorvel/quorvel_test.
fs::path build_folder() { return fs::canonical(fs::read_symlink("/proc/self/exe").parent_path().parent_path()); }
fs::path checkout() { return fs::canonical(fs::path(QUORVEL_TESTS_DIR) / ".." / ".."); }
fs::path cmake_tool(const char* name) { return fs::path(QUORVEL_CMAKE).parent_path() / name; }

// One install for the whole file (stripped, as the package has it: a sixth of
// the bytes to copy), moved from its prefix to another folder.
const fs::path& moved() {
  static test_support::TempDir dir{"relocated"};
  static const fs::path tree = [] {
    const fs::path prefix = dir / "prefix";
    const std::string command = quoted(QUORVEL_CMAKE) + " --install " + quoted(build_folder()) + " --strip --prefix " +
                                quoted(prefix) + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::copy(prefix, dir / "moved", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(prefix);
    return dir / "moved";
  }();
  return tree;
}

fs::path program() { return moved() / "lib" / "quorvel" / "Helpers" / "quorvel"; }

TEST(Installed, TheTreeHoldsWhatTheProgramLoadsAndNamesNoBuildPath) {
  const fs::path lib = moved() / "lib" / "quorvel";
  for (const char* file : {"Helpers/quorvel", "Frameworks/libsherpa-onnx-c-api.so", "Frameworks/libonnxruntime.so",
                           "Resources/typst/index-napi.js", "Resources/typst/typst-ts-node-compiler.linux-x64-gnu.node",
                           "Resources/prompts/minutes.md", "Resources/skill/quorvel/SKILL.md"})
    EXPECT_TRUE(fs::is_regular_file(lib / file)) << file;
  EXPECT_EQ(fs::read_symlink(moved() / "bin" / "quorvel"), "../lib/quorvel/Helpers/quorvel");

  const auto [read, dynamic] = output_of("readelf -d " + quoted(program()));
  ASSERT_TRUE(read) << dynamic;
  EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN/../Frameworks]"), std::string::npos) << dynamic;
  for (const fs::path& hidden : {checkout(), build_folder()})
    EXPECT_EQ(dynamic.find(hidden.string()), std::string::npos) << hidden << "\n" << dynamic;
  // Stripped of its debugging information only: the symbol table names a panic line's frames.
  const auto [listed, sections] = output_of("readelf -S -W " + quoted(program()));
  ASSERT_TRUE(listed) << sections;
  EXPECT_NE(sections.find(" .symtab "), std::string::npos) << sections;
  EXPECT_EQ(sections.find(" .debug_info "), std::string::npos) << sections;
  // Nor does the program's data name the folders it loads from in the checkout or the build tree.
  const auto [dumped, data] = output_of("readelf -p .rodata " + quoted(program()));
  ASSERT_TRUE(dumped);
  for (const fs::path& folder : {checkout() / "deps", build_folder() / "share", build_folder() / "Frameworks"})
    EXPECT_EQ(data.find(folder.string()), std::string::npos) << folder;
}

// The relocated program, run as QUORVEL_BIN: a script that enters a mount
// namespace of its own, puts the build's generated models in the test's
// app-data folder, hides the checkout and the build folder under an empty
// folder each, and fails with 99 when either can still be seen.
class Relocated : public meeting_fixture::Library {
 protected:
  test_support::Env env;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding the checkout takes a mount namespace, which takes root";
    const auto [have_unshare, unshare] = output_of("command -v unshare");
    const auto [have_mount, mount] = output_of("command -v mount");
    if (!have_unshare || !have_mount || std::system("unshare -m true 2>/dev/null") != 0)
      GTEST_SKIP() << "unshare -m is not available here";
    Library::SetUp();
    scratch.set_deadline(std::chrono::seconds(120));
    for (const fs::path& hidden : {checkout(), build_folder()})
      ASSERT_FALSE(scratch.root().string().starts_with(hidden.string())) << "the scratch folder would be hidden";
    const fs::path models = program_test::installed_models();
    ASSERT_TRUE(fs::exists(models / "models-verified.json")) << models;
    fs::create_directories(scratch.app() / "models");
    fs::copy_file(models / "models-verified.json", scratch.app() / "models-verified.json");
    const fs::path empty = scratch.root() / "empty";
    fs::create_directories(empty);
    const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    // The tools by their paths: the program's runs may have a PATH without them.
    const std::string unshare_tool = unshare.substr(0, unshare.find('\n'));
    const std::string bind = mount.substr(0, mount.find('\n')) + " --bind ";
    const std::string inner = bind + q(fs::canonical(models / "models")) + " " + q(scratch.app() / "models") + " && " +
                              bind + q(empty) + " " + q(build_folder()) + " && " + bind + q(empty) + " " + q(checkout()) +
                              " || exit 98\n" + "test -e " + q(checkout() / "CMakeLists.txt") + " && exit 99\n" +
                              "test -e " + q(build_folder() / "CMakeCache.txt") + " && exit 99\n" + "exec " + q(program()) +
                              " \"$@\"";
    const fs::path wrapper = scratch.root() / "hidden-checkout";
    spill(wrapper, "#!/bin/sh\nexec " + unshare_tool + " -m --propagation private /bin/sh -c '" + inner +
                       "' quorvel \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    env.set("QUORVEL_BIN", wrapper.string());
  }

  fs::path speech() {
    const fs::path dir = scratch.root() / "voices";
    fs::create_directories(dir);
    const fs::path raw = dir / "raw.wav", wav = dir / "call.wav";
    const std::string command = "espeak-ng -v en-us -s 150 -w " + quoted(raw) + " 'good morning everyone and welcome' && sox " +
                                quoted(raw) + " -r 16000 -c 1 -b 16 " + quoted(wav) + " pad 0.3 0.5";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return wav;
  }
};

TEST_F(Relocated, TranscribesAndExportsWithTheCheckoutHidden) {
  const auto version = run({"--version"});
  ASSERT_EQ(version.code, 0) << version.out << version.err;
  EXPECT_NE(version.out.find("1.0.0"), std::string::npos) << version.out;

  const auto said = run({"--json", "transcribe", speech().string(), "--title", "Moved"});
  ASSERT_EQ(said.code, 0) << said.out << said.err;
  const auto done = json_of(said);
  EXPECT_EQ(done["state"], "done") << said.out;
  EXPECT_GT(done["recognised"].get<int>(), 0) << said.out;
  const std::string meeting = done["session"];

  // PDF with Node.js at its packaged path only, the prompts from the tree; DOCX.
  const fs::path out = scratch.root() / "out";
  fs::create_directories(out);
  const auto pdf = run({"--json", "export", meeting, "--to", "pdf", "--out", (out / "m.pdf").string()},
                       {"PATH=/nonexistent"});
  ASSERT_EQ(pdf.code, 0) << pdf.out << pdf.err;
  EXPECT_TRUE(slurp(out / "m.pdf").starts_with("%PDF-"));
  const auto [text_read, text] = output_of("pdftotext " + quoted(out / "m.pdf") + " -");
  EXPECT_TRUE(text_read);
  EXPECT_NE(text.find("Moved"), std::string::npos) << text;
  const auto docx = run({"--json", "export", meeting, "--to", "docx", "--out", (out / "m.docx").string()});
  ASSERT_EQ(docx.code, 0) << docx.out << docx.err;
  EXPECT_EQ(std::system(("unzip -p " + quoted(out / "m.docx") + " word/document.xml | xmllint --noout -").c_str()), 0);
  const auto prompt = run({"--json", "prompt", meeting, "minutes", "--lang", "en"});
  ASSERT_EQ(prompt.code, 0) << prompt.out << prompt.err;
  EXPECT_FALSE(json_of(prompt).value("prompt", "").empty()) << prompt.out;
}

// The package of the same tree: its files under /usr, and a Depends that names
// the Debian package of every library the installed files load, linked or
// opened by SONAME, unless the tree ships it.
TEST(Package, ListsTheTreeAndDependsOnWhatItLoads) {
  test_support::TempDir dir{"package"};
  const std::string command = "cd " + quoted(dir.path()) + " && " + quoted(cmake_tool("cpack")) + " -G DEB -B . --config " +
                              quoted(build_folder() / "CPackConfig.cmake") + " >cpack.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << slurp(dir / "cpack.log");
  fs::path deb;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_TRUE(deb.filename().string().starts_with("quorvel_1.0.0_")) << deb;

  const auto [listed, contents] = output_of("dpkg-deb -c " + quoted(deb));
  ASSERT_TRUE(listed);
  for (const char* file : {"./usr/lib/quorvel/Helpers/quorvel", "./usr/lib/quorvel/Frameworks/libonnxruntime.so",
                           "./usr/lib/quorvel/Frameworks/libsherpa-onnx-c-api.so", "./usr/lib/quorvel/Resources/typst/index-napi.js",
                           "./usr/lib/quorvel/Resources/prompts/minutes.md", "./usr/lib/quorvel/Resources/skill/quorvel/SKILL.md",
                           "./usr/bin/quorvel -> ../lib/quorvel/Helpers/quorvel"})
    EXPECT_NE(contents.find(file), std::string::npos) << file << "\n" << contents;

  const auto [read, field] = output_of("dpkg-deb -f " + quoted(deb) + " Depends");
  ASSERT_TRUE(read);
  std::set<std::string> depends;
  std::istringstream items(field);
  for (std::string item; std::getline(items, item, ',');) {
    std::istringstream words(item);
    std::string name;
    words >> name;
    depends.insert(name);
  }
  for (const char* tool : {"nodejs", "fonts-noto-cjk"}) EXPECT_TRUE(depends.contains(tool)) << tool << ": " << field;

  // Every SONAME the tree's ELF files need, and every one the program opens on first use.
  const fs::path lib = moved() / "lib" / "quorvel";
  std::set<std::string> sonames;
  for (const fs::path& elf : {lib / "Helpers" / "quorvel", lib / "Frameworks" / "libsherpa-onnx-c-api.so",
                              lib / "Frameworks" / "libonnxruntime.so",
                              lib / "Resources" / "typst" / "typst-ts-node-compiler.linux-x64-gnu.node"}) {
    const auto [ok, needed] =
        output_of("readelf -d " + quoted(elf) + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'");
    ASSERT_TRUE(ok) << elf;
    std::istringstream names(needed);
    for (std::string n; names >> n;) sonames.insert(n);
  }
  // The build's list of what it opens by SONAME (shared_library.cmake).
  std::istringstream opened(QUORVEL_OPENED_SONAMES);
  for (std::string n; opened >> n;) sonames.insert(n);
  EXPECT_TRUE(sonames.contains("libavcodec.so.59")) << QUORVEL_OPENED_SONAMES;
  for (const auto& soname : sonames) {
    if (fs::exists(lib / "Frameworks" / soname)) continue;
    // The loader's own folders for this machine's architecture, not another's (libc6-i386 has a libm.so.6 too).
    const auto [found, owner] =
        output_of("dpkg -S \"*/$(uname -m)-linux-gnu/" + soname + "\" 2>/dev/null | sed -n '1s/[:,].*//p'");
    ASSERT_TRUE(found && !owner.empty()) << soname << " belongs to no installed package";
    const std::string package = owner.substr(0, owner.find_first_of(":\n"));
    EXPECT_TRUE(depends.contains(package)) << soname << " comes from " << package << ", which Depends does not name: "
                                           << field;
  }
}

}  // namespace

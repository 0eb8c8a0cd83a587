// The installed tree as a user gets it: `cmake --install` into a prefix of the
// test's own, the tree moved to another folder, and the program run there with
// the checkout and the build folder hidden (a mount namespace with an empty
// folder over each), so that it can only find what it loads beside itself.
// Also the Debian package of that tree: its files and its Depends.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

#include "../lifecycle/meeting_fixture.hpp"
#include "cli/grammar/localize.hpp"
#include "cli/grammar/records.hpp"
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
// The package built by cpack in `dir`; empty when cpack failed.
fs::path built_package(const test_support::TempDir& dir) {
  const std::string command = "cd " + quoted(dir.path()) + " && " + quoted(cmake_tool("cpack")) + " -G DEB -B . --config " +
                              quoted(build_folder() / "CPackConfig.cmake") + " >cpack.log 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << slurp(dir / "cpack.log");
  fs::path deb;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  return deb;
}

TEST(Package, ListsTheTreeAndDependsOnWhatItLoads) {
  test_support::TempDir dir{"package"};
  const fs::path deb = built_package(dir);
  ASSERT_TRUE(deb.filename().string().starts_with("quorvel_1.0.0-1_")) << deb;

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
  // Node.js runs the PDF's typesetting engine, which draws with the CJK and the colour emoji fonts.
  for (const char* tool : {"nodejs", "fonts-noto-cjk", "fonts-noto-color-emoji"})
    EXPECT_TRUE(depends.contains(tool)) << tool << ": " << field;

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

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What Debian asks of a package beyond its files: a manual page made from the
// program's own help, the licences and the changelog where Debian keeps them,
// a description, a data member lintian can read, no lintian error or warning,
// and nothing of it left once it is removed.
TEST(Package, IsAGoodDebianCitizen) {
  test_support::TempDir dir{"citizen"};
  const fs::path deb = built_package(dir);
  ASSERT_FALSE(deb.empty());

  const auto [listed, contents] = output_of("dpkg-deb -c " + quoted(deb));
  ASSERT_TRUE(listed);
  for (const char* file : {"./usr/share/man/man1/quorvel.1.gz", "./usr/share/doc/quorvel/copyright",
                           "./usr/share/doc/quorvel/changelog.Debian.gz", "./usr/share/lintian/overrides/quorvel"})
    EXPECT_NE(contents.find(file), std::string::npos) << file << "\n" << contents;
  const auto [members_read, members] = output_of("ar t " + quoted(deb));
  EXPECT_NE(members.find("data.tar.xz"), std::string::npos) << members;
  const auto [described, description] = output_of("dpkg-deb -f " + quoted(deb) + " Description");
  ASSERT_TRUE(described);
  EXPECT_GE(lines_of(description).size(), 4u) << "a summary and a paragraph under it: " << description;

  const fs::path tree = dir / "tree";
  ASSERT_EQ(std::system(("dpkg-deb -x " + quoted(deb) + " " + quoted(tree)).c_str()), 0);

  // The licences of what it ships, machine-readable: every licence a Files
  // paragraph names has its text in a paragraph of its own.
  const std::string copyright = slurp(tree / "usr/share/doc/quorvel/copyright");
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  for (const char* named : {"Files: usr/lib/quorvel/Frameworks/libsherpa-onnx-c-api.so",
                            "Files: usr/lib/quorvel/Frameworks/libonnxruntime.so", "Files: usr/lib/quorvel/Resources/typst/*",
                            "Libertinus Serif", "New Computer Modern", "DejaVu Sans Mono"})
    EXPECT_NE(copyright.find(named), std::string::npos) << named;
  std::set<std::string> used, given;
  bool in_files = false;
  for (const std::string& line : lines_of(copyright)) {
    if (line.empty()) in_files = false;
    if (line.starts_with("Files: ")) in_files = true;
    if (!line.starts_with("License: ")) continue;
    std::string names = line.substr(9);
    if (!in_files) {
      given.insert(names);
      continue;
    }
    for (std::size_t at; (at = names.find(" and ")) != std::string::npos; names.erase(0, at + 5))
      used.insert(names.substr(0, at));
    used.insert(names);
  }
  EXPECT_TRUE(used.contains("Apache-2.0") && used.contains("Expat") && used.contains("OFL-1.1")) << copyright;
  for (const auto& name : used) {
    EXPECT_TRUE(name == "proprietary" || given.contains(name)) << name << " has no text of its own";
  }

  // The changelog of this version.
  const auto [versioned, version] = output_of("dpkg-deb -f " + quoted(deb) + " Version");
  const auto [unpacked, changelog] = output_of("gzip -dc " + quoted(tree / "usr/share/doc/quorvel/changelog.Debian.gz"));
  ASSERT_TRUE(versioned && unpacked);
  EXPECT_TRUE(changelog.starts_with("quorvel (" + lines_of(version).at(0) + ") ")) << changelog;

  // lintian finds no error and no warning (the tags carried on purpose are overridden, with their reasons).
  const auto [lintian_ran, lintian] = output_of("lintian --tag-display-limit 0 " + quoted(deb) + " 2>&1");
  EXPECT_TRUE(lintian_ran) << lintian;
  for (const std::string& line : lines_of(lintian))
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;

  // The manual page: man reads it without a warning, and it holds every
  // command's page under its own heading with every option of that command.
  const fs::path manual = tree / "usr/share/man/man1/quorvel.1.gz";
  const auto [shown, page] =
      output_of("MANWIDTH=200 man --warnings -l " + quoted(manual) + " 2>" + quoted(dir / "man.err"));
  ASSERT_TRUE(shown) << slurp(dir / "man.err");
  EXPECT_EQ(slurp(dir / "man.err"), "");
  EXPECT_NE(page.find("\nNAME\n       quorvel - "), std::string::npos) << page.substr(0, 400);
  using quorvel::cli::ArgDef;
  using quorvel::cli::CommandDef;
  const CommandDef root = quorvel::cli::localize(quorvel::cli::Cli::declare(), quorvel::strings::Lang::en);
  std::size_t pages = 0;
  const std::function<void(const CommandDef&, const std::string&)> walk = [&](const CommandDef& command,
                                                                               const std::string& path) {
    // The root's options are the page's OPTIONS; a command's are under its heading.
    std::string section = page;
    if (&command != &root) {
      const std::size_t at = page.find("\n   " + path + "\n");
      ASSERT_NE(at, std::string::npos) << path << " has no page";
      ++pages;
      const std::size_t next = page.find("\n   quorvel ", at + 1);
      section = page.substr(at, next == std::string::npos ? std::string::npos : next - at);
    }
    for (const ArgDef& arg : command.args) {
      if (arg.hidden || !arg.long_name) continue;
      EXPECT_NE(section.find("--" + *arg.long_name), std::string::npos) << path << " --" << *arg.long_name;
    }
    for (const CommandDef& sub : command.subcommands)
      if (!sub.hidden) walk(sub, path + " " + sub.name);
  };
  walk(root, "quorvel");
  EXPECT_GT(pages, 40u);

  // Installed by dpkg under a root of the test's own, run, and removed: nothing of it stays.
  if (::geteuid() != 0) GTEST_SKIP() << "installing under another root takes root";
  const fs::path root_dir = dir / "root";
  for (const char* admin : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(root_dir / admin);
  spill(root_dir / "var/lib/dpkg/status", "");
  const std::string dpkg = "dpkg --root=" + quoted(root_dir) + " --log=/dev/null --force-depends ";
  const auto [installed, installing] = output_of(dpkg + "-i " + quoted(deb) + " 2>&1");
  ASSERT_TRUE(installed) << installing;
  const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + quoted(dir / "home") + " QUORVEL_APP_DATA=" + quoted(dir / "app") + " ";
  const auto [ran, said] = output_of(env + quoted(root_dir / "usr/bin/quorvel") + " models plan 2>&1");
  EXPECT_TRUE(ran) << said;
  const auto [removed, removing] = output_of(dpkg + "-r quorvel 2>&1");
  ASSERT_TRUE(removed) << removing;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root_dir))
    if (!e.path().lexically_relative(root_dir).string().starts_with("var")) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  const auto [status_read, status] = output_of(dpkg + "-s quorvel 2>&1");
  EXPECT_FALSE(status_read) << status;
}

}  // namespace

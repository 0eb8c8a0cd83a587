// scripts/check-includes run as a process over small source trees of its own,
// each with the layer table it is checked against.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::spill;

// The repository's copy of the script: the test data lies in core/tests/data.
fs::path script() {
  // Without the variable the path is relative, so the tests then have to start from the
  // repository's root.
  const char* data = std::getenv("QUORVEL_TEST_DATA");
  // Three steps up from core/tests/data is the root. The dots stay in the path and are resolved
  // when it is used, so the data folder has to exist.
  return fs::path(data ? data : "core/tests/data") / ".." / ".." / ".." / "scripts" / "check-includes";
}

// What one run left behind. The code starts at -1, which no exit code can be, so a run that never
// started or did not exit normally cannot pass for a result that a case expects.
struct Outcome {
  int code = -1;
  std::string said;  // standard error
};

// Runs the script through the shell with the tree's root as its argument and waits for it to end.
// The quotes keep a path with spaces in one word. The order of the redirections matters: standard
// error is sent to the pipe first, then standard output alone goes to /dev/null. The other way
// round both would be thrown away.
Outcome check(const fs::path& root) {
  const std::string command = "'" + script().string() + "' '" + root.string() + "' 2>&1 >/dev/null";
  Outcome out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  // Reads up to the end of the stream, which comes when the writing side is closed. Appending by
  // count needs no terminator in the buffer. Closing the pipe earlier could cut off a script that
  // is still writing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.said.append(buf, n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not the exit code itself, so it has to be unpacked. A script the
  // shell cannot find shows up as 127, with the shell's complaint in the text.
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Layers: base (1), a single module of `top` placed low (1), mid (2), top (3).
constexpr const char* kTable = R"(# Architecture

| layer | folder | its one job |
|---|---|---|
| 1 | `core/src/base` | the bottom |
| 1 | `core/src/top/low.hpp` | a module below its folder |
| 2 | `core/src/mid`, `core/src/mid.hpp` | the middle and its own module |
| 3 | `core/src/top` | the top |
| 3 | `core/src/mid/high` | a folder above the one around it |
| — | `bench/` | not checked |
)";

// One small source tree and the verdict expected on it. A file's text may be empty where it is
// enough that the module exists.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path from the root -> text
  // 0 when the tree passes, 1 when something in it is refused.
  int code;
  std::vector<std::string> said;  // each must appear in standard error
  // Texts that must not appear, to show that a neighbouring part of the tree is not blamed as
  // well. The default lets a row leave it out.
  std::vector<std::string> unsaid = {};
};

// Each header gets a line of its own, ended by a newline, so source text can be appended directly
// after the result.
std::string includes(std::initializer_list<const char*> headers) {
  std::string out;
  for (const char* h : headers) out += std::string("#include \"") + h + "\"\n";
  return out;
}

TEST(CheckIncludes, LayersCyclesAndKnownLists) {
  // Modules are named by their path below src without the extension, so b.hpp and b.cpp are both
  // mid/b. That is how two sources including each other's headers make a cycle, though neither
  // header includes anything. Includes may go down or stay level. The first tree holds look-alikes
  // that must pass, such as namespace core::base opened in a comment or a string. The known lists
  // work both ways: a listed finding is tolerated, and a listed one that no longer occurs is
  // refused.
  const std::vector<Case> cases = {
      {"downward includes and definitions of the source's own layer pass",
       {{"core/src/base/a.hpp", "namespace core::base {\nvoid say(int n);\n}\n"},
        {"core/src/mid/b.hpp",
         "namespace core::mid {\nclass B {\n public:\n  B();\n  bool operator==(const B&) const;\n  int f();\n"
         " private:\n  int x_;\n};\nvoid g();\n}  // namespace core::mid\n"},
        {"core/src/mid/b.cpp",
         includes({"base/a.hpp", "mid.hpp", "mid/b.hpp"}) +
             "// namespace core::base {\nnamespace core::mid {\nnamespace {\nvoid say(int n) {}\n}  // namespace\n"
             "const auto kText = \"namespace core::base { void say(int n) {} }\";\n"
             "const auto kMade = [] { return 1; }();\nB::B() : x_{1} {}\n"
             "bool B::operator==(const B&) const { return true; }\nint B::f() { return base::n(); }\n"
             "void g() {}\n}  // namespace core::mid\nnamespace core::mid::b {\nvoid own() {}\n}\n"},
        {"core/src/mid.hpp", ""},
        {"core/src/top/c.cpp", includes({"mid/b.hpp", "top/low.hpp", "mid/high/h.hpp"})},
        {"core/src/top/low.hpp", includes({"base/a.hpp"})},
        {"core/src/top/low.cpp", "namespace core::top {\nnamespace low {\nvoid here() {}\n}\n}\n"},
        {"core/src/mid/high/h.hpp", includes({"mid/b.hpp"})}},
       0,
       {},
       {"include", "definition"}},
      {"an include upwards is refused, with both layers",
       {{"core/src/base/a.cpp", includes({"mid/b.hpp"})}, {"core/src/mid/b.hpp", ""}},
       1,
       {"include against the layers: base/a (layer 1) includes mid/b (layer 2)"}},
      {"a module's own row is its layer, not its folder's",
       {{"core/src/base/a.cpp", includes({"top/low.hpp"})},
        {"core/src/top/low.hpp", includes({"top/c.hpp"})},
        {"core/src/top/c.hpp", ""}},
       1,
       {"top/low (layer 1) includes top/c (layer 3)"},
       {"base/a"}},
      {"the deepest folder around a module gives its layer",
       {{"core/src/mid/b.cpp", includes({"mid/high/h.hpp"})}, {"core/src/mid/high/h.hpp", ""}},
       1,
       {"mid/b (layer 2) includes mid/high/h (layer 3)"}},
      {"a module in no row is refused",
       {{"core/src/elsewhere/x.hpp", ""}, {"quorvel/src/y.cpp", ""}},
       1,
       {"module in no layer of ARCHITECTURE.md: elsewhere/x", "module in no layer of ARCHITECTURE.md: y"}},
      {"a cycle within one layer is refused",
       {{"core/src/mid/b.cpp", includes({"mid/d.hpp"})}, {"core/src/mid/d.cpp", includes({"b.hpp"})},
        {"core/src/mid/b.hpp", ""}, {"core/src/mid/d.hpp", ""}},
       1,
       {"include cycle: mid/b mid/d"}},
      {"known exceptions are tolerated",
       {{"core/src/base/a.cpp", includes({"mid/b.hpp"})},
        {"core/src/mid/b.cpp", includes({"mid/d.hpp"})},
        {"core/src/mid/d.cpp", includes({"mid/b.hpp"})},
        {"core/src/mid/b.hpp", ""},
        {"core/src/mid/d.hpp", ""},
        {"scripts/include-order.known", "# a comment\nbase/a mid/b\n"},
        {"scripts/include-cycles.known", "mid/d mid/b\n"}},
       0,
       {}},
      {"a known exception that is gone must leave its list",
       {{"core/src/base/a.cpp", ""},
        {"core/src/mid/b.hpp", ""},
        {"scripts/include-order.known", "base/a mid/b\n"},
        {"scripts/include-cycles.known", "mid/b mid/d\n"}},
       1,
       {"include against the layers gone, remove it from scripts/include-order.known: base/a mid/b",
        "include cycle gone, remove it from scripts/include-cycles.known: mid/b mid/d"}},
      {"a member, a namespace or a free function of another layer is refused, in nested namespaces too",
       {{"core/src/base/v.hpp", "namespace core::base {\nclass V {\n public:\n  static V path();\n};\n}\n"},
        {"core/src/mid/look.cpp", includes({"base/v.hpp"}) + "namespace core {\nnamespace base {\n\n"
                                                             "V V::path() { return {}; }\n\n}\n}\n"},
        {"core/src/top/low.hpp", "namespace core::top {\n// Writes the line.\nvoid say(std::string_view line);\n}\n"},
        {"core/src/top/c.cpp", includes({"top/low.hpp"}) + "namespace core::top {\n\n"
                                                           "void say(std::string_view line) { (void)line; }\n\n}\n"}},
       1,
       {"definition against the layers: mid/look (layer 2) defines core::base::V::path, of base/v (layer 1)",
        "definition against the layers: mid/look (layer 2) defines namespace core::base, of base (layer 1)",
        "definition against the layers: top/c (layer 3) defines core::top::say, of top/low (layer 1)"}},
      {"a known definition is tolerated; one that is gone must leave its list",
       {{"core/src/base/v.hpp", "namespace core::base {\nstruct V {\n  static V path();\n};\n}\n"},
        {"core/src/mid/look.cpp", "namespace core::mid {\n}\nnamespace core::base {\nV V::path() { return {}; }\n}\n"},
        {"scripts/definition-layers.known", "# a comment\nmid/look base/v\nmid/look base\nmid/b base/v\n"}},
       1,
       {"definition against the layers gone, remove it from scripts/definition-layers.known: mid/b base/v"},
       {"definition against the layers: "}},
  };
  for (const auto& c : cases) {
    // Puts the case's name into failure output, since all cases run through the same checks below.
    SCOPED_TRACE(c.name);
    // A new root for each case, so that sources or known lists of an earlier one cannot affect the
    // result.
    test_support::TempDir root("check-includes");
    spill(root / "ARCHITECTURE.md", kTable);
    // No folders are made here, so spill is relied on to create those on the way to a nested path.
    for (const auto& [path, text] : c.files) spill(root / path, text);
    const Outcome run = check(root.path());
    // The script's text goes along with a wrong code, as the number alone does not tell which rule
    // was broken.
    EXPECT_EQ(run.code, c.code) << run.said;
    for (const auto& words : c.said) EXPECT_NE(run.said.find(words), std::string::npos) << run.said;
    // The search is for a plain substring, so punctuation counts: the last case forbids
    // "definition against the layers: " with its colon, yet expects the message that begins
    // "definition against the layers gone".
    for (const auto& words : c.unsaid) EXPECT_EQ(run.said.find(words), std::string::npos) << run.said;
  }
}

// The repository itself, as scripts/test checks it.
TEST(CheckIncludes, TheRepositoryKeepsItsLayers) {
  // Going up twice drops the script's name and the scripts folder, which leaves the repository's
  // root. This run reads the real sources and the real table, so a change to either can fail it
  // while the script stays the same.
  const Outcome run = check(script().parent_path().parent_path());
  EXPECT_EQ(run.code, 0) << run.said;
}

}  // namespace

// The model manifest: its form, entry order, kinds, lookups, the files of a
// model on disk, sources by region and the digest helpers.
#include "models/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "models/download.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace status = core::models::manifest::status;
using core::models::manifest::ModelEntry;
using core::models::manifest::ModelKind;
using core::models::manifest::Models;
using core::models::manifest::ModelStatus;

// Each entry covers a different form: asr fills the optional fields and carries an unknown key
// that must be ignored, vad has explicit nulls, server is bound to a platform, and chat is written
// as an array whose values are told apart by position, down to its files and sources.
constexpr const char* full = R"({
  "manifest_version": 1,
  "note": "pinned",
  "default_recognizer": "asr",
  "models": [
    {"name": "asr", "version": "2026-06-03", "kind": "transducer",
     "files": [{"path": "enc.onnx", "sha256": "TODO", "size": 10}, {"path": "bpe.model", "sha256": "ab", "optional": true}],
     "sources": [{"region": "global", "url": "https://example.org/m"}],
     "archive": "asr.tar.bz2", "archive_size": 136396739, "note": "licence", "archive_sha256": "0c3f",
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
  // An explicit null reads the same as a missing key; the server entry has no kind at all.
  EXPECT_EQ(m->entries()[1].kind, std::nullopt);
  EXPECT_EQ(m->entries()[1].platform, std::nullopt);
  EXPECT_EQ(m->entries()[2].platform, "macos-aarch64");
  EXPECT_EQ(m->entries()[3].kind, ModelKind::llm);
  EXPECT_EQ(m->default_recognizer(), "asr");
}

TEST(ModelsParse, DefaultRecognizerAbsentOrEmptyIsNone) {
  // An empty string counts as no default. The array form gives the default recognizer and then the
  // models by position, another manifest_version is accepted, and white space may follow the
  // document.
  for (const char* text : {R"({"models": []})", R"({"default_recognizer": "", "models": []})",
                           R"({"manifest_version": 2, "models": []})", "[\"\", []]", "{\"models\": []}\n \t\n"}) {
    auto m = Models::parse(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    EXPECT_EQ(m->default_recognizer(), std::nullopt) << text;
    EXPECT_TRUE(m->entries().empty());
  }
}

TEST(ModelsParse, RefusesDocumentsOfTheWrongForm) {
  // Completes an entry with valid files and sources, so that what stands before it is the one
  // thing wrong in the case.
  const char* entry_tail = R"("files": [], "sources": []}]})";
  // The cases cover text that is empty, cut off or followed by more, missing or repeated keys, and
  // values of the wrong type. Kinds are matched by exact case, a label needs both languages, and
  // null is refused for default_recognizer and optional though kind accepts it. The array ending
  // in "extra" has twelve values, one more than an entry has known keys.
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
      R"({"models": [["a", "1", null, null, [], [], null, null, null, null, null, "extra"]]})",
      R"({"models": ["a"]})",
  };
  for (const auto& text : bad) EXPECT_FALSE(Models::parse(text)) << text;
}

TEST(ModelsParse, SyntaxErrorsCarryTheirPosition) {
  // The stray comma stands after the first line break, so lines are counted from 1.
  auto m = Models::parse("{\n  \"models\": [,]\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().line, 2u);
}

TEST(ModelsParse, KeepsFilesSourcesAndLabels) {
  auto m = Models::parse(full);
  ASSERT_TRUE(m) << m.error().message();
  const ModelEntry& asr = m->entries()[0];
  ASSERT_EQ(asr.files.size(), 2u);
  EXPECT_EQ(asr.files[0].path, "enc.onnx");
  EXPECT_EQ(asr.files[0].size, 10u);
  EXPECT_FALSE(asr.files[0].optional);
  EXPECT_FALSE(asr.files[0].pinned());
  EXPECT_EQ(asr.files[1].sha256, "ab");
  // No size is kept apart from a size of 0, which would be a pin that only an empty file meets.
  EXPECT_EQ(asr.files[1].size, std::nullopt);
  EXPECT_TRUE(asr.files[1].optional);
  ASSERT_EQ(asr.sources.size(), 1u);
  EXPECT_EQ(asr.sources[0].url, "https://example.org/m");
  EXPECT_EQ(asr.archive, "asr.tar.bz2");
  EXPECT_EQ(asr.archive_size, 136396739u);
  EXPECT_EQ(asr.archive_sha256, "0c3f");
  EXPECT_EQ(asr.note, "licence");
  ASSERT_TRUE(asr.label);
  EXPECT_EQ(asr.label->zh, "语音转文字模型");
  // The array form, trailing optional values left off.
  const ModelEntry& chat = m->entries()[3];
  ASSERT_EQ(chat.files.size(), 1u);
  EXPECT_EQ(chat.files[0].path, "w.gguf");
  EXPECT_EQ(chat.sources[0].region, "cn");
  // The array stops after the sources, so the values left off must read as absent and not as empty
  // strings or zeros.
  EXPECT_FALSE(chat.archive || chat.archive_size || chat.note || chat.label);
  // The largest length a file can have fits.
  auto big = Models::parse(
      R"({"models": [{"name": "a", "version": "1", "files": [{"path": "x", "sha256": "TODO", "size": 18446744073709551615}], "sources": []}]})");
  ASSERT_TRUE(big) << big.error().message();
  // The largest unsigned 64-bit number. Reading it through a double would round it, so it has to
  // be parsed as an integer.
  EXPECT_EQ(big->entries()[0].files[0].size, 18446744073709551615u);
}

// The path is pasted into the JSON text as it is, so a backslash must arrive already escaped: the
// C++ literal "a\\\\b" is a\\b in the JSON and a\b as the parsed path.
std::string with_file_path(const std::string& path) {
  return R"({"models": [{"name": "a", "version": "1", "files": [{"path": ")" + path + R"(", "sha256": "TODO"}], "sources": []}]})";
}

TEST(ModelsParse, FilePathsMustStayInsideTheModelsFolder) {
  // Dots are refused only as a component that is exactly "..", so "..hidden" and "..." are
  // ordinary names, and a leading "./" is harmless.
  for (std::string ok : {"model.onnx", "onnx/model_quantized.onnx", "a/b/c.bin", "..hidden", "a/.../b", "./x"})
    EXPECT_TRUE(Models::parse(with_file_path(ok))) << ok;
  // Judged by form and not by where the path ends up: "a/.." would still be inside the folder, but
  // its ".." component is enough. Empty components fail too, which rules out "a//b", a trailing
  // slash and a leading one.
  for (std::string bad : {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "a\\\\b", "..\\\\x", "a//b", "a/", "/"})
    EXPECT_FALSE(Models::parse(with_file_path(bad))) << bad;
  // The folder name "<name>-<version>" is one component too.
  for (const char* bad : {R"({"models": [{"name": "../x", "version": "1", "files": [], "sources": []}]})",
                          R"({"models": [{"name": "/x", "version": "1", "files": [], "sources": []}]})",
                          R"({"models": [{"name": "x", "version": "1/../..", "files": [], "sources": []}]})",
                          R"({"models": [{"name": "x\\y", "version": "1", "files": [], "sources": []}]})"})
    EXPECT_FALSE(Models::parse(bad)) << bad;
}

// Pastes the value in unescaped, like with_file_path. The source address ends in a slash, so the
// joined address also shows that no second one is added.
std::string with_remote(const std::string& remote) {
  return R"({"models": [{"name": "a", "version": "1", "files": [{"path": "t.txt", "sha256": "TODO", "remote": ")" +
         remote + R"("}], "sources": [{"region": "global", "url": "https://hub.example/r/resolve/1/"}]}]})";
}

// A file's path at its sources may differ from its name on disk; it follows
// the same rules, so that no address leaves the source's folder.
TEST(ModelsParse, AFilesPathAtTheSourcesIsItsOwnAndStaysBelowThem) {
  auto m = Models::parse(with_remote("data/lang/tokens.txt"));
  ASSERT_TRUE(m) << m.error().message();
  const ModelEntry& e = m->entries()[0];
  EXPECT_EQ(e.files[0].path, "t.txt");
  // The remote path replaces the local one in the address only; the partial file below is still
  // named after t.txt.
  EXPECT_EQ(e.files[0].at_source(), "data/lang/tokens.txt");
  const auto units = core::models::download::units(e);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].address(e.sources[0]), "https://hub.example/r/resolve/1/data/lang/tokens.txt");
  EXPECT_EQ(units[0].partial("/m"), "/m/a-1/t.txt.part");
  // An empty remote path is an error and does not fall back to the local path.
  for (std::string bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a\\\\b"})
    EXPECT_FALSE(Models::parse(with_remote(bad))) << bad;
}

TEST(ModelsGet, ByNameAndPlatformFirstInOrder) {
  auto m = Models::parse(R"({"models": [
    {"name": "llama", "version": "arm", "platform": "macos-aarch64", "files": [], "sources": []},
    {"name": "llama", "version": "intel", "platform": "macos-x86_64", "files": [], "sources": []},
    {"name": "vad", "version": "any", "files": [], "sources": []},
    {"name": "vad", "version": "second", "files": [], "sources": []},
    {"name": "vad", "version": "arm", "platform": "macos-aarch64", "files": [], "sources": []}
  ]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_on("llama", "macos-aarch64")->version, "arm");
  EXPECT_EQ(m->get_on("llama", "macos-x86_64")->version, "intel");
  // An entry bound to a platform does not stand in for another one.
  EXPECT_EQ(m->get_on("llama", "linux-x86_64"), nullptr);
  // The entry without a platform fits everywhere and comes first, so it wins over the later entry
  // made for exactly this platform. Order in the manifest decides, not how closely an entry
  // matches.
  EXPECT_EQ(m->get_on("vad", "macos-aarch64")->version, "any");
  // Names are compared with their case.
  EXPECT_EQ(m->get_on("Vad", "macos-aarch64"), nullptr);
  EXPECT_EQ(m->get("vad")->version, "any");
  // get() looks up for the platform of this build. The llama entries exist for macOS alone, so
  // whether one is found must agree with the platform's prefix, and the test holds on Linux as
  // well.
  EXPECT_EQ(m->get("llama") != nullptr, core::models::manifest::build_platform().starts_with("macos-"));
}

TEST(ModelEntryDir, NameAndVersionUnderTheModelsFolder) {
  auto m = Models::parse(R"({"models": [{"name": "silero_vad", "version": "1", "files": [{"path": "onnx/m.onnx", "sha256": "TODO"}], "sources": []}]})");
  ASSERT_TRUE(m);
  const auto& e = m->entries()[0];
  EXPECT_EQ(e.dir("/m"), fs::path("/m/silero_vad-1"));
  // The folders inside a file's path are kept below the model's own folder.
  EXPECT_EQ(e.path_of("/m", e.files[0]), fs::path("/m/silero_vad-1/onnx/m.onnx"));
}

// SHA-256 of "abc" and of nothing.
constexpr const char* abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256File, DigestsOfFilesAndTheirErrors) {
  test_support::TempDir dir("sha");
  test_support::spill(dir / "abc", "abc");
  test_support::spill(dir / "empty", "");
  // Longer than one read chunk, so the chunks are joined right.
  test_support::spill(dir / "big", std::string(20000, 'a'));
  // Comparing the result with a string is true only if it holds a value, so a read error fails
  // these lines too.
  EXPECT_EQ(core::models::manifest::sha256_file(dir / "abc"), abc_sha);
  EXPECT_EQ(core::models::manifest::sha256_file(dir / "empty"), empty_sha);
  EXPECT_EQ(core::models::manifest::sha256_file(dir / "big"), "cc17faaad36649c4603dda4d8ff97cb149722af0bcac0746305a2134ad2d0b97");
  auto missing = core::models::manifest::sha256_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::io::Kind::not_found));
  // On Linux a folder can be opened for reading and it is the read that fails, with EISDIR. That
  // must come back as an error and not as the digest of an empty file.
  auto folder = core::models::manifest::sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(core::io::Kind::is_a_directory));
}

TEST(Hex, LowercasePairsInOrder) {
  EXPECT_EQ(core::models::manifest::hex({}), "");
  // 0x00 and 0x0a need their leading zero, otherwise bytes could not be told apart in the text;
  // 0xff and 0xb5 show that the letters are lowercase.
  const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x0a, 0xb5};
  EXPECT_EQ(core::models::manifest::hex(bytes), "00ff0ab5");
}

TEST(HostOf, HostPartOfAnAddress) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://example.org/models/x", "example.org"},
      {"https://user:pw@mirror.example.cn:8443/a?b#c", "mirror.example.cn:8443"},
      {"https://a@b@c.example/", "c.example"},
      {"example.org/path", "example.org"},
      {"plainhost", "plainhost"},
      {"https://x.example?q=1", "x.example"},
      {"https://x.example#frag", "x.example"},
      {"file:///models/x", "file:///models/x"},
      {"", ""},
      {"HTTPS://Upper.Example/", "Upper.Example"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::models::manifest::host_of(c.url), c.host) << c.url;
}

TEST(ModelEntrySources, ByRegionListManifestOrderWithin) {
  auto m = Models::parse(R"({"models": [{"name": "a", "version": "1", "files": [], "sources": [
    {"region": "global", "url": "g1"}, {"region": "cn", "url": "c1"}, {"region": "eu", "url": "e1"},
    {"region": "cn", "url": ""}, {"region": "global", "url": "g2"}, {"region": "cn", "url": "c2"},
    {"region": "us", "url": "u1"}]}]})");
  ASSERT_TRUE(m);
  const auto& e = m->entries()[0];
  // Reduces the chosen sources to their addresses, so that a whole order can be compared in one
  // line.
  auto urls = [&](std::vector<std::string> regions) {
    std::vector<std::string> out;
    for (const auto* s : e.sources_for(regions)) out.push_back(s->url);
    return out;
  };
  using V = std::vector<std::string>;
  // The cn sources come first in manifest order, c1 and c2, then g1 and g2, then those of regions
  // not asked for, e1 and u1. The cn source with an empty URL is left out.
  EXPECT_EQ(urls({"cn", "global"}), (V{"c1", "c2", "g1", "g2", "e1", "u1"}));
  EXPECT_EQ(urls({"global"}), (V{"g1", "g2", "c1", "e1", "c2", "u1"}));
  // With no preference the manifest order remains.
  EXPECT_EQ(urls({}), (V{"g1", "c1", "e1", "g2", "c2", "u1"}));
  // Naming a region twice does not list its sources twice: u1 appears once, then e1, then the
  // rest.
  EXPECT_EQ(urls({"us", "us", "eu"}), (V{"u1", "e1", "g1", "c1", "g2", "c2"}));
  // One region per source, repeats included. There are six for seven sources because the one with
  // the empty URL is skipped here too.
  EXPECT_EQ(e.regions(), (V{"global", "cn", "eu", "global", "cn", "us"}));
}

// A model folder in a temporary models folder, with the files a test writes.
class ModelOnDisk : public ::testing::Test {
 protected:
  // Goes through the parser instead of filling the struct by hand, so the entry obeys the same
  // rules as a real manifest. The argument is the inside of the files array, without brackets.
  ModelEntry entry(const std::string& files) {
    auto m = Models::parse(R"({"models": [{"name": "m", "version": "1", "files": [)" + files + R"(], "sources": []}]})");
    // The ASSERT macros return from the function without a value and cannot be used here, so a
    // failed parse is recorded and an empty entry is returned.
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->entries()[0] : ModelEntry{};
  }
  // The folder "m-1" must match the name and version in entry(), or check() would look elsewhere.
  void put(const std::string& path, std::string_view bytes) { test_support::spill(models_ / "m-1" / path, bytes); }
  ModelStatus check(const std::string& files) { return entry(files).check(models_.path()); }

  test_support::TempDir models_{"models"};
};

// Writes one file object for entry(). Leaving out the size drops the key altogether, which means
// that no length is pinned; a size of 0 would be written out.
std::string pinned(const std::string& path, const std::string& sha, std::optional<int> size = {}, bool optional = false) {
  std::string out = R"({"path": ")" + path + R"(", "sha256": ")" + sha + "\"";
  if (size) out += ", \"size\": " + std::to_string(*size);
  if (optional) out += ", \"optional\": true";
  return out + "}";
}

TEST_F(ModelOnDisk, CheckTellsEachCaseApart) {
  put("a.onnx", "abc");
  put("sub/e.bin", "");
  put("todo.bin", "12345");
  // A model without files has nothing that could be wrong.
  EXPECT_TRUE(std::holds_alternative<status::Ok>(check("")));
  // Optional files are never looked at, present or not.
  EXPECT_TRUE(std::holds_alternative<status::Ok>(
      check(pinned("a.onnx", abc_sha, 3) + "," + pinned("sub/e.bin", empty_sha) + "," +
            pinned("absent.model", "00", 9, true) + "," + pinned("todo.bin", "00", 1, true))));

  // Two files are absent, gone.onnx and x, and the first in manifest order is the one reported.
  auto missing = check(pinned("a.onnx", abc_sha) + "," + pinned("gone.onnx", abc_sha) + "," + pinned("x", "y"));
  ASSERT_TRUE(std::holds_alternative<status::Missing>(missing));
  EXPECT_EQ(std::get<status::Missing>(missing).path, "gone.onnx");

  // The digest is right and the pinned length is not: 4 against the 3 bytes of "abc". The length
  // alone is enough to fail.
  auto size = check(pinned("a.onnx", abc_sha, 4));
  ASSERT_TRUE(std::holds_alternative<status::WrongSize>(size));
  EXPECT_EQ(std::get<status::WrongSize>(size).path, "a.onnx");
  EXPECT_EQ(std::get<status::WrongSize>(size).actual, 3u);
  // The length is judged before the pin, even an unmeasured one.
  EXPECT_TRUE(std::holds_alternative<status::WrongSize>(check(pinned("todo.bin", "TODO", 4))));

  // Uppercase digits are not the pin, even of the right bytes.
  std::string upper(abc_sha);
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto hash = check(pinned("a.onnx", upper, 3));
  ASSERT_TRUE(std::holds_alternative<status::WrongHash>(hash));
  EXPECT_EQ(std::get<status::WrongHash>(hash).path, "a.onnx");
  EXPECT_EQ(std::get<status::WrongHash>(hash).actual, abc_sha);

  // Unlike the other findings this one gathers names: both unpinned files are listed in order, and
  // the file that matches its pin is not.
  auto todo = check(pinned("todo.bin", "TODO", 5) + "," + pinned("a.onnx", abc_sha) + "," + pinned("sub/e.bin", "TODO"));
  ASSERT_TRUE(std::holds_alternative<status::NotPinned>(todo));
  EXPECT_EQ(std::get<status::NotPinned>(todo).paths, (std::vector<std::string>{"todo.bin", "sub/e.bin"}));
  // A model that merely lacks pins can still be used, one with a wrong digest cannot.
  EXPECT_TRUE(core::models::manifest::usable(todo));
  EXPECT_FALSE(core::models::manifest::usable(hash));
  // A wrong digest after an unpinned file still names the wrong file.
  EXPECT_TRUE(std::holds_alternative<status::WrongHash>(check(pinned("todo.bin", "TODO") + "," + pinned("a.onnx", empty_sha))));
}

TEST_F(ModelOnDisk, CheckReportsAFileThatCannotBeRead) {
  // Its metadata reads (a length of 0), its content does not.
  fs::create_directories(models_ / "m-1");
  // Nothing is mapped at address 0 of the process, so the first read of this file fails although
  // it can be opened and has metadata.
  fs::create_symlink("/proc/self/mem", models_ / "m-1" / "mem.onnx");
  // No size is given, so the length check does not step in before the content is read.
  auto s = check(pinned("mem.onnx", abc_sha));
  ASSERT_TRUE(std::holds_alternative<status::Unreadable>(s)) << s.index();
  EXPECT_EQ(std::get<status::Unreadable>(s).path, "mem.onnx");
  EXPECT_FALSE(std::get<status::Unreadable>(s).error.empty());
  // A folder where a file belongs.
  fs::create_directories(models_ / "m-1" / "dir.onnx");
  // The path exists, so this is not a missing file; it is reported in the same way as content that
  // cannot be read.
  EXPECT_TRUE(std::holds_alternative<status::Unreadable>(check(pinned("dir.onnx", abc_sha))));
}

TEST_F(ModelOnDisk, DamagedLooksAtPinnedLengthsOfPresentFilesOnly) {
  put("short.onnx", "ab");
  put("ok.onnx", "abc");
  const std::string dir = models_.path();
  EXPECT_EQ(entry("").damaged(dir), std::nullopt);
  // None of the three counts as damaged: gone.onnx is absent, short.onnx has no pinned length and
  // ok.onnx has the right one. The digest "x" matches nothing, which shows that content is not
  // read.
  EXPECT_EQ(entry(pinned("gone.onnx", "x", 3) + "," + pinned("short.onnx", "x") + "," + pinned("ok.onnx", "x", 3)).damaged(dir),
            std::nullopt);
  // An optional file is passed over even with 2 bytes where 3 are pinned.
  EXPECT_EQ(entry(pinned("short.onnx", "x", 3, true) + "," + pinned("ok.onnx", "x", 3)).damaged(dir), std::nullopt);
  // The absent file and the good one do not end the search, so the short file at the end is still
  // found and named by its path in the manifest.
  EXPECT_EQ(entry(pinned("gone.onnx", "x", 3) + "," + pinned("ok.onnx", "x", 3) + "," + pinned("short.onnx", "x", 3)).damaged(dir),
            "short.onnx");
}

}  // namespace

/*
 * Checks how values become log text, and that input outside the expected shape is replaced by a
 * placeholder such as <rejected>, other or ? instead of being copied. The tests run tables of
 * input and expected text through the Value factories, and through helpers that build values from
 * file names, settings, I/O errors and paths. The later tests join such values into whole event
 * lines and pass a line to the echo writer. Where the environment or the time matters, the tests
 * set it themselves, so results do not depend on the machine.
 */
#include "log/value.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "contract/schema.hpp"
#include "io/error.hpp"
#include "log/echo.hpp"
#include "log/value_lookup.hpp"
#include "models/known_names.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace value_test {

namespace fs = std::filesystem;
using core::log::PathRoot;
using core::log::PointerStep;
using core::log::Value;

namespace {

using test_support::FixedClock;
const core::clock::Time nine_fifteen{std::chrono::seconds(1772356502)};  // 2026-03-01T09:15:02Z

// n counts pieces, not bytes, so a multi-byte character can be repeated up to an exact character
// limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// A code may have 1 to 64 characters and a known name 1 to 160, counted as characters and not
// bytes. Apart from length, both refuse the same things: white space, control characters and text
// that is not valid UTF-8.
TEST(SafeText, CountsCharactersAndRefusesWhiteSpaceAndControls) {
  struct Case {
    std::string text;
    bool code;
    bool known;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"a", true, true},
      {repeat("a", 64), true, true},
      {repeat("a", 65), false, true},
      {repeat("中", 64), true, true},  // 192 bytes, 64 characters
      {repeat("中", 65), false, true},
      {repeat("b", 160), false, true},
      {repeat("b", 161), false, false},
      {"a b", false, false},
      {"a\tb", false, false},
      {"a\nb", false, false},
      {"a\x0b" "b", false, false},
      {"a\x0c" "b", false, false},
      {"a\rb", false, false},
      {"a\u0085b", false, false},
      {"a\u00a0b", false, false},
      {"a\u1680b", false, false},
      {"a\u2000b", false, false},
      {"a\u200ab", false, false},
      {"a\u2028b", false, false},
      {"a\u2029b", false, false},
      {"a\u202fb", false, false},
      {"a\u205fb", false, false},
      {"a\u3000b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x01", false, false},
      {"a\x1f", false, false},
      {"a\x7f", false, false},
      {"a\u009f", false, false},
      {"a\u200bb", true, true},  // zero-width space is not in the list
      {"a\u00a1b", true, true},
      {"\xff", false, false},          // not UTF-8
      {"\xc0\xaf", false, false},      // overlong "/"
      {"\xed\xa0\x80", false, false},  // a surrogate
      {"\xe4\xb8", false, false},      // cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::log::is_safe_code(c.text), c.code) << c.text;
    EXPECT_EQ(core::log::is_safe_known(c.text), c.known) << c.text;
  }
}

TEST(ValueRender, NumberKinds) {
  // Seconds carry two decimals and scores three, with zeros filled in. Times drop their fraction
  // and do not round: 502999 milliseconds at the end of the stamp still print as second 02.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::count(-5), "-5"},
      {Value::count(INT64_MAX), "9223372036854775807"},
      {Value::seconds(2.5), "2.50"},
      {Value::seconds(0), "0.00"},
      {Value::seconds(12345.678), "12345.68"},
      {Value::score(0.5f), "0.500"},
      {Value::score(0.12345f), "0.123"},
      {Value::ms(1500), "1500"},
      {Value::bytes(UINT64_MAX), "18446744073709551615"},
      {Value::errno_value(-3), "-3"},
      {Value::at(core::clock::Time(std::chrono::milliseconds(1772356502999))), "2026-03-01T09:15:02Z"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.render(), text);

  // 1.005 has no exact binary form: whichever way it rounds, two decimals.
  auto s = Value::seconds(1.005).render();
  EXPECT_TRUE(s == "1.00" || s == "1.01") << s;
}

// Text that fails the check is replaced as a whole; nothing is trimmed or shortened to make it
// fit. The limits are the 64 and 160 characters of the tests above.
TEST(ValueRender, TextKindsFallBackToRejected) {
  EXPECT_EQ(Value::code("disk_low").render(), "disk_low");
  EXPECT_EQ(Value::code("two words").render(), "<rejected>");
  EXPECT_EQ(Value::code("").render(), "<rejected>");
  EXPECT_EQ(Value::code(repeat("x", 65)).render(), "<rejected>");

  EXPECT_EQ(Value::known("silero_vad").render(), "silero_vad");
  EXPECT_EQ(Value::known(repeat("k", 160)).render(), repeat("k", 160));
  EXPECT_EQ(Value::known(repeat("k", 161)).render(), "<rejected>");
  EXPECT_EQ(Value::known("two words").render(), "<rejected>");
  // Each part is checked on its own, so one bad part does not cost the others.
  EXPECT_EQ(Value::joined({"a", "b c", "d"}, "/").render(), "a/<rejected>/d");
}

// codes drops repeats, keeps the order of first appearance and joins with commas. joined keeps
// repeats and takes its separator from the caller. An empty list gives "none" in both, so the
// field is never blank.
TEST(ValueCodes, DedupesAndJoins) {
  EXPECT_EQ(Value::codes({"a", "b", "a"}).render(), "a,b");
  EXPECT_EQ(Value::codes({}).render(), "none");
  EXPECT_EQ(Value::codes({"ok", "has space"}).render(), "ok,<rejected>");
  EXPECT_EQ(Value::joined({"a", "b", "a"}, ".").render(), "a.b.a");
  EXPECT_EQ(Value::joined({}, ".").render(), "none");
  EXPECT_EQ(Value::codes({"a"}).kind(), Value::Kind::Codes);
}

TEST(ValuePointer, RendersSteps) {
  // The pointer to the whole document has no steps and prints as "-" rather than as empty text.
  EXPECT_EQ(Value::pointer({}).render(), "-");
  EXPECT_EQ(Value::pointer({PointerStep::named("next_steps"), PointerStep::at(3), PointerStep::unknown()}).render(),
            "/next_steps/3/*");
}

TEST(ValueSpeaker, Labels) {
  // A label is a capital S followed by ASCII digits that fit 32 unsigned bits: 4294967295 passes
  // and 4294967296 does not. The number is printed afresh, so S07 becomes S7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"S07", "S7"},         {"S0", "S0"},   {"S4294967295", "S4294967295"}, {"S4294967296", "?"},
      {"S", "?"},            {"S+1", "?"},   {"S-1", "?"},                   {"Speaker 2", "?"},
      {"s1", "?"},           {"S1a", "?"},   {"S 1", "?"},                   {"", "?"},
      {"S١", "?"},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& [label, text] : cases) EXPECT_EQ(Value::speaker(label).render(), text) << label;
  EXPECT_EQ(Value::speaker("S3").kind(), Value::Kind::Speaker);
  // The fallback has kind Code, so a caller can tell a real label from a replaced one without
  // reading the text.
  EXPECT_EQ(Value::speaker("S").kind(), Value::Kind::Code);
}

TEST(ValueVersion, Texts) {
  // The text passes unchanged or becomes "other"; at most 32 characters are allowed. Letters are
  // fine later on, as in 1.2.3-beta+45, but not at the start, as v1.2 shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3-beta+45", "1.2.3-beta+45"},
      {"2026.03.01", "2026.03.01"},
      {"0", "0"},
      {repeat("1", 32), repeat("1", 32)},
      {repeat("1", 33), "other"},
      {"v1.2", "other"},
      {"", "other"},
      {"1.2 beta", "other"},
      {"1_2", "other"},
      {"1.2/3", "other"},
      {"1.2é", "other"},
  };
  for (const auto& [text, rendered] : cases) EXPECT_EQ(Value::version(text).render(), rendered) << text;
  EXPECT_EQ(Value::version("1").kind(), Value::Kind::Version);
}

TEST(ValueSegment, FileNames) {
  // A name must be mic or system, a dash, digits, one of the accepted extensions and at most one
  // .partial. Case matters, a sign before the digits is refused, and the number must fit 32
  // unsigned bits. It is printed without leading zeros: system-0003.flac.partial gives
  // system-3.flac.partial.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"system-0003.flac.partial", "system-3.flac.partial"},
      {"mic-12.wav", "mic-12.wav"},
      {"mic-0.m4a", "mic-0.m4a"},
      {"system-4294967295.caf", "system-4294967295.caf"},
      {"system-4294967296.caf", "other"},
      {"mic-12.mp3", "other"},
      {"audio-1.wav", "other"},
      {"mic-.wav", "other"},
      {"mic-1", "other"},
      {"mic1.wav", "other"},
      {"mic-+1.wav", "other"},
      {"mic-1.WAV", "other"},
      {"Mic-1.wav", "other"},
      {"x-mic-1.wav", "other"},
      {"mic-1.wav.partial.partial", "other"},
      {".partial", "other"},
      {"mic-1.partial", "other"},
      {"", "other"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(Value::segment(name).render(), text) << name;
}

// Only the date, the time and the four-character suffix are printed; the words between them, which
// may tell what a meeting was about, stay out of the log.
TEST(ValueMeeting, FolderNames) {
  // The shortest accepted name has an empty middle: 13 characters of stamp, two dashes and a
  // suffix of 4 make 19. The printed form has 18, so it is not accepted as input again. The suffix
  // takes lower-case letters and digits only.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"20260301-0915-weekly-sync-k3x9", "20260301-0915-k3x9"},
      {"20260301-0915--k3x9", "20260301-0915-k3x9"},  // nothing between stamp and suffix
      {"20260301-0915-周会-k3x9", "20260301-0915-k3x9"},
      {"20260301-0915-k3x9", "other"},  // 18 bytes: real folders always carry a slug
      {"notes", "other"},
      {"20260301-0915-weekly-K3x9", "other"},
      {"20260301-0915-weeklyk3x9", "other"},
      {"2026030a-0915-weekly-k3x9", "other"},
      {"20260301_0915-weekly-k3x9", "other"},
      {"20260301-09a5-weekly-k3x9", "other"},
      {"20260301-0915_weekly-k3x9", "other"},
      {"20260301-0915-weekly-k3x-", "other"},
      {"", "other"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(Value::meeting(name).render(), text) << name;
  EXPECT_EQ(Value::meeting("20260301-0915-a-0000").kind(), Value::Kind::Meeting);
}

// Reduces a stack frame symbol to one word without spaces: outer white space is trimmed, hash and
// address parts are removed, and the spaces left inside become underscores.
TEST(ValueFrame, ReducesSymbols) {
  const std::string long_symbol = repeat("a", 300);
  // A final "::h" goes only with exactly 16 hex digits after it. A bracket group goes only if it
  // holds hex digits and nothing else, so f[12]g[x1]h[] loses [12] and keeps the other two. The
  // space before a removed address stays and turns into "_". A quote, a slash, an inner tab or a
  // non-ASCII letter makes the whole symbol "?". Past 160 characters the text is cut and ".."
  // added, so 300 letters give 162 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quorvel::run::main::h0123456789abcdef", "quorvel::run::main"},
      {"quorvel::run::main::h0123456789ABCDEF", "quorvel::run::main"},
      {"  quorvel::run::main::h0123456789abcdef \n", "quorvel::run::main"},
      {"quorvel::run::main::h0123456789abcde", "quorvel::run::main::h0123456789abcde"},  // 15 digits stay
      {"quorvel::run::main::h0123456789abcdeg", "quorvel::run::main::h0123456789abcdeg"},
      {"core::log::panic(std::string_view) [7f00aB]", "core::log::panic(std::string_view)_"},
      {"main [0x7f00ab]", "main_[0x7f00ab]"},  // "x" is not a hex digit
      {"f[12]g[x1]h[]", "fg[x1]h[]"},
      {"operator<< (int, char)", "operator<<_(int,_char)"},
      {"\u3000main\u3000", "main"},
      {"a\"b", "?"},
      {"naïve", "?"},
      {"a/b", "?"},
      {"a\tb", "?"},
      {"\xff", "?"},
      {long_symbol, repeat("a", 160) + ".."},
      {repeat("b", 160), repeat("b", 160)},
  };
  for (const auto& [symbol, text] : cases) EXPECT_EQ(Value::frame(symbol).render(), text) << symbol;
  EXPECT_EQ(Value::frame("main").kind(), Value::Kind::Frame);
  EXPECT_EQ(Value::frame("\"").kind(), Value::Kind::Code);
}

TEST(ValueFile, KnownFilesOnly) {
  // The count is fixed on purpose: adding or removing a known file name has to be matched here.
  EXPECT_EQ(core::log::KNOWN_FILES.size(), 31u);
  for (auto name : core::log::KNOWN_FILES) {
    auto v = core::models::known_names::file_value(name);
    EXPECT_EQ(v.kind(), Value::Kind::Known) << name;
    EXPECT_EQ(v.render(), name);
  }
  // The match is exact, so another case, a trailing space or a folder in front is enough to miss.
  for (std::string name : {"notes.txt", "State.json", "state.json ", "a/state.json", "", "minutes.en.json"}) {
    auto v = core::models::known_names::file_value(name);
    EXPECT_EQ(v.kind(), Value::Kind::Code) << name;
    EXPECT_EQ(v.render(), "other") << name;
  }
}

TEST(ValueFile, HostAndModelOutsideTheManifestAreOther) {
  // The compiled-in manifest is the only source of known hosts and models.
  EXPECT_EQ(core::models::known_names::host_value("example.org").render(), "other");
  EXPECT_EQ(core::models::known_names::host_value("github.com").render(), "github.com");
  EXPECT_EQ(core::models::known_names::model_value("silero_vad").render(), "silero_vad");
  EXPECT_EQ(core::models::known_names::model_value("whisper-large").render(), "other");
  EXPECT_EQ(core::models::known_names::model_value("").render(), "other");
}

// Shows what is taken from each manifest entry: model names in manifest order, file names without
// their folder, and hosts. This list is built from the text below and leaves the process-wide one
// alone.
TEST(KnownNames, ListsFromAManifest) {
  const char* manifest = R"({
    "manifest_version": 1,
    "default_recognizer": "zipformer-zh-en",
    "models": [
      {"name": "zipformer-zh-en", "version": "2025-01-01", "kind": "transducer",
       "files": [{"path": "encoder.onnx", "sha256": "TODO"}, {"path": "sub/tokens.txt", "sha256": "TODO"}],
       "sources": [{"region": "global", "url": "https://user@mirror.example.org:8443/m/zip?x=1"},
                   {"region": "cn", "url": "https://cdn.example.cn/zip"}]},
      {"name": "silero_vad", "version": "1",
       "files": [{"path": "silero_vad.onnx", "sha256": "TODO"}],
       "sources": [{"region": "global", "url": "https://cdn.example.cn/vad#frag"}, {"region": "cn", "url": "plainhost"}]}
    ]
  })";
  auto models = core::models::manifest::Models::parse(manifest);
  ASSERT_TRUE(models);
  auto lists = core::models::known_names::of(*models);
  EXPECT_EQ(lists.models, (std::vector<std::string>{"zipformer-zh-en", "silero_vad"}));
  EXPECT_EQ(lists.files, (std::vector<std::string>{"encoder.onnx", "tokens.txt", "silero_vad.onnx"}));
  EXPECT_EQ(lists.hosts, (std::vector<std::string>{"cdn.example.cn", "mirror.example.org:8443", "plainhost"}));
  // The process lists come from the built-in manifest.
  EXPECT_EQ(core::models::known_names::known_model("silero_vad"), "silero_vad");
  // The beginning of a known name is not enough.
  EXPECT_FALSE(core::models::known_names::known_model("silero"));
}

// A dotted key is followed step by step through the schema, so the text logged is one the schema
// itself contains.
TEST(ValueSetting, WalksTheConfigSchema) {
  auto mode = core::contract::schema::setting_value("intelligence.mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->render(), "intelligence.mode");
  EXPECT_EQ(mode->kind(), Value::Kind::Codes);
  auto lang = core::contract::schema::setting_value("default_lang");
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->render(), "default_lang");

  // An empty step fails wherever it stands: at the front, in the middle or at the end. So does a
  // step below a setting that has no parts, as in default_lang.x.
  for (std::string key : {"", "no_such_setting", "intelligence.nope", "intelligence.", ".intelligence",
                          "intelligence..mode", "Intelligence.mode", "default_lang.x"})
    EXPECT_FALSE(core::contract::schema::setting_value(key)) << key;
}

TEST(ValueIoError, ErrnoOrKindCode) {
  using core::io::Error;
  using core::io::Kind;
  // An error that carries an errno is logged as that number; the others are logged by the name of
  // their kind. JSON errors count as invalid_data, and a library that is too new counts as
  // read_only.
  EXPECT_EQ(core::io::error_value(Error::os(ENOENT)).render(), std::to_string(ENOENT));
  EXPECT_EQ(core::io::error_value(Error::os(ENOENT)).kind(), Value::Kind::Errno);
  EXPECT_EQ(core::io::error_value(Error::make(Kind::unexpected_eof, "short read")).render(), "unexpected_eof");
  EXPECT_EQ(core::io::error_value(Error::from_json(core::json::data_error("missing field"))).render(), "invalid_data");
  EXPECT_EQ(core::io::error_value(Error::too_new({"/lib", 3})).render(), "read_only");

  // A wrapper that names a file is looked through.
  auto wrap = [](const Error& e) {
    // The wrapper holds the inner error through a shared pointer, so it gets a heap copy that
    // outlives the parameter.
    return Error::in_file({{}, "state.json", std::make_shared<const Error>(e)});
  };
  EXPECT_EQ(core::io::error_value(wrap(Error::os(EACCES))).render(), std::to_string(EACCES));
  EXPECT_EQ(core::io::error_value(wrap(wrap(Error::make(Kind::invalid_data, "bad")))).render(), "invalid_data");
}

// Points HOME and the app-data folder into a temporary directory, so the results do not depend on
// who runs the test. USERPROFILE is unset to leave HOME as the only source of the home folder.
class ValuePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is short so that "anna", used in a case below, shares its beginning without lying
    // inside it.
    home_ = root_ / "ann";
    app_ = root_ / "appdata";
    fs::create_directories(home_);
    fs::create_directories(app_);
    env_.set("HOME", home_.string());
    env_.unset("USERPROFILE");
    env_.set("QUORVEL_APP_DATA", app_.string());
  }
  // Leaving out the library means that none is known; the cases below show that an empty path has
  // the same effect.
  std::string render(const fs::path& p, std::optional<fs::path> library = std::nullopt) {
    return core::log::path_value(p, library).render();
  }

  test_support::TempDir tmp_{"values-path"};
  fs::path root_ = tmp_.path();
  fs::path home_, app_;
  test_support::Env env_;
};

// A path prints as a label for its root, plus the file name if that is one of the known ones.
// Folders in between are left out: Documents/Meetings/.quorvel/config.json under the home folder
// gives ~/Documents/config.json, while notes.txt on the Desktop gives just ~/Desktop.
TEST_F(ValuePath, PlacesPathsByRoot) {
  const fs::path library = home_ / "Documents" / "Meetings";
  struct Case {
    fs::path path;
    std::optional<fs::path> library;
    std::string text;
  };
  // Roots match whole path components, so Documentsx, anna, Volumesx and modelsx do not count as
  // Documents, ann, Volumes and models. A given library comes before the home folder that contains
  // it, and a synced folder comes before both home and Documents. A trailing slash on the path or
  // on the library makes no difference.
  const std::vector<Case> cases = {
      {library / ".quorvel" / "config.json", library, "<library>/config.json"},
      {library / ".quorvel" / "config.json", std::nullopt, "~/Documents/config.json"},
      {library, library, "<library>"},
      {library / ".quorvel" / "config.json", fs::path(), "~/Documents/config.json"},  // empty library folder
      {library.string() + "/", library, "<library>"},
      {library / "notes.txt", fs::path(library.string() + "/"), "<library>"},
      {home_ / "Desktop" / "notes.txt", std::nullopt, "~/Desktop"},
      {home_ / "Downloads" / "run.log", std::nullopt, "~/Downloads/run.log"},
      {home_ / "Documents", std::nullopt, "~/Documents"},
      {home_ / "Documentsx" / "a", std::nullopt, "~"},
      {home_ / "x" / "Config.json", std::nullopt, "~"},
      {home_ / "Library" / "Mobile Documents" / "com~apple" / "meta.json", std::nullopt, "sync/meta.json"},
      {home_ / "Library" / "CloudStorage" / "Drive" / "a.txt", std::nullopt, "sync"},
      {home_ / "OneDrive - Corp" / "Documents" / "state.json", std::nullopt, "sync/state.json"},
      {"/srv/OneDriveShare/x/run.log", std::nullopt, "sync/run.log"},
      {"/srv/onedrive/x", std::nullopt, "other"},  // the prefix is case-sensitive
      {"/Volumes/Stick/meeting/meta.json", std::nullopt, "removable/meta.json"},
      {"/Volumesx/Stick", std::nullopt, "other"},
      {"/tmp/x", std::nullopt, "other"},
      {root_ / "anna" / "Downloads" / "a", std::nullopt, "other"},
      {app_ / "logs" / "quorvel.log", std::nullopt, "<app-data>/quorvel.log"},
      {app_ / "models" / "silero_vad-1" / "silero_vad.onnx", std::nullopt, "<models>"},
      {app_ / "audio" / "20260301-0915-a-k3x9" / "mic-1.wav", std::nullopt, "<audio>"},
      {app_ / "audio" / "x" / "manifest.json", library, "<audio>/manifest.json"},
      {app_ / "modelsx", std::nullopt, "<app-data>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.path, c.library), c.text) << c.path;
}

TEST_F(ValuePath, LibraryWinsOverAppData) {
  // A library kept inside the app-data folder is still the library.
  EXPECT_EQ(render(app_ / "lib" / "meta.json", app_ / "lib"), "<library>/meta.json");
}

TEST_F(ValuePath, HomeFromUserProfileOnlyWhenHomeIsUnset) {
  {
    test_support::Env env;
    // The fixture has set HOME, so it must be removed before USERPROFILE gets its turn.
    env.unset("HOME");
    env.set("USERPROFILE", home_.string());
    EXPECT_EQ(render(home_ / "Desktop" / "x"), "~/Desktop");
  }
  {
    test_support::Env env;
    // An empty HOME still counts as set, so USERPROFILE is not consulted and no path can be placed
    // under "~".
    env.set("HOME", "");
    env.set("USERPROFILE", home_.string());
    EXPECT_EQ(render(home_ / "Desktop" / "x"), "other");
    // Synced folders are recognised by their folder name, which works without a home folder.
    EXPECT_EQ(render(home_ / "OneDrive" / "x"), "sync");
  }
}

TEST(HomeAsTilde, ReplacesWholePathPrefixes) {
  const std::string home = "/Users/ann";
  // The home path is replaced only where the next character cannot continue a folder name. Letters
  // and digits of any script, "-", "." and "_" continue it, so /Users/ann-old stays. A slash,
  // backslash, colon, space, bracket, full-width punctuation or the end of the text closes it. The
  // search goes on right after a match, which is why /Users/ann/Users/ann becomes "~~".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/ann/x and /Users/anna", "~/x and /Users/anna"},
      {"at /Users/ann", "at ~"},
      {"/Users/ann\\x", "~\\x"},
      {"/Users/ann:1", "~:1"},
      {"(/Users/ann)", "(~)"},
      {"/Users/ann /Users/ann/", "~ ~/"},
      {"/Users/ann-old /Users/ann.bak /Users/ann_2 /Users/ann9", "/Users/ann-old /Users/ann.bak /Users/ann_2 /Users/ann9"},
      {"/Users/annè /Users/ann中 /Users/ann٣", "/Users/annè /Users/ann中 /Users/ann٣"},
      {"/Users/ann：x /Users/ann。", "~：x ~。"},
      {"/Users/ann/Users/ann", "~~"},
      {"no home here", "no home here"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(core::log::home_as_tilde(text, home), expected) << text;
  // An empty home has to leave the text alone, since an empty prefix would match at every
  // position.
  EXPECT_EQ(core::log::home_as_tilde("/Users/ann/x", ""), "/Users/ann/x");
}

TEST(EventLine, BuildsTheLine) {
  const FixedClock clock(nine_fifteen);
  using core::log::event_line;
  // Without fields the newline follows the name directly, with no space before it.
  EXPECT_EQ(event_line(clock, "run_started", {}), "2026-03-01T09:15:02Z run_started\n");
  EXPECT_EQ(event_line(clock, "segment",
                       {{"n", Value::count(3)}, {"file", core::models::known_names::file_value("state.json")}}),
            "2026-03-01T09:15:02Z segment n=3 file=state.json\n");
  // A refused name does not cost the event: the time and the fields are still written.
  EXPECT_EQ(event_line(clock, "", {{"n", Value::count(1)}}), "2026-03-01T09:15:02Z <rejected> n=1\n");
  EXPECT_EQ(event_line(clock, "two words", {}), "2026-03-01T09:15:02Z <rejected>\n");
  // A repeated key is written the first time only; a bad key is rejected, its value kept.
  EXPECT_EQ(event_line(clock, "e", {{"k", Value::count(1)}, {"k", Value::count(2)}, {"bad key", Value::count(3)}}),
            "2026-03-01T09:15:02Z e k=1 <rejected>=3\n");
}

// The core hands an echoed line to the program's writer and never writes a
// stream itself: with no writer installed the line is dropped.
TEST(EventLine, EchoHandsTheLineToTheWriterAndPrintsNothing) {
  const test_support::TempDir dir("values-stderr");
  auto file = dir / "err.txt";
  // The writer is a lambda without captures, so it cannot reach a local variable; a static one
  // needs no capture.
  static std::string handed;
  // Descriptor 2 is pointed at a file for the length of the test, which catches output to stderr
  // by whatever route. The saved duplicate brings the real stream back before the checks, so their
  // messages stay visible.
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  core::log::echo::line(FixedClock(nine_fifteen), "lost", {});
  core::log::echo::install([](std::string_view text) noexcept { handed += text; });
  core::log::echo::line(FixedClock(nine_fifteen), "gate_refused", {{"version", Value::count(3)}});
  // Installing a null writer goes back to the state at the start, so the third line is dropped
  // like the first.
  core::log::echo::install(nullptr);
  core::log::echo::line(FixedClock(nine_fifteen), "lost", {});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Of the three lines just the one sent while the writer was installed arrives, complete with its
  // newline.
  EXPECT_EQ(handed, "2026-03-01T09:15:02Z gate_refused version=3\n");
  EXPECT_EQ(test_support::slurp(file), "");
}

}  // namespace value_test

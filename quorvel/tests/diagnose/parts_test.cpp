// The pieces of a diagnostics package: sizes and summaries, the readers of
// logs, hang records and crash reports, the check rows, the admitted versions
// and names, the zip and its saving, and the size limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnose/admitted.hpp"
#include "diagnose/bundle.hpp"
#include "diagnose/checks.hpp"
#include "diagnose/crashes.hpp"
#include "diagnose/hangs.hpp"
#include "diagnose/limit.hpp"
#include "diagnose/logs.hpp"
#include "diagnose/recorder_crash.hpp"
#include "diagnose/saving.hpp"
#include "zip_read.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::diagnose;
using test_support::spill;

// Spacing and line breaks in an expected text do not count once it is parsed. Tests that compare
// dump() output pin the exact text, including the order of the keys.
Json parsed(const std::string& text) { return Json::parse(text); }

// A line costs its text plus one newline and its key is not counted: "ab" gives 3 and "c" gives 2,
// so the size is 5.
TEST(DiagnoseBundle, SizesCountANewlinePerLineAndTheSummaryListsTheFixedKinds) {
  EXPECT_EQ(file_size(File{Lines{{"k1", "ab"}, {"k2", "c"}}, "logs/x", Kind::logs}), 5u);
  // With no files at all the summary still has rows for logs, system and settings, in that order.
  const auto empty = summary_by_kind({});
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[0], std::make_pair(Kind::logs, std::uint64_t{0}));
  EXPECT_EQ(empty[1].first, Kind::system);
  EXPECT_EQ(empty[2].first, Kind::settings);
  // Two crash files of 3 and 2 bytes share one row of 5. That row is added to the three fixed ones
  // and stands second, right after logs, so the order does not follow the files given.
  const auto some = summary_by_kind({File{Text("xyz"), "crashes/a.json", Kind::crashes},
                                     File{Text("12"), "crashes/b.json", Kind::crashes},
                                     File{Text("{}"), "system.json", Kind::system}});
  ASSERT_EQ(some.size(), 4u);
  EXPECT_EQ(some[1], std::make_pair(Kind::crashes, std::uint64_t{5}));
}

TEST(DiagnoseAdmitted, VersionsAndEnvironmentNames) {
  for (const char* ok : {"1.4.2", "14.5", "2.0.0-beta+7"}) EXPECT_TRUE(is_version_text(ok)) << ok;
  // Refused are a leading letter, a space with brackets, the empty text and a text of 33
  // characters.
  for (const char* bad : {"ver1.2", "1.2 (3)", "", "123456789012345678901234567890123"})
    EXPECT_FALSE(is_version_text(bad)) << bad;
  // Only names may come back, not the values after "=". A name with the QUORVEL_ prefix but an
  // empty, lower-case or hyphenated rest is counted as "other", while quorvel_x and PATH lack the
  // prefix and vanish. Seven entries therefore give five results.
  std::vector<std::string> entries{"QUORVEL_APP_DATA=/home/someone/secret", "QUORVEL_DEVICE_NAME=Ann's laptop",
                                   "QUORVEL_=1", "QUORVEL_lower=1", "QUORVEL_X-Y=1", "quorvel_x=1", "PATH=/bin"};
  // The pointers refer to the characters inside entries, so that vector must stay alive and
  // unchanged while env is in use.
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  // The reader gets no length, so the null pointer is what marks the end of the array.
  env.push_back(nullptr);
  EXPECT_EQ(env_names_of(env.data()),
            (std::vector<std::string>{"QUORVEL_APP_DATA", "QUORVEL_DEVICE_NAME", "other", "other", "other"}));
}

TEST(DiagnoseLogs, NamesStampsAndTheWindow) {
  for (const char* yes : {"quorvel.log", "app.log", "quorvel.log.12", "app.log.1"}) EXPECT_TRUE(is_log_name(yes));
  // What follows ".log." must be digits to the end: an empty rest, "1a" and "old" all fail.
  for (const char* no : {"quorvel.log.", "quorvel.log.1a", "app.log.old", "quorvel.txt"}) EXPECT_FALSE(is_log_name(no));
  // Four lines go in and three come out, as the blank one is dropped. Text before the first stamp
  // gets an empty key. A line without its own stamp takes the key of the line before it, and loses
  // its carriage return but not its indent. Keys stop at whole seconds, and the home folder is
  // shortened to "~".
  const auto lines = stamped_lines(
      "early line\n2026-01-05T10:11:12.345Z INFO x in /home/me/notes\n   \n  continued\r\n", std::string("/home/me"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].key, "");
  EXPECT_EQ(lines[1].key, "2026-01-05T10:11:12");
  EXPECT_EQ(lines[1].text, "2026-01-05T10:11:12.345Z INFO x in ~/notes");
  EXPECT_EQ(lines[2], (Line{"2026-01-05T10:11:12", "  continued"}));

  test_support::TempDir dir("diag-logs");
  spill(dir.path() / "quorvel.log", "2025-12-31T23:59:59Z INFO old\n2026-01-01T00:00:00Z INFO kept\n");
  spill(dir.path() / "quorvel.log.1", "2025-12-01T00:00:00Z INFO older\n");
  spill(dir.path() / "notes.txt", "2026-01-02T00:00:00Z not a log\n");
  // The start of the window is inclusive: the line at exactly 2026-01-01T00:00:00 stays and the
  // one a second earlier goes. A log whose lines are all too old is still listed, with no lines,
  // so the package shows that it existed.
  const auto files = activity_files(dir.path(), std::nullopt, "2026-01-01T00:00:00");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "logs/quorvel.log");
  EXPECT_EQ(std::get<Lines>(files[0].content), (Lines{{"2026-01-01T00:00:00", "2026-01-01T00:00:00Z INFO kept"}}));
  EXPECT_EQ(files[1].name, "logs/quorvel.log.1");
  EXPECT_TRUE(std::get<Lines>(files[1].content).empty());
}

TEST(DiagnoseLogs, MentionsComeFromWarningsAndErrorsTheLastNamedFirst) {
  // A is named at "a" and again at "c", after B at "b", so the latest mention puts A first and it
  // appears once. C occurs only on an INFO line and is left out.
  const File log{Lines{{"a", "t WARN x mtg=A"}, {"b", "t ERROR y cmd=stop mtg=B"}, {"c", "t WARN z mtg=A"},
                       {"d", "t INFO w mtg=C"}},
                 "logs/quorvel.log", Kind::logs};
  EXPECT_EQ(mention_list({log}), (std::vector<std::string>{"A", "B"}));
}

TEST(DiagnoseLogs, RunLogsKeepOnlyTheProgramsOwnLines) {
  EXPECT_TRUE(is_own_line("2026-01-05T10:11:12.345Z started pid=12"));
  EXPECT_TRUE(is_own_line("2026-01-05T10:11:12Z finished"));
  EXPECT_FALSE(is_own_line("ffmpeg: Ann Smith said the budget is late"));
  // A valid stamp alone is not enough, since other text could follow one; the words after it must
  // match a known form as well. The next line has the right words but lacks the "Z".
  EXPECT_FALSE(is_own_line("2026-01-05T10:11:12Z Ann Smith said hello"));
  EXPECT_FALSE(is_own_line("2026-01-05T10:11:12 started pid=1"));
}

TEST(DiagnoseHangs, OnlyLinesOfKnownShapesPass) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string image = "  0x1f00  Quorvel  arm64  /Applications/Quorvel.app/Contents/MacOS/Quorvel";
  // Image lines count only within the "images:" section, which another heading such as "stack:"
  // ends. The path is cut to its last part. A non-ASCII path becomes "?", but a non-ASCII image
  // name drops the whole line. A frame with text after its address passes with 16 hex digits and
  // fails with 15, while a bare short address passes. Known labels with an unfit value keep the
  // label and show "?", unknown labels go, and a recording name loses its title words.
  const Case cases[] = {
      {"images:\n" + image + "\n", "images:\n  0x1f00  Quorvel  arm64  Quorvel\n"},
      {image + "\n", ""},
      {"images:\nstack: main\n" + image + "\n", "images:\nstack: main\n"},
      {"images:\n  0x1  Quorvel  arm64  /x/caf\xc3\xa9\n", "images:\n  0x1  Quorvel  arm64  ?\n"},
      {"images:\n  0x1  Qu\xc3\xa9  arm64  /x/y\n", "images:\n"},
      {"12  0x1a2b\n12  0xzz\n  0x1a2b\n", "12  0x1a2b\n"},
      {"3  0x0123456789abcdef more\n3  0x0123456789abcde more\n", "3  0x0123456789abcdef more\n"},
      {"stuck_seconds: 12\nmachine: it's mine\ntitle: x\n", "stuck_seconds: 12\nmachine: ?\n"},
      {"recording: -\nrecording: 20260105-1011-board-review-ab12\n", "recording: -\nrecording: 20260105-1011-ab12\n"},
      {"  - one, two\n  - Ann's\n", "  - one, two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(filtered_hang(c.in, std::nullopt), c.out) << c.in;
  // When the text holds the home folder, a list item is dropped whole, while a labelled line keeps
  // its label with "?".
  EXPECT_EQ(filtered_hang("  - at /home/me/x\n", std::string("/home/me")), "");
  EXPECT_EQ(filtered_hang("os: /home/me\n", std::string("/home/me")), "os: ?\n");

  test_support::TempDir dir("diag-hangs");
  // A name made of a date and time is kept. Other .txt names could hold anything, so they are
  // replaced by their position in name order, counted from 1: crash.txt is third and becomes
  // hang-3.txt. The .log file is not taken.
  spill(dir.path() / "2026-01-05-101112.txt", "pid: 7\n");
  spill(dir.path() / "b.txt", "x\n");
  spill(dir.path() / "crash.txt", "pid: 8\n");
  spill(dir.path() / "skip.log", "pid: 9\n");
  const auto files = hang_files(dir.path(), std::nullopt);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "hangs/2026-01-05-101112.txt");
  EXPECT_EQ(files[2].name, "hangs/hang-3.txt");
  EXPECT_EQ(std::get<Text>(files[2].content), "pid: 8\n");
}

TEST(DiagnoseCrashes, SummariesKeepOnlyReducedFacts) {
  // The body mixes facts to keep with traps: an image with an empty name, one with a non-ASCII
  // name, a frame pointing at image 2 when only 0 and 1 exist, a thread without frames, and an
  // extra field holding a secret.
  const std::string body = R"({"exception": {"type": "EXC_BAD_ACCESS", "signal": "SIG(11)-x"},
    "termination": {"namespace": "SIGNAL", "code": -1},
    "threads": [{"frames": [{"symbol": "load /Users/me", "imageIndex": 0, "imageOffset": 16},
                            {"symbol": "open /Users/me/x", "imageIndex": 2}]},
                {"triggered": true}],
    "usedImages": [{"name": "", "path": "/usr/lib/dyld"}, {"name": "caf\u00e9"}], "secret": "key-123"})";
  // The first line is a header and is discarded; the JSON body is what follows it. Blank lines
  // after the body do no harm, unlike other text, which makes the whole report unusable.
  auto summary = crash_summary("{\"header\": 1}\n" + body + "\n\n", std::string("/Users/me"));
  ASSERT_TRUE(summary);
  const Json s = parsed(*summary);
  EXPECT_EQ(s["exception"], parsed(R"({"type": "EXC_BAD_ACCESS", "signal": "SIG(11)-x"})"));
  EXPECT_EQ(s["termination"], parsed(R"({"namespace": "SIGNAL", "code": -1})"));
  // "load /Users/me" becomes "load ~", but a symbol with a path below the home folder becomes "?".
  // The second frame has no image because its index is out of range. An empty image name falls
  // back to the last part of its path, "dyld". A thread without frames gets an empty list, and
  // "triggered" turns into "crashed".
  EXPECT_EQ(s["threads"], parsed(R"([{"frames": [{"symbol": "load ~", "image": "dyld", "offset": 16},
                                                 {"symbol": "?"}]}, {"frames": [], "crashed": true}])"));
  EXPECT_EQ(s["images"], parsed(R"(["dyld", "?"])"));
  EXPECT_EQ(summary->find("key-123"), std::string::npos);
  EXPECT_EQ(summary->find("header"), std::string::npos);

  EXPECT_FALSE(crash_summary("{}", std::nullopt));                 // a header only
  EXPECT_FALSE(crash_summary("{}\n{} trailing", std::nullopt));    // text after the body
  // An exception without a type is left out entirely. The code is 2^64 - 1, too large for a signed
  // 64-bit number, so it is omitted and the namespace stays. Absent threads and images become
  // empty lists.
  const auto odd = crash_summary(
      "{}\n" R"({"exception": {"signal": "SIGSEGV"}, "termination": {"namespace": "X", "code": 18446744073709551615}})",
      std::nullopt);
  ASSERT_TRUE(odd);
  EXPECT_EQ(parsed(*odd), parsed(R"({"termination": {"namespace": "X"}, "threads": [], "images": []})"));
  EXPECT_EQ(safe_word(Json(std::string(65, 'a')), ""), "?");
}

TEST(DiagnoseCrashes, ScanNamesOrderAndStamps) {
  test_support::TempDir dir("diag-crashes");
  // The time is set after the write, since writing would refresh it. Both entries get the same
  // value: the first is the access time, the second the modification time.
  const auto at = [&](const std::string& name, std::int64_t sec, long nsec, const std::string& text) {
    spill(dir.path() / name, text);
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0);
  };
  const std::string good = "{}\n{\"threads\": []}";
  // Five of the eight files qualify. "quorvel.ips" and "quorvelX-1.ips" lack the dash after the
  // program's name, and "quorvel-early.ips" is one nanosecond before the window. A file at exactly
  // 1000 s is inside it.
  at("quorvel-2026-01-05-101112.ips", 2000, 0, good);
  at("Quorvel-x_1.ips", 3000, 0, good);
  at("Quorvel-.ips", 2500, 0, good);
  at("quorvel-a-header.ips", 1000, 0, "{}");
  at("quorvel.ips", 2000, 0, good);
  at("quorvelX-1.ips", 2000, 0, good);
  at("quorvel-early.ips", 999, 999'999'999, good);
  at("quorvel-exact.ips", 1000, 0, good);
  std::vector<CrashRecord> records;
  crash_files(dir.path(), core::clock::Time(std::chrono::seconds(1000)), records);
  // A folder is read in no fixed order, so the records are sorted before entries are made. Names
  // built from positions depend on this: the exact file is second and becomes quorvel-2, and
  // "Quorvel-x_1" is fifth and becomes Quorvel-5.
  std::sort(records.begin(), records.end());
  ASSERT_EQ(records.size(), 5u);
  const auto files = crash_entries(records, std::nullopt);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  // The header-only report (first at 1000 s) gives no file but uses up position 1.
  EXPECT_EQ(names, (std::vector<std::string>{"crashes/quorvel-2.json", "crashes/quorvel-2026-01-05-101112.json",
                                             "crashes/Quorvel-.json", "crashes/Quorvel-5.json"}));
}

TEST(DiagnoseChecks, RowsAreReducedToKnownWords) {
  // The free text in "why" is not a known word, so the code comes from "_diagnose" instead and the
  // sentence with its path is lost. The dump also fixes the order of the keys.
  EXPECT_EQ(check_row(parsed(R"({"name": "disk", "ok": false, "why": "free space is low on /home/ann",
      "_diagnose": {"code": "low", "free_bytes": 123, "root": "audio", "cause": "io.full"}})")).dump(),
            R"({"name":"disk","ok":false,"code":"low","cause":"io.full","free_bytes":123,"root":"audio"})");
  // The model's own name is replaced, but the "model:" part stays. Names are case-sensitive, so
  // "Disk" becomes "other", and a missing "ok" reads as false.
  EXPECT_EQ(check_row(parsed(R"({"name": "model:secret-model", "ok": true})"))["name"], "model:other");
  EXPECT_EQ(check_row(parsed(R"({"name": "Disk"})")).dump(), R"({"name":"other","ok":false})");
  // A known word in "why" wins over the nested code. An unknown code such as "disk_full" gives no
  // value rather than being passed on.
  EXPECT_EQ(code_of(parsed(R"({"why": "denied", "_diagnose": {"code": "low"}})")), "denied");
  EXPECT_EQ(code_of(parsed(R"({"_diagnose": {"code": "disk_low"}})")), "disk_low");
  EXPECT_FALSE(code_of(parsed(R"({"_diagnose": {"code": "disk_full"}})")));
  EXPECT_EQ(failed_source_row(parsed(R"({"host": "mirror.example.org", "why": "timeout"})")).dump(),
            R"({"host":"other","why":"other"})");
  // Each value here is unfit for its field: an unlisted root, a negative byte count and a cause in
  // capitals. Such fields are left out, not set to null or "other".
  const Json row = check_row(parsed(R"({"name": "sources", "which": "microphone",
      "_diagnose": {"root": "models", "free_bytes": -5, "cause": "IO.x"}})"));
  EXPECT_FALSE(row.contains("root"));
  EXPECT_FALSE(row.contains("free_bytes"));
  EXPECT_FALSE(row.contains("cause"));
  EXPECT_FALSE(row.contains("which"));
  EXPECT_EQ(check_row(parsed(R"({"name": "permission", "which": "system"})"))["which"], "system");
}

TEST(DiagnoseZip, ManifestFirstThenTheFilesInOrder) {
  Bundle b;
  b.made_at = "2026-01-05T10:11:12Z";
  b.looked_in = {"user"};
  b.found = 2;
  // The three kinds of content are a log of two lines, a text and a log with no lines. The last
  // must still become a member, of zero bytes. The manifest makes the fourth member, and its own
  // files list starts with the first log, at 5 bytes for "a\nbc\n".
  b.files = {File{Lines{{"k", "a"}, {"k", "bc"}}, "logs/quorvel.log", Kind::logs},
             File{Text("{}"), "system.json", Kind::system}, File{Lines{}, "meetings/x/run.log", Kind::meetings}};
  ASSERT_TRUE(write_zip(b));
  const auto got = diagnose_test::members(b.zip);
  ASSERT_EQ(got.size(), 4u);  // no folder entries
  EXPECT_EQ(got[0].name, "manifest.json");
  EXPECT_EQ(got[1].name, "logs/quorvel.log");
  EXPECT_EQ(got[1].bytes, "a\nbc\n");
  EXPECT_EQ(got[3].bytes, "");
  const Json m = parsed(got[0].bytes);
  EXPECT_EQ(m["crash_reports"].dump(), R"({"looked_in":["user"],"found":2})");
  EXPECT_EQ(m["files"][0].dump(),
            R"({"name":"logs/quorvel.log","bytes":5,"kind":"logs","why":"what Quorvel's processes and commands did on this computer"})");
  // A bundle without files still makes a valid zip holding just the manifest, whose "files" is an
  // empty array and not null.
  Bundle none;
  ASSERT_TRUE(write_zip(none));
  ASSERT_EQ(diagnose_test::members(none.zip).size(), 1u);
  EXPECT_EQ(parsed(diagnose_test::members(none.zip)[0].bytes)["files"], Json::array());
}

TEST(DiagnoseZip, KeysOfSavedNames) {
  // The key is the stem and a number, so saves of the same second sort by number. A name without a
  // suffix counts as 1, and its time digits are not mistaken for one. A dash with no digits gives
  // 0.
  EXPECT_EQ(bundle_key("quorvel-diagnostics-20260105-101112.zip"),
            std::make_pair(std::string("quorvel-diagnostics-20260105-101112"), std::uint64_t{1}));
  EXPECT_EQ(bundle_key("quorvel-diagnostics-20260105-101112-2.zip").second, 2u);
  EXPECT_EQ(bundle_key("x-.zip"), std::make_pair(std::string("x"), std::uint64_t{0}));
  EXPECT_FALSE(bundle_number("x-2.txt", "x"));
}

// Reports 1000 free bytes for any path, which lets the test fill the disk without writing much.
std::optional<std::uint64_t> tiny_disk(const fs::path&) { return 1000; }

TEST(DiagnoseZip, SavesUnderFreeNamesKeepsThreeAndRefusesAFullDisk) {
  test_support::TempDir app("diag-save");
  // The clock stands still, so saves made in a row get the same stamp and must be told apart by a
  // suffix.
  test_support::FixedClock clock("2026-01-05T10:11:12Z");
  const fs::path folder = diagnostics_dir(app.path());
  auto first = save_bundle(app.path(), "zip", diagnostics_prefix, clock);
  auto second = save_bundle(app.path(), "zip", diagnostics_prefix, clock);
  ASSERT_TRUE(first && second);
  // The 4 is the length of ".zip".
  const std::string stem = first->filename().string().substr(0, first->filename().string().size() - 4);
  // The expected text stops before the last digit of the day, so a stamp in local time, where
  // 10:11 UTC may fall on the 4th or the 6th, would match too.
  EXPECT_TRUE(stem.starts_with("quorvel-diagnostics-2026010"));
  EXPECT_EQ(second->filename().string(), stem + "-2.zip");
  // The next number is one above the highest in the folder, not the first gap: with -2 and -7
  // present the new file is -8, not -3.
  spill(folder / (stem + "-7.zip"), "");
  EXPECT_EQ(save_bundle(app.path(), "zip", diagnostics_prefix, clock)->filename().string(), stem + "-8.zip");

  // Four on other seconds and three feedback reports: three of each are left.
  for (int i = 0; i < 3; ++i) spill(folder / ("quorvel-feedback-2026010" + std::to_string(i) + "-000000.zip"), "");
  // A later stamp makes this save the newest. The diagnostics names so far were the bare stem, -2,
  // -7, -8 and this one. The limit of three applies to each prefix separately, so the six files
  // left are three diagnostics and three feedback zips.
  clock.set(*core::clock::parse_rfc3339("2026-02-01T00:00:00Z"));
  ASSERT_TRUE(save_bundle(app.path(), "zip", diagnostics_prefix, clock));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 6u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& n) { return n.starts_with("quorvel-feedback-"); }), 3);
  EXPECT_EQ(std::find(left.begin(), left.end(), stem + ".zip"), left.end());  // the oldest went

  // The zip is 1001 bytes against 1000 free. The refusal must come back as storage_full, and the
  // count of six afterwards shows that no partial file was left behind and no older zip was
  // removed to make way.
  auto full = save_bundle(app.path(), std::string(1001, 'z'), diagnostics_prefix, clock, &tiny_disk);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(core::io::Kind::storage_full));
  std::size_t after = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++after;
  EXPECT_EQ(after, 6u);
}

TEST(DiagnoseLimit, DropsTheOldestLinesThenHangsThenCrashes) {
  // The arguments are the size, the limit and the number of lines. The results fit the excess
  // share of the lines, rounded up, plus a tenth of them: twice the limit gives 500 + 100 = 600,
  // and one byte over gives 1 + 100 = 101. A size under the limit still gives 1, so a caller that
  // repeats the step always makes progress.
  EXPECT_EQ(lines_to_drop(2 * 8'388'608, 8'388'608, 1000), 600u);
  EXPECT_EQ(lines_to_drop(8'388'609, 8'388'608, 1000), 101u);
  EXPECT_EQ(lines_to_drop(10, 100, 5), 1u);

  // Lines of random-looking text, so that the zip does not shrink them away.
  auto noise = [](std::size_t n, unsigned seed) {
    // A fixed seed gives the same text on every run, and unsigned overflow wraps by definition.
    // The characters run from '!' to 'z', so none is a newline. The upper bits are used because
    // the low bits of such a generator repeat quickly.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245 + 12345;
      s += static_cast<char>('!' + (seed >> 16) % 90);
    }
    return s;
  };
  Bundle b;
  Lines older, newer;
  for (int i = 0; i < 200; ++i) {
    newer.push_back({"2026-01-02T00:00:00", noise(200, static_cast<unsigned>(i))});
    // Half of the older lines have an empty key, which sorts before any date. Seeds from 1000 up
    // keep these lines different from the newer ones, as repeated lines would compress away.
    older.push_back({i < 100 ? "" : "2026-01-01T00:00:00", noise(200, static_cast<unsigned>(1000 + i))});
  }
  b.files = {File{newer, "logs/quorvel.log", Kind::logs}, File{older, "logs/quorvel.log.1", Kind::logs},
             File{Text(noise(3000, 7)), "hangs/a.txt", Kind::hangs}, File{Text("{}"), "system.json", Kind::system}};
  ASSERT_TRUE(write_zip(b));
  // Half the size forces more than half of the 400 lines out: by the rule above about 240, which
  // is all 200 older lines and some 40 of the newer ones.
  const std::uint64_t limit = b.zip.size() / 2;
  ASSERT_TRUE(fit_to_limit(b, limit));
  EXPECT_LE(b.zip.size(), limit);
  const auto& kept_new = std::get<Lines>(b.files[0].content);
  const auto& kept_old = std::get<Lines>(b.files[1].content);
  EXPECT_EQ(kept_old.size(), 0u);  // unstamped and older lines went first
  EXPECT_GT(kept_new.size(), 0u);
  EXPECT_EQ(kept_new.back().text, newer.back().text);  // the newest stay, in order
  EXPECT_EQ(b.files.size(), 4u);                       // lines sufficed: the hang record stays

  // There are no log lines to drop here, and a limit of 100 bytes cannot be met. The call still
  // succeeds, because what may not be removed is kept even when the zip stays too large.
  Bundle fixed_only;
  fixed_only.files = {File{Text(noise(5000, 3)), "system.json", Kind::system},
                      File{Text(noise(3000, 4)), "hangs/h.txt", Kind::hangs},
                      File{Text(noise(3000, 5)), "crashes/c.json", Kind::crashes}};
  ASSERT_TRUE(write_zip(fixed_only));
  ASSERT_TRUE(fit_to_limit(fixed_only, 100));
  ASSERT_EQ(fixed_only.files.size(), 1u);  // hangs, then crashes removed; system stays above the limit
  EXPECT_EQ(fixed_only.files[0].name, "system.json");
}

TEST(DiagnoseRecorderEnd, CrashRecordsAndOutOfMemoryKills) {
  test_support::TempDir dir("diag-recorder");
  const fs::path records = dir.path() / "crashes";
  // The pid is read from the body after the header line, and it must be a number. The file without
  // a newline has no such body, and the pid "88" is a string, so neither counts as a crash of that
  // process.
  spill(records / "quorvel-2026-01-01-000000-4242.ips", "{\"app\":1}\n{\"pid\": 4242}");
  spill(records / "quorvel-nonewline.ips", "{\"pid\": 77}");
  spill(records / "quorvel-text.ips", "{}\n{\"pid\": \"88\"}");
  spill(records / "quorvel-negative.ips", "{}\n{\"pid\": -5}");
  EXPECT_TRUE(crash_report_in({records}, records, 4242, std::nullopt).crashed);
  EXPECT_FALSE(crash_report_in({records}, records, 77, std::nullopt).crashed);
  EXPECT_FALSE(crash_report_in({records}, records, 88, std::nullopt).crashed);
  // A start time one hour ahead makes the file just written too old, so the matching pid alone is
  // not enough.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(crash_report_in({records}, records, 4242, later).crashed);

  // The line must be exactly "oom_kill": "oom 2" and "oom_group_kill 0" are close but not used.
  // Without that line there is no value, which differs from a count of zero.
  EXPECT_EQ(oom_kill_count("low 0\nhigh 0\nmax 3\noom 2\noom_kill 1\noom_group_kill 0\n"), 1u);
  EXPECT_FALSE(oom_kill_count("low 0\n"));
  // A recorder's group counted one kill at its start: a second one means it was ended for lack of memory.
  const fs::path group = dir.path() / "group";
  spill(group / "memory.events", "oom 1\noom_kill 1\n");
  // The file named after pid 99 holds the group's folder on its first line and the count at the
  // start on its second. A current count of 1 equals that baseline, so it proves nothing; only the
  // rise to 2 does.
  spill(records / ".memory-99", group.string() + "\n1\n");
  EXPECT_FALSE(crash_report_in({records}, records, 99, std::nullopt).jetsam);
  spill(group / "memory.events", "oom 2\noom_kill 2\n");
  const auto ended = crash_report_in({records}, records, 99, std::nullopt);
  EXPECT_TRUE(ended.jetsam);
  EXPECT_FALSE(ended.crashed);
  EXPECT_FALSE(crash_report_in({records}, records, 98, std::nullopt).jetsam);  // no baseline
}

}  // namespace

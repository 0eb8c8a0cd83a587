/*
 * Tests a meeting's folder as a whole: making it, and reading its records together. The creating
 * tests run against new, taken, too new and failing folders and check what is left on disk; two of
 * them fork, one to confine a file size limit to a child and one to have two creators start
 * together. The reading tests work on a copy of a fixture library, where read_package reports most
 * damage as an error and package_with reads on with the record empty. The last test works out the
 * writing settings from a config in memory.
 */
#include "contract/session/package.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "contract/layout.hpp"
#include "contract/session/record.hpp"
#include "contract/session/view_seam.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace view = core::contract::view;
using core::io::Kind;
using session::Meta;
using session::Package;
using session::Session;
using session::State;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

// Also the name of the meeting folder inside the fixture library, where copied_meeting looks for
// it, so the two have to change together.
constexpr std::string_view kMeeting = "20240501-0930-weekly-sync-ab12";

fs::path fixture_library() { return test_support::data_path({"session", "package", "library"}); }

// Every entry under a folder with the content of its files ("/" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator would throw on a folder that does not exist, so a missing root gives an empty
  // map.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "/" : slurp(e.path());
  }
  return out;
}

// The default id is a decoy: create puts the folder's name in its place, and the tests check that
// it does.
Meta new_meta(std::string id = "ignored") {
  Meta m;
  m.id = std::move(id);
  m.title = "周会 Weekly";
  m.created_at = "2024-05-01T09:30:00Z";
  m.started_at = "2024-05-01T09:30:00Z";
  m.sources = {session::Source::mic, session::Source::system};
  m.device = {"studio", "linux-x86_64", "0.9.0"};
  m.status = "recording";
  return m;
}

State new_state() {
  State s;
  s.state = session::RunState::recording;
  s.detail = session::Detail::preparing;
  s.since = "2024-05-01T09:30:00Z";
  return s;
}

// A filler that only hands out minutes: the package's part of the seam.
class MinutesOnly : public session::view_seam::Filler {
 public:
  // The minutes themselves are null. That is enough here, because the tests look at the languages
  // and their number and never inside the values.
  session::MinutesByLang all_minutes(const Session& s) const override {
    asked_for = s.dir();
    return {{"en", nullptr}, {"zh", nullptr}};
  }
  // Nothing is derived, since the test that installs this filler reads packages and builds no
  // view.
  std::unique_ptr<session::view_seam::Derived> derive(Package, const core::contract::render::View&) const override {
    return nullptr;
  }
  // Notes which meeting was asked about; mutable because all_minutes is const.
  mutable fs::path asked_for;
};

class PackageTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so TearDown unsets the variable again to keep it
  // from reaching other tests.
  void SetUp() override {
    ::setenv("QUORVEL_CLOUD_WAIT_S", "0", 1);
  }
  void TearDown() override {
    // The installed filler is a local variable of its test, so the seam must not keep the pointer
    // once that test is over.
    session::view_seam::install(nullptr);
    ::unsetenv("QUORVEL_CLOUD_WAIT_S");
  }

  // A copy of the fixture library with its one complete meeting.
  Session copied_meeting() {
    // Tests are free to spoil the copy, as the fixture itself stays untouched. The copy does not
    // overwrite, so calling this twice in a test needs the library removed in between.
    fs::copy(fixture_library(), root_ / "library", fs::copy_options::recursive);
    auto s = Session::new_from_path(root_ / "library" / kMeeting);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  test_support::TempHome tmp_{"package"};
  fs::path root_ = tmp_.path();
};

// ---- creating ----

TEST_F(PackageTest, CreateMakesTheFoldersThenStateThenMeta) {
  // None of these three folders exists, so create has to make the library and its parents as well
  // as the meeting.
  const fs::path library = root_ / "not" / "there" / "yet";
  auto made = Session::create(library, kMeeting, new_meta("some other id"), new_state());
  ASSERT_TRUE(made.has_value()) << made.error().message();

  const fs::path dir = library / kMeeting;
  EXPECT_EQ(made->dir(), dir);
  EXPECT_EQ(made->data(), dir / ".quorvel");
  EXPECT_EQ(made->id(), kMeeting);
  EXPECT_TRUE(core::contract::layout::is_session(dir));

  Meta expected_meta = new_meta(std::string(kMeeting));  // the id is the folder's name
  auto listing = tree(dir);
  // Compared as a full set, so a temporary file left behind by the writes would fail the test just
  // as a missing folder would.
  std::set<std::string> names;
  for (const auto& [name, _] : listing) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".quorvel", ".quorvel/log", ".quorvel/audio", ".quorvel/state.json",
                                          ".quorvel/meta.json"}));
  // Both files are pinned to the byte: the pretty form of the record and one newline.
  EXPECT_EQ(listing[".quorvel/state.json"], session::pretty(new_state().to_json()) + "\n");
  EXPECT_EQ(listing[".quorvel/meta.json"], session::pretty(expected_meta.to_json()) + "\n");

  // Opens the folder anew so that the records come from disk and not from the session that wrote
  // them.
  auto reopened = Session::new_from_path(dir);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->read_meta().value(), expected_meta);
  EXPECT_EQ(reopened->read_state().value(), new_state());
}

TEST_F(PackageTest, CreateRefusesANameThatIsNotOnePlainFolderName) {
  const fs::path library = root_ / "library";
  // The last name is given its length of 8, three letters, the zero byte and four more letters.
  // Made from a plain C string it would stop at the zero byte and be a perfectly good name.
  const std::string names[] = {"", ".", "..", "a/b", "../escape", "/tmp/absolute", "trailing/",
                               std::string("nul\0byte", 8)};
  for (const auto& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    auto made = Session::create(library, name, new_meta(), new_state());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), Kind::invalid_input);
    // The library was not there before either, so this shows the name is checked ahead of the
    // making of any folder.
    EXPECT_FALSE(fs::exists(library)) << "the disk was touched";
  }
  EXPECT_TRUE(session::is_plain_folder_name("20240501-0930-周会-ab12"));
  // Just one dot and two dots mean something special to the file system; four dots are an ordinary
  // name.
  EXPECT_TRUE(session::is_plain_folder_name("...."));
}

TEST_F(PackageTest, CreateWithATakenNameChangesNothingInIt) {
  const fs::path library = root_ / "library";
  // The folder holds no meeting at all, yet it takes the name just the same.
  fs::create_directories(library / kMeeting / "notes");
  spill(library / kMeeting / "keep.txt", "mine\n");
  const auto before = tree(library);

  auto made = Session::create(library, kMeeting, new_meta(), new_state());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), Kind::already_exists);
  // A create that fails later on removes its own folder, and that must never happen to a folder it
  // found already there.
  EXPECT_EQ(tree(library), before);
}

TEST_F(PackageTest, CreateInANewerLibraryCreatesNothing) {
  const fs::path library = root_ / "library";
  fs::create_directories(library / ".quorvel");
  spill(library / ".quorvel" / "config.json",
        R"({"library_version": 3, "default_lang": "en", "intelligence": {"mode": "skill"}})");
  const auto before = tree(library);

  auto made = Session::create(library, kMeeting, new_meta(), new_state());
  ASSERT_FALSE(made.has_value());
  ASSERT_NE(made.error().as_too_new(), nullptr) << made.error().message();
  // The error carries the version found in the config, so a caller can tell the user which one it
  // was.
  EXPECT_EQ(made.error().as_too_new()->version, 3u);
  EXPECT_EQ(tree(library), before);
}

// meta.json fails to write (the process may not grow a file that far): the
// half-made folder goes, so the name is free and no non-meeting stays behind.
TEST_F(PackageTest, CreateThatFailsWritingMetaLeavesNoFolderBehind) {
  const fs::path library = root_ / "library";
  // The limit is set in a child because a process without privileges cannot raise its hard limit
  // again, and the tests that follow still have to write files.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends a process that writes past the limit. With it ignored, the write
    // fails with an error instead, and create gets the chance to clean up.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(9);
    Meta meta = new_meta();
    meta.title = std::string(8000, 'x');  // state.json fits under the limit, meta.json does not
    auto made = Session::create(library, kMeeting, meta, new_state());
    // Exit code 0 means refused as too large, 1 that create went through, 2 another error, and 9
    // above that the limit could not be set. _exit skips the destructors and exit handlers, which
    // are the parent's to run.
    _exit(made.has_value() ? 1 : made.error().is(Kind::too_large) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "create did not fail";
  // Only the meeting's folder is taken back; the library that holds it stays.
  EXPECT_TRUE(fs::is_directory(library));
  EXPECT_FALSE(fs::exists(library / kMeeting));
  EXPECT_FALSE(core::contract::layout::is_session(library / kMeeting));

  // The same name works at the second try, which it would not if anything of the first folder were
  // left.
  auto again = Session::create(library, kMeeting, new_meta(), new_state());
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(PackageTest, OfTwoProcessesCreatingOneNameExactlyOneSucceeds) {
  const fs::path library = root_ / "library";
  // The pipe is a starting gate. Nobody writes to it; each child waits in read until the last
  // write end is closed, and then gets end of file.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (auto& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      // The child has just closed its own copy of the write end. If it kept that open, its read
      // would wait for ever.
      char c;
      (void)::read(go[0], &c, 1);
      auto made = Session::create(library, kMeeting, new_meta(), new_state());
      // 0 for the one that made the meeting, 2 for the one that found the name taken, 3 for any
      // other failure.
      _exit(made ? 0 : made.error().is(Kind::already_exists) ? 2 : 3);
    }
  }
  ::close(go[0]);
  ::close(go[1]);  // both start at once
  // Either child may win, so the codes are compared without regard to order: one 0 and one 2.
  std::multiset<int> codes;
  for (auto child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    codes.insert(WEXITSTATUS(status));
  }
  EXPECT_EQ(codes, (std::multiset<int>{0, 2}));
  auto s = Session::new_from_path(library / kMeeting);
  ASSERT_TRUE(s.has_value());
  // The loser must not have removed or overwritten the winner's records on its way out.
  EXPECT_TRUE(s->read_meta().has_value());
  EXPECT_TRUE(s->read_state().has_value());
}

TEST_F(PackageTest, OfferedNamesAreTriedInTurn) {
  const fs::path library = root_ / "library";
  fs::create_directories(library / "taken-1");
  fs::create_directories(library / "taken-2");

  const std::vector<std::string> names = {"taken-1", "taken-2", "free-3", "free-4"};
  auto made = session::create_first_free(library, names, new_meta(), new_state());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->id(), "free-3");
  // The id follows the name that was finally taken, not the first one offered.
  EXPECT_EQ(made->read_meta()->id, "free-3");
  // The search stops at the first name that works, so the free one after it is never made.
  EXPECT_FALSE(fs::exists(library / "free-4"));

  // A list with every name taken and a list with no names end in the same error.
  for (const auto& offered : {std::vector<std::string>{"taken-1", "taken-2"}, std::vector<std::string>{}}) {
    auto none = session::create_first_free(library, offered, new_meta(), new_state());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), Kind::already_exists);
    EXPECT_EQ(none.error().message(), "every name offered was taken");
  }

  // Any other failure ends the search at once.
  const std::vector<std::string> bad_first = {"../out", "free-5"};
  auto bad = session::create_first_free(library, bad_first, new_meta(), new_state());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Kind::invalid_input);
  EXPECT_FALSE(fs::exists(library / "free-5"));
}

// ---- reading it whole ----

TEST_F(PackageTest, ReadPackageHoldsEveryRecord) {
  auto s = copied_meeting();
  auto package = s.read_package();
  ASSERT_TRUE(package.has_value()) << package.error().message();

  // Each record is held against the reader for that file alone, so the two ways of reading cannot
  // drift apart. The sizes and the checks for a value keep two empty answers from passing as
  // equal.
  EXPECT_EQ(package->meta, s.read_meta().value());
  ASSERT_TRUE(package->state.has_value());
  EXPECT_EQ(*package->state, s.read_state().value());
  EXPECT_EQ(package->summaries, s.read_summaries().value());
  EXPECT_EQ(package->summaries.size(), 2u);
  EXPECT_EQ(package->transcript, s.read_transcript().value());
  EXPECT_EQ(package->transcript.size(), 6u);  // every revision, as stored
  EXPECT_EQ(package->speakers, s.read_speakers().value());
  EXPECT_FALSE(package->speakers.speakers.empty());
  ASSERT_TRUE(package->manifest.has_value());
  EXPECT_EQ(package->manifest, s.read_manifest().value());
  EXPECT_TRUE(package->minutes.empty());  // nothing reads minutes until the notes side is installed

  // The fixture library: " ZH ", hosted with an endpoint of its own, one minute.
  EXPECT_EQ(package->writing, (view::Writing{"zh", 120.0, true, false, false}));
}

TEST_F(PackageTest, MinutesComeFromTheInstalledFiller) {
  auto s = copied_meeting();
  MinutesOnly filler;
  session::view_seam::install(&filler);

  auto package = s.read_package();
  ASSERT_TRUE(package.has_value()) << package.error().message();
  std::vector<std::string> langs;
  for (const auto& [lang, _] : package->minutes) langs.push_back(lang);
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "zh"}));
  EXPECT_EQ(filler.asked_for, s.dir());
  // package_with reads no meta or state of its own, but it gets its minutes from the same filler.
  EXPECT_EQ(s.package_with(new_meta(), std::nullopt).minutes.size(), 2u);
}

// One damaged or missing file each: what read_package makes of it, and that
// package_with always reads, with that record empty.
TEST_F(PackageTest, DamagedRecordsFailTheStrictReadOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& library)> spoil;
    const char* fails_naming;  // null: read_package reads
    // What the package must hold in place of the spoiled record. It runs on the strict read where
    // that succeeds, and on the lenient read except in the state cases.
    std::function<void(const Package&)> check;
  };
  // Ends in a newline and is put in front of the good lines, so it cannot pass for a last line
  // that was cut off while being written.
  const std::string bad_line = "{\"id\":\"s9\",\"t0\":\n";
  // An unreadable or missing state or settings file, or a missing manifest, just leaves that
  // record empty. Damage in the summaries, the speakers, the manifest or the transcript fails the
  // strict read, which must then name the file.
  const Case cases[] = {
      {"state.json garbage", [](auto& d, auto&) { spill(d / "state.json", "garbage"); }, nullptr,
       [](const Package& p) { EXPECT_FALSE(p.state.has_value()); }},
      {"state.json missing", [](auto& d, auto&) { fs::remove(d / "state.json"); }, nullptr,
       [](const Package& p) { EXPECT_FALSE(p.state.has_value()); }},
      {"summaries bad line",
       [&](auto& d, auto&) {
         auto text = slurp(d / "summaries.jsonl");
         spill(d / "summaries.jsonl", bad_line + text);
       },
       "summaries.jsonl", [](const Package& p) { EXPECT_TRUE(p.summaries.empty()); }},
      {"speakers damaged", [](auto& d, auto&) { spill(d / "speakers.json", "{\"speakers\": 3}"); },
       "speakers.json", [](const Package& p) { EXPECT_EQ(p.speakers, session::Speakers{}); }},
      {"manifest missing", [](auto& d, auto&) { fs::remove(d / "audio" / "manifest.json"); }, nullptr,
       [](const Package& p) { EXPECT_FALSE(p.manifest.has_value()); }},
      {"manifest damaged", [](auto& d, auto&) { spill(d / "audio" / "manifest.json", "{\"root\": \"cloud\"}"); },
       "manifest.json", [](const Package& p) { EXPECT_FALSE(p.manifest.has_value()); }},
      {"transcript bad line",
       [](auto& d, auto&) {
         // The added line is well-formed JSON and has its newline, so it is refused for what it
         // holds and not as an unfinished end.
         std::ofstream(d / "transcript.jsonl", std::ios::app) << "{\"id\":1}\n";
       },
       "transcript.jsonl", [](const Package& p) { EXPECT_TRUE(p.transcript.empty()); }},
      {"library settings unreadable", [](auto&, auto& l) { spill(l / ".quorvel" / "config.json", "{,"); }, nullptr,
       [](const Package& p) { EXPECT_FALSE(p.writing.has_value()); }},
      {"library settings missing", [](auto&, auto& l) { fs::remove(l / ".quorvel" / "config.json"); }, nullptr,
       [](const Package& p) { EXPECT_FALSE(p.writing.has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case needs an undamaged copy, and copied_meeting cannot copy over the files of the case
    // before. In the first round there is nothing to remove, which is no error.
    fs::remove_all(root_ / "library", ec);
    auto s = copied_meeting();
    c.spoil(s.data(), root_ / "library");

    auto strict = s.read_package();
    if (c.fails_naming) {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(named_file(strict.error()), c.fails_naming) << strict.error().message();
    } else {
      ASSERT_TRUE(strict.has_value()) << strict.error().message();
      c.check(*strict);
    }

    // None of the cases touches meta.json, so this read succeeds in all of them.
    auto meta = s.read_meta().value();
    // Meta and state are handed in and the other records are read from disk, so even with
    // state.json ruined the package has to give back this state.
    auto lenient = s.package_with(meta, new_state());
    EXPECT_EQ(lenient.meta, meta);
    EXPECT_EQ(lenient.state, new_state());
    // The state is the caller's; every other check holds for the lenient read too.
    const std::string what = c.what;
    // The cases are picked out by the words in their names. A new case must have state, transcript
    // or summaries in its name if it spoils that record, and must not if it doesn't.
    if (what.find("state") == std::string::npos) c.check(lenient);
    // The records that were not spoiled still read.
    if (what.find("transcript") == std::string::npos) {
      EXPECT_EQ(lenient.transcript.size(), 6u);
    }
    if (what.find("summaries") == std::string::npos) {
      EXPECT_EQ(lenient.summaries.size(), 2u);
    }
  }
}

TEST_F(PackageTest, ReadPackageOfABrokenMetaFails) {
  auto s = copied_meeting();
  spill(s.meta_path(), "{\"id\": 1}");
  auto package = s.read_package();
  // Without a readable meta there is no package at all, unlike a broken state.json, which only
  // leaves its own record empty.
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(named_file(package.error()), "meta.json");
}

TEST(Writing, ComesFromTheSettingsAlone) {
  using session::IntelligenceMode;
  struct Case {
    const char* lang;
    IntelligenceMode mode;
    std::optional<std::string> endpoint;
    std::optional<std::uint32_t> interval;
    view::Writing expected;
  };
  // The language is trimmed, the wide space U+3000 included, and put in lower case; fr and zh-CN
  // give none. The interval goes from minutes to seconds with a floor of 120: 7 gives 420, while
  // 0, 1 and 2 all give 120, and an unset one gives 300. Of the three flags, the first is true for
  // byok, harness and local, and for hosted only with an endpoint that is more than white space.
  // The second is true for skill alone and the third for local alone.
  const Case cases[] = {
      {"zh", IntelligenceMode::byok, {}, {}, {"zh", 300.0, true, false, false}},
      {" En\t", IntelligenceMode::harness, {}, 7u, {"en", 420.0, true, false, false}},
      {"\u3000zh\u3000", IntelligenceMode::local, {}, 0u, {"zh", 120.0, true, false, true}},
      {"fr", IntelligenceMode::skill, {}, 1u, {std::nullopt, 120.0, false, true, false}},
      {"zh-CN", IntelligenceMode::hosted, {}, 2u, {std::nullopt, 120.0, false, false, false}},
      {"", IntelligenceMode::hosted, " \t", {}, {std::nullopt, 300.0, false, false, false}},
      {"EN", IntelligenceMode::hosted, "https://x.example", {}, {"en", 300.0, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    session::Config config;
    config.library_version = 2;
    config.default_lang = c.lang;
    config.intelligence.mode = c.mode;
    config.intelligence.endpoint = c.endpoint;
    config.summary_interval_min = c.interval;
    EXPECT_EQ(view::Writing::of(config), c.expected);
  }
}

}  // namespace

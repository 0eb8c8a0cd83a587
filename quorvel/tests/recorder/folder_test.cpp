/*
 * Creates meeting folders through create_session and reads back what was written, for live
 * meetings, for meetings made from a file and for requests that must be refused. The fixture gives
 * each test its own library, a fixed clock and a fixed device name, so titles, ids and times can
 * be compared exactly. A test writes the library's config if it needs one, takes a request from
 * live(), changes the fields it is about and passes it to create. That returns either the open
 * meeting or the exit code, with the printed text kept in printed_.
 */
#include "run/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "../support/capture.hpp"
#include "contract/session/manifest.hpp"
#include "models/manifest.hpp"
#include "report/output.hpp"
#include "strings/say.hpp"
#include "support/fixed_clock.hpp"

namespace {

namespace fs = std::filesystem;
using core::contract::session::RecordedAt;
using core::contract::session::Source;
using quorvel::cli::OutputContext;
using quorvel::run::NewMeeting;
using quorvel::strings::Lang;

class NewFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.share_home();
    ::setenv("QUORVEL_DEVICE_NAME", "studio", 1);
    fs::create_directories(library());
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_DEVICE_NAME");
  }
  fs::path library() const { return scratch_.root() / "library"; }
  // Call this before live(), which reads the config at that moment; a later change would not reach
  // the request.
  void config(const std::string& text) {
    fs::create_directories(library() / ".quorvel");
    std::ofstream(library() / ".quorvel" / "config.json") << text;
  }
  // The created meeting, or the exit code and what was printed.
  std::expected<core::contract::session::Session, int> create(const NewMeeting& m, bool json = true) {
    // Holds -1 only until the lambda runs, since both of its branches replace it: with the
    // meeting, or with the exit code that emit returns for the error.
    std::expected<core::contract::session::Session, int> out = std::unexpected(-1);
    // Each call replaces printed_, so it speaks for the latest create only.
    printed_ = capture::printed(
        [&] {
          auto made = quorvel::run::create_session(m, clock_, Lang::en);
          if (made) out = std::move(*made);
          else out = std::unexpected(quorvel::cli::emit(OutputContext{json, false, Lang::en, false, false}, made.error()));
        },
        scratch_.root() / "printed");
    return out;
  }
  // The settings as a command hands them on: a config it cannot read comes as the defaults.
  NewMeeting live() const {
    return {library(), std::nullopt, {Source::mic, Source::system}, std::nullopt, std::nullopt, std::nullopt,
            core::contract::session::Config::read(library()).value_or(core::contract::session::Config{})};
  }

  program_test::Scratch scratch_;
  capture::Printed printed_;
  test_support::FixedClock clock_{"2024-05-01T10:00:00Z"};
};

TEST_F(NewFolder, ALiveMeetingIsPreparingUntilItsRecorderClaimsIt) {
  config(R"({"library_version": 2, "default_lang": "zh", "default_tags": ["team"], "intelligence": {"mode": "skill"}})");
  auto m = live();
  m.expected_speakers = 3;
  auto made = create(m);
  ASSERT_TRUE(made) << printed_.out;
  // The id opens with the clock's date and time, 20240501-1000, and closes with four characters
  // that differ from run to run, hence a pattern and not a fixed text.
  EXPECT_TRUE(std::regex_match(made->id(), std::regex(R"(20240501-1000-.+-[a-z0-9]{4})"))) << made->id();
  const auto meta = made->read_meta().value();
  EXPECT_EQ(meta.id, made->id());
  // The title follows the library's default_lang, zh, and not the Lang::en that create passes in.
  EXPECT_EQ(meta.title, quorvel::strings::table::say::untitled_meeting(Lang::zh, "2024-05-01 10:00"));
  EXPECT_EQ(meta.created_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(meta.started_at, "2024-05-01T10:00:00Z");
  EXPECT_FALSE(meta.recorded_at_source);
  EXPECT_EQ(meta.sources, (std::vector<Source>{Source::mic, Source::system}));
  EXPECT_EQ(meta.expected_speakers, 3u);
  EXPECT_EQ(meta.device.name, "studio");
  EXPECT_EQ(meta.device.platform, "linux");
  EXPECT_EQ(meta.tags, std::vector<std::string>{"team"});
  EXPECT_EQ(meta.status, "recording");
  const auto state = made->read_state().value();
  EXPECT_EQ(state.state, core::contract::session::RunState::recording);
  // Preparing without a process number is how a meeting looks that no recorder has claimed yet.
  EXPECT_EQ(state.detail, core::contract::session::Detail::preparing);
  EXPECT_FALSE(state.pid);
  EXPECT_FALSE(made->read_manifest().value()) << "a live meeting has no manifest yet";
}

TEST_F(NewFolder, AnUnreadableConfigStillCreatesTheMeeting) {
  config("{ not json");
  auto made = create(live());
  ASSERT_TRUE(made) << printed_.out;
  const auto meta = made->read_meta().value();
  // The settings are the defaults here, so the title falls back to the program's own language
  // choice and no tags are added.
  EXPECT_EQ(meta.title, quorvel::strings::table::say::untitled_meeting(quorvel::strings::fallback(), "2024-05-01 10:00"));
  EXPECT_TRUE(meta.tags.empty());
}

TEST_F(NewFolder, AFileGivesTitleStartTimeAndManifest) {
  // The 14 leading digits read as 2024-03-05 14:30:00. They win over the modification time, which
  // is the moment this test writes the file.
  const fs::path dated = scratch_.root() / "20240305143000 call.wav";
  std::ofstream(dated) << "not really audio";
  auto m = live();
  m.sources = {Source::file};
  m.source_file = dated;
  m.title = "Cafe\xCC\x81";  // a decomposed accent
  auto made = create(m);
  ASSERT_TRUE(made) << printed_.out;
  auto meta = made->read_meta().value();
  // The e and the combining accent U+0301 are stored as the single character U+00E9, bytes C3 A9.
  EXPECT_EQ(meta.title, "Caf\xC3\xA9");
  EXPECT_EQ(meta.recorded_at_source, RecordedAt::filename);
  EXPECT_EQ(meta.started_at, "2024-03-05T14:30:00Z");
  const auto manifest = made->read_manifest().value().value();
  EXPECT_EQ(manifest.root, core::contract::session::ManifestRoot::source);
  EXPECT_EQ(manifest.device, "studio");
  ASSERT_EQ(manifest.segments.size(), 1u);
  // The manifest names the user's file by its full path, with its root set to source, so the
  // segment refers to the original.
  EXPECT_EQ(manifest.segments[0].file, dated.string());
  EXPECT_EQ(manifest.segments[0].t0_wall, "2024-03-05T14:30:00Z");
  EXPECT_EQ(manifest.segments[0].sha256, *core::models::manifest::sha256_file(dated));

  // Any other file: its modification time (less a length its header does not state), titled by its name.
  const fs::path plain = scratch_.root() / "board call.wav";
  std::ofstream(plain) << "x";
  const timespec ts[2] = {{1714557600, 0}, {1714557600, 0}};  // 2024-05-01T10:00:00Z
  // Set after the stream has closed, because writing the file would move its modification time
  // again. Both the access and the modification time are given.
  ASSERT_EQ(::utimensat(AT_FDCWD, plain.c_str(), ts, 0), 0);
  m.source_file = plain;
  // The request is reused, and the title given above would otherwise win over the file's name.
  m.title.reset();
  made = create(m);
  ASSERT_TRUE(made) << printed_.out;
  meta = made->read_meta().value();
  EXPECT_EQ(meta.title, "board call");
  EXPECT_EQ(meta.recorded_at_source, RecordedAt::mtime);
  EXPECT_EQ(meta.started_at, "2024-05-01T10:00:00Z");
}

// A title taken from a file name stays on one line, whatever the name holds.
TEST_F(NewFolder, AFileNameTitleHoldsNoControlCharacters) {
  // A run of control characters and spaces becomes one space, and none is kept at the end: tab, CR
  // and LF between a and b give "a b", the space and escape before [2J give one space, and the
  // trailing 0x7f disappears. A name with nothing left gets the untitled title.
  const struct {
    std::string file, title;
  } cases[] = {
      {"Team\nsync.wav", "Team sync"},
      {"a\t\r\nb \x1b[2Jc\x7f.wav", "a b [2Jc"},
      {"next\xC2\x85line.m4a", "next line"},  // U+0085, a line break of its own
      {"\n.wav", quorvel::strings::table::say::untitled_meeting(Lang::en, "2024-05-01 10:00")},
  };
  auto m = live();
  m.sources = {Source::file};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = scratch_.root() / c.file;
    std::ofstream(file) << "x";
    m.source_file = file;
    auto made = create(m);
    ASSERT_TRUE(made) << printed_.out;
    EXPECT_EQ(made->read_meta().value().title, c.title);
  }
}

TEST_F(NewFolder, ATakenOutNameIsToldByWhatTakesIt) {
  fs::create_directories(library() / "taken-folder");
  // The link's target does not exist, so a check that follows links would call the name free; it
  // must still be refused, with a sentence of its own.
  fs::create_symlink(scratch_.root() / "nowhere", library() / "taken-link");
  std::ofstream(library() / "taken-file") << "x";
  struct Case {
    std::string name;
    std::string sentence;
  };
  for (const Case& c : {Case{"taken-folder", quorvel::strings::table::say::name_taken_by_folder(Lang::en, (library() / "taken-folder").string())},
                        Case{"taken-link", quorvel::strings::table::say::name_taken_by_dangling_link(Lang::en, (library() / "taken-link").string())},
                        Case{"taken-file", quorvel::strings::table::say::name_taken_by_file(Lang::en, (library() / "taken-file").string())}}) {
    auto m = live();
    m.out_name = c.name;
    // Plain output instead of JSON, because the sentence meant for people is compared; it may
    // appear on either stream.
    auto made = create(m, false);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), 3) << c.name;
    EXPECT_NE((printed_.out + printed_.err).find(c.sentence), std::string::npos) << printed_.out << printed_.err;
  }
  auto m = live();
  m.out_name = "taken-file";
  ASSERT_FALSE(create(m));
  // For programs the code is session_exists, and which holds the name as it was asked for, not the
  // full path the sentence shows.
  EXPECT_EQ(printed_.json()["error"], "session_exists");
  EXPECT_EQ(printed_.json()["which"], "taken-file");
  EXPECT_TRUE(fs::is_empty(library() / "taken-folder")) << "nothing is added to it";
}

TEST_F(NewFolder, ALibraryThatCannotBeWrittenIsReported) {
  // A plain file as the parent makes creating the library fail even for root, whom permission bits
  // would not stop.
  std::ofstream(scratch_.root() / "a-file") << "x";
  auto m = live();
  // Only the target changes: live() has already read its settings from the working library, so the
  // failure comes from creating the meeting.
  m.library = scratch_.root() / "a-file" / "library";
  auto made = create(m);
  ASSERT_FALSE(made);
  // Exit code 1, unlike the 3 for a taken name, lets a caller tell the two refusals apart without
  // reading the text.
  EXPECT_EQ(made.error(), 1);
  EXPECT_EQ(printed_.json()["error"], "cannot_create_session");
  EXPECT_EQ(printed_.json()["which"], m.library.string());
}

}  // namespace

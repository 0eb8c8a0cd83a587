// A library's own names, its walk and survey, the move journal, the verdict on
// a target, and the relocation itself driven through a host of the test's.
#include "contract/relocate/relocate.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace relocate = core::contract::relocate;
using test_support::slurp;
using test_support::spill;

// Reads the status of the link itself, so a link whose target is gone still counts as present. A
// path that is missing or cannot be read gives false instead of throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Every file and link under a folder, relative, with its contents or target.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A root that does not exist gives an empty map, the same as an empty folder. Tests that must
  // tell the two apart use present().
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    // The link test has to come first, because is_regular_file() follows links and would record a
    // link to a file by its contents. Folders get no entry, so two trees that differ only in empty
    // folders compare equal.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = slurp(it->path());
  }
  return out;
}

// Builds a library with three meetings, a glossary and one file that is not the library's. It sits
// one level below the temporary folder, so targets can be made beside it and vanish with it.
class Relocate : public ::testing::Test {
 protected:
  test_support::TempDir dir{"relocate"};
  // Initialised from dir, so it has to stay declared after it.
  fs::path lib = dir / "lib";

  void SetUp() override {
    test_support::make_library(lib);
    spill(lib / "glossary.md", "# Glossary\n");
    for (const char* m : {"20240501-a", "20240502-b", "20240503-c"}) {
      spill(lib / m / ".quorvel" / "meta.json", "{}");
      spill(lib / m / ".quorvel" / "audio" / "seg.wav", std::string(1000, 'x'));
      // Each name has 10 characters, so this file is 12 bytes long. The survey test counts on that
      // and on the 2 and 1000 bytes written above.
      spill(lib / m / "meeting.md", std::string("# ") + m);
    }
    // Not one of the names own_names() gives, so a move must neither copy it nor clear it away.
    spill(lib / "notes.txt", "the user's own");
  }
};

// With its defaults this host lets a move run to the end: no meeting is busy, the hold is given,
// every step may go on and the switch succeeds. A test replaces one hook to stop or disturb the
// move at a chosen point, then reads what was recorded.
struct FakeHost final : relocate::Host {
  std::function<std::optional<relocate::Busy>(const fs::path&)> on_busy = [](const fs::path&) { return std::nullopt; };
  std::function<bool(std::string_view)> on_step = [](std::string_view) { return true; };
  bool give_hold = true;
  std::optional<fs::path> switched;
  std::vector<std::string> steps;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progressed;

  std::optional<relocate::Busy> busy(const fs::path& m) override { return on_busy(m); }
  std::unique_ptr<relocate::Hold> hold_starts() override {
    // A null hold tells the mover that new recordings could not be kept from starting.
    if (!give_hold) return nullptr;
    return std::make_unique<relocate::Hold>();
  }
  std::expected<void, relocate::SwitchFailure> switch_to(const fs::path& t) override {
    switched = t;
    return {};
  }
  bool step(std::string_view name) override {
    // Recorded before the hook is asked, so a step the hook refuses is still in the list.
    steps.emplace_back(name);
    return on_step(name);
  }
  void progress(std::uint64_t done, std::uint64_t total) override { progressed.emplace_back(done, total); }
  std::expected<void, core::io::Error> set_aside(const fs::path& made) override {
    fs::remove_all(made);
    return {};
  }
};

TEST_F(Relocate, OwnNamesSurveyAndWalk) {
  // The names come sorted, with the dot before the digits and the digits before the letters.
  // notes.txt is missing from the list although it lies in the same folder.
  EXPECT_EQ(relocate::own_names(lib),
            (std::vector<std::string>{".quorvel", "20240501-a", "20240502-b", "20240503-c", "glossary.md"}));
  const auto s = relocate::survey(lib);
  EXPECT_EQ(s.meetings, 3u);
  const std::uint64_t settings = slurp(lib / ".quorvel" / "config.json").size();
  // The glossary has 11 bytes and each meeting 2 + 1000 + 12 = 1014, so the three meetings add
  // 3042. notes.txt is not counted, and the settings are measured because their text comes from
  // make_library.
  EXPECT_EQ(s.bytes, settings + 11 + 3 * (2 + 1000 + 12));

  // A link to a folder is met once, as a link, and never entered.
  fs::create_directory_symlink(dir.path(), lib / "20240501-a" / "out");
  std::vector<std::string> seen;
  // Paths are reported relative to the first argument, not to the folder where the walk starts. A
  // folder comes before its contents and siblings come in name order. The link made above points
  // at a folder that holds the library itself, so entering it would lead back here.
  relocate::walk(lib, lib / "20240501-a", [&](const relocate::Walked& w) { seen.push_back(w.rel.string()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"20240501-a", "20240501-a/.quorvel", "20240501-a/.quorvel/audio",
                                            "20240501-a/.quorvel/audio/seg.wav", "20240501-a/.quorvel/meta.json",
                                            "20240501-a/meeting.md", "20240501-a/out"}));

  // The flat layout also carries its library files.
  const fs::path flat = dir / "flat";
  spill(flat / "config.json", "{}");
  spill(flat / "voiceprints.json", "{}");
  EXPECT_EQ(relocate::own_names(flat), (std::vector<std::string>{"config.json", "voiceprints.json"}));
}

TEST_F(Relocate, SameContentsReadsToTheLastByte) {
  // Both files have 70001 bytes and differ only in the last one, so neither the size nor a first
  // block can settle the question.
  spill(dir / "a", std::string(70000, 'a') + "1");
  spill(dir / "b", std::string(70000, 'a') + "2");
  spill(dir / "e1", "");
  spill(dir / "e2", "");
  EXPECT_FALSE(*relocate::same_contents(dir / "a", dir / "b"));
  EXPECT_TRUE(*relocate::same_contents(dir / "e1", dir / "e2"));
  EXPECT_TRUE(*relocate::same_contents(dir / "a", dir / "a"));
  // Not dereferenced, unlike the lines above: a file that cannot be read gives an error and not
  // the answer "different".
  EXPECT_FALSE(relocate::same_contents(dir / "a", dir / "missing"));
}

TEST_F(Relocate, TheJournalKeepsOnlyPlainNames) {
  const fs::path t = dir / "t";
  // No journal gives no value, while the unreadable one further down gives an empty list. A caller
  // can therefore tell "no move was here" from "a move was here, but its names are lost".
  EXPECT_FALSE(relocate::journal_made(t));
  // Of the five entries only "a" and "d" survive: "b/c" has a separator, ".." leads out of the
  // folder and 5 is not a string. Clearing works from these names, so each must stay directly
  // inside the target.
  spill(t / relocate::journal_name, R"({"from":"/x","pid":1,"made":["a","b/c","..",5,"d"]})");
  EXPECT_EQ(*relocate::journal_made(t), (std::vector<std::string>{"a", "d"}));
  spill(t / relocate::journal_name, "not json");
  EXPECT_TRUE(relocate::journal_made(t)->empty());
  ASSERT_TRUE(relocate::write_journal({t, lib, 42, {".quorvel", "m"}, std::nullopt, false}));
  // Compares the exact text: neither the nullopt nor the false passed above adds a key.
  EXPECT_EQ(slurp(t / relocate::journal_name), R"({"from":")" + lib.string() + R"(","pid":42,"made":[".quorvel","m"]})");
}

TEST_F(Relocate, JudgingTargets) {
  using J = relocate::Judgement;
  // Compares the variant's index, so these checks depend on the order of the alternatives in
  // Judgement. Here 0 is a missing or empty folder, 1 a half-made copy with its journal, 2 a plain
  // file, 3 the library or a path inside it, 4 another library and 5 a folder holding a clashing
  // name.
  auto is = [](const J& j, std::size_t index) { return j.index() == index; };
  EXPECT_TRUE(is(relocate::judge_target(lib, lib), 3));
  EXPECT_TRUE(is(relocate::judge_target(lib, lib / "sub" / "new"), 3));
  EXPECT_TRUE(is(relocate::judge_target(lib, dir / "new" / "deeper"), 0));
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(is(relocate::judge_target(lib, dir / "empty"), 0));
  spill(dir / "file", "");
  EXPECT_TRUE(is(relocate::judge_target(lib, dir / "file"), 2));
  test_support::make_library(dir / "other");
  EXPECT_TRUE(is(relocate::judge_target(lib, dir / "other"), 4));
  // One of the library's own names is enough to refuse the folder. The verdict names that entry
  // and not unrelated.txt, which clashes with nothing.
  fs::create_directories(dir / "clash" / "20240502-b");
  spill(dir / "clash" / "unrelated.txt", "");
  const J clash = relocate::judge_target(lib, dir / "clash");
  ASSERT_TRUE(is(clash, 5));
  EXPECT_EQ(std::get<relocate::Holds>(clash).name, "20240502-b");
  fs::create_directories(dir / "half" / ".quorvel");
  fs::create_directories(dir / "half" / "20240501-a");
  // The journal lists both folders made above, which turns what would otherwise be a clash into a
  // move that can be taken up again.
  spill(dir / "half" / relocate::journal_name, R"({"from":"x","pid":1,"made":[".quorvel","20240501-a"]})");
  EXPECT_TRUE(is(relocate::judge_target(lib, dir / "half"), 1));
}

TEST_F(Relocate, AMoveCopiesEverythingSwitchesAndEmptiesTheOldFolder) {
  // Taken before the run, since the move empties the folder it is compared with.
  const auto before = tree(lib);
  const fs::path t = dir / "new" / "place";
  FakeHost host;
  const auto out = relocate::run(lib, t, host);
  ASSERT_TRUE(std::holds_alternative<relocate::Moved>(out)) << out.index();
  const auto& moved = std::get<relocate::Moved>(out);
  EXPECT_EQ(moved.meetings, 3u);
  // Stays 0 although notes.txt remains in the old folder: that file was never part of the move.
  EXPECT_EQ(moved.left, 0u);
  EXPECT_EQ(host.switched, t);
  auto copied = before;
  copied.erase("notes.txt");
  EXPECT_EQ(tree(t), copied);
  EXPECT_EQ(tree(lib), (std::map<std::string, std::string>{{"notes.txt", "the user's own"}}));
  EXPECT_FALSE(present(t / relocate::journal_name));
  // The settings are copied last; one progress report per meeting.
  std::vector<std::string> copies;
  for (const auto& s : host.steps)
    if (s.starts_with("copy ")) copies.push_back(s);
  EXPECT_EQ(copies.back(), "copy .quorvel/config.json");
  EXPECT_EQ(host.progressed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(Relocate, EveryStopBeforeTheSwitchLeavesTheTargetAsItWas) {
  // Into a missing folder: everything made goes, up to the topmost folder made.
  {
    FakeHost host;
    // Returning false from a step stops the run. This one is refused in the second meeting, when
    // the target already has contents to take back.
    host.on_step = [](std::string_view s) { return s != "copy 20240502-b/meeting.md"; };
    const auto out = relocate::run(lib, dir / "made" / "deep", host);
    EXPECT_TRUE(std::holds_alternative<relocate::Interrupted>(out));
    EXPECT_FALSE(present(dir / "made"));
  }
  // Into an existing empty folder, stopped at the first copy: empty again.
  {
    fs::create_directories(dir / "empty");
    FakeHost host;
    host.on_step = [](std::string_view s) { return !s.starts_with("copy "); };
    EXPECT_TRUE(std::holds_alternative<relocate::Interrupted>(relocate::run(lib, dir / "empty", host)));
    // Only what the move made is taken back, so the folder that was there before stays.
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
  }
  // A recording found before the first pass, and one that starts between passes.
  {
    FakeHost host;
    host.on_busy = [](const fs::path& m) -> std::optional<relocate::Busy> {
      if (m.filename() == "20240503-c") return relocate::Busy::Recording;
      return std::nullopt;
    };
    const auto out = relocate::run(lib, dir / "busy", host);
    ASSERT_TRUE(std::holds_alternative<relocate::MeetingBusy>(out));
    // False means the busy meeting was found before copying began. The next run expects true for
    // one that turns busy later.
    EXPECT_FALSE(std::get<relocate::MeetingBusy>(out).during);
    EXPECT_EQ(std::get<relocate::MeetingBusy>(out).meeting, lib / "20240503-c");
    int checks = 0;
    host.on_busy = [&](const fs::path& m) -> std::optional<relocate::Busy> {
      // The name is compared first, so only checks of this meeting are counted. The first check
      // passes and the second reports it busy, which puts the change after the opening check.
      if (m.filename() == "20240501-a" && ++checks > 1) return relocate::Busy::WritingUp;
      return std::nullopt;
    };
    // Uses the same host and target again, so it also needs the first refusal to have left nothing
    // in the way.
    const auto later = relocate::run(lib, dir / "busy", host);
    ASSERT_TRUE(std::holds_alternative<relocate::MeetingBusy>(later));
    EXPECT_TRUE(std::get<relocate::MeetingBusy>(later).during);
    EXPECT_EQ(std::get<relocate::MeetingBusy>(later).reason, relocate::Busy::WritingUp);
    EXPECT_FALSE(present(dir / "busy"));
  }
  // New recordings that cannot be held.
  {
    FakeHost host;
    host.give_hold = false;
    const auto out = relocate::run(lib, dir / "nohold", host);
    ASSERT_TRUE(std::holds_alternative<relocate::MeetingBusy>(out));
    // No meeting is to blame when the hold itself is refused, so the field is empty. The switch
    // must not have been reached either.
    EXPECT_FALSE(std::get<relocate::MeetingBusy>(out).meeting);
    EXPECT_TRUE(std::get<relocate::MeetingBusy>(out).during);
    EXPECT_FALSE(host.switched);
  }
  // A library that never comes to rest.
  {
    FakeHost host;
    int n = 0;
    host.on_step = [&](std::string_view s) {
      // Each copy of this file rewrites the source with one more letter: "z", then "zz", then
      // "zzz". The library keeps changing under the copy until the run gives up.
      if (s == "copy 20240501-a/meeting.md") spill(lib / "20240501-a" / "meeting.md", std::string(++n, 'z'));
      return true;
    };
    EXPECT_TRUE(std::holds_alternative<relocate::Unsettled>(relocate::run(lib, dir / "restless", host)));
    EXPECT_FALSE(present(dir / "restless"));
  }
  // None of the stopped runs above may have touched the source.
  EXPECT_TRUE(present(lib / "20240501-a" / ".quorvel" / "meta.json"));
}

TEST_F(Relocate, AFileRemovedBetweenPassesIsRemovedFromTheCopy) {
  FakeHost host;
  bool removed = false;
  host.on_step = [&](std::string_view s) {
    // The settings are the last file of a pass, so the meeting's file has been copied by now and
    // only a later pass can notice that it is gone. The flag keeps this to one time, as the
    // settings may be copied again.
    if (s == "copy .quorvel/config.json" && !removed) {
      removed = true;
      fs::remove(lib / "20240502-b" / "meeting.md");
    }
    return true;
  };
  const fs::path t = dir / "t";
  ASSERT_TRUE(std::holds_alternative<relocate::Moved>(relocate::run(lib, t, host)));
  EXPECT_NE(std::find(host.steps.begin(), host.steps.end(), "remove 20240502-b/meeting.md"), host.steps.end());
  EXPECT_FALSE(present(t / "20240502-b" / "meeting.md"));
}

TEST_F(Relocate, ASecondMoveClearsOnlyWhatTheFirstMadeAndOwns) {
  const fs::path t = dir / "t";
  spill(t / "20240501-a" / "partial", "left by a crash");
  spill(t / "keep.txt", "the user's own");
  // "keep.txt" is listed but is not one of the library's names: it stays.
  spill(t / relocate::journal_name,
        R"({"from":"x","pid":)" + std::to_string(test_support::dead_pid()) + R"(,"made":["20240501-a","keep.txt"]})");
  FakeHost host;
  // The journal's process is no longer running, so the move may take over the target and clear the
  // listed names before it copies.
  ASSERT_TRUE(std::holds_alternative<relocate::Moved>(relocate::run(lib, t, host)));
  EXPECT_FALSE(present(t / "20240501-a" / "partial"));
  EXPECT_TRUE(present(t / "20240501-a" / "meeting.md"));
  EXPECT_EQ(slurp(t / "keep.txt"), "the user's own");
}

TEST_F(Relocate, ALiveMoversJournalIsLeftAlone) {
  const fs::path t = dir / "t";
  spill(t / "20240501-a" / "partial", "another move's");
  // The parent process is certain to be alive and is not this test, so the journal reads as that
  // of a move still under way.
  spill(t / relocate::journal_name, R"({"from":"x","pid":)" + std::to_string(::getppid()) + R"(,"made":["20240501-a"]})");
  FakeHost host;
  const auto out = relocate::run(lib, t, host);
  ASSERT_TRUE(std::holds_alternative<relocate::Failed>(out));
  EXPECT_TRUE(present(t / "20240501-a" / "partial"));
}

TEST_F(Relocate, APlantedLinkInTheTargetIsNeverFollowed) {
  const fs::path t = dir / "t", outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(t);
  // A move cut off earlier made .quorvel; someone made it a link out of the target.
  FakeHost host;
  host.on_step = [&](std::string_view s) {
    // The step is announced before the file is written, which leaves a moment to swap its folder
    // for a link. The presence check limits the swap to a copy that has not been made yet.
    if (s == "copy 20240501-a/.quorvel/audio/seg.wav" && !present(t / "20240501-a" / ".quorvel" / "audio" / "seg.wav")) {
      fs::remove_all(t / "20240501-a" / ".quorvel" / "audio");
      fs::create_directory_symlink(outside, t / "20240501-a" / ".quorvel" / "audio");
    }
    return true;
  };
  const auto out = relocate::run(lib, t, host);
  EXPECT_TRUE(std::holds_alternative<relocate::Failed>(out));
  // A write through the link would have landed here. The source file must survive too, as the run
  // failed before clearing anything.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(present(lib / "20240501-a" / ".quorvel" / "audio" / "seg.wav"));
}

TEST_F(Relocate, LinksInTheLibraryTravelAsLinks) {
  fs::create_symlink("/etc/hostname", lib / "20240501-a" / "outside-link");
  const fs::path t = dir / "t";
  FakeHost host;
  ASSERT_TRUE(std::holds_alternative<relocate::Moved>(relocate::run(lib, t, host)));
  // The link is looked at and never opened, so it does not matter whether its target exists on the
  // machine running the test.
  EXPECT_TRUE(fs::is_symlink(t / "20240501-a" / "outside-link"));
  EXPECT_EQ(fs::read_symlink(t / "20240501-a" / "outside-link"), "/etc/hostname");
}

TEST_F(Relocate, AClearCutOffAfterTheSwitchIsFinishedLater) {
  const fs::path t = dir / "t";
  // A copy made and switched to, the old folder not yet cleared.
  fs::copy(lib, t, fs::copy_options::recursive);
  // A real move would not have copied this file, so the hand-made copy must not have it either.
  fs::remove(t / "notes.txt");
  spill(lib / "20240502-b" / "late.txt", "written after the switch");
  // The last argument is true here, unlike in the journal test, and pending_clear() then answers
  // with the old library.
  ASSERT_TRUE(relocate::write_journal({t, lib, 1, relocate::own_names(lib), std::nullopt, true}));
  ASSERT_EQ(relocate::pending_clear(t), lib);
  const auto left = relocate::finish_clear(t);
  // late.txt has no counterpart in the copy, so deleting it would lose it. It is kept and
  // reported, while the files that were copied go. notes.txt also stays but is not reported, as
  // its name is not in the journal.
  EXPECT_EQ(left, std::vector<fs::path>{lib / "20240502-b" / "late.txt"});
  EXPECT_EQ(tree(lib), (std::map<std::string, std::string>{{"20240502-b/late.txt", "written after the switch"},
                                                           {"notes.txt", "the user's own"}}));
  EXPECT_FALSE(present(t / relocate::journal_name));
  EXPECT_FALSE(relocate::pending_clear(t));
}

// Cut off just after a meeting's meta.json went: the folder is no meeting any
// more, yet its files are still the move's, as the journal names them.
TEST_F(Relocate, AMeetingHalfClearedIsClearedFromTheJournalsNames) {
  const fs::path t = dir / "t";
  fs::copy(lib, t, fs::copy_options::recursive);
  fs::remove(t / "notes.txt");
  // Must run before meta.json is removed: own_names() still lists the meeting now, and the journal
  // keeps that name for the clearing.
  ASSERT_TRUE(relocate::write_journal({t, lib, 1, relocate::own_names(lib), std::nullopt, true}));
  fs::remove(lib / "20240502-b" / ".quorvel" / "meta.json");
  spill(lib / "20240502-b" / "late.txt", "written after the switch");
  const auto left = relocate::finish_clear(t);
  EXPECT_EQ(left, std::vector<fs::path>{lib / "20240502-b" / "late.txt"});
  EXPECT_EQ(tree(lib), (std::map<std::string, std::string>{{"20240502-b/late.txt", "written after the switch"},
                                                           {"notes.txt", "the user's own"}}));
  EXPECT_FALSE(relocate::pending_clear(t));
}

}  // namespace

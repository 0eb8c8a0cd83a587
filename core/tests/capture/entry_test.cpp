/*
 * Checks how the replay text is read and what it answers for each track. The text is a
 * comma-separated list, the first item for the mic and the second for the system track; an item is
 * a path followed by options marked with #. Entry::parse reads one item, entry_for picks a track's
 * item, and standing, ask, read_delay and cancels_echo take the whole text. Parsing reports no
 * errors: an option that cannot be read leaves its field unset or is dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/replay/entry.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace core::capture;
using namespace core::capture::replay;
using namespace std::chrono_literals;
using core::contract::session::Output;

// For an option holding one value the last one counts even when unreadable, so at=2 then at=x ends
// with nothing. Names are case-sensitive: At=2 sets nothing.
TEST(ReplayEntry, LaterItemsReplaceAndUnreadableNumbersClear) {
  EXPECT_EQ(Entry::parse("a.wav#at=2").at, 2.0);
  EXPECT_EQ(Entry::parse("a.wav#at=2#at=x").at, std::nullopt);
  EXPECT_EQ(Entry::parse("a.wav#at=x#at=+1.5").at, 1.5);
  EXPECT_EQ(Entry::parse("a.wav#capture-lost-at=5").capture_lost_at, 5.0);
  EXPECT_EQ(Entry::parse("a.wav#hands-over-nothing-from=9").nothing_from, 9.0);
  const Entry e = Entry::parse("a.wav#At=2#nonsense#unknown=3#at");
  EXPECT_EQ(e.path, "a.wav");
  EXPECT_EQ(e.at, std::nullopt);
}

// Repeatable options collect instead, and an unreadable one is dropped without clearing those
// before it.
TEST(ReplayEntry, StretchesAndOutputsAddUp) {
  const Entry e = Entry::parse(
      "a.wav#hands-over-nothing=5-7.5#hands-over-nothing=20-30#hands-over-nothing=x-3#output=speakers"
      "#output=loud@3#output=headphones@60#output=speakers@y");
  ASSERT_EQ(e.nothing.size(), 2u);
  EXPECT_EQ(e.nothing[0], std::make_pair(5.0, 7.5));
  EXPECT_EQ(e.nothing[1], std::make_pair(20.0, 30.0));
  ASSERT_EQ(e.outputs.size(), 2u);
  // Without an @ time the output holds from 0 seconds.
  EXPECT_EQ(e.outputs[0], std::make_pair(0.0, Output::speakers));
  EXPECT_EQ(e.outputs[1], std::make_pair(60.0, Output::headphones));
}

TEST(ReplayEntry, DurationsAndStallMilliseconds) {
  struct Case {
    const char* entry;
    std::optional<std::chrono::nanoseconds> stall;
  };
  const Case stalls[] = {
      {"a.wav#stall-after-poll=+250", 250ms},
      {"a.wav#stall-after-poll=0", 0ms},
      {"a.wav#stall-after-poll=2.5", std::nullopt},
      {"a.wav#stall-after-poll=", std::nullopt},
      {"a.wav#stall-after-poll=+", std::nullopt},
      {"a.wav#stall-after-poll=-5", std::nullopt},
      {"a.wav#stall-after-poll=99999999999999999999", std::nullopt},  // past 64 bits
      {"a.wav#stall-after-poll=1234567890123456", std::chrono::nanoseconds::max()},
  };
  // Only whole milliseconds with an optional plus are read, and 0 is a value, not an absence.
  // 1234567890123456 ms fits 64 bits, but times a million it overflows as nanoseconds, so it is
  // capped at the maximum.
  for (const auto& c : stalls) EXPECT_EQ(Entry::parse(c.entry).stall_after_poll, c.stall) << c.entry;

  const Entry e = Entry::parse("a.wav#segment=1.5#summary=60#backlog=30#slow-open=0.25#slow-read=-1");
  EXPECT_EQ(e.segment, 1500ms);
  EXPECT_EQ(e.summary, 60s);
  EXPECT_EQ(e.backlog, 30s);
  EXPECT_EQ(e.slow_open, 250ms);
  EXPECT_EQ(e.slow_read, std::nullopt);  // negative
  // inf and nan are readable as floating-point numbers but make no duration, so they must be
  // turned away separately.
  EXPECT_EQ(Entry::parse("a.wav#segment=inf").segment, std::nullopt);
  EXPECT_EQ(Entry::parse("a.wav#segment=nan").segment, std::nullopt);
}

TEST(ReplayEntry, FlagsAndEntriesPerTrack) {
  EXPECT_TRUE(Entry::parse("a.wav#from-first-poll").from_first_poll);
  EXPECT_FALSE(Entry::parse("a.wav#from-first-poll=1").from_first_poll);
  EXPECT_TRUE(Entry::parse("a.wav#echo-cancel=off").echo_off);
  EXPECT_FALSE(Entry::parse("a.wav#echo-cancel=on").echo_off);

  // Position decides the track, so the empty first item has to be kept; skipping it would hand
  // b.wav to the mic.
  EXPECT_EQ(entry_for(",b.wav", Which::mic), "");
  EXPECT_EQ(entry_for(",b.wav", Which::system), "b.wav");
  EXPECT_EQ(entry_for("a.wav", Which::system), "");
  EXPECT_EQ(entry_for(" a.wav#at=1 , b.wav ,c.wav", Which::mic), "a.wav#at=1");
  EXPECT_EQ(entry_for(" a.wav#at=1 , b.wav ,c.wav", Which::system), "b.wav");
}

TEST(ReplayEntry, PermissionWords) {
  test_support::TempDir dir("replay-entry");
  // The trailing newline must not stop the word from matching.
  test_support::spill(dir / "word", "denied\n");
  const std::string file = (dir / "word").string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    std::string value;
    Standing standing;
  };
  // An unknown word falls back to granted, but a missing permission file means denied. In the last
  // case the file's word wins over permission=granted.
  const Case cases[] = {
      {"a.wav", Standing::granted},
      {"a.wav#permission=maybe", Standing::granted},
      {"a.wav#permission=denied", Standing::denied},
      {"a.wav#permission=cannot_check", Standing::cannot_check},
      {"a.wav#permission-file=" + file, Standing::denied},
      {"a.wav#permission-file=" + missing, Standing::denied},
      {"a.wav#permission=granted#permission-file=" + file, Standing::denied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standing(c.value, Which::mic), c.standing) << c.value;
    EXPECT_EQ(ask(c.value, Which::mic), c.standing) << c.value;
  }
  EXPECT_EQ(standing(",b.wav#permission=denied", Which::mic), Standing::granted);
  EXPECT_EQ(standing(",b.wav#permission=denied", Which::system), Standing::denied);
}

TEST(ReplayEntry, NoAnswerReadsNotAskedAndAskingNeverReturns) {
  const std::string value = "a.wav#permission=no_answer";
  EXPECT_EQ(standing(value, Which::mic), Standing::not_asked);
  // The asking thread never ends and outlives this test, so it is detached rather than joined, and
  // it holds the flag and the text by its own copies instead of references to locals.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([returned, value] {
    ask(value, Which::mic);
    *returned = true;
  }).detach();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(*returned);
}

TEST(ReplayEntry, ReadDelayAndEchoCancelling) {
  EXPECT_EQ(read_delay("a.wav#slow-read=0.5", Which::mic), 500ms);
  EXPECT_EQ(read_delay("a.wav#slow-read=0.5", Which::system), std::nullopt);
  EXPECT_FALSE(cancels_echo("a.wav#echo-cancel=off,b.wav"));
  EXPECT_FALSE(cancels_echo("a.wav,b.wav#echo-cancel=off"));
  // Echo cancelling has one answer for both tracks: off in any item turns it off, even in a third
  // item that entry_for gives to neither track.
  EXPECT_FALSE(cancels_echo("a.wav,b.wav,c.wav#echo-cancel=off"));
  EXPECT_TRUE(cancels_echo("a.wav,b.wav"));
  EXPECT_TRUE(cancels_echo(""));
}

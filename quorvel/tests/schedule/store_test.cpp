// schedules.json: its file form, what reads and what does not, entries in
// their working form, and a library looked up by id.
#include "schedule/store.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::schedule;
using test_support::slurp;
using test_support::spill;

// Checks schedules.json as text and as values. Stored values are written with write_store and
// compared byte by byte, then read back; hand-written texts go the other way, to show which read
// and which are refused. Entries keep their time and weekdays as words, and Entry::schedule()
// turns them into numbers as a later step, so a file can read well and still hold an entry without
// a working form. library_of builds on the reader and finds an entry by its id.
TEST(ScheduleStore, WritesTheFileFormAndReadsItBack) {
  test_support::TempDir dir("store");
  const fs::path app = dir / "app" / "deeper";
  EXPECT_EQ(read_store(app).value(), (Stored{1, {}})) << "no file is the empty store";
  Stored s;
  s.next_id = 3;
  s.schedules.push_back(entry_of(1, Schedule{{0, 3}, 5400, 9, 5}, std::string("Stand-up"), "/lib", "2025-03-04T08:00:00Z"));
  s.schedules.push_back(entry_of(2, Schedule{{}, 3600, 18, 0}, std::nullopt, "/lib", "2025-03-04T08:00:01Z"));
  ASSERT_TRUE(write_store(app, s));
  // Days 0 and 3 become "mon" and "thu", and 9:05 is padded to "09:05". A missing title leaves its
  // key out, while an empty weekday list is still written. The text ends in a newline.
  EXPECT_EQ(slurp(store_path(app)), R"({
  "next_id": 3,
  "schedules": [
    {
      "id": 1,
      "at": "09:05",
      "weekdays": [
        "mon",
        "thu"
      ],
      "seconds": 5400,
      "title": "Stand-up",
      "library": "/lib",
      "created_at": "2025-03-04T08:00:00Z"
    },
    {
      "id": 2,
      "at": "18:00",
      "weekdays": [],
      "seconds": 3600,
      "library": "/lib",
      "created_at": "2025-03-04T08:00:01Z"
    }
  ]
}
)");
  EXPECT_EQ(read_store(app).value(), s);
}

TEST(ScheduleStore, SkipsUnknownKeysAndRefusesWhatDoesNotRead) {
  test_support::TempDir dir("store");
  const fs::path app = dir.path();
  // Holds a next_id of 0, an unpadded time and two unknown keys. All of it reads, but writing it
  // back drops the unknown keys, as they have no place in Stored.
  spill(store_path(app), R"({"next_id": 0, "extra": 1, "schedules": [{"id": 1, "at": "9:5", "weekdays": [],
      "seconds": 60, "library": "/l", "created_at": "x", "paused": true}]})");
  auto read = read_store(app);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(new_id(*read), 1u) << "next_id 0 gives 1";
  ASSERT_TRUE(write_store(app, *read));
  EXPECT_EQ(slurp(store_path(app)).find("paused"), std::string::npos);
  EXPECT_EQ(slurp(store_path(app)).find("extra"), std::string::npos);

  // In order: an empty file, JSON that is no object, no `schedules`, an entry without
  // `created_at`, fractional seconds, a next_id of 2^32, one past the largest 32-bit id, and text
  // after the closing brace. One bad entry refuses the whole file.
  for (const char* bad : {"", "\"text\"", R"({"next_id": 1})",
                          R"({"next_id": 1, "schedules": [{"id": 1, "at": "09:00", "weekdays": [], "seconds": 60, "library": "/l"}]})",
                          R"({"next_id": 1, "schedules": [{"id": 1, "at": "09:00", "weekdays": [], "seconds": 1.5, "library": "/l", "created_at": "x"}]})",
                          R"({"next_id": 4294967296, "schedules": []})", R"({"next_id": 1, "schedules": []} x)"}) {
    spill(store_path(app), bad);
    auto refused = read_store(app);
    ASSERT_FALSE(refused) << bad;
    EXPECT_FALSE(refused.error().message().empty()) << bad;
  }
  spill(store_path(app), R"({"next_id": 1, "schedules": [{"id": 1, "at": "09:00", "weekdays": [], "seconds": 60, "library": "/l"}]})");
  EXPECT_NE(read_store(app).error().message().find("created_at"), std::string::npos) << "the error names the field";
  EXPECT_EQ(library_of(app, 1), std::nullopt) << "an unreadable store has no schedules";
}

TEST(ScheduleStore, EntriesTurnIntoTheirWorkingForm) {
  struct Case {
    const char* at;
    std::vector<std::string> words;
    std::optional<Schedule> want;
  };
  // The time is read leniently: single digits and plus signs pass, and so does hour 24, but a
  // leading blank, a missing colon or a third part gives nullopt. Weekday words must match
  // exactly: "Mon" and "xyz" drop out without failing the entry, so {"Mon", "tue"} leaves {1}.
  for (const Case& c : std::vector<Case>{
           {"9:5", {}, Schedule{{}, 60, 9, 5}},
           {"+09:+30", {"tue", "sun"}, Schedule{{1, 6}, 60, 9, 30}},
           {"24:00", {}, Schedule{{}, 60, 24, 0}},
           {"09:30:00", {}, std::nullopt},
           {"0930", {}, std::nullopt},
           {" 9:30", {}, std::nullopt},
           {"9:30", {"Mon", "tue"}, Schedule{{1}, 60, 9, 30}},
           {"9:30", {"xyz"}, Schedule{{}, 60, 9, 30}},
       }) {
    Entry e;
    e.at = c.at;
    e.weekdays = c.words;
    e.seconds = 60;
    EXPECT_EQ(e.schedule(), c.want) << c.at;
  }
}

TEST(ScheduleStore, FindsTheLibraryOfAnId) {
  test_support::TempDir dir("store");
  Stored s;
  s.schedules.push_back(entry_of(4, Schedule{}, std::nullopt, "/meetings", "t"));
  ASSERT_TRUE(write_store(dir.path(), s));
  // Id 4 is the first entry in the list, so a lookup by position couldn't find it.
  EXPECT_EQ(library_of(dir.path(), 4), fs::path("/meetings"));
  EXPECT_EQ(library_of(dir.path(), 5), std::nullopt);
}

}  // namespace

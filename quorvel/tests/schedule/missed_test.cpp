// Scheduled starts that could not happen: the record left in run/missed, its
// pruning, and the record a real `start --schedule` leaves.
#include "missed/record.hpp"

#include <sys/time.h>

#include <ctime>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "schedule/store.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::cli::Failure;
using quorvel::cli::Json;
using test_support::slurp;
using test_support::spill;

// Checks the small JSON records left under the app folder when a scheduled recording can't start.
// The first tests call record_missed directly and set file times by hand to show what the next
// record prunes; the last one runs the real program with a prepared store and compares the record
// with what the program printed. records() gives the files present in name order, and an absent
// folder counts as no records.
std::vector<fs::path> records(const fs::path& app) {
  std::vector<fs::path> out;
  // With an error code the iterator becomes the end iterator when the folder doesn't exist, where
  // the throwing form would end the test.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(quorvel::missed::folder_of(app), ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

Failure refusal(std::string code) {
  Failure c;
  c.code = std::move(code);
  return c;
}

// Sets access and modification time to `seconds` before the real clock. The ASSERT leaves just
// this helper on failure; the calling test carries on.
void age(const fs::path& p, std::int64_t seconds) {
  const std::time_t t = std::time(nullptr) - seconds;
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

TEST(Missed, ARecordHoldsTheRefusalAndOldOnesGo) {
  test_support::TempDir dir("missed");
  const fs::path app = dir / "app";
  const auto at = core::clock::parse_rfc3339("2025-03-17T08:30:00Z").value();
  auto low = quorvel::missed::record_missed(app, 3, std::string("Stand-up"), "/m", Failure{.code = "disk_low", .which = "/m", .fields = {{"needs_bytes", Json(2'000'000'000)}}}, at);
  ASSERT_TRUE(low);
  // The name is built from the planned time, the schedule's id and the writing process's pid, so
  // 08:30:00 for schedule 3 gives 20250317T083000Z-3-<pid>.json.
  EXPECT_EQ(low->filename().string(), "20250317T083000Z-3-" + std::to_string(::getpid()) + ".json");
  EXPECT_EQ(slurp(*low), R"({
  "at": "2025-03-17T08:30:00Z",
  "schedule": {
    "id": 3,
    "title": "Stand-up"
  },
  "library": "/m",
  "error": "disk_low",
  "which": "/m",
  "needs_bytes": 2000000000
}
)");
  // One second later than the first record, which gives the two different `at` values for the
  // order checked at the end.
  auto busy = quorvel::missed::record_missed(app, 4, std::string(""), "/m", Failure{.code = "already_recording", .which = "x"}, at + std::chrono::seconds(1));
  ASSERT_TRUE(busy);
  const Json b = Json::parse(slurp(*busy));
  EXPECT_EQ(b["schedule"], (Json{{"id", 4}})) << "an empty title is none";
  EXPECT_FALSE(b.contains("needs_bytes"));

  // The two ages lie on either side of a day. Pruning goes by the file's modification time and not
  // by `at`: both records are dated within a second of each other, yet just one goes.
  age(*low, 25 * 3600);
  age(*busy, 23 * 3600);
  spill(quorvel::missed::folder_of(app) / ".left.json.tmp-1-1", "{");
  age(quorvel::missed::folder_of(app) / ".left.json.tmp-1-1", 25 * 3600);
  // Recording a new miss is what triggers the pruning; nothing is removed between setting the ages
  // and this call.
  auto third = quorvel::missed::record_missed(app, 5, std::nullopt, "/m", refusal("no_library"), at);
  ASSERT_TRUE(third);
  EXPECT_FALSE(fs::exists(*low)) << "25 hours old";
  EXPECT_TRUE(fs::exists(*busy)) << "23 hours old";
  EXPECT_EQ(records(app).size(), 2u) << "the old temporary went too";
  const auto listed = quorvel::missed::read_missed(app);
  ASSERT_EQ(listed.size(), 2u);
  // The record dated 08:30:01 comes ahead of the third, which is dated 08:30:00.
  EXPECT_EQ(listed.front().error, "already_recording");
}

TEST(Missed, AnUnwritableAppDataFolderIsSilent) {
  test_support::TempDir dir("missed");
  // The app folder's path is a regular file, so no folder can be made below it. record_missed then
  // answers nullopt instead of throwing.
  spill(dir / "file", "x");
  EXPECT_EQ(quorvel::missed::record_missed(dir / "file", 1, std::nullopt, "/m", refusal("x"), {}), std::nullopt);
}

TEST(MissedProgram, AScheduledStartThatCannotHappenLeavesItsRecord) {
  program_test::Scratch scratch;
  const fs::path library = scratch.root() / "meetings";
  spill(library / ".quorvel" / "config.json", test_support::library_settings("en"));

  // The schedule's own library wins over the --library its timer was written with.
  quorvel::schedule::Stored s;
  s.schedules.push_back(quorvel::schedule::entry_of(3, {}, std::string("Weekly"), library.string(), "t"));
  s.next_id = 4;
  ASSERT_TRUE(quorvel::schedule::write_store(scratch.app(), s));
  // QUORVEL_FREE_BYTES makes the program see 1000 free bytes, which forces disk_low whatever the
  // real disk holds. The folder given with --library is never created, so a run that used it
  // couldn't report the store's library.
  const auto low = scratch.run({"--json", "start", "--library", (scratch.root() / "moved-away").string(), "--until", "+60s",
                                "--title", "Weekly", "--schedule", "3"},
                               {"QUORVEL_FREE_BYTES=1000"});
  EXPECT_EQ(low.code, 3) << low.out << low.err;
  const Json refused = Json::parse(low.out);
  auto found = records(scratch.app());
  ASSERT_EQ(found.size(), 1u);
  const Json record = Json::parse(slurp(found[0]));
  EXPECT_EQ(record["error"], refused["error"]);
  EXPECT_EQ(record["error"], "disk_low");
  EXPECT_EQ(record["library"], library.string());
  EXPECT_EQ(record["schedule"], (Json{{"id", 3}, {"title", "Weekly"}}));
  EXPECT_TRUE(record.contains("needs_bytes"));
  const auto status = scratch.run({"--json", "status", "--library", library.string()});
  ASSERT_EQ(status.code, 0) << status.err;
  // `at` comes from the real clock during the run, so the expected value is taken from the record
  // itself.
  EXPECT_EQ(Json::parse(status.out)["missed"],
            (Json::array({{{"at", record["at"]}, {"schedule", {{"id", 3}, {"title", "Weekly"}}}, {"error", "disk_low"}}})));
  const auto said = scratch.run({"status", "--library", library.string()});
  EXPECT_NE(said.out.find("Scheduled recording 3 didn't start at "), std::string::npos) << said.out;

  // Unknown to the store and no library at the path given: recorded with that path.
  fs::remove_all(found[0]);
  const fs::path nowhere = scratch.root() / "nowhere";
  // Id 9 isn't in the store, so the path from the command line is all there is to record; with no
  // --title, the schedule object holds the id alone.
  const auto lost = scratch.run({"start", "--library", nowhere.string(), "--until", "+60s", "--schedule", "9"});
  EXPECT_NE(lost.code, 0);
  found = records(scratch.app());
  ASSERT_EQ(found.size(), 1u);
  const Json second = Json::parse(slurp(found[0]));
  EXPECT_EQ(second["library"], nowhere.string());
  EXPECT_EQ(second["schedule"], (Json{{"id", 9}}));

  // An ordinary start leaves none.
  fs::remove_all(found[0]);
  // Fails for want of a library like the run above, but without --schedule, and that option is
  // what makes a failed start leave a record.
  EXPECT_NE(scratch.run({"start", "--library", nowhere.string()}).code, 0);
  EXPECT_TRUE(records(scratch.app()).empty());
}

}  // namespace

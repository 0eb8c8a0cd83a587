/*
 * Checks the free-space reading and the same-volume test against the real file system and against
 * QUORVEL_FREE_BYTES. Readings that follow the variable are taken in forked children, so both the
 * variable and the position reached in its list end with the child, and each case starts at the
 * first entry.
 */
#include "disk.hpp"

#include <string>
#include <vector>

#include "platform/fixture.hpp"

namespace fs = std::filesystem;
using core::disk::free_bytes;
using core::disk::same_volume;
using platform_test::Env;
using platform_test::in_child;
using platform_test::TempDir;

namespace {

// The readings a fresh process gets with QUORVEL_FREE_BYTES set to `value`.
std::string readings(const std::string& value, int count) {
  return in_child([&] {
    ::setenv("QUORVEL_FREE_BYTES", value.c_str(), 1);
    std::string out;
    for (int i = 0; i < count; ++i) {
      // The path does not exist, so a number here can only come from the variable.
      auto v = free_bytes("/nonexistent/path");
      out += (i ? "," : "") + (v ? std::to_string(*v) : std::string("-"));
    }
    return out;
  });
}

}  // namespace

TEST(DiskTest, OverrideListAnswersEntryByEntryThenRepeatsTheLast) {
  EXPECT_EQ(readings("5,3", 4), "5,3,3,3");
  // An empty entry gives no reading but still takes its turn.
  EXPECT_EQ(readings("1,,2", 4), "1,-,2,2");
  EXPECT_EQ(readings("9", 2), "9,9");
}

TEST(DiskTest, OverrideEntriesAreStrictNumbers) {
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit count; one more gives no reading instead
  // of wrapping.
  const std::pair<std::string, std::string> cases[] = {
      {" 7 ", "7"},
      {"\t7\n", "7"},
      {"+12", "12"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "-"},
      {"x", "-"},
      {"", "-"},
      {"  ", "-"},
      {"+", "-"},
      {"-1", "-"},
      {"1 2", "-"},
      {"0x10", "-"},
      {"5\xff", "-"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(readings(value, 1), want) << "value '" << value << "'";
}

TEST(DiskTest, ReadingsShareOneCounterAcrossPaths) {
  std::string got = in_child([] {
    ::setenv("QUORVEL_FREE_BYTES", "1,2,3", 1);
    std::string out;
    // 99 would mark a call without a reading.
    for (const char* p : {"/a", "/b", "/a", "/b"}) out += std::to_string(free_bytes(p).value_or(99));
    return out;
  });
  EXPECT_EQ(got, "1233");
}

TEST(DiskTest, RealReadingWithoutOverride) {
  TempDir tmp;
  Env env;
  env.unset("QUORVEL_FREE_BYTES");
  auto free = free_bytes(tmp.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(free_bytes(tmp.path() / "missing"), std::nullopt);
  // The explicit length 6 keeps the NUL inside the path; a C call would stop there and answer for
  // /tmp.
  EXPECT_EQ(free_bytes(fs::path(std::string("/tmp\0x", 6))), std::nullopt);
}

TEST(DiskTest, SameVolume) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a" / "b");
  EXPECT_EQ(same_volume(tmp.path(), tmp.path() / "a" / "b"), true);
  EXPECT_EQ(same_volume(tmp.path(), "/proc"), false);
  EXPECT_EQ(same_volume(tmp.path(), tmp.path() / "missing"), std::nullopt);
  EXPECT_EQ(same_volume(tmp.path() / "missing", tmp.path()), std::nullopt);
}

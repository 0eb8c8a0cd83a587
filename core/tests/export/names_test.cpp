// Export file names: the stem made from a meeting's shown name, and the free
// name taken in a folder without ever replacing what is there.
#include "export/names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace names = core::exporting::names;

// Checks two steps that an export runs in order. The first turns a shown name into a stem: refused
// characters become dashes, the ends lose spaces and dots, and a cut at 200 bytes does not split a
// character. The second moves a staged file or folder to that stem, counting up from 2 while the
// name is taken. The placing tests share one temporary folder per test and look at what lies on
// disk afterwards, both with one caller and with eight threads racing for the same stem.
TEST(Stem, MapsRefusedCharactersTrimsTheEndsAndCuts) {
  const std::string cjk67 = [] {
    std::string s;
    for (int i = 0; i < 67; ++i) s += "\xE4\xBC\x9A";  // 会
    return s;
  }();
  // 66 characters of 3 bytes make 198 bytes; the 67th would end at 201, past the limit of 200, so
  // it goes whole.
  const std::string cjk66 = cjk67.substr(0, 198);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a:b/c?d", "a-b-c-d"},
      {"-x-", "-x-"},
      {" . ..", "fallback"},
      {"  .Weekly. sync..  ", "Weekly. sync"},
      {std::string(250, 'a'), std::string(200, 'a')},
      {cjk67, cjk66},
      {std::string(199, 'a') + " b", std::string(199, 'a')},
      {"a\tb\nc", "a-b-c"},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"\xC2\xA0" "ab\xC2\xA0", "ab"},
      {"x\x7F" "y\xC2\x9Fz", "x-y-z"},
      {"", "fallback"},
  };
  for (const auto& [shown, want] : cases) EXPECT_EQ(names::stem(shown, "fallback"), want) << shown;
}

class FreeName : public ::testing::Test {
 protected:
  test_support::TempDir dir{"export-names"};
};

TEST_F(FreeName, SkipsFilesFoldersAndDanglingLinks) {
  // Placing uses up the staged file, so it is written anew for each call.
  auto place = [&](std::string_view stem, std::optional<std::string_view> ext) {
    test_support::spill(dir / ".staged", "new");
    auto got = names::place_free(dir / ".staged", dir.path(), stem, ext);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(fs::path());
  };
  EXPECT_EQ(place("Weekly", "pdf"), dir / "Weekly.pdf");
  fs::create_directory(dir / "Weekly 2.pdf");
  // A link to nothing still holds its name, although a plain exists() follows it and reports
  // absence. With the earlier file, the folder 2 and this link 3 taken, the next free number is 4.
  fs::create_symlink(dir / "nowhere", dir / "Weekly 3.pdf");
  EXPECT_EQ(place("Weekly", "pdf"), dir / "Weekly 4.pdf");
  EXPECT_EQ(fs::read_symlink(dir / "Weekly 3.pdf"), dir / "nowhere");

  fs::create_directory(dir / "Notes");
  EXPECT_EQ(place("Notes", std::nullopt), dir / "Notes 2");
}

TEST_F(FreeName, PlacingNeverReplacesAndTwoPlacersTakeTwoNames) {
  test_support::spill(dir / "Weekly.vtt", "earlier");
  constexpr int kPlacers = 8;
  std::vector<std::jthread> placers;
  // Sized before the threads start: each writes its own element, so the vector needs no lock and
  // must not grow.
  std::vector<fs::path> placed(kPlacers);
  for (int i = 0; i < kPlacers; ++i) {
    test_support::spill(dir / (".staged" + std::to_string(i)), std::to_string(i));
    placers.emplace_back([&, i] {
      auto got = names::place_free(dir / (".staged" + std::to_string(i)), dir.path(), "Weekly", "vtt");
      ASSERT_TRUE(got) << got.error().message();
      placed[i] = *got;
    });
  }
  // Destroying a jthread joins it, so the results below are read after all the placers have ended.
  placers.clear();
  EXPECT_EQ(test_support::slurp(dir / "Weekly.vtt"), "earlier");
  std::set<fs::path> distinct(placed.begin(), placed.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kPlacers));
  for (int i = 0; i < kPlacers; ++i) EXPECT_EQ(test_support::slurp(placed[i]), std::to_string(i));

  fs::create_directory(dir / ".folder");
  // Without an extension the whole text is the stem, so the number follows ".vtt" instead of going
  // before it.
  auto folder = names::place_free(dir / ".folder", dir.path(), "Weekly.vtt", std::nullopt);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir / "Weekly.vtt 2");
}

}  // namespace

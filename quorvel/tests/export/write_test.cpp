// Writing an export: a second file that cannot be staged takes the main one
// with it; staged items never stay behind.
#include "library/export_write.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::exporting;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(WriteMade, ASecondFileThatCannotBeStagedLeavesNothing) {
  test_support::TempDir dir{"export-write"};
  // Something that is not a file stands where the summaries would be staged.
  fs::create_directories(dir / fmt::format(".report \xC2\xB7 S.pdf.tmp-{}", ::getpid()) / "x");
  auto written = write_made(ExactPath{dir / "report.pdf", false}, Made{std::string("main")},
                            Beside{Made{std::string("second")},
                                   [](const fs::path& main) { return main.stem().string() + " \xC2\xB7 S"; }});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().path, dir / "report \xC2\xB7 S.pdf");
  // Neither the main file nor its staging copy is left; the blocked name was ours to clear.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST(WriteMade, BothFilesLandAndTheSecondNeverReplacesOne) {
  test_support::TempDir dir{"export-write"};
  test_support::spill(dir / "report.pdf", "old main");
  test_support::spill(dir / "report \xC2\xB7 S.pdf", "old second");
  auto written = write_made(ExactPath{dir / "report.pdf", true}, Made{std::string("main")},
                            Beside{Made{std::string("second")},
                                   [](const fs::path& main) { return main.stem().string() + " \xC2\xB7 S"; }});
  ASSERT_TRUE(written) << written.error().error.message();
  EXPECT_EQ(written->files, (std::vector<fs::path>{dir / "report.pdf", dir / "report \xC2\xB7 S 2.pdf"}));
  EXPECT_EQ(test_support::slurp(dir / "report.pdf"), "main");
  EXPECT_EQ(test_support::slurp(dir / "report \xC2\xB7 S.pdf"), "old second");
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

}  // namespace

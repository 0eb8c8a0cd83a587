// Which entries of an audio folder are segments no list accounts for.
#include "gc/segments.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(UnlistedSegment, OnlyRegularFilesNamedLikeSegmentsAndNotKept) {
  test_support::TempDir tmp{"gc"};
  const std::vector<std::string> keep{"mic-3.wav"};
  struct Case {
    std::string name;
    bool segment;
  } cases[] = {
      {"mic-12.wav", true}, {"system-0.wav", true}, {"mic-.wav", false},    {"mic-1a.wav", false},
      {"MIC-1.wav", false}, {"mic-1.WAV", false},   {"speaker-1.wav", false}, {"mic-1-2.wav", false},
      {"mic-3.wav", false},  // kept by the list
      {"mic-1.wav.partial", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::spill(tmp / c.name, "x");
    EXPECT_EQ(quorvel::gc::unlisted_segment(keep, tmp / c.name, c.name), c.segment);
  }
  // A folder or a link of a segment's name is no segment file.
  fs::create_directories(tmp / "sub" / "mic-1.wav");
  EXPECT_FALSE(quorvel::gc::unlisted_segment(keep, tmp / "sub" / "mic-1.wav", "mic-1.wav"));
  fs::create_symlink(tmp / "missing", tmp / "sub" / "mic-2.wav");
  EXPECT_FALSE(quorvel::gc::unlisted_segment(keep, tmp / "sub" / "mic-2.wav", "mic-2.wav"));
}

}  // namespace

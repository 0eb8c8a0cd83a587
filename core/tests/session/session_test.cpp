// Opening a meeting folder of either layout and locating its files.
#include "contract/session/session.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::contract::session::Session;

// The parent folders come first because ofstream makes a file but no folders. An empty object is
// enough as content: the tests below open meetings whose meta.json holds no field.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "{}";
}

TEST(SessionFolder, IsAMeetingOnlyOnceMetaExists) {
  test_support::TempDir tmp("session");
  const auto dir = tmp / "20260305-0904-weekly-sync-k3x9";
  touch(dir / ".quorvel" / "state.json");

  auto refused = Session::new_from_path(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::io::Kind::not_found);
  EXPECT_EQ(refused.error().message(), dir.string() + " is not a session package");
  EXPECT_FALSE(fs::exists(dir / ".quorvel" / "meta.json"));  // nothing is created

  touch(dir / ".quorvel" / "meta.json");
  // Only meta.json has been added since the refusal above, so its presence alone decides whether
  // the folder opens.
  auto s = Session::new_from_str(dir.string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "20260305-0904-weekly-sync-k3x9");
  EXPECT_EQ(s->data(), dir / ".quorvel");
  EXPECT_EQ(s->state_path(), dir / ".quorvel" / "state.json");
  EXPECT_EQ(s->manifest_path(), dir / ".quorvel" / "audio" / "manifest.json");
  EXPECT_EQ(s->cuts_path(), dir / ".quorvel" / "audio" / "cuts.jsonl");
}

// With meta.json in the folder itself, data() is that folder, and the record files, locks, audio
// and logs are located directly in it instead of one level down.
TEST(SessionFolder, FlatLayoutKeepsItsFilesInTheFolder) {
  test_support::TempDir tmp("session");
  const auto dir = tmp / "20250101-0800-old-a1b2";
  touch(dir / "meta.json");
  auto s = Session::new_from_path_buf(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data(), dir);
  for (const auto& p : {s->meta_path(), s->lock_path(), s->speakers_path(), s->view_path(), s->view_lock_path(),
                        s->transcript_path(), s->audio_dir(), s->log_dir()})
    EXPECT_EQ(p.parent_path(), dir) << p;
}

TEST(SessionFolder, IdIgnoresATrailingSlash) {
  test_support::TempDir tmp("session");
  const auto dir = tmp / "20260305-0904-x-k3x9";
  touch(dir / ".quorvel" / "meta.json");
  // A filesystem path that ends in a slash has an empty filename(), so an id read straight from it
  // would be empty.
  auto s = Session::new_from_str(dir.string() + "/");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "20260305-0904-x-k3x9");
}

}  // namespace

/*
 * Checks the opened-file layer: reading through independent positions, hashing, and handing an
 * already open descriptor over so that a later open of its path gets that file. A handed-over file
 * stays in place for the rest of the process as far as these tests go, so a second hand-over is
 * refused. Readers are made from an opened file with at(offset) and keep that offset themselves.
 */
#include "audio/opened.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::audio;

namespace {

std::string read_some(const Opened& f, std::size_t n) {
  auto at = f.at(0);
  EXPECT_TRUE(at);
  std::string s(n, '\0');
  auto got = at->read_full(std::as_writable_bytes(std::span(s)));
  EXPECT_TRUE(got);
  // n may exceed the file: 64 asked of "first bytes" gives 11, and the string is cut to that.
  s.resize(*got);
  return s;
}

TEST(Opened, ComponentsCompareLikePaths) {
  EXPECT_TRUE(opened::same_components("/a/./b", "/a/b"));
  EXPECT_TRUE(opened::same_components("/a/b/", "/a/b"));
  EXPECT_TRUE(opened::same_components("/a//b", "/a/b"));
  // Inner dots, doubled and trailing slashes drop out, but a leading dot counts and ".." is not
  // resolved, since with symlinks /a/b/.. need not be /a.
  EXPECT_FALSE(opened::same_components("./a/b", "a/b"));
  EXPECT_TRUE(opened::same_components("./a/./b", "./a/b"));
  EXPECT_FALSE(opened::same_components("/a/b", "a/b"));
  EXPECT_FALSE(opened::same_components("/a/b/..", "/a"));
}

TEST(Opened, TheHandedOverFileServesItsPath) {
  test_support::TempDir tmp("opened");
  test_support::spill(tmp / "first.m4a", "first bytes");
  test_support::spill(tmp / "second.m4a", "second bytes");
  int fd = ::open((tmp / "first.m4a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto stored = opened::hand_over(core::io::Fd(fd), tmp / "first.m4a");
  ASSERT_TRUE(stored);
  // The file is replaced on disk: opening the path still reads the handed-over file.
  fs::remove(tmp / "first.m4a");
  test_support::spill(tmp / "first.m4a", "replaced");
  auto again = opened::open(tmp.path() / "." / "first.m4a");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_some(*again, 64), "first bytes");
  EXPECT_EQ(again->path, tmp / "first.m4a");
  // Another path opens normally; a second hand-over gets its file back.
  EXPECT_EQ(read_some(*opened::open(tmp / "second.m4a"), 64), "second bytes");
  int fd2 = ::open((tmp / "second.m4a").c_str(), O_RDONLY | O_CLOEXEC);
  auto refused = opened::hand_over(core::io::Fd(fd2), tmp / "second.m4a");
  ASSERT_FALSE(refused);
  // A refused hand-over returns the descriptor inside the error, so the caller owns it again.
  EXPECT_EQ(refused.error().get(), fd2);
  // The trailing slash makes a plain open of a regular file fail, so this success can come only
  // from the handed-over one.
  EXPECT_EQ(read_some(*opened::open(tmp / "first.m4a/"), 64), "first bytes");
}

TEST(Opened, ReadersKeepTheirOwnPositions) {
  test_support::TempDir tmp("opened");
  test_support::spill(tmp / "ten", "0123456789");
  auto f = opened::open(tmp / "ten");
  ASSERT_TRUE(f);
  auto a = f->at(0);
  auto b = f->at(5);
  ASSERT_TRUE(a && b);
  std::array<std::byte, 3> buf{};
  // b reads first, so a shared position would make a start at 8 instead of 0.
  ASSERT_EQ(*b->read(buf), 3u);
  EXPECT_EQ(std::to_integer<char>(buf[0]), '5');
  ASSERT_EQ(*a->read(buf), 3u);
  EXPECT_EQ(std::to_integer<char>(buf[0]), '0');
  EXPECT_EQ(a->offset(), 3u);

  // The digest reads the whole file whatever the handle's position.
  ASSERT_EQ(::lseek(f->fd.get(), 4, SEEK_SET), 4);
  EXPECT_EQ(*f->sha256(), "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  EXPECT_EQ(::lseek(f->fd.get(), 0, SEEK_CUR), 4);

  EXPECT_EQ(*a->seek(At::From::end, -1), 9u);
  EXPECT_EQ(*a->seek(At::From::start, 0), 0u);
  auto before = a->seek(At::From::current, -1);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "a seek to before the start of the file");
  EXPECT_EQ(a->offset(), 0u);
}

}  // namespace

// SHA-256 through the crypto library opened on first use.
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include "text/hex.hpp"

namespace {

using core::platform::sha256::Hasher;

std::string hex_of(std::string_view bytes) {
  auto digest = core::platform::sha256::of(bytes);
  // A failure prints its reason and yields an empty string, so the caller's comparison fails
  // without touching a digest that is not there.
  EXPECT_TRUE(digest) << digest.error();
  return digest ? core::text::hex(*digest) : std::string();
}

// Feeding "a" and then "bc" must give the digest of "abc".
TEST(Sha256, KnownDigestsAndPiecesGiveTheWholesDigest) {
  EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto hasher = Hasher::start();
  ASSERT_TRUE(hasher) << hasher.error();
  ASSERT_TRUE(hasher->update(std::string_view("a")));
  ASSERT_TRUE(hasher->update(std::string_view("bc")));
  // Moved between the last update and finish, to show that the running state travels with the
  // object.
  Hasher moved = std::move(*hasher);
  auto digest = moved.finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(core::text::hex(*digest), hex_of("abc"));
}

}  // namespace

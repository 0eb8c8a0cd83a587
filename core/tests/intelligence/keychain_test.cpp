// The key store on a Secret Service of the test's own.
#include "intelligence/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "intelligence/endpoint/key.hpp"
#include "log/machine.hpp"
#include "support/keyring.hpp"
#include "support/temp_home.hpp"

namespace kc = core::intelligence::keychain;
namespace ep = core::intelligence::endpoint;

namespace {

// A view without a copy, so the text must outlive the call it is passed to; the string literals
// used here do.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// What a read gave, as one text: the key, "(none)" or "(failed)".
std::string shown(const std::expected<std::optional<std::string>, kc::KeychainError>& r) {
  // The outer expected has no value on an error and the inner optional has none when the entry is
  // missing, so the two cannot be confused in a comparison.
  if (!r) return "(failed)";
  return r->value_or("(none)");
}

}  // namespace

// The tests share one keyring, so each starts by deleting every key; otherwise an entry left by
// one, such as "raw", would make any() true in the next.
class Keyring : public ::testing::Test {
 protected:
  // One keyring for the whole program: the bus connection is made once per process.
  static void SetUpTestSuite() {
    // Started before any test touches the store, because its address must be in the environment
    // when the process makes its one bus connection.
    ring_ = std::make_unique<test_support::TestKeyring>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ring_->address().c_str(), 1);
  }
  static void TearDownTestSuite() { ring_.reset(); }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing runs without the
    // test keyring.
    ASSERT_FALSE(ring_->address().empty()) << "the test keyring did not start";
    ASSERT_TRUE(kc::System::delete_all());
  }
  static inline std::unique_ptr<test_support::TestKeyring> ring_;
  kc::System store_;
};

TEST_F(Keyring, SavesReadsReplacesAndDeletesKeys) {
  EXPECT_EQ(kc::System::any(), false);
  EXPECT_EQ(shown(store_.read("work")), "(none)");
  ASSERT_TRUE(store_.write("work", bytes("sk-first")));
  ASSERT_TRUE(store_.write("home:eu", bytes("sk-other")));
  // Writing to an existing name replaces its key: the read below gives "sk-second", and "home:eu"
  // is untouched.
  ASSERT_TRUE(store_.write("work", bytes("sk-second")));
  EXPECT_EQ(shown(store_.read("work")), "sk-second");
  EXPECT_EQ(shown(store_.read("home:eu")), "sk-other");
  EXPECT_EQ(kc::System::any(), true);

  // Finds no variable at all, so a key resolved below can only have come from the store.
  const ep::EnvLookup no_env = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(ep::resolve_key("keychain:work", store_, no_env), "sk-second");
  // A key of two spaces is stored as it is, but resolving it gives the same cause as an entry that
  // does not exist.
  ASSERT_TRUE(store_.write("blank", bytes("  ")));
  EXPECT_EQ(ep::resolve_key("keychain:blank", store_, no_env).error().cause().chain(), "key.keychain_empty");
  EXPECT_EQ(ep::resolve_key("keychain:nobody", store_, no_env).error().cause().chain(), "key.keychain_empty");

  ASSERT_TRUE(kc::System::delete_all());
  EXPECT_EQ(kc::System::any(), false);
  EXPECT_EQ(shown(store_.read("work")), "(none)");
}

TEST_F(Keyring, AKeyThatIsNotTextIsReportedAndKept) {
  // The bytes ff and fe never occur in UTF-8, so the write succeeds and it is the read that fails.
  // The entry has to remain, which any() shows.
  ASSERT_TRUE(store_.write("raw", bytes(std::string_view("\xff\xfe", 2))));
  auto got = store_.read("raw");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cause().chain(), "keychain.not_text");
  EXPECT_EQ(kc::System::any(), true);
}

TEST_F(Keyring, CallsAreLoggedWithoutTheKeyOrTheEntryName) {
  test_support::TempHome home{"keychain-log"};
  namespace machine = core::log::machine;
  ASSERT_TRUE(machine::set_debug_until(home.app(), core::clock::system().now() + std::chrono::hours(1)));
  machine::open("test", home.app(), true);
  ASSERT_TRUE(store_.write("entry-name-x", bytes("sk-do-not-log")));
  // True means only that the read did not fail, which is enough to have it logged.
  ASSERT_TRUE(store_.read("entry-name-x"));
  const std::string log = test_support::slurp(machine::dir(home.app()) / "quorvel.log");
  EXPECT_NE(log.find("keychain call op=write took_ms="), std::string::npos) << log;
  EXPECT_NE(log.find("keychain call op=read took_ms="), std::string::npos) << log;
  // The search is case-sensitive, so "Quorvel" stands for the capitalised form alone.
  for (const char* secret : {"sk-do-not-log", "entry-name-x", "Quorvel"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

/*
 * Pins the one difference between two ways to read an environment variable: set but empty, it is
 * absent to env_text and an empty string to env_value, while both keep spaces.
 */
#include "platform/env.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

TEST(Env, EmptyIsUnsetOnlyAsText) {
  constexpr const char* name = "QUORVEL_ENV_TEST_VALUE";
  ::unsetenv(name);
  EXPECT_EQ(core::platform::env_text(name), std::nullopt);
  EXPECT_EQ(core::platform::env_value(name), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(core::platform::env_text(name), std::nullopt);
  EXPECT_EQ(core::platform::env_value(name), "");
  ::setenv(name, " a b ", 1);
  EXPECT_EQ(core::platform::env_text(name), " a b ");
  EXPECT_EQ(core::platform::env_value(name), " a b ");
  ::unsetenv(name);
}

}  // namespace

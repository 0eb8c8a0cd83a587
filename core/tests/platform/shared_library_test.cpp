#include "platform/shared_library.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

namespace so = core::platform::shared_library;

}  // namespace

// A library opened at run time gives working functions of the declared type.
TEST(SharedLibrary, GivesTheFunctionsOfAnOpenedLibrary) {
  auto lib = so::Library::open("libm.so.6");
  ASSERT_TRUE(lib) << lib.error().message();
  auto cosine = lib->function<decltype(&::cos)>("cos");
  ASSERT_TRUE(cosine) << cosine.error().message();
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
  // Moved, the handle stays open once and usable.
  so::Library moved = std::move(*lib);
  EXPECT_EQ(moved.name(), "libm.so.6");
  EXPECT_TRUE(moved.function<decltype(&::sin)>("sin"));
}

// What cannot be had is named with the loader's reason; a table filled in one
// pass keeps the first failure and stops there.
TEST(SharedLibrary, AFailureNamesTheLibraryTheSymbolAndTheReason) {
  auto missing = so::Library::open("libquorvel-none.so.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().library, "libquorvel-none.so.0");
  EXPECT_TRUE(missing.error().symbol.empty());
  EXPECT_TRUE(missing.error().message().starts_with("cannot load libquorvel-none.so.0: ")) << missing.error().message();
  EXPECT_NE(missing.error().reason.find("libquorvel-none.so.0"), std::string::npos) << missing.error().reason;

  auto lib = so::Library::open("libm.so.6");
  ASSERT_TRUE(lib);
  struct {
    decltype(&::cos) cos = nullptr;
    decltype(&::cos) nothing = nullptr;
    decltype(&::sin) sin = nullptr;
  } table;
  std::expected<void, so::LoadError> bound;
  lib->bind(table.cos, "cos", bound);
  lib->bind(table.nothing, "quorvel_no_such_function", bound);
  lib->bind(table.sin, "sin", bound);
  ASSERT_FALSE(bound);
  EXPECT_NE(table.cos, nullptr);
  EXPECT_EQ(table.sin, nullptr);
  EXPECT_EQ(bound.error().symbol, "quorvel_no_such_function");
  EXPECT_TRUE(bound.error().message().starts_with("libm.so.6 has no quorvel_no_such_function: "))
      << bound.error().message();
}

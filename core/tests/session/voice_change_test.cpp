// The record of a change of people and the store's generation it is bound to.
#include "contract/session/voice_change.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace voice_change_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::PendingChange;
using session::Voiceprints;

Voiceprints at(std::uint64_t generation) {
  Voiceprints s;
  s.impl = "sherpa-onnx";
  s.model = "campplus.onnx";
  s.model_sha256 = std::string(64, 'a');
  s.dim = 2;
  s.generation = generation;
  s.people["Ann"] = session::Person{{0.6f, 0.8f}, 1, 10.0, "2024-05-01T09:30:00Z"};
  return s;
}

// A change is bound to the generation before it and its own; every write
// through the held store carries its own, and done leaves the store there
// even when the change wrote nothing, so no later record can match an earlier
// state of the people.
TEST(VoiceChange, AChangeMovesTheStoreToItsGenerationAndIsBoundToNoOther) {
  test_support::TempHome tmp{"voice-change"};
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib / ".quorvel");
  ASSERT_TRUE(Voiceprints::write(lib, at(3)).has_value());
  auto file = Voiceprints::lock(lib);
  ASSERT_TRUE(file.has_value());

  auto began = PendingChange::begin(*file, session::PendingForget{"Ann"});
  ASSERT_TRUE(began.has_value()) << began.error().message();
  EXPECT_EQ(began->generation, 4u);
  auto read = PendingChange::read(lib);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, *began);
  for (std::uint64_t g : {2u, 3u, 4u, 5u}) EXPECT_EQ(began->bound_to(at(g)), g == 3 || g == 4) << g;

  ASSERT_TRUE(file->write(at(3)).has_value());
  EXPECT_EQ((*file->read())->generation, 4u);
  ASSERT_TRUE(PendingChange::done(*file).has_value());
  EXPECT_FALSE(fs::exists(PendingChange::path(lib)));
  ASSERT_TRUE(file->write(at(7)).has_value());
  EXPECT_EQ((*file->read())->generation, 7u) << "done ends the stamp";

  auto idle = PendingChange::begin(*file, session::PendingForget{"Bo"});
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(PendingChange::done(*file).has_value());
  EXPECT_EQ((*file->read())->generation, 8u);

  // Without a store, nothing is written for it; a store without a generation is at 0.
  fs::remove(Voiceprints::path(lib));
  auto first = PendingChange::begin(*file, session::PendingForget{"Cy"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->generation, 1u);
  EXPECT_TRUE(first->bound_to(std::nullopt));
  ASSERT_TRUE(PendingChange::done(*file).has_value());
  EXPECT_FALSE(fs::exists(Voiceprints::path(lib)));
  ASSERT_TRUE(Voiceprints::write(lib, at(0)).has_value());
  EXPECT_EQ(test_support::slurp(Voiceprints::path(lib)).find("generation"), std::string::npos);
}

}  // namespace voice_change_test

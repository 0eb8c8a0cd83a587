#include "pipeline/heard_so_far.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <semaphore>
#include <utility>
#include <vector>

#include "support/env.hpp"

namespace {

namespace fin = core::pipeline::finalize;
using core::contract::session::Detail;

// Records the shares told and lets a held worker go once a share reaches `release_at`.
struct Told : fin::Progress {
  double release_at = 2.0;
  std::promise<void> go;
  bool released = false;  // on the telling thread only
  std::vector<double> shares;
  void step(Detail detail, std::optional<double> share) override {
    ASSERT_EQ(detail, Detail::recognising);
    ASSERT_TRUE(share.has_value());
    shares.push_back(*share);
    if (!released && *share >= release_at) {
      released = true;
      go.set_value();
    }
  }
};

// Waits until the test lets it go or, when nothing ever does, until a
// deadline, so that a missing tell fails the test instead of hanging it;
// whether it was let go.
bool let_go(const std::shared_future<void>& go) {
  return go.wait_for(std::chrono::seconds(30) * test_support::slowdown()) == std::future_status::ready;
}

// The first piece is still being heard while the two after it are done: the
// share they make is told while the oldest is waited for.
TEST(HeardSoFar, PiecesFinishedOutOfOrderAreToldWhileTheOldestIsAwaited) {
  Told told;
  told.release_at = 0.9;
  fin::HeardSoFar so_far(1000, &told);
  auto first = std::async(std::launch::async, [&, go = told.go.get_future().share()] {
    const bool went = let_go(go);
    so_far.heard(100);
    return went;
  });
  auto second = std::async(std::launch::async, [&] { so_far.heard(200); return true; });
  auto third = std::async(std::launch::async, [&] { so_far.heard(700); return true; });
  second.wait();
  third.wait();

  EXPECT_TRUE(so_far.take(first)) << "the later pieces' share was not told while the first was heard";
  ASSERT_FALSE(told.shares.empty());
  EXPECT_DOUBLE_EQ(told.shares.back(), 1.0);
  EXPECT_TRUE(so_far.take(second));
  EXPECT_TRUE(so_far.take(third));
  for (std::size_t i = 1; i < told.shares.size(); ++i) EXPECT_LE(told.shares[i - 1], told.shares[i]);
}

// Every worker is busy: the share heard is told while a free one is awaited.
TEST(HeardSoFar, TheShareIsToldWhileAFreeWorkerIsAwaited) {
  Told told;
  told.release_at = 0.25;
  fin::HeardSoFar so_far(400, &told);
  std::counting_semaphore<> slots(0);
  so_far.heard(100);
  auto worker = std::async(std::launch::async, [&slots, go = told.go.get_future().share()] {
    const bool went = let_go(go);
    slots.release();
    return went;
  });
  so_far.acquire(slots);
  EXPECT_TRUE(worker.get()) << "nothing was told while every worker was busy";
}

}  // namespace

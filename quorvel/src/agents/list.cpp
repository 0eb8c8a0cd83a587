/*
 * Reads the offers of the found tools side by side and returns them in the order given. The
 * listing goes through list(), a single tool through offer_of, and both end in one(), which
 * decides whether the reader is called at all. The chosen Reader settles whether a kept offer will
 * do.
 */
#include "agents/list.hpp"

#include <optional>
#include <thread>

#include "intelligence/offers/cache.hpp"

namespace quorvel::agents {

namespace {

// The reader is called just for a tool that has a row and is new enough; an unknown id gives an
// empty offer.
co::Offer one(const ca::Seen& seen, const Reader& reader, const core::intelligence::process::StopCheck& stop) {
  const ca::Row* row = ca::row(seen.id);
  if (!row) return {};
  if (seen.too_old) return co::fallback(*row);
  return reader(*row, seen, co::cache_dir(), stop);
}

}  // namespace

Reader reader(bool fresh) {
  if (fresh)
    return [](const ca::Row& r, const ca::Seen& s, const co::CacheDir& d, const core::intelligence::process::StopCheck& st) {
      return co::fresh_offer(r, s, d, st);
    };
  return [](const ca::Row& r, const ca::Seen& s, const co::CacheDir& d, const core::intelligence::process::StopCheck& st) {
    return co::offer(r, s, d, st);
  };
}

co::Offer offer_of(const ca::Seen& seen, bool fresh, const core::intelligence::process::StopCheck& stop) {
  return one(seen, reader(fresh), stop);
}

// Each thread writes its own slot of `read`, which is sized beforehand and does not grow, so no
// lock is needed.
std::vector<co::Offer> list(const std::vector<ca::Seen>& found, const Reader& reader) {
  std::vector<std::optional<co::Offer>> read(found.size());
  const core::intelligence::process::StopCheck never = core::intelligence::process::never;
  auto work = [&](std::size_t i) {
    // An exception leaving a thread's function would end the whole program, so it becomes this
    // tool's empty offer.
    try {
      read[i] = one(found[i], reader, never);
    } catch (...) {
      read[i] = co::Offer{};
    }
  };
  {
    // The block's end joins the threads; the slots may be collected only after that.
    std::vector<std::jthread> threads;
    threads.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      try {
        threads.emplace_back(work, i);
      } catch (const std::system_error&) {
        work(i);  // no thread to be had: this one is read here
      }
    }
  }
  std::vector<co::Offer> out;
  out.reserve(found.size());
  for (auto& o : read) out.push_back(o ? std::move(*o) : co::Offer{});
  return out;
}

}  // namespace quorvel::agents

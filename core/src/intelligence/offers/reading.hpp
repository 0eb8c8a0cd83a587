#pragma once
// One agent's offer as its callers want it: read from the tool (models,
// efforts and switches side by side, each run within its limit), kept in the
// cache, reused while it is valid, and the row's own lists whenever the tool
// cannot tell. A chosen model and effort are judged against it.
#include <filesystem>
#include <optional>

#include "clock.hpp"
#include "intelligence/agents/find.hpp"
#include "intelligence/agents/table.hpp"
#include "intelligence/offers/offer.hpp"
#include "intelligence/process.hpp"

namespace core::intelligence::offers {

struct Reading {
  Offer offer;
  bool complete = false;  // every reader the row calls for gave a real answer
};

using CacheDir = std::optional<std::filesystem::path>;

std::optional<Listed> read_models(const agents::Listing& listing, const std::filesystem::path& tool,
                                  const OfferLimits& limits);
Reading read(const agents::Row& row, const std::filesystem::path& tool, const OfferLimits& limits);
// A reading with the 15-second limit, kept unless it was stopped.
Reading read_and_keep(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir,
                      const process::StopCheck& stop, const clock::Clock& clock = clock::system());
// The valid kept offer, complete or not, else a new reading.
Offer offer(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir, const process::StopCheck& stop);
// A complete kept offer at most 59 seconds old, else a new reading.
Offer fresh_offer(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir,
                  const process::StopCheck& stop, const clock::Clock& clock = clock::system());
agents::Verdict accepts_offered(const agents::Row& row, const agents::Seen& seen, const agents::Choice& choice,
                                const CacheDir& dir, const process::StopCheck& stop);
// What to add to the tool's command line.
Switches switches(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir,
                  const process::StopCheck& stop);

}  // namespace core::intelligence::offers

#pragma once
// What each found agent tool offers, read for all of them at once: one thread
// per tool, the results in the tools' order; and the one-tool reading the
// listing and the first-run choice of an agent share.
#include <functional>
#include <vector>

#include "intelligence/agents/find.hpp"
#include "intelligence/offers/reading.hpp"

namespace quorvel::agents {

namespace ca = core::intelligence::agents;
namespace co = core::intelligence::offers;

// Reads one tool's offer: `co::offer` or `co::fresh_offer`, or a stand-in of a test.
using Reader = std::function<co::Offer(const ca::Row&, const ca::Seen&, const co::CacheDir&,
                                       const core::intelligence::process::StopCheck&)>;

// The reader of the listing: the kept offer while valid, or with `fresh` one under a minute old.
Reader reader(bool fresh);

// One found tool's offer, through the offers cache: a tool too old for its row
// gets the row's own lists and is not run; `fresh` asks again unless the kept
// reading is under a minute old. `stop` cuts a reading short (nothing is kept then).
co::Offer offer_of(const ca::Seen& seen, bool fresh, const core::intelligence::process::StopCheck& stop);

// One offer per found tool, in the same order; a reading that fails gives an empty offer.
std::vector<co::Offer> list(const std::vector<ca::Seen>& found, const Reader& reader);

}  // namespace quorvel::agents

#pragma once
// A model and effort chosen for an agent tool, checked against what the tool
// offers, and the sentence of a refusal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/agents/find.hpp"
#include "intelligence/agents/table.hpp"
#include "strings/lang.hpp"

namespace quorvel::agents {

namespace ca = core::intelligence::agents;

struct OfferRefusal {
  // 0 no model for one run, 1 no effort for one run, 2 not both, 3 model not offered, 4 effort not offered.
  int kind = 0;
  std::vector<std::string> offered;
};

struct Refused {
  std::string_view flag;  // "--model" or "--effort"
  std::string sentence;
};

// Nothing when accepted.
std::optional<Refused> check_offered(const ca::Row& row, const ca::Seen& seen, const ca::Choice& choice,
                                     strings::Lang lang);
std::string offer_refusal_text(const ca::Row& row, const OfferRefusal& refusal, const ca::Choice& choice,
                               strings::Lang lang);

}  // namespace quorvel::agents

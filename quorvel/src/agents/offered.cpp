/*
 * Decides whether a chosen model and effort may be given to an agent tool, and words the refusal
 * if not. offer_refusal turns the table's verdict into a numbered kind, which check_offered maps
 * to the flag at fault and offer_refusal_text to a sentence. The numbers are shared with the
 * agents command, so the functions must change together.
 */
#include "agents/offered.hpp"

#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::agents {

namespace {

std::string joined(const std::vector<std::string>& list, strings::Lang lang) {
  const std::string_view sep = strings::table::text_by_id(lang, strings::sentence::list_separator);
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace

std::optional<OfferRefusal> offer_refusal(const ca::Row& row, const ca::Choice& choice, const ca::Listed& offer) {
  using K = ca::Verdict::Kind;
  const ca::Verdict v = ca::accepts_listed(row, choice, offer);
  switch (v.kind) {
    // Not yet a pass: an accepted choice still has to get through the plain-value checks below.
    case K::accepted: break;
    case K::no_model: return OfferRefusal{0, {}};
    case K::no_effort: return OfferRefusal{1, {}};
    case K::model_with_effort: return OfferRefusal{2, {}};
    case K::model_not_listed: return OfferRefusal{3, v.offered};
    case K::effort_not_listed: return OfferRefusal{4, v.offered};
  }
  // A value that is neither offered nor a plain name would reach the tool's command line as an option.
  if (choice.model && !ca::plain_value(*choice.model, offer.models)) return OfferRefusal{3, offer.models};
  // An offer without efforts is checked against an empty list, and the refusal then lists no
  // alternatives.
  if (choice.effort && !ca::plain_value(*choice.effort, offer.efforts.value_or(std::vector<std::string>{})))
    return OfferRefusal{4, offer.efforts.value_or(std::vector<std::string>{})};
  return std::nullopt;
}

std::optional<Refused> check_offered(const ca::Row& row, const ca::Seen&, const ca::Choice& choice,
                                     strings::Lang lang) {
  // Until a tool's own listing is read, its offer is the table's.
  auto refusal = offer_refusal(row, choice, ca::fallback(row));
  if (!refusal) return std::nullopt;
  // Kinds 0 and 3 are about the model. Kind 2, a model together with an effort, is charged to
  // `--effort`, as try_here does too.
  const std::string_view flag = refusal->kind == 0 || refusal->kind == 3 ? "--model" : "--effort";
  return Refused{flag, offer_refusal_text(row, *refusal, choice, lang)};
}

std::string offer_refusal_text(const ca::Row& row, const OfferRefusal& refusal, const ca::Choice& choice,
                               strings::Lang lang) {
  namespace say = strings::table::say;
  const std::string name(row.name);
  switch (refusal.kind) {
    case 0: return say::agent_no_model(lang, name);
    case 1: return say::agent_no_effort(lang, name);
    case 2: return say::agent_effort_with_model(lang, name);
    case 3: return say::agent_model_not_listed(lang, name, choice.model.value_or(""), joined(refusal.offered, lang));
    // Takes kind 4, the one kind offer_refusal makes that has no case above; a new kind would land
    // here with the effort's wording.
    default:
      return say::agent_effort_not_listed(lang, name, choice.effort.value_or(""), joined(refusal.offered, lang));
  }
}

}  // namespace quorvel::agents

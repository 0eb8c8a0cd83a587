/*
 * Judges a chosen model and effort in two passes and turns a refusal into a flag and a sentence.
 * check_offered first asks the library's judgement, which may run the tool, then screens the
 * values themselves. Both passes yield an OfferRefusal, whose kind picks the flag and, in
 * offer_refusal_text, the wording.
 */
#include "intel/offered.hpp"

#include "intelligence/offers/cache.hpp"
#include "intelligence/offers/reading.hpp"
#include "report/signals.hpp"

#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::agents {

namespace {

using process_stop = core::intelligence::process::StopCheck;

std::string joined(const std::vector<std::string>& list, strings::Lang lang) {
  const std::string_view sep = strings::table::text_by_id(lang, strings::sentence::list_separator);
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// Maps the library's verdict to the numbered kinds of OfferRefusal. The offered list travels with
// kinds 3 and 4 alone, whose sentences print it.
std::optional<OfferRefusal> refusal_of(const ca::Verdict& verdict) {
  using K = ca::Verdict::Kind;
  switch (verdict.kind) {
    case K::accepted: return std::nullopt;
    case K::no_model: return OfferRefusal{0, {}};
    case K::no_effort: return OfferRefusal{1, {}};
    case K::model_with_effort: return OfferRefusal{2, {}};
    case K::model_not_listed: return OfferRefusal{3, verdict.offered};
    case K::effort_not_listed: return OfferRefusal{4, verdict.offered};
  }
  return std::nullopt;
}

// The model is checked before the effort, so when both fail the model is the one reported. A tool
// that lists no efforts is checked against an empty list, which leaves the plain-name test to
// decide.
std::optional<OfferRefusal> unsafe_value(const ca::Choice& choice, const ca::Listed& offer) {
  // A value that is neither offered nor a plain name would reach the tool's command line as an option.
  if (choice.model && !ca::plain_value(*choice.model, offer.models)) return OfferRefusal{3, offer.models};
  if (choice.effort && !ca::plain_value(*choice.effort, offer.efforts.value_or(std::vector<std::string>{})))
    return OfferRefusal{4, offer.efforts.value_or(std::vector<std::string>{})};
  return std::nullopt;
}

}  // namespace

std::optional<Refused> check_offered(const ca::Row& row, const ca::Seen& seen, const ca::Choice& choice,
                                     strings::Lang lang) {
  namespace offers = core::intelligence::offers;
  const offers::CacheDir dir = offers::cache_dir();
  // Ctrl-C while a tool is asked ends the reading and its process groups rather than this process alone.
  cli::catch_interrupts();
  const process_stop stop = [] { return cli::interrupted(); };
  // This comes before the cache lookup below, which relies on what the judgement left there.
  auto refusal = refusal_of(offers::accepts_offered(row, seen, choice, dir, stop));
  if (!refusal) {
    // What the tool offers is what the judgement just read or kept.
    const auto offer = seen.too_old ? std::nullopt : offers::cached(*dir, row, seen);
    // With nothing cached, or a tool too old to ask, the row's fallback offer stands in, so the
    // value check still runs.
    refusal = unsafe_value(choice, offer.value_or(offers::fallback(row)).listed());
  }
  if (!refusal) return std::nullopt;
  // Kinds 0 and 3 concern the model; 1, 2 and 4 blame the effort, so a model and effort refused
  // together reports "--effort".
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
    default:
      return say::agent_effort_not_listed(lang, name, choice.effort.value_or(""), joined(refusal.offered, lang));
  }
}

}  // namespace quorvel::agents

/*
 * Builds an agent's offer by running its tool, fills the gaps from the row's built-in lists and
 * puts the cache in front. read starts three readers at once and merges their answers;
 * read_and_keep stores the result. offer, fresh_offer and accepts_offered sit on top and differ in
 * which kept offer they accept. Nothing is remembered between calls except through the cache
 * directory, and the `complete` flag is stored along with the offer.
 */
#include "intelligence/offers/reading.hpp"

#include <thread>

#include "intelligence/offers/acp.hpp"
#include "intelligence/offers/cache.hpp"
#include "intelligence/offers/help.hpp"
#include "intelligence/offers/listing.hpp"

namespace core::intelligence::offers {

namespace {

using L = agents::Listing::Kind;
constexpr std::chrono::seconds tool_limit{15};

// Copies the row's fixed arguments into owned strings and puts the extra ones last.
std::vector<std::string> with(const agents::Listing& listing, std::initializer_list<std::string_view> more) {
  std::vector<std::string> args(listing.args.begin(), listing.args.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// An empty listing counts as no answer, which lets read_models try its next command and lets read
// use the built-in list.
std::optional<Listed> some(Listed listed) {
  if (listed.models.empty()) return std::nullopt;
  return listed;
}

std::optional<Listed> of_ids(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return std::nullopt;
  return some(Listed{models_of(*ids), {}, false});
}

bool takes_listed_efforts(const agents::Row& row) {
  return row.effort_args && row.effort_source.kind == agents::EffortSource::Kind::from_listing;
}

// Runs `work` on a thread of its own; a failure inside it gives nothing.
template <class T, class F>
std::jthread reader(std::optional<T>& out, F work) {
  // `out` is held by reference and must outlive the thread; read declares its results outside the
  // block that holds the threads. An exception leaving a thread function would end the process,
  // hence the catch-all.
  return std::jthread([&out, work = std::move(work)] {
    try {
      out = work();
    } catch (...) {
      out.reset();
    }
  });
}

}  // namespace

// Picks the command and the parser for the listing kind. The codex and lines kinds need exit
// status 0, while opencode, pi and cursor are judged by the text alone.
std::optional<Listed> read_models(const agents::Listing& listing, const std::filesystem::path& tool,
                                  const OfferLimits& limits) {
  switch (listing.kind) {
    case L::none:
    case L::command_only: return std::nullopt;
    case L::codex: {
      if (auto ran = run_listing(tool, with(listing, {}), limits); ran && ran->ok)
        if (auto listed = some(codex_models(ran->stdout_text))) return listed;
      // Second try when the plain listing failed or named no model. Its models are marked as from
      // a catalogue, so read offers them without counting them as read from the tool.
      auto ran = run_listing(tool, with(listing, {"--bundled"}), limits);
      if (!ran || !ran->ok) return std::nullopt;
      Listed listed = codex_models(ran->stdout_text);
      listed.from_catalogue = true;
      return some(std::move(listed));
    }
    case L::lines: {
      auto ran = run_listing(tool, with(listing, {}), limits);
      if (!ran || !ran->ok) return std::nullopt;
      return some(Listed{lines(ran->stdout_text), {}, false});
    }
    case L::acp:
    case L::acp_login:
      return of_ids(acp_models(tool, with(listing, {}), listing.kind == L::acp_login, limits));
    case L::opencode: {
      // The verbose form is tried first because its blocks carry the effort names. If it gives no
      // model, a second run with its own full time limit follows.
      auto ran = run_listing(tool, with(listing, {"--verbose"}), limits);
      if (auto listed = some(opencode_models(ran ? ran->stdout_text : std::string()))) return listed;
      ran = run_listing(tool, with(listing, {}), limits);
      if (!ran) return std::nullopt;
      return some(opencode_models(ran->stdout_text));
    }
    case L::pi: {
      auto ran = run_listing(tool, with(listing, {}), limits);
      if (!ran) return std::nullopt;
      // The listing is taken from standard error when standard output holds nothing but white
      // space.
      const bool out_blank = ran->stdout_text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
      return of_ids(pi_models(out_blank ? ran->stderr_text : ran->stdout_text));
    }
    case L::cursor: {
      auto ran = run_listing(tool, with(listing, {}), limits);
      if (!ran) return std::nullopt;
      return of_ids(cursor_models(ran->stdout_text));
    }
  }
  return std::nullopt;
}

Reading read(const agents::Row& row, const std::filesystem::path& tool, const OfferLimits& limits) {
  // The outer optional is empty when the reader threw; the inner one is the reader's own way of
  // saying it has nothing.
  std::optional<std::optional<Listed>> models;
  std::optional<EffortReading> efforts;
  std::optional<SwitchReading> switched;
  {
    const OfferLimits a = limits, b = limits, c = limits;
    // The threads join at the closing brace, so all results are final before they are used below.
    // Moving that use inside the block would race with the writers. The wait is as long as the
    // slowest reader, not the sum of the three.
    auto t1 = reader(models, [&, a] { return read_models(row.listing, tool, a); });
    auto t2 = reader(efforts, [&, b] { return read_efforts(row, tool, b); });
    auto t3 = reader(switched, [&, c] { return read_switches(row, tool, c); });
  }
  const std::optional<Listed> listed = models ? std::move(*models) : std::nullopt;

  const Offer built_in = offers::fallback(row);
  Reading r;
  r.offer.efforts = built_in.efforts;
  if (!listed || listed->models.empty()) {
    r.offer.models = built_in.models;
    // Without listed models the reading is complete only if the row has no listing command and
    // does not expect its efforts from one.
    r.complete = (row.listing.kind == L::none || row.listing.kind == L::command_only) && !takes_listed_efforts(row);
  } else {
    r.offer.models = listed->models;
    r.offer.models_read = !listed->from_catalogue;
    if (takes_listed_efforts(row)) {
      r.offer.efforts = listed->efforts;
      // A listing that names models but no efforts leaves the reading incomplete when the row
      // takes its efforts from the listing.
      r.offer.efforts_read = r.complete = !listed->from_catalogue && !listed->efforts.empty();
    } else {
      r.complete = !listed->from_catalogue;
    }
  }

  // Runs after the listing, so an answer from here replaces the efforts set above. NotListed is a
  // real answer and removes the efforts; Unreadable leaves them as they are. From here on
  // `complete` can be cleared but not set.
  if (efforts && *efforts) {
    const auto& answer = **efforts;
    if (std::holds_alternative<Unreadable>(answer)) {
      r.complete = false;
    } else if (std::holds_alternative<NotListed>(answer)) {
      r.offer.efforts.reset();
      r.offer.efforts_read = true;
    } else {
      r.offer.efforts = std::get<Levels>(answer);
      r.offer.efforts_read = true;
    }
  }

  if (switched && *switched) {
    if (const auto* s = std::get_if<Switches>(&**switched))
      r.offer.switches = *s;
    else
      r.complete = false;
  }
  return r;
}

Reading read_and_keep(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir,
                      const process::StopCheck& stop, const clock::Clock& clock) {
  const process::StopCheck asked = stop ? stop : process::StopCheck(process::never);
  Reading r = read(row, seen.path, OfferLimits{asked, tool_limit});
  // A stop may have cut some runs short, so the partial result is handed back but not stored over
  // a better one.
  if (asked()) {
    r.complete = false;
    return r;
  }
  if (dir) keep(*dir, row, seen, r.offer, r.complete, clock);
  return r;
}

Offer offer(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir, const process::StopCheck& stop) {
  if (dir)
    if (auto k = kept(*dir, row, seen)) return std::move(k->offer);
  return read_and_keep(row, seen, dir, stop).offer;
}

// Order of preference: a kept offer under a minute old, a complete new reading, the older kept
// offer, and last the incomplete new reading.
Offer fresh_offer(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir,
                  const process::StopCheck& stop, const clock::Clock& clock) {
  std::optional<Kept> found;
  if (dir) found = kept(*dir, row, seen);
  if (found && !found->unread && found->read_at) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    const auto age = now - static_cast<std::int64_t>(*found->read_at);
    // Read at 1000, an offer is reused at 1059 and read again at 1060. A negative age, after the
    // clock was set back, also forces a new reading.
    if (age >= 0 && age <= 59) return std::move(found->offer);
  }
  Reading r = read_and_keep(row, seen, dir, stop, clock);
  if (r.complete) return std::move(r.offer);
  if (found && !found->unread) return std::move(found->offer);
  return std::move(r.offer);
}

agents::Verdict accepts_offered(const agents::Row& row, const agents::Seen& seen, const agents::Choice& choice,
                                const CacheDir& dir, const process::StopCheck& stop) {
  using K = agents::Verdict::Kind;
  if (seen.too_old) return agents::accepts_listed(row, choice, offers::fallback(row).listed());
  std::optional<Offer> from_cache;
  if (dir) from_cache = cached(*dir, row, seen);
  const Offer first = from_cache ? *from_cache : read_and_keep(row, seen, dir, stop).offer;
  agents::Verdict verdict = agents::accepts_listed(row, choice, first.listed());
  // Only a refusal based on the cache is checked again, and only once; a refusal based on a new
  // reading stands.
  if ((verdict.kind == K::model_not_listed || verdict.kind == K::effort_not_listed) && from_cache) {
    // The tool may have gained the model since it was read.
    const Reading again = read_and_keep(row, seen, dir, stop);
    // A stopped reading may lack names, so the first verdict is kept.
    if (stop && stop()) return verdict;
    return agents::accepts_listed(row, choice, again.offer.listed());
  }
  return verdict;
}

Switches switches(const agents::Row& row, const agents::Seen& seen, const CacheDir& dir,
                  const process::StopCheck& stop) {
  // When none of the three argument lists holds a "--" flag there is nothing to look for, and the
  // tool is not run.
  if (seen.too_old || (!switch_flag(row.no_session_args) && !switch_flag(row.no_skills_args) &&
                       !switch_flag(row.allow_web_args)))
    return {};
  if (dir)
    if (auto o = cached(*dir, row, seen)) return o->switches;
  const process::StopCheck asked = stop ? stop : process::StopCheck(process::never);
  // Reads the switches alone and stores nothing; an unreadable answer ends in no switches.
  const SwitchReading read = read_switches(row, seen.path, OfferLimits{asked, tool_limit});
  if (read)
    if (const auto* s = std::get_if<Switches>(&*read)) return *s;
  return {};
}

}  // namespace core::intelligence::offers

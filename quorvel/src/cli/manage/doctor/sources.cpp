/*
 * Turns the records kept of model downloads into one row on sources, and the remains of
 * interrupted downloads into another. For the first, each needed model is paired with its record,
 * failures are grouped by host and reason and stops by reason, and the groups become phrases
 * joined into one sentence. When a model did not finish, that sentence is followed by advice
 * chosen from the causes seen. The rows go to `g.rows`; only leftovers raise the failure flag.
 */
#include "cli/manage/doctor/sources.hpp"

#include <algorithm>
#include <cstdlib>

#include "log/value.hpp"
#include "models/manifest.hpp"
#include "platform/env.hpp"
#include "setup/partials.hpp"
#include "setup/plan.hpp"
#include "setup/sources.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/words.hpp"

namespace quorvel::cli::manage::doctor {

namespace {

namespace sentence = strings::sentence;
namespace say = strings::table::say;
using setup::Why;
using strings::table::text_by_id;

// One phrase of the row: the models that share a cause, so that two models failing at one host for
// one reason are named together.
struct Group {
  std::string key;  // the host and reason, or the stop reason
  std::string host;
  std::string_view reason;
  std::vector<std::string> labels;
};

// Finds the group or appends it, which keeps groups in the order first met. The reference points
// into the vector, so it must be used before the next call, whose `push_back` may move the
// elements.
Group& group_for(std::vector<Group>& groups, const std::string& key) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
  if (it != groups.end()) return *it;
  groups.push_back(Group{key, {}, {}, {}});
  return groups.back();
}

strings::table::Sentence reason_text(Why why) {
  switch (why) {
    case Why::proxy:
      return sentence::source_unreachable_proxy;
    case Why::network:
      return sentence::source_unreachable;
    case Why::source_failed:
      return sentence::source_no_files;
    case Why::hash_mismatch:
      return sentence::source_wrong_files;
  }
  // Reached only for a value outside the cases above, which reads as plain unreachable.
  return sentence::source_unreachable;
}

std::string joined_with(std::string_view separator, const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Adds no row when no needed model has a record, or when the records give nothing to say.
void sources_row(Ground& g) {
  const auto records = setup::read_sources(g.app_data);
  struct Pair {
    const ModelEntry* entry;
    const setup::Provenance* record;
  };
  // The pairs point into `records` and the manifest's entries, so `records` has to stay alive and
  // unchanged while they are used.
  std::vector<Pair> pairs;
  for (const ModelEntry* e : g.needed)
    if (auto it = records.find(setup::key_of(*e)); it != records.end()) pairs.push_back({e, &it->second});
  if (pairs.empty()) return;

  std::vector<std::string> hosts_used;
  std::vector<Group> failures;
  std::vector<std::string> proxy_hosts;
  bool network = false;
  std::vector<Group> stops;
  bool all_finished = true;
  for (const auto& [entry, record] : pairs) {
    const std::string label = setup::words_for_name(g.lang, entry->name);
    std::optional<std::string> came_from;
    if (record->from) {
      came_from = core::models::manifest::host_of(*record->from);
      if (std::find(hosts_used.begin(), hosts_used.end(), *came_from) == hosts_used.end())
        hosts_used.push_back(*came_from);
    } else {
      // A record without `from` is a model that did not arrive; one of these is enough to turn the
      // row into a failed one with advice.
      all_finished = false;
    }
    for (const auto& [host, why] : setup::failed_hosts(record->failed)) {
      // A host that failed first and then delivered the model is listed as used, not as failed.
      if (came_from && host == *came_from) continue;
      Group& group = group_for(failures, host + " " + std::string(core::models::download::word(why)));
      group.host = host;
      group.reason = text_by_id(g.lang, reason_text(why));
      group.labels.push_back(label);
      // Failures of a model that arrived from elsewhere are still told, but must not lead to
      // advice.
      if (record->from) continue;
      if (why == Why::proxy && std::find(proxy_hosts.begin(), proxy_hosts.end(), host) == proxy_hosts.end())
        proxy_hosts.push_back(host);
      if (why == Why::network) network = true;
    }
    if (record->stopped && !record->from) {
      Group& group = group_for(stops, *record->stopped);
      group.reason = text_by_id(g.lang, *record->stopped == "disk_low" ? sentence::download_disk_full
                                                                       : sentence::models_folder_unwritable);
      group.labels.push_back(label);
    }
  }

  std::vector<std::string> phrases;
  for (const auto& f : failures)
    phrases.push_back(say::source_failed(g.lang, f.host, strings::listed(g.lang, f.labels), f.reason));
  for (const auto& s : stops)
    phrases.push_back(say::download_stopped_here(g.lang, strings::listed(g.lang, s.labels), s.reason));
  std::optional<std::string> used;
  if (!hosts_used.empty()) used = say::sources_used(g.lang, strings::listed(g.lang, hosts_used));
  std::optional<std::string> rest;
  if (!phrases.empty()) rest = joined_with(text_by_id(g.lang, sentence::clause_separator), phrases);
  if (!used && !rest) return;
  std::string text = used && rest ? say::and_also(g.lang, *used, *rest) : used ? *used : *rest;
  // Here the text consists of stop phrases alone, and only then is its first letter raised.
  if (hosts_used.empty() && failures.empty()) text = strings::capitalized(text);
  const std::string detail = say::sentence(g.lang, text);

  if (all_finished) {
    Json r = row("sources", true);
    r["detail"] = detail;
    g.rows.push_back(std::move(r));
    return;
  }
  // The fix repeats the whole detail and then gains one sentence per piece of advice.
  std::string fix = detail;
  auto add = [&](std::string_view more) { fix = say::two_sentences(g.lang, fix, more); };
  // Proxy advice takes precedence, so the general hint to check the connection is given only when
  // no proxy was involved.
  if (!proxy_hosts.empty())
    add(say::sources_fix_proxy(g.lang, strings::listed(g.lang, proxy_hosts)));
  else if (network)
    add(text_by_id(g.lang, sentence::check_internet));
  if (!stops.empty()) {
    // With several stop reasons the first one met decides both this advice and the diagnose code.
    if (stops.front().key == "disk_low") {
      add(text_by_id(g.lang, sentence::free_up_disk_space));
    } else {
      const auto home = core::platform::env_text("HOME");
      const std::string folder = g.models_dir.string();
      add(say::sources_fix_cannot_write(g.lang, home ? core::log::home_as_tilde(folder, *home) : folder));
    }
  }
  // Without a proxy, network or stop cause there is nothing to mend first, so the advice is just
  // to fetch later.
  if (!proxy_hosts.empty() || network || !stops.empty())
    add(say::then_run(g.lang, "quorvel models get"));
  else
    add(text_by_id(g.lang, sentence::get_models_later));
  Json r = row("sources", false);
  r["detail"] = detail;
  r["fix"] = fix;
  if (!stops.empty()) set_diagnose_code(r, stops.front().key);
  g.rows.push_back(std::move(r));
}

void downloads_row(Ground& g) {
  const auto left = setup::partial_downloads(g.models_dir);
  if (left.empty()) return;
  Json r = row("downloads", false);
  // The detail is the list of leftovers itself, not a sentence.
  r["detail"] = left;
  r["fix"] = left.size() == 1 ? say::partial_downloads_left_one(g.lang, 1)
                              : say::partial_downloads_left(g.lang, left.size());
  set_diagnose_code(r, "leftovers");
  g.rows.push_back(std::move(r));
  g.flags.failure = true;
}

}  // namespace

// Without a readable manifest there are no needed models to match, but leftovers are still looked
// for.
void source_rows(Ground& g) {
  if (g.models) sources_row(g);
  downloads_row(g);
}

}  // namespace quorvel::cli::manage::doctor

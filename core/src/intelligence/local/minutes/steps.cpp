/*
 * Turns the actions of all topics into a JSON array of next steps. The actions are grouped by
 * owner and topic, the groups get ids and go to the model in one prompt, and the answer is joined
 * back to the groups by id. The model supplies only the wording and the due text. A group the
 * answer skips falls back to its earliest action, so unless the request itself fails the result
 * has one entry per group, in group order.
 */
#include "intelligence/local/minutes/steps.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "intelligence/local/minutes/owners.hpp"
#include "intelligence/local/minutes/patterns.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/schema.hpp"
#include "intelligence/local/text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::local::minutes {

namespace {

// The groups that grouped builds hold at least one pair, which is what lets the code below call
// front() without a check.
struct Group {
  bool no_owner = false;
  std::string owner;
  std::size_t topic = 0;
  std::vector<Timed<Action>> pairs;
};

std::vector<Group> grouped(const std::vector<StepTopic>& topics) {
  std::map<std::tuple<bool, std::string, std::size_t>, std::vector<Timed<Action>>> by_key;
  for (std::size_t t = 0; t < topics.size(); ++t)
    for (const auto& pair : topics[t].actions) {
      const bool none = !pair.item.owner.has_value();
      // The flag stands in the key beside the text, so an absent owner and an empty owner text
      // stay apart; t separates the topics of one owner.
      by_key[{none, none ? std::string() : *pair.item.owner, t}].push_back(pair);
    }
  std::vector<Group> out;
  for (auto& [key, pairs] : by_key) {
    // Puts the earliest action first, which the sort below and the fallback wording rely on. Being
    // stable, it keeps actions of the same second in topic order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.at_s < b.at_s; });
    out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::move(pairs)});
  }
  // Groups with an owner come first, since false sorts before true, then by owner text, then by
  // earliest time. Owner A at 50 and 20, owner B at 5 and no owner at 1 give A 20, A 50, B 5, none
  // 1.
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) {
    return std::tie(a.no_owner, a.owner, a.pairs.front().at_s) < std::tie(b.no_owner, b.owner, b.pairs.front().at_s);
  });
  return out;
}

}  // namespace

std::vector<std::string> bracketed_phrases(const words::Words& w) {
  std::vector<std::string> out;
  for (const auto* list : {&w.kinds_shown, &w.standing})
    for (const auto& entry : *list)
      if (auto n = words::note(entry)) out.push_back(std::move(*n));
  return out;
}

std::optional<std::string> without_doer(std::string_view wording, std::string_view lang) {
  std::string stripped =
      patterns::strip(lang == "zh" ? patterns::Pattern::doer_zh : patterns::Pattern::doer, wording);
  // An empty rest would leave a step without wording, and an unchanged one must not be counted as
  // stripped, so in both cases the caller keeps its own text.
  if (stripped.empty() || stripped == wording) return std::nullopt;
  if (lang == "en") {
    std::size_t at = 0;
    // Moves at past the first character, which may take several bytes, so that the cut does not
    // fall inside it: "send it" becomes "Send it".
    core::text::utf8::next_or_replacement(stripped, at);
    stripped = core::text::unicode::upper(std::string_view(stripped).substr(0, at)) + stripped.substr(at);
  }
  return stripped;
}

std::expected<json::Json, Failure> next_steps(const InLanguage& language, const words::Prompts& prompts,
                                              const std::vector<StepTopic>& topics, std::string_view when,
                                              std::string_view lang, const std::vector<std::string>& speakers,
                                              const Positions& positions, Diagnostics& diagnostics) {
  const auto& w = prompts.words;
  const std::vector<Group> groups = grouped(topics);
  json::Json out = json::Json::array();
  if (groups.empty()) return out;
  const auto ids = numbered_ids('g', groups.size());

  std::vector<words::StepGroup> shown;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Only these shown copies are brought to one line; groups keeps the original texts, from which
    // the owner and the fallback wording are taken later.
    words::StepGroup s{ids[g], one_line(groups[g].owner), one_line(topics[groups[g].topic].title), {}};
    for (const auto& pair : groups[g].pairs)
      s.items.push_back({one_line(pair.item.todo),
                         pair.item.when_said ? std::optional(one_line(*pair.item.when_said)) : std::nullopt});
    shown.push_back(std::move(s));
  }
  std::string group_texts;
  for (const auto& t : words::groups(shown, w)) group_texts += (group_texts.empty() ? "" : "\n\n") + t;

  const auto g32 = static_cast<std::uint32_t>(groups.size());
  json::Json step = object_schema({{"id", choice_schema(ids)},
                                   {"todo", text_schema(w.limits.step)},
                                   {"due", text::nullable(text_schema(w.limits.due))}},
                                  {"id", "todo", "due"});
  // Minimum and maximum both equal the group count, but a schema like this cannot demand distinct
  // ids: with three groups g1, g1, g3 would still fit. That is why repeats and gaps are handled
  // below.
  const json::Json schema = object_schema({{"steps", list_schema(std::move(step), g32, g32)}}, {"steps"});
  const std::string prompt = fill_prompt(
      prompts, "steps",
      {{"when", std::string(when)}, {"calendar", words::calendar(w, when)}, {"groups", group_texts}});
  // The limit grows with the number of groups: 5 groups give 80 * 5 + 300 = 700.
  auto answer = language.ask("steps", prompt, schema, 80u * g32 + 300u);
  if (!answer) return std::unexpected(answer.error());

  std::map<std::string, Step> by_id;
  // An absent or unreadable answer is no failure: by_id stays empty and every group takes its
  // fallback wording.
  if (*answer)
    if (auto read = read_steps(**answer))
      for (auto& s : *read) by_id.emplace(s.id, std::move(s));  // the first of an id counts

  const auto phrases = bracketed_phrases(w);
  auto position = [&](std::string_view id) {
    auto it = positions.find(id);
    // An id without a known position counts as the last possible one.
    return it == positions.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    std::string wording;
    std::optional<std::string> due;
    if (auto it = by_id.find(ids[g]); it != by_id.end()) {
      // Held to the schema's bounds at whole characters.
      wording = text::at_most(it->second.todo, w.limits.step);
      if (it->second.due) due = text::at_most(*it->second.due, w.limits.due);
    } else {
      wording = group.pairs.front().item.todo;
      count(diagnostics, "step_missing");
    }
    // Runs for both sources, so the fallback wording is held to the limit as well. The doer is
    // stripped afterwards, so the capital letter set there is final.
    wording = language.finish(wording, w.limits.step);
    if (auto stripped = without_doer(wording, lang)) {
      wording = std::move(*stripped);
      count(diagnostics, "step_doer_stripped");
    }
    if (due) {
      std::string cleaned = check_cjk(text::clean_up(*due, speakers, phrases), lang, diagnostics);
      // A due text of which cleaning leaves nothing becomes null in the output, not an empty
      // string.
      due = cleaned.empty() ? std::nullopt : std::optional(std::move(cleaned));
    }
    std::vector<std::vector<std::string>> ref_lists;
    for (const auto& pair : group.pairs) {
      std::vector<std::string> refs;
      // The ref for the owner goes ahead of the action's other refs.
      if (pair.item.owner_ref) refs.push_back(*pair.item.owner_ref);
      refs.insert(refs.end(), pair.item.refs.begin(), pair.item.refs.end());
      ref_lists.push_back(std::move(refs));
    }
    json::Json o = json::Json::object();
    o["todo"] = wording;
    // The text is tested and not the flag, so an empty owner text also comes out as null.
    o["owner"] = group.owner.empty() ? json::Json(nullptr) : json::Json(group.owner);
    o["due"] = due ? json::Json(*due) : json::Json(nullptr);
    o["refs"] = text::gather_refs(ref_lists, most_step_refs, position);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace core::intelligence::local::minutes

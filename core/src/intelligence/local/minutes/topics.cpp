/*
 * Sorts points and actions into topics with two model calls. The first asks for titles, as many as
 * the length of the meeting allows; the second gives each point and action a numbered key and asks
 * for one of those titles. Unusable choices are tolerated: such a point is left out and counted,
 * while such an action goes to the first topic, so no action is lost. A failed call ends the pass
 * with its error.
 */
#include "intelligence/local/minutes/topics.hpp"

#include <algorithm>
#include <cmath>

#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/schema.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

// The titles the answer gives, trimmed, each once, without the leave-out word; "-" when none.
std::vector<std::string> titles_of(const std::optional<json::Json>& answer, const std::string& leave_out) {
  std::vector<std::string> titles;
  // An answer of the wrong shape is treated like one without titles, so the caller gets a list in
  // any case.
  if (answer && answer->is_object())
    if (auto list = answer->find("topics"); list != answer->end() && list->is_array())
      for (const auto& t : *list) {
        if (!t.is_string()) continue;
        std::string title(core::text::trim_white_space(t.get<std::string>()));
        if (title.empty() || title == leave_out || std::find(titles.begin(), titles.end(), title) != titles.end())
          continue;
        titles.push_back(std::move(title));
      }
  // The list is never empty, which topics needs both for the choices of the second call and for
  // its first topic as the fallback.
  if (titles.empty()) titles.push_back("-");
  return titles;
}

// The answer's member as one of the titles; none otherwise.
std::optional<std::size_t> chosen(const std::optional<json::Json>& answer, const std::string& key,
                                  const std::vector<std::string>& titles) {
  if (!answer || !answer->is_object()) return std::nullopt;
  auto it = answer->find(key);
  if (it == answer->end() || !it->is_string()) return std::nullopt;
  // The match is exact, without the trimming done in titles_of, because the schema offers the
  // titles in just this form.
  auto t = std::find(titles.begin(), titles.end(), it->get<std::string>());
  if (t == titles.end()) return std::nullopt;
  return static_cast<std::size_t>(t - titles.begin());
}

}  // namespace

std::uint32_t topic_budget(double minutes) {
  // One topic per full six minutes plus three, held between 4 and 14: 5 minutes give 3, raised to
  // 4; 30 give 8; 90 give 18, cut to 14. Clamping before the cast keeps negative or huge lengths
  // in range.
  const double n = std::floor(minutes / 6.0) + 3.0;
  return static_cast<std::uint32_t>(std::clamp(n, 4.0, 14.0));
}

std::expected<std::vector<Topic>, Failure> topics(client::Model& model, const words::Prompts& prompts,
                                                  const std::vector<Timed<Point>>& points,
                                                  const std::vector<Timed<Action>>& actions, double minutes,
                                                  Diagnostics& diagnostics) {
  const words::Words& words = prompts.words;
  const std::uint32_t budget = topic_budget(minutes);
  const std::string first_prompt = fill_prompt(
      prompts, "topics", {{"k", std::to_string(budget)}, {"notes", listing(points_by_kind(points))}});
  const json::Json first_schema =
      object_schema({{"topics", list_schema(text_schema(words.limits.topic_name), budget, 1)}}, {"topics"});
  auto first = model.answer("topics", first_prompt, first_schema, 3000);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::vector<std::string> titles = titles_of(*first, words.leave_out);

  std::vector<std::string> with_none = titles;
  // Only points are offered the leave-out word; the choices for actions are the bare titles.
  with_none.push_back(words.leave_out);
  std::vector<std::pair<std::string, json::Json>> owned;
  for (std::size_t i = 0; i < points.size(); ++i) owned.emplace_back("n" + std::to_string(i + 1), choice_schema(with_none));
  for (std::size_t j = 0; j < actions.size(); ++j) owned.emplace_back("a" + std::to_string(j + 1), choice_schema(titles));
  // Both lists hold views of the keys in owned, so owned has to be complete before they are filled
  // and must stay unchanged until the schema is built; growing it could move the strings.
  std::vector<std::pair<std::string_view, json::Json>> properties;
  std::vector<std::string_view> required;
  for (auto& [key, schema] : owned) {
    properties.emplace_back(key, std::move(schema));
    required.push_back(key);
  }
  const std::string second_prompt = fill_prompt(prompts, "assign",
                                                {{"topics", listing(title_lines(titles))},
                                                 {"none", words.leave_out},
                                                 {"notes", listing(numbered_points(points))},
                                                 {"actions", listing(numbered_actions(actions))}});
  // Allows 25 per point or action plus 200: 20 points and 4 actions give 800.
  const auto limit = static_cast<std::uint32_t>(25 * (points.size() + actions.size()) + 200);
  auto second = model.answer("assign", second_prompt, object_schema(std::move(properties), required), limit);
  if (!second) return std::unexpected(std::move(second.error()));

  std::vector<Topic> out;
  // One topic per title in the same order, so an index from chosen fits out as well; topics may
  // therefore be erased only after everything is assigned.
  for (const auto& t : titles) out.push_back(Topic{t, {}, {}});
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (auto t = chosen(*second, "n" + std::to_string(i + 1), titles)) out[*t].points.push_back(points[i]);
    else count(diagnostics, "notes_left_out");
  }
  for (std::size_t j = 0; j < actions.size(); ++j) {
    const auto t = chosen(*second, "a" + std::to_string(j + 1), titles);
    out[t.value_or(0)].actions.push_back(actions[j]);
  }
  // Counted before the erase, and by points alone: a topic that holds only actions counts as empty
  // here but stays in the result.
  auto& empty = diagnostics["topics_empty"];
  for (const auto& t : out) empty += t.points.empty();
  std::erase_if(out, [](const Topic& t) { return t.points.empty() && t.actions.empty(); });
  return out;
}

}  // namespace core::intelligence::local::minutes

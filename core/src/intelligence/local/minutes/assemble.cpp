/*
 * Builds the final answer of a minutes job from the finished windows. Terms, points and actions of
 * the windows are merged, the points and actions are grouped into topics, and the model then
 * writes one recap entry for each topic, the next steps and last the summary. The order matters,
 * as the summary's prompt is fed with the recap texts already written. A failed model call ends
 * the whole assembly with that failure and no partial answer, while the diagnostics are passed
 * along to most steps.
 */
#include "intelligence/local/minutes/assemble.hpp"

#include "intelligence/local/fields.hpp"
#include "intelligence/local/minutes/items.hpp"
#include "intelligence/local/minutes/language.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/schema.hpp"
#include "intelligence/local/minutes/steps.hpp"
#include "intelligence/local/minutes/terms.hpp"
#include "intelligence/local/minutes/topics.hpp"
#include "intelligence/local/text.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

std::size_t characters(std::string_view s) { return core::text::utf8::count(s); }

double length_in_minutes(const std::vector<input::Line>& lines) {
  // The times are unsigned, so a last line earlier than the first would wrap to a huge length; it
  // counts as 0 instead.
  if (lines.empty() || lines.back().at_s < lines.front().at_s) return 0;
  return static_cast<double>(lines.back().at_s - lines.front().at_s) / 60.0;
}

// The member as a string, when the answer is an object that has one.
std::optional<std::string> text_member(const client::Content& reply, const char* key) {
  const auto* j = std::get_if<client::Content::Json>(&reply.value);
  if (!j || !j->value.is_object()) return std::nullopt;
  auto it = j->value.find(key);
  if (it == j->value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Takes whole lines from the start until the spoken text reaches 501 characters, at most 40 lines.
// Only the text is counted, not ids, times or names.
std::string opening(const std::vector<input::Line>& lines) {
  std::string out;
  std::size_t said = 0;
  for (std::size_t i = 0; i < lines.size() && i < 40; ++i) {
    if (i) out += '\n';
    out += lines[i].whole;
    said += characters(lines[i].text);
    // Tested after adding, so the line that reaches the mark is kept: texts of 300 and 250
    // characters are both taken, and the scan stops at 550.
    if (said >= 501) break;
  }
  return out;
}

// Context that is not a JSON object is passed through as it stands. An object loses its title, and
// one that held nothing else gives an empty text, not "{}".
std::string overview_context(std::string_view context) {
  auto value = fields::parse(context);
  if (!value || !value->is_object()) return std::string(context);
  value->erase("title");
  if (value->empty()) return {};
  return value->dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::expected<json::Json, Failure> assemble(client::Model& model, const words::Prompts& prompts,
                                            const input::Input& input, const std::vector<Window>& windows,
                                            Diagnostics& diagnostics) {
  const words::Words& words = prompts.words;
  const auto& lines = input.lines;
  const std::vector<std::string> speakers = text::speakers(lines);
  const Positions at = positions(lines);
  const std::string folded = folded_transcript(lines);
  const double minutes_long = length_in_minutes(lines);

  const auto terms = merge_terms(windows, folded, diagnostics);
  std::vector<Point> all_points;
  std::vector<Action> all_actions;
  // Windows are joined in their given order, so points and actions keep that order going into
  // timed.
  for (const auto& w : windows) {
    all_points.insert(all_points.end(), w.notes.points.begin(), w.notes.points.end());
    all_actions.insert(all_actions.end(), w.notes.actions.begin(), w.notes.actions.end());
  }
  const auto points = timed(all_points, lines, at);
  const auto actions = timed(all_actions, lines, at);
  const auto echoes = list_echoes(lines, input.lang, diagnostics);
  auto grouped = topics(model, prompts, points, actions, minutes_long, diagnostics);
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  const std::string when(input.section("WHEN"));

  // SIZE_MAX stands for a ref that no transcript line has; it compares higher than any real
  // position.
  const auto position = [&](std::string_view ref) -> std::size_t {
    auto it = at.find(ref);
    return it == at.end() ? SIZE_MAX : it->second;
  };
  json::Json recap = json::Json::array();
  std::vector<WrittenTopic> written;
  const json::Json write_schema = object_schema({{"point", text_schema(words.limits.point)}}, {"point"});
  for (const Topic& topic : *grouped) {
    std::vector<Timed<Point>> notes = topic.points;
    const std::string prompt = fill_prompt(prompts, "write",
                                           {{"title", topic.title},
                                            {"when", when},
                                            {"notes", listing(numbered_shown_points(notes, words))},
                                            {"actions", listing(action_lines(topic.actions))}});
    auto reply = reply_in_language(model, input.lang, "write", prompt, write_schema, 600, diagnostics);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An answer that is not JSON or lacks the member is no failure; the topic's title takes its
    // place.
    const std::string said = text_member(*reply, "point").value_or(topic.title);
    std::vector<std::vector<std::string>> ref_lists;
    bool settled = false;
    for (const auto& p : notes) {
      std::vector<std::string> refs;
      // The deciding ref is put ahead of the point's other refs in the list given to gather_refs.
      if (p.item.decided_ref) refs.push_back(*p.item.decided_ref);
      refs.insert(refs.end(), p.item.refs.begin(), p.item.refs.end());
      ref_lists.push_back(std::move(refs));
      // One point of the first listed kind is enough to mark the topic settled. The empty check
      // comes first because front() on an empty list is undefined.
      settled = settled || (!words.kinds.empty() && p.item.kind == words.kinds.front());
    }
    const auto refs = text::gather_refs(ref_lists, 6, position);
    // A topic with nothing to cite gets no recap entry and is not shown to the overview either.
    // Its actions still count, since the next steps are drawn from all the grouped topics.
    if (refs.empty()) {
      count(diagnostics, "point_without_refs");
      continue;
    }
    const std::string finished = finish_text(said, words.limits.point, input.lang, speakers, words, diagnostics);
    json::Json item = json::Json::object();
    item["text"] = finished;
    item["refs"] = refs;
    recap.push_back(std::move(item));
    // Keeps the finished text, not the raw reply, so the overview is written from the same words
    // the recap shows.
    written.push_back({topic.title, settled, finished});
  }

  // Hands next_steps the model and the finishing of texts with language, speakers and diagnostics
  // already bound. Both lambdas capture by reference, so they must not be kept beyond this call.
  const InLanguage language{
      [&](std::string_view label, std::string_view prompt, const json::Json& schema,
          std::uint32_t limit) -> std::expected<std::optional<json::Json>, Failure> {
        auto reply = reply_in_language(model, input.lang, label, prompt, schema, limit, diagnostics);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // As in Model::answer, an answer that is not JSON becomes none, and a failure is passed on
        // as one.
        if (auto* j = std::get_if<client::Content::Json>(&reply->value)) return j->value;
        return std::nullopt;
      },
      [&](std::string_view text, std::uint32_t limit) {
        return finish_text(text, limit, input.lang, speakers, words, diagnostics);
      }};
  std::vector<StepTopic> step_topics;
  for (const Topic& t : *grouped) step_topics.push_back({t.title, t.actions});
  auto steps = next_steps(language, prompts, step_topics, when, input.lang, speakers, at, diagnostics);
  if (!steps) return std::unexpected(std::move(steps.error()));

  // Has to follow the recap loop, because the points listed here are the entries collected in it.
  const std::string overview_prompt =
      fill_prompt(prompts, "overview",
                  {{"when", when},
                   {"context", overview_context(input.section("CONTEXT"))},
                   {"people", people(lines)},
                   {"opening", opening(lines)},
                   {"points", listing(numbered_topics(written, words))}});
  const json::Json overview_schema = object_schema({{"summary", text_schema(words.limits.overview)}}, {"summary"});
  auto overview = reply_in_language(model, input.lang, "overview", overview_prompt, overview_schema, 900, diagnostics);
  if (!overview) return std::unexpected(std::move(overview.error()));
  auto said = text_member(*overview, "summary");
  // A blank summary is treated like a missing one, and both are replaced by "-" before finishing.
  if (said && core::text::is_blank(*said)) said.reset();
  const std::string summary = finish_text(said ? std::string_view(*said) : std::string_view("-"),
                                          words.limits.overview, input.lang, speakers, words, diagnostics);

  const Split split = split_terms(terms, input.section("GLOSSARY"), windows);

  json::Json body = json::Json::object();
  body["summary"] = summary;
  body["recap"] = std::move(recap);
  body["next_steps"] = std::move(*steps);
  json::Json answer = json::Json::object();
  answer["corrections"] = corrections_of(windows);
  answer["echoes"] = echoes;
  answer["minutes"] = std::move(body);
  // These two keys appear only when they have content; the three above are set every time, even
  // when empty.
  if (!split.glossary.empty()) answer["glossary"] = split.glossary;
  if (!split.context.empty()) answer["context"] = json::Json{{"terms", split.context}};
  return answer;
}

}  // namespace core::intelligence::local::minutes

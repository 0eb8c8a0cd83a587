// The minutes body of a minutes answer, and a translation answer: a body in
// the other language that keeps its source's sentence ids and speakers.
#include <algorithm>

#include "contract/render/speaker_refs.hpp"
#include "contract/schema.hpp"
#include "intelligence/submit/fields.hpp"

namespace core::intelligence::submit::fields {

namespace {

// A ref may name an input line or an id the source's recap and next steps already cite. The second
// group matters for a translation: an id the source cites passes even when no input line carries
// it.
std::set<std::string> known_ids(const CheckInput& input) {
  std::set<std::string> ids;
  for (const auto& line : input.lines) ids.insert(line.id);
  if (input.source) {
    for (const auto& r : input.source->recap) ids.insert(r.refs.begin(), r.refs.end());
    for (const auto& s : input.source->next_steps) ids.insert(s.refs.begin(), s.refs.end());
  }
  return ids;
}

// The pointer of the body as a whole. An empty prefix means the body is the answer itself, which
// is written "/".
std::string at(const std::string& prefix) { return prefix.empty() ? "/" : prefix; }

// A set drops order and repeats, so two texts compare equal when they name the same labels,
// however often and in whatever order.
std::set<std::string> placeholder_set(std::string_view text) {
  auto labels = contract::minutes::placeholders(text);
  return {labels.begin(), labels.end()};
}

std::set<std::string> step_labels(const contract::minutes::NextStep& step) {
  std::set<std::string> all = placeholder_set(step.todo);
  for (const auto* text : {&step.owner, &step.owner_note, &step.due, &step.due_note}) {
    if (!*text) continue;
    auto more = placeholder_set(**text);
    all.insert(more.begin(), more.end());
  }
  return all;
}

}  // namespace

// Goes from form to content: schema, parse, then refs and speakers. Every pointer starts with the
// prefix, so the same check serves a body that is the whole answer ("") and one nested in it
// ("/minutes").
Body check_body(const Json& body, const std::string& prefix, const CheckInput& input) {
  Body out;
  if (!body.is_object()) {
    out.problems.push_back(problem(at(prefix), RejectionKind::shape));
    return out;
  }
  // What the writer fills in later, so that the copy is a whole minutes record.
  Json record = body;
  // These four assignments overwrite whatever the answer holds under the same keys, so an answer
  // is not judged by its own values there. They serve the check only; the writer sets the real
  // ones when it builds the record.
  record["lang"] = "zh";
  record["at"] = "2026-01-01T00:00:00Z";
  record["generated_by"] = Json{{"mode", "skill"}};
  record["based_on"] = "final";
  for (const auto& v : contract::schema::validate_value(contract::schema::Contract::minutes, record, "minutes"))
    out.problems.push_back(problem(violation_pointer(prefix, v.path, v.missing, v.unexpected), RejectionKind::shape,
                                   v.message));
  // Content is looked at only in a record of the right form; from here on problems no longer
  // withhold the body.
  if (!out.problems.empty()) return out;

  // A parse can still fail after the schema has passed. It is told at the body as a whole, with
  // the parser's message as detail.
  auto minutes = contract::minutes::Minutes::from_json(record);
  if (!minutes) {
    out.problems.push_back(problem(at(prefix), RejectionKind::shape, minutes.error().message()));
    return out;
  }
  MinutesBody parsed = MinutesBody::of(*minutes);
  const auto ids = known_ids(input);
  // Tells each unknown id at its own place: the second ref of the first recap item in a nested
  // body is "/minutes/recap/0/refs/1", with the id as detail.
  auto refs = [&](const std::vector<std::string>& list, const std::string& base) {
    for (std::size_t j = 0; j < list.size(); ++j)
      if (!ids.contains(list[j]))
        out.problems.push_back(problem(base + "/refs/" + std::to_string(j), RejectionKind::unknown_sentence, list[j]));
  };
  for (std::size_t i = 0; i < parsed.recap.size(); ++i) refs(parsed.recap[i].refs, prefix + "/recap/" + std::to_string(i));
  for (std::size_t i = 0; i < parsed.next_steps.size(); ++i)
    refs(parsed.next_steps[i].refs, prefix + "/next_steps/" + std::to_string(i));

  // Gives at most one problem per text, since speaker_refs stops at the first kind of fault it
  // finds.
  auto speakers = [&](std::string_view text, const std::string& pointer) {
    if (auto p = speaker_refs(text, pointer, input.speakers)) out.problems.push_back(std::move(*p));
  };
  speakers(parsed.summary, prefix + "/summary");
  for (std::size_t i = 0; i < parsed.recap.size(); ++i)
    speakers(parsed.recap[i].text, prefix + "/recap/" + std::to_string(i) + "/text");
  for (std::size_t i = 0; i < parsed.next_steps.size(); ++i) {
    const auto& step = parsed.next_steps[i];
    const std::string base = prefix + "/next_steps/" + std::to_string(i);
    speakers(step.todo, base + "/todo");
    if (step.owner) speakers(*step.owner, base + "/owner");
    if (step.owner_note) speakers(*step.owner_note, base + "/owner_note");
    if (step.due) speakers(*step.due, base + "/due");
    if (step.due_note) speakers(*step.due_note, base + "/due_note");
  }
  // The body is handed over even when refs or speakers are at fault, so a caller must look at the
  // problems as well as at the body.
  out.body = std::move(parsed);
  return out;
}

// The source is compared only when the body has no problems of its own. Texts are not compared
// word for word; what must match is the number of items, their refs and the speaker labels.
std::expected<Checked, Rejection> check_translate(const Json& answer, const Order& order,
                                                  const CheckInput& input) {
  Body checked = check_body(answer, "", input);
  // Each return of check_body without a body has put in at least one problem. The dereference
  // counts on refusal making a rejection of a non-empty list.
  if (!checked.body) return std::unexpected(*refusal(order, std::move(checked.problems), {}));
  Problems problems = std::move(checked.problems);
  if (input.source && problems.empty()) {
    const MinutesBody& t = *checked.body;
    const auto& s = *input.source;
    if (placeholder_set(t.summary) != placeholder_set(s.summary))
      problems.push_back(problem("/summary", RejectionKind::not_the_same));
    // Items are paired by index, so the counts must agree first. Four items against five give one
    // problem at "/recap" instead of one for each shifted item.
    if (t.recap.size() != s.recap.size()) {
      problems.push_back(problem("/recap", RejectionKind::not_the_same));
    } else {
      for (std::size_t i = 0; i < t.recap.size(); ++i) {
        const std::string base = "/recap/" + std::to_string(i);
        // Refs are compared as lists, so their order and repeats count too. When they differ the
        // labels are not compared, which keeps it to one problem per item.
        if (t.recap[i].refs != s.recap[i].refs) problems.push_back(problem(base + "/refs", RejectionKind::not_the_same));
        else if (placeholder_set(t.recap[i].text) != placeholder_set(s.recap[i].text))
          problems.push_back(problem(base, RejectionKind::not_the_same));
      }
    }
    if (t.next_steps.size() != s.next_steps.size()) {
      problems.push_back(problem("/next_steps", RejectionKind::not_the_same));
    } else {
      for (std::size_t i = 0; i < t.next_steps.size(); ++i) {
        const std::string base = "/next_steps/" + std::to_string(i);
        // As in the recap, but the labels are compared over the whole step and the problem names
        // the step, not one of its texts.
        if (t.next_steps[i].refs != s.next_steps[i].refs)
          problems.push_back(problem(base + "/refs", RejectionKind::not_the_same));
        else if (step_labels(t.next_steps[i]) != step_labels(s.next_steps[i]))
          problems.push_back(problem(base, RejectionKind::not_the_same));
      }
    }
  }
  if (auto refused = refusal(order, std::move(problems), {})) return std::unexpected(std::move(*refused));
  return checked::Translate{std::move(*checked.body)};
}

}  // namespace core::intelligence::submit::fields

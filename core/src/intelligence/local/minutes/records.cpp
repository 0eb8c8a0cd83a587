/*
 * Converts between JSON and the typed records. A reader checks the shape of a value, takes the
 * fields in turn and stops at the first error, so a caller gets either a whole record or one
 * message. Composite records are read through the readers of their parts and written through the
 * matching to_json overloads. Where a record has both a reader and a writer, the keys in the two
 * have to stay the same, or a stored window can no longer be read back.
 */
#include "intelligence/local/minutes/records.hpp"

#include "intelligence/local/fields.hpp"

namespace core::intelligence::local::minutes {

namespace f = fields;

namespace {

// Unwraps one field read, leaving the function with its error.
#define TAKE(var, expr)                                         \
  auto var##_read = (expr);                                     \
  if (!var##_read) return std::unexpected(var##_read.error());  \
  auto var = std::move(*var##_read)

// Both branches name json::Json so that the conditional has one type. An empty string stays a
// string; only an absent one becomes null.
json::Json or_null(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }
json::Json strings(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::Json out = json::Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
// Writes a list through the to_json overload for T, so a new element type needs an overload of its
// own that lookup can find.
template <class T>
json::Json each(const std::vector<T>& v) {
  json::Json out = json::Json::array();
  for (const auto& x : v) out.push_back(to_json(x));
  return out;
}

std::expected<std::pair<std::string, std::string>, ReadError> read_pair(const json::Json& v) {
  // The checks run left to right: the size is known to be two before v[0] and v[1] are looked at,
  // and get below meets only strings. ["a", "b"] passes, while ["a"] and ["a", null] are errors.
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string())
    return std::unexpected(ReadError("a pair is not an array of two strings"));
  return std::pair{v[0].get<std::string>(), v[1].get<std::string>()};
}

}  // namespace

std::expected<Point, ReadError> read_point(const json::Json& value) {
  TAKE(record, f::record(value, "a point", {"topic", "kind", "what", "decided_ref", "refs"}));
  // f::record hands back a value, kept here as a local, while f::object gives something to
  // dereference; the pointer lets both kinds of reader write *o.
  const json::Json* o = &record;
  // The fields are read in this order, so with several bad fields the first one here is the one
  // reported.
  TAKE(topic, f::text(*o, "topic"));
  TAKE(kind, f::text(*o, "kind"));
  TAKE(what, f::text(*o, "what"));
  TAKE(decided_ref, f::maybe_text(*o, "decided_ref"));
  TAKE(refs, f::texts(*o, "refs", true));
  // The members are filled by position, so this order has to follow the declaration of Point; two
  // swapped texts would still compile.
  return Point{std::move(topic), std::move(kind), std::move(what), std::move(decided_ref), std::move(refs)};
}

std::expected<Action, ReadError> read_action(const json::Json& value) {
  TAKE(record, f::record(value, "an action", {"todo", "when_said", "refs", "owner", "owner_ref"}));
  const json::Json* o = &record;
  TAKE(todo, f::text(*o, "todo"));
  TAKE(when_said, f::maybe_text(*o, "when_said"));
  TAKE(refs, f::texts(*o, "refs", true));
  // The owner and its ref are read independently, so an action may carry one without the other.
  TAKE(owner, f::maybe_text(*o, "owner"));
  TAKE(owner_ref, f::maybe_text(*o, "owner_ref"));
  return Action{std::move(todo), std::move(when_said), std::move(refs), std::move(owner), std::move(owner_ref)};
}

std::expected<Term, ReadError> read_term(const json::Json& value) {
  TAKE(record, f::record(value, "a term", {"spelling", "kind", "note"}));
  const json::Json* o = &record;
  TAKE(spelling, f::text(*o, "spelling"));
  TAKE(kind, f::text(*o, "kind"));
  TAKE(note, f::text(*o, "note"));
  return Term{std::move(spelling), std::move(kind), std::move(note)};
}

std::expected<Notes, ReadError> read_notes(const json::Json& value) {
  TAKE(record, f::record(value, "the notes", {"points", "actions", "terms"}));
  const json::Json* o = &record;
  TAKE(points, f::list<Point>(*o, "points", false, read_point));
  TAKE(actions, f::list<Action>(*o, "actions", false, read_action));
  TAKE(terms, f::list<Term>(*o, "terms", false, read_term));
  return Notes{std::move(points), std::move(actions), std::move(terms)};
}

std::expected<Window, ReadError> read_window(const json::Json& value) {
  TAKE(o, f::object(value, "a window"));
  auto notes_at = o->find("notes");
  if (notes_at == o->end()) return std::unexpected(ReadError("missing field `notes`"));
  // Unwrapped by hand instead of with TAKE, which would pass the error on without saying that it
  // arose inside the notes.
  auto notes = read_notes(*notes_at);
  if (!notes) return std::unexpected("`notes`: " + notes.error());
  // The added parentheses keep the comma between the pair's template arguments from splitting the
  // macro's arguments.
  TAKE(corrected, (f::list<std::pair<std::string, std::string>>(*o, "corrected", false, read_pair)));
  TAKE(fixed, f::list<sound::Fix>(*o, "fixed", false, sound::read_fix));
  return Window{std::move(*notes), std::move(corrected), std::move(fixed)};
}

std::expected<Owned, ReadError> read_owned(const json::Json& value) {
  TAKE(record, f::record(value, "an item", {"id", "status", "line", "who_words", "reply"}));
  const json::Json* o = &record;
  TAKE(id, f::text(*o, "id"));
  // No list of choices is checked here, so code that uses the status must expect other words too.
  TAKE(status, f::text(*o, "status"));
  TAKE(line, f::text(*o, "line"));
  TAKE(who_words, f::text(*o, "who_words"));
  TAKE(reply, f::maybe_text(*o, "reply"));
  return Owned{std::move(id), std::move(status), std::move(line), std::move(who_words), std::move(reply)};
}

std::expected<Step, ReadError> read_step(const json::Json& value) {
  TAKE(record, f::record(value, "a step", {"id", "todo", "due"}));
  const json::Json* o = &record;
  TAKE(id, f::text(*o, "id"));
  TAKE(todo, f::text(*o, "todo"));
  TAKE(due, f::maybe_text(*o, "due"));
  return Step{std::move(id), std::move(todo), std::move(due)};
}

std::expected<std::vector<Owned>, ReadError> read_items(const json::Json& answer) {
  TAKE(o, f::object(answer, "the answer"));
  return f::list<Owned>(*o, "items", true, read_owned);
}

std::expected<std::vector<Step>, ReadError> read_steps(const json::Json& answer) {
  TAKE(o, f::object(answer, "the answer"));
  return f::list<Step>(*o, "steps", true, read_step);
}

json::Json to_json(const Point& p) {
  json::Json o = json::Json::object();
  o["topic"] = p.topic;
  o["kind"] = p.kind;
  o["what"] = p.what;
  o["decided_ref"] = or_null(p.decided_ref);
  o["refs"] = strings(p.refs);
  return o;
}

json::Json to_json(const Action& a) {
  json::Json o = json::Json::object();
  o["todo"] = a.todo;
  o["when_said"] = or_null(a.when_said);
  o["refs"] = strings(a.refs);
  o["owner"] = or_null(a.owner);
  o["owner_ref"] = or_null(a.owner_ref);
  return o;
}

json::Json to_json(const Term& t) {
  json::Json o = json::Json::object();
  o["spelling"] = t.spelling;
  o["kind"] = t.kind;
  o["note"] = t.note;
  return o;
}

json::Json to_json(const Notes& n) {
  json::Json o = json::Json::object();
  o["points"] = each(n.points);
  o["actions"] = each(n.actions);
  o["terms"] = each(n.terms);
  return o;
}

json::Json to_json(const Window& w) {
  json::Json o = json::Json::object();
  o["notes"] = to_json(w.notes);
  json::Json pairs = json::Json::array();
  // Writes the two-string array that read_pair accepts; a different form here would make
  // read_window fail on a stored window.
  for (const auto& [ref, text] : w.corrected) pairs.push_back(json::Json::array({ref, text}));
  o["corrected"] = std::move(pairs);
  json::Json fixes = json::Json::array();
  // The form of a fix belongs to sound, whose read_fix is the counterpart used by read_window.
  for (const auto& fix : w.fixed) fixes.push_back(sound::to_json(fix));
  o["fixed"] = std::move(fixes);
  return o;
}

}  // namespace core::intelligence::local::minutes

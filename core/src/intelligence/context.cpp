/*
 * Loads a meeting's context, adds what an answer brings, and stores the result. merge touches no
 * file: it works on a copy of the current context, matches attendees and terms by key, and runs
 * first_problem on the result before returning it as Changed. write does not validate, so a value
 * that did not come from merge has to be checked by its caller.
 */
#include "intelligence/context.hpp"

#include <algorithm>
#include <vector>

#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/layout.hpp"
#include "contract/schema.hpp"
#include "contract/schema/validator.hpp"
#include "contract/session/queries.hpp"
#include "intelligence/glossary.hpp"
#include "io/file.hpp"
#include "log/cause.hpp"

namespace core::intelligence::context {

namespace {

namespace fs = std::filesystem;
using contract::schema::validator::equal;
using contract::schema::validator::pointer_token;
using contract::session::trim_white_space;

fs::path file_of(const fs::path& meeting_folder) { return contract::layout::session_data(meeting_folder) / "context.json"; }

// Only null, an empty array and blank text are empty; an object counts as filled even without
// members, as do numbers and booleans.
bool is_empty(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_array()) return v->empty();
  if (v->is_string()) return trim_white_space(v->get_ref<const std::string&>()).empty();
  return false;
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void put(Json& object, const char* name, Json value) { object[name] = std::move(value); }

// Lists a node before its children, so an index in the list is a position in the document:
// {"a":[1]} gives "", "/a", "/a/0".
void pre_order(const Json& v, const std::string& at, std::vector<std::string>& out) {
  out.push_back(at);
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) pre_order(v[i], at + "/" + std::to_string(i), out);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) pre_order(it.value(), at + "/" + pointer_token(it.key()), out);
  }
}

// Existing nodes get even ranks and absent ones odd ranks, so an absent member sorts just after
// the subtree of its nearest existing ancestor. With nodes "", "/a", "/a/0", "/b", the absent
// "/a/x" falls back to "/a", whose subtree ends at index 2, and gets 5, between "/a/0" (4) and
// "/b" (6). A non-empty pointer must begin with "/", because each step up cuts at the last slash.
std::size_t rank_of(std::string pointer, const std::vector<std::string>& nodes) {
  if (pointer == "/") pointer.clear();
  auto at = std::find(nodes.begin(), nodes.end(), pointer);
  if (at != nodes.end()) return 2 * static_cast<std::size_t>(at - nodes.begin());
  while (!pointer.empty()) {
    pointer.erase(pointer.rfind('/'));
    if (std::find(nodes.begin(), nodes.end(), pointer) == nodes.end()) continue;
    std::size_t last = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i] == pointer || nodes[i].starts_with(pointer + "/")) last = i;
    return 2 * last + 1;
  }
  return 2 * nodes.size() + 1;
}

}  // namespace

// A plain string and an object with the same text as its name give the same key, so the two forms
// of an attendee match each other.
std::string attendee_key(const Json& item) {
  if (item.is_string()) return glossary::key(item.get_ref<const std::string&>());
  if (const Json* name = member(item, "name"); name && name->is_string())
    return glossary::key(name->get_ref<const std::string&>());
  return {};
}

std::string term_key(const Json& item) {
  if (item.is_string()) return glossary::key(item.get_ref<const std::string&>());
  if (const Json* spelling = member(item, "spelling"); spelling && spelling->is_string())
    return glossary::key(spelling->get_ref<const std::string&>());
  return {};
}

std::expected<std::optional<Json>, io::Error> read(const fs::path& meeting_folder) {
  const fs::path file = file_of(meeting_folder);
  auto text = io::read_all(file, contract::caps::context);
  if (!text) {
    // Only an absent file means no context; other read failures and unparsable text stay errors,
    // so a damaged file is not taken for an empty one.
    if (text.error().is(io::Kind::not_found)) return std::nullopt;
    return std::unexpected(log::cause::in_file(file, text.error()));
  }
  auto parsed = json::parse(*text);
  if (!parsed)
    return std::unexpected(log::cause::in_file(file, io::Error::make(io::Kind::other, parsed.error().message())));
  return std::optional<Json>(std::move(*parsed));
}

std::expected<void, io::Error> write(const fs::path& meeting_folder, const Json& value) {
  std::string text;
  // dump throws on invalid UTF-8. The text is finished before the file is touched, so a failure
  // here leaves the old file in place.
  try {
    text = value.dump(2) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(io::Error::make(io::Kind::other, e.what()));
  }
  return contract::atomic::write_atomic_str(file_of(meeting_folder), text);
}

std::optional<std::pair<std::string, std::string>> first_problem(const Json& value) {
  if (!value.is_object()) return std::pair<std::string, std::string>{"/", "is not an object"};
  const auto violations = contract::schema::validate_value(contract::schema::Contract::context, value, "context.json");
  if (violations.empty()) return std::nullopt;
  std::vector<std::string> nodes;
  pre_order(value, "", nodes);
  std::optional<std::pair<std::string, std::string>> best;
  std::size_t best_rank = 0;
  for (const auto& v : violations) {
    std::string pointer = v.path;
    // A missing member is reported at the place where it would stand, not at the object that lacks
    // it.
    if (v.missing) pointer += "/" + pointer_token(*v.missing);
    if (pointer.empty()) pointer = "/";
    const std::size_t rank = rank_of(pointer, nodes);
    // The strict comparison keeps the earlier violation when two share a rank.
    if (!best || rank < best_rank) {
      best = std::pair{pointer, v.message};
      best_rank = rank;
    }
  }
  return best;
}

// The added notes are trimmed on both sides, the current ones only at the end: "a\n" and " b "
// give "a\n\nb". Current notes that are blank or not a string are replaced by the new ones.
std::optional<std::string> joined_notes(const Json& current, const Json& answer) {
  const Json* notes = answer.is_object() ? member(answer, "notes") : nullptr;
  if (!notes || !notes->is_string() || is_empty(notes)) return std::nullopt;
  std::string add(trim_white_space(notes->get_ref<const std::string&>()));
  const Json* had = current.is_object() ? member(current, "notes") : nullptr;
  if (!had || !had->is_string() || is_empty(had)) return add;
  // Appended even when the same text is already there.
  std::string now = had->get<std::string>();
  while (!now.empty() && (now.back() == ' ' || now.back() == '\n' || now.back() == '\t' || now.back() == '\r'))
    now.pop_back();
  return now + "\n\n" + add;
}

Merged merge(const Json& current, const Json& answer) {
  if (!answer.is_object()) return Unchanged{};
  Json out = current.is_object() ? current : Json::object();

  if (const Json* given = member(answer, "attendees"); given && given->is_array()) {
    const Json* had = member(out, "attendees");
    Json list = had && had->is_array() ? *had : Json::array();
    std::vector<std::string> known;
    for (const auto& item : list)
      if (auto k = attendee_key(item); !k.empty()) known.push_back(std::move(k));
    // known grows with each added attendee, so a repeat within the answer is dropped too. An item
    // without a key is compared as a whole value instead.
    for (const auto& item : *given) {
      if (auto k = attendee_key(item); !k.empty()) {
        if (std::find(known.begin(), known.end(), k) != known.end()) continue;
        known.push_back(std::move(k));
        list.push_back(item);
      } else if (std::none_of(list.begin(), list.end(), [&](const Json& x) { return equal(x, item); })) {
        list.push_back(item);
      }
    }
    if (!list.empty()) put(out, "attendees", std::move(list));
  }

  if (const Json* given = member(answer, "terms"); given && given->is_array()) {
    const Json* had = member(out, "terms");
    Json list = had && had->is_array() ? *had : Json::array();
    for (const auto& term : *given) {
      const std::string k = term_key(term);
      // Unlike an attendee, a term without a key is dropped, as there is nothing to match it by.
      if (k.empty()) continue;
      // Searches the growing list, so a second entry for the same term in one answer is merged
      // into the first.
      auto found = std::find_if(list.begin(), list.end(), [&](const Json& x) { return term_key(x) == k; });
      if (found == list.end()) {
        list.push_back(term);
        continue;
      }
      // A term held as a plain string becomes an object here, so that it can take aliases and a
      // note.
      auto as_object = [](const Json& x) {
        if (x.is_string()) return Json{{"spelling", x}};
        if (x.is_object()) return x;
        return Json::object();
      };
      const Json before = as_object(*found);
      Json merged = before;
      const Json* had_aliases = member(merged, "aliases");
      Json aliases = had_aliases && had_aliases->is_array() ? *had_aliases : Json::array();
      std::vector<std::string> alias_keys;
      for (const auto& a : aliases)
        if (a.is_string()) alias_keys.push_back(glossary::key(a.get_ref<const std::string&>()));
      if (const Json* more = member(term, "aliases"); more && more->is_array()) {
        for (const auto& a : *more) {
          if (!a.is_string()) continue;
          auto ak = glossary::key(a.get_ref<const std::string&>());
          if (ak.empty() || std::find(alias_keys.begin(), alias_keys.end(), ak) != alias_keys.end()) continue;
          alias_keys.push_back(std::move(ak));
          aliases.push_back(a);
        }
      }
      if (!aliases.empty()) put(merged, "aliases", std::move(aliases));
      // An existing note wins; the answer's note only fills a blank one. Members of the answer's
      // term other than aliases and note are ignored for a term already listed.
      if (is_empty(member(merged, "note")) && !is_empty(member(term, "note"))) put(merged, "note", *member(term, "note"));
      // Replaced only on a real change, so a plain string term stays a string when the answer adds
      // nothing, and the equality test at the end still finds the context unchanged.
      if (!equal(merged, before)) *found = std::move(merged);
    }
    if (!list.empty()) put(out, "terms", std::move(list));
  }

  if (auto notes = joined_notes(out, answer)) put(out, "notes", std::move(*notes));

  if (is_empty(member(out, "agenda")) && !is_empty(member(answer, "agenda"))) put(out, "agenda", *member(answer, "agenda"));

  if (equal(out, current)) return Unchanged{};
  // A null context differs from the empty object built in its place, so without this test an
  // answer that adds nothing would count as a change.
  if (current.is_null() && out.empty()) return Unchanged{};
  // The whole result is checked, not just the additions, so a problem already in the current
  // context also gives Invalid once something is added.
  if (auto problem = first_problem(out)) return Invalid{problem->first};
  return Changed{std::move(out)};
}

}  // namespace core::intelligence::context

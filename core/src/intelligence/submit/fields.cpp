/*
 * Supplies the faults and shared checks from which the answer checkers are built. A check either
 * returns its one rejection or appends to the caller's list so that checking can go on; nothing is
 * kept between calls. The text checks build on each other, from required_text through speaker_refs
 * to unknown_label. The context takes two calls in order: check_context copies the member and
 * lists its violations, and prune_context later cuts from that copy what the caller has decided to
 * drop.
 */
#include "intelligence/submit/fields.hpp"

#include <algorithm>

#include "contract/render/speaker_refs.hpp"
#include "contract/schema.hpp"
#include "contract/session/queries.hpp"

namespace core::intelligence::submit::fields {

using contract::session::trim_white_space;

Rejection problem(std::string pointer, RejectionKind kind, std::optional<std::string> detail) {
  Rejection r;
  r.pointer = std::move(pointer);
  r.kind = kind;
  r.detail = std::move(detail);
  return r;
}

// An empty pointer stands for the answer itself, so a stray member "x" is told at "/x".
void unknown_keys(const Json& object, std::initializer_list<std::string_view> allowed, const std::string& pointer,
                  Problems& problems) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) != allowed.end()) continue;
    problems.push_back(problem(pointer + "/" + pointer_token(it.key()), RejectionKind::shape, "not part of this answer"));
  }
}

std::optional<std::string> unknown_label(std::string_view text, const std::set<std::string>& speakers) {
  for (auto& label : contract::minutes::placeholders(text))
    if (!speakers.contains(label)) return label;
  return std::nullopt;
}

std::optional<Rejection> speaker_refs(std::string_view text, const std::string& pointer,
                                      const std::set<std::string>& speakers) {
  // An unknown label in braces comes first; bare labels are looked for only when every braced one
  // is known.
  if (auto label = unknown_label(text, speakers)) return problem(pointer, RejectionKind::unknown_speaker, *label);
  auto bare = contract::minutes::bare_numbers(text, speakers);
  if (bare.empty()) return std::nullopt;
  std::string joined;
  // Bare S1 and S2 give the detail "S1, S2 without braces: a speaker is written {S1}".
  for (const auto& label : bare) {
    if (!joined.empty()) joined += ", ";
    joined += label;
  }
  return problem(pointer, RejectionKind::bare_speaker,
                 joined + " without braces: a speaker is written {" + bare.front() + "}");
}

// A member that is absent or no string is a shape fault, one of white space alone is empty, and
// only then are its speakers checked. The accepted text keeps its braces.
std::expected<std::string, Rejection> required_text(const Json& object, std::string_view key,
                                                    const std::string& pointer,
                                                    const std::set<std::string>& speakers) {
  const std::string at = pointer + "/" + pointer_token(key);
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::unexpected(problem(at, RejectionKind::shape));
  std::string text(trim_white_space(it->get_ref<const std::string&>()));
  if (text.empty()) return std::unexpected(problem(at, RejectionKind::empty));
  if (auto p = speaker_refs(text, at, speakers)) return std::unexpected(std::move(*p));
  return text;
}

// A missing member is named before an unexpected one, and of several unexpected keys only the
// first. Prefix "/minutes", location "/recap/0" and missing "refs" give "/minutes/recap/0/refs";
// if every part is empty the result is "/".
std::string violation_pointer(std::string_view prefix, std::string_view location,
                              const std::optional<std::string>& missing, const std::vector<std::string>& unexpected) {
  std::string p = std::string(prefix) + std::string(location);
  if (missing) {
    p += "/" + pointer_token(*missing);
  } else if (!unexpected.empty()) {
    p += "/" + pointer_token(unexpected.front());
  }
  return p.empty() ? "/" : p;
}

// An absent context is no fault. One that breaks the schema is still returned beside its problems,
// so that the good members can outlive the bad ones.
std::optional<Json> check_context(const Json& answer, Problems& problems) {
  auto it = answer.find("context");
  if (it == answer.end()) return std::nullopt;
  if (!it->is_object()) {
    problems.push_back(problem("/context", RejectionKind::shape, "is not an object"));
    return std::nullopt;
  }
  for (const auto& v : contract::schema::validate_value(contract::schema::Contract::context, *it, "context.json"))
    problems.push_back(problem(violation_pointer("/context", v.path, v.missing, v.unexpected), RejectionKind::shape,
                               v.message));
  return *it;
}

std::optional<Json> prune_context(std::optional<Json> context, const std::vector<Dropped>& dropped) {
  if (!context) return std::nullopt;
  // A whole drop is looked for first, since it makes every single erase pointless.
  for (const auto& d : dropped) {
    if (d.part != DroppedPart::context) continue;
    if (d.whole()) return std::nullopt;
  }
  if (!context->is_object()) return std::nullopt;
  for (const auto& d : dropped) {
    if (d.part != DroppedPart::context) continue;
    const std::string item = item_pointer(d.pointer);
    if (!item.starts_with("/context/")) continue;
    // The 9 is the length of "/context/", so "/context/notes" leaves "notes". Two drops that name
    // the same member do no harm; the second erase finds nothing.
    context->erase(pointer_key(std::string_view(item).substr(9)));
  }
  if (context->empty()) return std::nullopt;
  return context;
}

}  // namespace core::intelligence::submit::fields

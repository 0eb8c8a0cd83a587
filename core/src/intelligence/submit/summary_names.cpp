// Summary answers (a short summary, up to three background notes, context
// additions) and names answers (guesses at who the numbered speakers are).
#include <algorithm>

#include "contract/naming.hpp"
#include "contract/session/queries.hpp"
#include "intelligence/submit/fields.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::submit::fields {

namespace {

using contract::session::trim_white_space;

// An answer with more entries than this gets a too_long problem from check_background; the list is
// not cut down to fit.
constexpr std::size_t background_cap = 3;

// Decodes the UTF-8 first, because a white-space character outside ASCII spans several bytes and a
// byte-by-byte scan could not recognise it.
bool has_white_space(std::string_view text) {
  for (char32_t c : text::utf8::code_points(text))
    if (text::is_white_space(c)) return true;
  return false;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty one matches at every position and the loop
// would never end.
std::string replaced_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The source of background entry p; nothing when there is none.
std::expected<std::optional<std::string>, Rejection> background_source(const Json& item, const std::string& p,
                                                                      const CheckInput& input) {
  const std::string at = p + "/source";
  auto it = item.find("source");
  // An absent source, a null one and, below, a blank one all mean "no source" and are accepted;
  // only a value of another type or a bad address is a problem.
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(problem(at, RejectionKind::shape, "is not a string"));
  const std::string text(trim_white_space(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  if (text.starts_with("meeting:")) {
    // Skips the 8 characters of "meeting:", so "meeting:standup" gives "standup".
    const std::string name = text.substr(8);
    // The name has to stay a single folder name: separators, "." and ".." would turn it into a
    // path leading elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        has_white_space(name))
      return std::unexpected(problem(at, RejectionKind::shape, "not a meeting folder's name"));
    // Existence is checked only when the caller supplied the set of folders; without it a
    // well-formed name is enough.
    if (input.folders && !input.folders->contains(name))
      return std::unexpected(problem(at, RejectionKind::shape, "no meeting " + name + " in this library"));
    return text;
  }
  // Parentheses are percent-encoded before the check, so the text that is checked is the text that
  // is kept: a path ending in "x_(y)" is stored as "x_%28y%29".
  const std::string address = replaced_all(replaced_all(text, "(", "%28"), ")", "%29");
  if (!contract::session::web_site(address))
    return std::unexpected(
        problem(at, RejectionKind::shape, "not a plain http(s) address with a host, or meeting:<folder>"));
  return address;
}

// Returns the entries that passed and appends a problem for each fault found, so the caller can
// still use the good entries when only some are bad. A missing "background" is no problem and
// gives an empty list.
std::vector<contract::session::Background> check_background(const Json& answer, const CheckInput& input,
                                                            Problems& problems) {
  std::vector<contract::session::Background> accepted;
  auto it = answer.find("background");
  if (it == answer.end()) return accepted;
  if (!it->is_array()) {
    problems.push_back(problem("/background", RejectionKind::shape, "is not a list"));
    return accepted;
  }
  // The loop still runs over a list that is too long, so faults inside its entries are reported in
  // the same round.
  if (it->size() > background_cap)
    problems.push_back(problem("/background", RejectionKind::too_long,
                               std::to_string(it->size()) + " > " + std::to_string(background_cap)));
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& item = (*it)[i];
    const std::string p = "/background/" + std::to_string(i);
    if (!item.is_object()) {
      problems.push_back(problem(p, RejectionKind::shape, "is not an object"));
      continue;
    }
    // unknown_keys reports only by appending, so comparing sizes before and after tells whether
    // this entry had a stray key; if it did, its fields are not looked at.
    const auto before = problems.size();
    unknown_keys(item, {"term", "text", "source"}, p, problems);
    if (problems.size() != before) continue;
    // The three fields are checked independently, so one pass reports a bad term, text and source
    // together.
    auto term = required_text(item, "term", p, input.speakers);
    if (!term) problems.push_back(term.error());
    auto text = required_text(item, "text", p, input.speakers);
    if (!text) problems.push_back(text.error());
    auto source = background_source(item, p, input);
    if (!source) problems.push_back(source.error());
    // `source` here tests that the check succeeded, not that a source exists; an entry without one
    // is accepted with an empty optional.
    if (term && text && source) accepted.push_back({*term, *text, *source});
  }
  return accepted;
}

}  // namespace

// Collects the problems of all three parts before deciding anything, then separates those in
// context and background, which may be dropped, from the rest. A fault in the summary itself
// always lands in the rest.
std::expected<Checked, Rejection> check_summary(const Json& answer, const Order& order,
                                                const CheckInput& input) {
  Problems problems;
  unknown_keys(answer, {"summary", "background", "context"}, "", problems);
  std::string summary;
  auto it = answer.find("summary");
  if (it == answer.end()) {
    problems.push_back(problem("/summary", RejectionKind::shape));
  } else if (!it->is_string()) {
    problems.push_back(problem("/summary", RejectionKind::shape, "is not a string"));
  } else {
    summary = std::string(trim_white_space(it->get_ref<const std::string&>()));
    // The limit is inclusive and counted by words(): with "en", 120 passes and 121 is reported as
    // "121 > 120". Any other language gets 200.
    const std::uint64_t limit = input.lang == "en" ? 120 : 200;
    const std::uint64_t count = words(summary);
    if (summary.empty()) {
      problems.push_back(problem("/summary", RejectionKind::empty));
    } else if (count > limit) {
      problems.push_back(
          problem("/summary", RejectionKind::too_long, std::to_string(count) + " > " + std::to_string(limit)));
    } else if (auto p = speaker_refs(summary, "/summary", input.speakers)) {
      problems.push_back(std::move(*p));
    }
  }
  // Both checks run even when the summary has already failed, so a refusal can list everything to
  // be corrected at once.
  auto background = check_background(answer, input, problems);
  auto context = check_context(answer, problems);
  const std::vector<DroppedPart> parts{DroppedPart::context, DroppedPart::background};
  auto [droppable, rest] = split_parts(std::move(problems), parts);
  // Has to come before refusal(), which takes `droppable` by move.
  auto dropped = dropped_parts(parts, droppable, order);
  if (auto refused = refusal(order, std::move(rest), std::move(droppable))) return std::unexpected(std::move(*refused));
  checked::Summary out;
  out.text = std::move(summary);
  out.context = prune_context(std::move(context), dropped);
  // Only a drop of the whole background discards the list. For a narrower drop nothing needs
  // removing, as check_background never added the failing entries.
  const bool background_whole = std::any_of(dropped.begin(), dropped.end(), [](const Dropped& d) {
    return d.part == DroppedPart::background && d.whole();
  });
  if (!background_whole) out.background = std::move(background);
  out.dropped = std::move(dropped);
  return out;
}

// Malformed guesses become problems, while a well-formed guess with an unusable name or an unknown
// reference is only counted in left_out. Of three guesses where one cites an unknown id, two are
// kept and left_out is 1.
std::expected<Checked, Rejection> check_names(const Json& answer, const Order& order,
                                              const CheckInput& input) {
  Problems problems;
  unknown_keys(answer, {"guesses"}, "", problems);
  checked::Names out;
  auto it = answer.find("guesses");
  if (it == answer.end()) {
    problems.push_back(problem("/guesses", RejectionKind::shape));
  } else if (!it->is_array()) {
    problems.push_back(problem("/guesses", RejectionKind::shape, "is not a list"));
  } else {
    std::set<std::string> ids;
    for (const auto& line : input.lines) ids.insert(line.id);
    // Speakers already seen in this answer, so that each is guessed at most once.
    std::set<std::string> guessed;
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& item = (*it)[i];
      const std::string p = "/guesses/" + std::to_string(i);
      if (!item.is_object()) {
        problems.push_back(problem(p, RejectionKind::shape, "is not an object"));
        continue;
      }
      unknown_keys(item, {"speaker", "name", "refs"}, p, problems);
      // Records a problem when the member is missing or not a string. A blank value comes back as
      // an empty string, which the caller must handle.
      auto text_member = [&](std::string_view key) -> std::optional<std::string> {
        const std::string at = p + "/" + std::string(key);
        auto m = item.find(key);
        if (m == item.end()) {
          problems.push_back(problem(at, RejectionKind::shape));
          return std::nullopt;
        }
        if (!m->is_string()) {
          problems.push_back(problem(at, RejectionKind::shape, "is not a string"));
          return std::nullopt;
        }
        return std::string(trim_white_space(m->get_ref<const std::string&>()));
      };
      auto speaker = text_member("speaker");
      if (!speaker) continue;
      if (!input.speakers.contains(*speaker)) {
        problems.push_back(problem(p + "/speaker", RejectionKind::unknown_speaker, *speaker));
        continue;
      }
      // The speaker is marked before the name and refs are checked, so a second guess is reported
      // as twice even if the first one failed later on.
      if (!guessed.insert(*speaker).second) {
        problems.push_back(problem(p + "/speaker", RejectionKind::twice, *speaker));
        continue;
      }
      auto name = text_member("name");
      if (!name) continue;
      if (name->empty()) {
        problems.push_back(problem(p + "/name", RejectionKind::empty));
        continue;
      }
      const std::string composed = contract::naming::composed(*name);
      auto refs = item.find("refs");
      if (refs == item.end()) {
        problems.push_back(problem(p + "/refs", RejectionKind::shape));
        continue;
      }
      // An empty list passes this test, which is why emptiness is checked separately below with
      // its own kind.
      const bool texts = refs->is_array() && std::all_of(refs->begin(), refs->end(), [](const Json& r) {
                           return r.is_string();
                         });
      if (!texts) {
        problems.push_back(problem(p + "/refs", RejectionKind::shape, "is not a list of sentence ids"));
        continue;
      }
      if (refs->empty()) {
        problems.push_back(problem(p + "/refs", RejectionKind::empty));
        continue;
      }
      std::vector<std::string> cited;
      for (const auto& r : *refs) cited.emplace_back(trim_white_space(r.get_ref<const std::string&>()));
      // One unknown id is enough to leave the whole guess out; the remaining ids are not kept on
      // their own.
      const bool known = !ids.empty() && std::all_of(cited.begin(), cited.end(), [&](const std::string& r) {
                           return ids.contains(r);
                         });
      if (!contract::naming::refuse_the_name(composed) && known) {
        out.guesses.push_back({*speaker, composed, std::move(cited)});
      } else {
        ++out.left_out;
      }
    }
  }
  // No part of a names answer is offered as droppable, so every problem goes in as one that counts
  // against the answer.
  if (auto refused = refusal(order, std::move(problems), {})) return std::unexpected(std::move(*refused));
  return out;
}

}  // namespace core::intelligence::submit::fields

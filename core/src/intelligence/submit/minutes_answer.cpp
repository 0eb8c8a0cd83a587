// Minutes answers: the minutes body, corrections of transcript wording, new
// glossary terms, context additions and the lines confirmed as echoes.
#include <algorithm>
#include <map>

#include "contract/session/queries.hpp"
#include "intelligence/submit/fields.hpp"

namespace core::intelligence::submit::fields {

namespace {

using contract::session::trim_white_space;

// The list must be there even when there is nothing to correct; an empty one will do. An item
// gives at most one problem and is then left out, but check_minutes never keeps the rest of a
// faulty list.
std::vector<Correction> check_corrections(const Json& answer, const CheckInput& input, Problems& problems) {
  std::vector<Correction> accepted;
  auto it = answer.find("corrections");
  if (it == answer.end()) {
    problems.push_back(problem("/corrections", RejectionKind::shape));
    return accepted;
  }
  if (!it->is_array()) {
    problems.push_back(problem("/corrections", RejectionKind::shape, "is not a list"));
    return accepted;
  }
  std::map<std::string, const TranscriptLine*> by_id;
  for (const auto& line : input.lines) by_id[line.id] = &line;  // the last of an id counts
  // Ids that have already had a correction, for telling a second one.
  std::set<std::string> named;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& item = (*it)[i];
    const std::string p = "/corrections/" + std::to_string(i);
    if (!item.is_object()) {
      problems.push_back(problem(p, RejectionKind::shape, "is not an object"));
      continue;
    }
    bool other = false;
    // An item may hold nothing but its id and text. The first other key is told and ends the item,
    // so further ones go unmentioned.
    for (auto m = item.begin(); m != item.end(); ++m) {
      if (m.key() == "id" || m.key() == "text") continue;
      problems.push_back(problem(p + "/" + pointer_token(m.key()), RejectionKind::only_text, m.key()));
      other = true;
      break;
    }
    if (other) continue;
    auto id = item.find("id");
    auto text = item.find("text");
    // The id is judged before the text: an item that lacks both is told at "/id" only.
    const bool id_text = id != item.end() && id->is_string();
    if (!id_text || text == item.end() || !text->is_string()) {
      problems.push_back(problem(p + (id_text ? "/text" : "/id"), RejectionKind::shape));
      continue;
    }
    const std::string& wanted = id->get_ref<const std::string&>();
    auto line = by_id.find(wanted);
    if (line == by_id.end()) {
      problems.push_back(problem(p + "/id", RejectionKind::unknown_sentence, wanted));
      continue;
    }
    // The id is taken before its text is checked, so a second correction of the same line is a
    // repeat even if the first fails below.
    if (!named.insert(wanted).second) {
      problems.push_back(problem(p + "/id", RejectionKind::twice, wanted));
      continue;
    }
    const std::string trimmed(trim_white_space(text->get_ref<const std::string&>()));
    if (trimmed.empty()) {
      problems.push_back(problem(p + "/text", RejectionKind::empty));
      continue;
    }
    // Trimming came first, so a line feed at the end is no fault; only one inside the text is.
    if (trimmed.find('\n') != std::string::npos) {
      problems.push_back(problem(p + "/text", RejectionKind::shape, "a line break"));
      continue;
    }
    // Only unknown labels in braces are refused here. Numbers written bare pass, unlike in the
    // minutes texts, which go through speaker_refs.
    if (auto label = unknown_label(trimmed, input.speakers)) {
      problems.push_back(problem(p + "/text", RejectionKind::unknown_speaker, *label));
      continue;
    }
    // A text equal to the line's own, outer white space aside, is passed over without a problem
    // and does not count as a correction.
    if (trimmed == trim_white_space(line->second->text)) continue;
    // The whole line is kept beside the new text, because the writer builds the revised line from
    // it.
    accepted.push_back({*line->second, trimmed});
  }
  return accepted;
}

// The list may be absent. Problems are told under "/glossary", which check_minutes splits off as
// droppable, so a faulty term is left out while the good ones stay.
std::vector<glossary::Term> check_glossary(const Json& answer, Problems& problems) {
  std::vector<glossary::Term> accepted;
  auto it = answer.find("glossary");
  if (it == answer.end()) return accepted;
  if (!it->is_array()) {
    problems.push_back(problem("/glossary", RejectionKind::shape, "is not a list"));
    return accepted;
  }
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& item = (*it)[i];
    const std::string p = "/glossary/" + std::to_string(i);
    if (!item.is_object()) {
      problems.push_back(problem(p, RejectionKind::shape, "is not an object"));
      continue;
    }
    // unknown_keys returns nothing, so growth of the list shows that this item had a stray key.
    const auto before = problems.size();
    unknown_keys(item, {"spelling", "aliases", "note"}, p, problems);
    if (problems.size() != before) continue;
    auto spelling = item.find("spelling");
    if (spelling == item.end() || !spelling->is_string()) {
      problems.push_back(problem(p + "/spelling", RejectionKind::shape));
      continue;
    }
    glossary::Term term;
    term.spelling = std::string(trim_white_space(spelling->get_ref<const std::string&>()));
    std::vector<std::string> aliases;
    if (auto a = item.find("aliases"); a != item.end()) {
      if (!a->is_array() || !std::all_of(a->begin(), a->end(), [](const Json& e) { return e.is_string(); })) {
        problems.push_back(problem(p + "/aliases", RejectionKind::shape));
        continue;
      }
      for (const auto& e : *a) aliases.emplace_back(trim_white_space(e.get_ref<const std::string&>()));
    }
    // A null note and one of white space alone both count as no note; any other type is a fault.
    if (auto n = item.find("note"); n != item.end() && !n->is_null()) {
      if (!n->is_string()) {
        problems.push_back(problem(p + "/note", RejectionKind::shape));
        continue;
      }
      std::string note(trim_white_space(n->get_ref<const std::string&>()));
      if (!note.empty()) term.note = std::move(note);
    }
    // Blank aliases and those with the same key as the spelling are left out without a problem, as
    // they add no other way to write the term.
    const std::string spelling_key = glossary::key(term.spelling);
    for (auto& alias : aliases)
      if (!alias.empty() && glossary::key(alias) != spelling_key) term.aliases.push_back(std::move(alias));
    if (auto bad = glossary::check(term)) {
      using K = glossary::Problem::Kind;
      switch (bad->kind) {
        case K::empty_spelling: problems.push_back(problem(p + "/spelling", RejectionKind::empty)); break;
        case K::bad_spelling: problems.push_back(problem(p + "/spelling", RejectionKind::separator)); break;
        case K::bad_alias:
          problems.push_back(problem(p + "/aliases/" + std::to_string(bad->alias), RejectionKind::separator));
          break;
        case K::bad_note: problems.push_back(problem(p + "/note", RejectionKind::separator)); break;
      }
      continue;
    }
    // A term needs an alias that survived the filter: spelling "queue" with the sole alias "queue"
    // ends here. An absent alias list does too.
    if (term.aliases.empty()) {
      problems.push_back(problem(p + "/aliases", RejectionKind::empty));
      continue;
    }
    accepted.push_back(std::move(term));
  }
  return accepted;
}

// Raises no problem at all, so echoes can never refuse an answer. What cannot be used is only
// counted, and a member that is no list counts as one.
void check_echoes(const Json& answer, const CheckInput& input, checked::Minutes& out) {
  auto it = answer.find("echoes");
  if (it == answer.end()) return;
  if (!it->is_array()) {
    out.echoes_left_out = 1;
    return;
  }
  // An echo must be a suspect and also one of the input lines. The views in both containers point
  // into the input, which outlives them.
  const std::set<std::string_view> suspects(input.echo_suspects.begin(), input.echo_suspects.end());
  std::map<std::string_view, const TranscriptLine*> suspect_lines;
  for (const auto& l : input.lines)
    if (suspects.contains(l.id)) suspect_lines.try_emplace(l.id, &l);  // the first of an id counts
  std::set<std::string> taken;
  for (const auto& e : *it) {
    const TranscriptLine* line = nullptr;
    if (e.is_string()) {
      auto found = suspect_lines.find(e.get_ref<const std::string&>());
      if (found != suspect_lines.end()) line = found->second;
    }
    if (!line) {
      ++out.echoes_left_out;
      continue;
    }
    // A repeat is passed over without being counted: "a", "a", "x" with only "a" a suspect give
    // one echo and one left out.
    if (!taken.insert(line->id).second) continue;
    out.echoes.push_back(*line);
  }
}

}  // namespace

// Every part is checked before anything is decided, so one refusal can tell faults from several
// parts. The problems are then sorted: those of context and glossary cost only what they touch,
// those of the rest can refuse the answer.
std::expected<Checked, Rejection> check_minutes(const Json& answer, const Order& order,
                                                const CheckInput& input, bool second_try) {
  Problems problems;
  checked::Minutes out;
  unknown_keys(answer, {"corrections", "minutes", "context", "glossary", "echoes"}, "", problems);
  auto corrections = check_corrections(answer, input, problems);
  auto body = answer.find("minutes");
  if (body == answer.end()) {
    problems.push_back(problem("/minutes", RejectionKind::shape));
  } else if (!body->is_object()) {
    problems.push_back(problem("/minutes", RejectionKind::shape, "is not an object"));
  } else {
    Body checked = check_body(*body, "/minutes", input);
    for (auto& p : checked.problems) problems.push_back(std::move(p));
    // A body with faulty refs or speakers is taken as well. Its problems land in `others` below
    // and keep the answer from being accepted.
    if (checked.body) out.minutes = std::move(*checked.body);
  }
  auto context = check_context(answer, problems);
  auto terms = check_glossary(answer, problems);
  check_echoes(answer, input, out);

  const std::vector<DroppedPart> parts{DroppedPart::context, DroppedPart::glossary};
  auto [droppable, rest] = split_parts(std::move(problems), parts);
  // Has to run before `droppable` is moved into the refusal further down.
  auto dropped = dropped_parts(parts, droppable, order);
  Problems in_corrections, others;
  // The slash in the second test keeps a stray key that merely begins with "corrections" out of
  // this group.
  for (auto& p : rest)
    (p.pointer == "/corrections" || p.pointer.starts_with("/corrections/") ? in_corrections : others)
        .push_back(std::move(p));
  // All three conditions count: on a first try, or with any other fault beside them, faulty
  // corrections refuse the answer.
  if (!in_corrections.empty() && second_try && others.empty()) {
    // The repaired answer still gets its corrections wrong: the minutes go in without them.
    auto first = refusal(order, in_corrections, {});
    // The kind of the rejection is kept as the reason. The list is not empty here, and the
    // dereference counts on refusal giving a rejection for it.
    out.corrections_dropped = first->kind;
    // The sound corrections go with the faulty ones, so a list is never applied in part.
    corrections.clear();
  } else {
    Problems main = std::move(in_corrections);
    for (auto& p : others) main.push_back(std::move(p));
    if (auto refused = refusal(order, std::move(main), std::move(droppable)))
      return std::unexpected(std::move(*refused));
  }
  out.corrections = std::move(corrections);
  // Cuts the dropped members from the copy, which until now still held the faulty ones.
  out.context = prune_context(std::move(context), dropped);
  // Faulty single terms never got into `terms`, so only a drop of the whole part has to hold the
  // list back.
  const bool glossary_whole = std::any_of(dropped.begin(), dropped.end(), [](const Dropped& d) {
    return d.part == DroppedPart::glossary && d.whole();
  });
  if (!glossary_whole) out.glossary = std::move(terms);
  out.dropped = std::move(dropped);
  return out;
}

}  // namespace core::intelligence::submit::fields

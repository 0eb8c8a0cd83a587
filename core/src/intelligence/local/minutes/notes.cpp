/*
 * Collects the notes of one transcript window by asking the model in a loop, then filters them by
 * rules. window_notes asks about the lines from start on, holds the answer to its limits with
 * bounded, and merges it through keep_past, which tracks the furthest line reached for points and
 * for actions. Those two marks decide where the next ask starts and when the loop ends. Settled
 * points, placeholder actions and terms are checked after the loop, on the merged lists.
 */
#include "intelligence/local/minutes/notes.hpp"

#include <algorithm>

#include "intelligence/local/minutes/items.hpp"
#include "intelligence/local/minutes/patterns.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/schema.hpp"
#include "intelligence/local/minutes/windows.hpp"
#include "intelligence/local/text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

namespace unicode = core::text::unicode;
using patterns::Pattern;

// Of the window's tokens past the latest line reached, this many at least make one more ask.
constexpr std::uint64_t tail_tokens = 300;

json::Json refs_schema(const std::vector<std::string>& ids) {
  return list_schema(choice_schema(ids), most_refs, 1);
}

void cut_refs(std::vector<std::string>& refs) {
  if (refs.size() > most_refs) refs.resize(most_refs);
}

void cut_text(std::string& t, std::uint32_t limit) { t = text::at_most(t, limit); }

// Strips punctuation and blanks so the filler pattern, which must fit from start to end, still
// matches a line such as "嗯，嗯。", which becomes "嗯嗯".
std::string letters_and_digits(std::string_view t) {
  std::string out;
  for (char32_t c : core::text::utf8::code_points(t))
    if (unicode::is_alphanumeric(c)) core::text::utf8::append(out, c);
  return out;
}

// Why a settled point is not settled, or "" when it stands.
std::string_view demotion(const Point& p, const std::vector<input::Line>& lines, const Positions& positions,
                          Stretch window) {
  if (!p.decided_ref) return "settled_down_not_in_window";
  auto it = positions.find(*p.decided_ref);
  if (it == positions.end() || it->second < window.from || it->second >= window.to) return "settled_down_not_in_window";
  const std::string spoken = unicode::fold(lines[it->second].text);
  if (patterns::matches(Pattern::opinion, spoken)) return "settled_down_opinion";
  const std::string bare = letters_and_digits(spoken);
  // A line of punctuation alone leaves nothing, and the filler pattern needs at least one
  // character, so the empty case is tested by itself.
  if (bare.empty() || patterns::matches(Pattern::filler, bare)) return "settled_down_filler";
  if (patterns::matches(Pattern::proposal, p.what)) return "settled_down_hedged";
  return {};
}

// The items of `fresh` that reach past `latest` (all of them while nothing was reached), appended to `kept`;
// `latest` then the furthest line the kept items reach.
template <class T>
void keep_past(std::vector<T>& kept, std::vector<T>& fresh, std::optional<std::size_t>& latest,
               const Positions& positions) {
  // Items are compared with the mark as it stood before this answer. With 20 reached before, items
  // reaching 25 and then 23 are both kept and the mark ends at 25; against the moving mark, 23
  // would be lost.
  const std::optional<std::size_t> before = latest;
  for (auto& item : fresh) {
    const auto reach = latest_line(item.refs, positions);
    // Once something was reached, an item with no known reach cannot be told from a repeat, so it
    // is dropped too.
    if (before && (!reach || *reach <= *before)) continue;
    if (reach && (!latest || *reach > *latest)) latest = reach;
    kept.push_back(std::move(item));
  }
}

}  // namespace

json::Json notes_schema(const std::vector<std::string>& ids, const words::Words& w, bool points, bool actions) {
  const auto& l = w.limits;
  json::Json point = object_schema({{"topic", text_schema(l.topic)},
                                    {"kind", choice_schema(w.kinds)},
                                    {"what", text_schema(l.what)},
                                    {"decided_ref", text::nullable(choice_schema(ids))},
                                    {"refs", refs_schema(ids)}},
                                   {"topic", "kind", "what", "decided_ref", "refs"});
  json::Json action = object_schema({{"todo", text_schema(l.todo)},
                                     {"when_said", text::nullable(text_schema(l.when_said))},
                                     {"refs", refs_schema(ids)}},
                                    {"todo", "when_said", "refs"});
  json::Json term = object_schema(
      {{"spelling", text_schema(l.spelling)}, {"kind", choice_schema(w.term_kinds)}, {"note", text_schema(l.term_note)}},
      {"spelling", "kind", "note"});
  return object_schema({{"points", list_schema(std::move(point), points ? most_points : 0)},
                        {"actions", list_schema(std::move(action), actions ? most_actions : 0)},
                        {"terms", list_schema(std::move(term), most_terms)}},
                       {"points", "actions", "terms"});
}

// Applies the size limits of notes_schema again in code, so the two must change together; kinds
// and ref ids are not checked here. The minimum keeps resize from growing a list: 11 points become
// 8, 3 stay 3.
Notes bounded(Notes n, const words::Words& w, bool points, bool actions) {
  const auto& l = w.limits;
  n.points.resize(std::min<std::size_t>(n.points.size(), points ? most_points : 0));
  n.actions.resize(std::min<std::size_t>(n.actions.size(), actions ? most_actions : 0));
  n.terms.resize(std::min<std::size_t>(n.terms.size(), most_terms));
  for (auto& p : n.points) {
    cut_text(p.topic, l.topic);
    cut_text(p.what, l.what);
    cut_refs(p.refs);
  }
  for (auto& a : n.actions) {
    cut_text(a.todo, l.todo);
    if (a.when_said) cut_text(*a.when_said, l.when_said);
    cut_refs(a.refs);
  }
  for (auto& t : n.terms) {
    cut_text(t.spelling, l.spelling);
    cut_text(t.note, l.term_note);
  }
  return n;
}

bool action_placeholder(std::string_view todo, Diagnostics& diagnostics) {
  if (!patterns::matches(Pattern::placeholder, todo)) return true;
  count(diagnostics, "action_placeholder");
  return false;
}

std::vector<std::string> line_texts(const std::vector<input::Line>& lines, std::size_t first, std::size_t end) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < end && i < lines.size(); ++i) out.push_back(lines[i].text);
  return out;
}

std::vector<std::pair<std::string, std::string>> changed_lines(const std::vector<input::Line>& lines,
                                                               const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < lines.size() && i < texts.size(); ++i)
    if (texts[i] != lines[i].text) out.emplace_back(lines[i].id, texts[i]);
  return out;
}

std::vector<sound::Fix> keep_changed_fixes(const std::vector<sound::Fix>& fixes,
                                           const std::vector<std::pair<std::string, std::string>>& changed) {
  std::vector<sound::Fix> out;
  for (const auto& f : fixes)
    if (std::any_of(changed.begin(), changed.end(), [&](const auto& c) { return c.first == f.ref; })) out.push_back(f);
  return out;
}

std::vector<std::string> drop_blank(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& s) { return core::text::is_blank(s); });
  return list;
}

// counts is indexed like lines, so it must reach at least to window.to, which in turn may not
// exceed the number of lines.
std::expected<Notes, Failure> window_notes(client::Model& model, const words::Prompts& prompts,
                                           const input::Input& input, const std::vector<std::uint64_t>& counts,
                                           Stretch window, Diagnostics& diagnostics) {
  const auto& lines = input.lines;
  const auto& w = prompts.words;
  const Positions where = positions(lines);
  Notes kept;
  std::optional<std::size_t> latest_point, latest_action;
  bool ask_points = true, ask_actions = true, tail_asked = false;
  std::size_t start = window.from;
  while (true) {
    const std::size_t context = start == window.from ? window.context_from : context_from(counts, start);
    std::vector<std::string> ids;
    // Only the lines asked about have their ids offered; context lines before start are shown but
    // are no choice in the schema.
    for (std::size_t i = start; i < window.to; ++i) ids.push_back(lines[i].id);
    const std::string prompt =
        fill_prompt(prompts, "notes",
                    {{"when", std::string(input.section("WHEN"))},
                     {"context", std::string(input.section("CONTEXT"))},
                     {"glossary", std::string(input.section("GLOSSARY"))},
                     {"transcript", window_text(lines, {context, start, window.to}, w)}});
    auto answer = model.answer("notes", prompt, notes_schema(ids, w, ask_points, ask_actions), notes_budget);
    if (!answer) return std::unexpected(answer.error());
    Notes got;
    // An empty or unreadable answer leaves got empty and is no failure; only a failed call ends
    // the function early.
    if (*answer)
      if (auto read = read_notes(**answer)) got = bounded(std::move(*read), w, ask_points, ask_actions);
    // Fullness is judged on the answer itself, before keep_past drops repeats, since a full list
    // may have left more unsaid.
    const bool points_full = ask_points && got.points.size() > most_points - 1;
    const bool actions_full = ask_actions && got.actions.size() > most_actions - 1;
    keep_past(kept.points, got.points, latest_point, where);
    keep_past(kept.actions, got.actions, latest_action, where);
    for (auto& t : got.terms) kept.terms.push_back(std::move(t));

    auto after = [&](const std::optional<std::size_t>& latest) { return latest ? *latest + 1 : start; };
    std::size_t next = start;
    if (points_full || actions_full) {
      // A list that came back short is taken as complete, so the next ask leaves no room for it.
      ask_points = points_full;
      ask_actions = actions_full;
      next = points_full && actions_full ? std::min(after(latest_point), after(latest_action))
                                         : (points_full ? after(latest_point) : after(latest_action));
    } else {
      std::optional<std::size_t> later = latest_point;
      if (latest_action && (!later || *latest_action > *later)) later = latest_action;
      next = after(later);
      if (next >= window.to) break;
      std::uint64_t rest = 0;
      for (std::size_t i = next; i < window.to; ++i) rest += counts[i];
      // This extra ask happens at most once per window: with 299 tokens left the loop ends, with
      // 300 both points and actions are asked for again.
      if (rest < tail_tokens || tail_asked) break;
      ask_points = ask_actions = true;
      tail_asked = true;
    }
    // Guarantees an end: a further ask must start later than the last one and inside the window.
    if (next >= window.to || next <= start) break;
    count(diagnostics, "notes_asked_again");
    start = next;
  }

  // Settled points must be settled by a line of the window that reads as settling.
  if (!w.kinds.empty()) {
    for (auto& p : kept.points) {
      // The first kind in the word list stands for settled and the second is what a failed point
      // falls back to, so their order matters.
      if (p.kind != w.kinds.front()) continue;
      const auto reason = demotion(p, lines, where, window);
      if (reason.empty()) continue;
      count(diagnostics, "settled_downgraded");
      count(diagnostics, reason);
      if (w.kinds.size() > 1) p.kind = w.kinds[1];
    }
    // Runs after the downgrades, so points just demoted lose their decided_ref along with those
    // the model never called settled.
    for (auto& p : kept.points)
      if (p.kind != w.kinds.front()) p.decided_ref.reset();
  }

  std::erase_if(kept.actions, [&](const Action& a) { return !action_placeholder(a.todo, diagnostics); });

  // Terms must occur in the transcript and fit the glossary's table.
  std::string spoken;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line break keeps a term from matching across the end of one line and the start of the
    // next.
    if (i) spoken += '\n';
    spoken += lines[i].text;
  }
  const std::string folded_spoken = unicode::fold(spoken);
  std::vector<Term> terms;
  for (auto& t : kept.terms) {
    // The last term kind marks words too common to keep, so its place in the word list matters.
    if (!w.term_kinds.empty() && t.kind == w.term_kinds.back()) {
      count(diagnostics, "terms_common");
      continue;
    }
    const std::string_view spelling = core::text::trim_white_space(t.spelling);
    // The search covers the whole transcript, not just the window, and both sides are folded
    // alike. A bar in the spelling costs the term, while in a note it is merely replaced.
    if (spelling.empty() || spelling.find('|') != std::string_view::npos ||
        folded_spoken.find(unicode::fold(spelling)) == std::string::npos) {
      count(diagnostics, "terms_dropped");
      continue;
    }
    for (char& c : t.note) {
      if (c == '|') c = '/';
      if (c == '\n') c = ' ';
    }
    terms.push_back(std::move(t));
  }
  kept.terms = std::move(terms);
  return kept;
}

}  // namespace core::intelligence::local::minutes

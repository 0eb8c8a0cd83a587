/*
 * Gives an action an owner when the transcript bears it out. resolve_owner shows the model an
 * excerpt around each action and reads back a status, a line, the words naming the person and
 * perhaps a reply line. It looks for those words on the named line and its neighbours, and the
 * kind of word found decides how the owner is chosen. Ids such as a1 tie the answer to the
 * actions, and asks keeps the excerpt bounds for later checks.
 */
#include "intelligence/local/minutes/owners.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "intelligence/local/minutes/keys.hpp"
#include "intelligence/local/minutes/patterns.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/schema.hpp"
#include "intelligence/local/text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

namespace unicode = core::text::unicode;
namespace u8 = core::text::utf8;

struct Ask {
  std::size_t first = 0, end = 0;  // the excerpt shown
};

// Spans 3 lines before the earliest ref to 4 after the latest, clipped to the transcript: refs at
// 10 and 12 give [7, 17). Above 16 lines it follows the earliest ref alone: 10 and 30 give [8,
// 24). Refs not in positions are skipped, and with none left first_line is used.
Ask excerpt(const Action& a, std::size_t first_line, std::size_t n, const Positions& positions) {
  std::size_t lo = first_line, hi = first_line;
  bool any = false;
  for (const auto& r : a.refs) {
    auto it = positions.find(r);
    if (it == positions.end()) continue;
    lo = any ? std::min(lo, it->second) : it->second;
    hi = any ? std::max(hi, it->second) : it->second;
    any = true;
  }
  Ask e{lo < 3 ? 0 : lo - 3, std::min(hi + 5, n)};
  if (e.end - e.first > 16) e = {lo < 2 ? 0 : lo - 2, std::min(lo + 14, n)};
  return e;
}

std::size_t alphanumerics(std::string_view t) {
  std::size_t n = 0;
  for (char32_t c : u8::code_points(t))
    if (unicode::is_alphanumeric(c)) ++n;
  return n;
}

// The named line, then up to 3 lines of its speaker on either side (short
// lines of others passed over), nearest first.
std::vector<std::size_t> neighbours(std::size_t named, const std::vector<input::Line>& lines) {
  std::vector<std::size_t> out{named};
  const std::string& speaker = lines[named].speaker;
  auto walk = [&](auto step) {
    std::size_t taken = 0;
    for (std::size_t i = named; taken < 3;) {
      if (!step(i)) break;
      if (lines[i].speaker == speaker) {
        out.push_back(i);
        ++taken;
      } else if (alphanumerics(lines[i].text) > 2) {
        // Another speaker's line with three or more letters or digits ends the walk; "ok" has two
        // and is passed over without using up one of the three.
        break;
      }
    }
  };
  walk([](std::size_t& i) { return i-- > 0; });
  walk([&](std::size_t& i) { return ++i < lines.size(); });
  // The backward walk ran first and the sort is stable, so of two lines at the same distance the
  // earlier comes first.
  std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
    auto d = [&](std::size_t x) { return x > named ? x - named : named - x; };
    return d(a) < d(b);
  });
  return out;
}

// Braces give a label such as S2 the form {S2}, which the doer patterns look for.
std::string placeholder(std::string_view label) { return "{" + std::string(label) + "}"; }

}  // namespace

std::vector<std::string> numbered_ids(char letter, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(std::string(1, letter) + std::to_string(i));
  return out;
}

std::vector<std::string> indented_lines(const std::vector<input::Line>& lines, std::size_t first, std::size_t end) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < end && i < lines.size(); ++i) out.push_back("  " + lines[i].whole);
  return out;
}

std::vector<std::size_t> acknowledgements(const std::vector<input::Line>& lines, std::size_t first, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i < end && i < lines.size(); ++i) {
    const std::string folded = unicode::fold(lines[i].text);
    // The acceptance pattern is tied to the start of the text, so leading blanks must go first.
    if (patterns::matches(patterns::Pattern::acceptance, core::text::trim_white_space(folded))) out.push_back(i);
  }
  return out;
}

std::expected<Notes, Failure> resolve_owner(client::Model& model, const words::Prompts& prompts, Notes notes,
                                            std::size_t first_line, const std::vector<input::Line>& lines,
                                            const Positions& positions, Diagnostics& diagnostics) {
  auto& actions = notes.actions;
  if (actions.empty()) return notes;
  const std::size_t n = actions.size();
  const auto ids = numbered_ids('a', n);
  std::vector<Ask> asks;
  std::vector<std::string> blocks;
  std::set<std::string> allowed_all;
  for (std::size_t k = 0; k < n; ++k) {
    const Ask e = excerpt(actions[k], first_line, lines.size(), positions);
    asks.push_back(e);
    std::string block = ids[k] + " " + one_line(actions[k].todo);
    for (const auto& l : indented_lines(lines, e.first, e.end)) block += "\n" + l;
    blocks.push_back(std::move(block));
    // The schema offers the ids of all excerpts together, so an action may be answered with a line
    // from another's excerpt; settle turns such a line down.
    for (std::size_t i = e.first; i < e.end; ++i) allowed_all.insert(lines[i].id);
  }
  std::string items;
  for (std::size_t k = 0; k < blocks.size(); ++k) items += (k ? "\n\n" : "") + blocks[k];
  const std::vector<std::string> enumeration(allowed_all.begin(), allowed_all.end());

  json::Json who = json::Json::object();
  who["type"] = "string";
  who["maxLength"] = who_words_limit;
  json::Json item = object_schema({{"id", choice_schema(ids)},
                                   {"status", choice_schema(prompts.words.owner_status)},
                                   {"line", choice_schema(enumeration)},
                                   {"who_words", std::move(who)},
                                   {"reply", text::nullable(choice_schema(enumeration))}},
                                  {"id", "status", "line", "who_words", "reply"});
  const auto count32 = static_cast<std::uint32_t>(n);
  const json::Json schema =
      object_schema({{"items", list_schema(std::move(item), count32, count32)}}, {"items"});
  // The token budget grows with the number of actions: 3 actions give 480.
  auto answer = model.answer("owner", fill_prompt(prompts, "owner", {{"items", items}}), schema, 60u * count32 + 300u);
  if (!answer) return std::unexpected(answer.error());

  std::map<std::string, Owned> by_id;
  if (*answer)
    if (auto read = read_items(**answer))
      for (auto& o : *read) by_id[o.id] = std::move(o);

  const auto& status = prompts.words.owner_status;
  const std::size_t speakers = text::speakers(lines).size();
  std::vector<Action> kept;
  for (std::size_t k = 0; k < n; ++k) {
    Action a = std::move(actions[k]);
    a.owner.reset();
    a.owner_ref.reset();
    auto it = by_id.find(ids[k]);
    const Owned* o = it == by_id.end() ? nullptr : &it->second;
    // The second status in the word list marks a mere suggestion, so its place there matters.
    if (o && status.size() > 1 && o->status == status[1]) {
      count(diagnostics, "owner_suggestion_dropped");
      continue;
    }
    // Which of the three confirmed shapes, if any, gives the owner.
    std::string_view shape = "owner_none";
    auto settle = [&]() {
      if (!o) return;
      auto named_at = positions.find(o->line);
      if (named_at == positions.end()) return;
      const std::size_t named = named_at->second;
      if (named < asks[k].first || named >= asks[k].end) return;
      const std::string words = std::string(core::text::trim_white_space(text::at_most(o->who_words, who_words_limit)));
      if (words.empty() || lines[named].speaker == "?") return;
      const auto hits = quoted_in_lines(neighbours(named, lines), lines, u8::code_points(unicode::fold(words)));
      if (hits.empty()) return;
      const std::size_t found = hits.front().position;
      if (found != named) count(diagnostics, "owner_neighbour_line");
      // The first kind other than 0 counts: 1 makes the speaker the owner, 2 needs another
      // speaker, and anything else leaves the action without one.
      int kind = 0;
      for (int c : hits.front().kinds)
        if (c != 0) {
          kind = c;
          break;
        }
      if (kind == 1) {
        a.owner = placeholder(lines[found].speaker);
        a.owner_ref = lines[found].id;
        shape = "owner_self";
        return;
      }
      if (kind != 2) return;
      std::vector<std::size_t> candidates;
      if (o->reply)
        if (auto r = positions.find(*o->reply); r != positions.end()) candidates.push_back(r->second);
      for (std::size_t c : acknowledgements(lines, found + 1, found + 5)) candidates.push_back(c);
      for (std::size_t c : candidates) {
        if (c <= found || c > found + 4) continue;
        const auto& speaker = lines[c].speaker;
        if (speaker == "?" || speaker == lines[found].speaker) continue;
        a.owner = placeholder(speaker);
        a.owner_ref = lines[c].id;
        shape = "owner_reply";
        return;
      }
      // With no reply found, a meeting of two leaves one person who can be meant. The words must
      // stand on the named line itself, not a neighbour, and owner_ref then points to the ask.
      if (speakers == 2 && found == named) {
        for (const auto& label : text::speakers(lines))
          if (label != lines[found].speaker) a.owner = placeholder(label);
        a.owner_ref = lines[found].id;
        shape = "owner_two_party";
      }
    };
    settle();
    count(diagnostics, shape);
    kept.push_back(std::move(a));
  }
  actions = std::move(kept);
  return notes;
}

}  // namespace core::intelligence::local::minutes

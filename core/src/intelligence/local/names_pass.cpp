// The speaker naming pass.
#include <algorithm>
#include <map>

#include "intelligence/local/minutes/keys.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/schema.hpp"
#include "intelligence/local/minutes/windows.hpp"
#include "intelligence/local/names.hpp"
#include "intelligence/local/sound.hpp"
#include "intelligence/local/text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::names {

namespace {

using minutes::Diagnostics;
using minutes::glossary_aliases;
using minutes::long_words;
using minutes::pieces;
using minutes::unnamed_speakers;

bool chinese(std::string_view s) { return text::has_cjk(s); }

// Code points rather than bytes, so that said_in can slide over a line and cut between characters.
std::u32string chars_of(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(core::text::utf8::next_or_replacement(s, i));
  return out;
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) core::text::utf8::append(out, c);
  return out;
}

// Tries exact matches before matches by sound. A Chinese variant is searched for in the whole
// line; another is compared with the line's words, or with the whole line when it contains a
// space. Both the variant and the line must already be folded.
bool said_in(std::string_view variant, std::string_view folded_line, const std::vector<std::string>& line_words) {
  if (chinese(variant)) {
    if (folded_line.find(variant) != std::string_view::npos) return true;
    const std::u32string v = chars_of(variant), l = chars_of(folded_line);
    // A single character is not matched by sound, only exactly by the search above.
    if (v.size() < 2 || l.size() < v.size()) return false;
    // Compares each run of as many characters as the variant has: two characters against a line of
    // five gives four comparisons.
    for (std::size_t i = 0; i + v.size() <= l.size(); ++i)
      if (sound::same_sound(utf8_of(std::u32string_view(l).substr(i, v.size())), variant)) return true;
    return false;
  }
  for (const auto& w : line_words)
    if (!w.empty() && w == variant) return true;
  if (variant.find(' ') != std::string_view::npos && folded_line.find(variant) != std::string_view::npos) return true;
  for (const auto& w : line_words)
    if (w.size() > 1 && sound::same_sound(w, variant)) return true;
  return false;
}

// Whether the name (folded, trimmed) is said in the line, exactly, by an alias or by sound.
bool name_said(std::string_view name, std::string_view glossary, std::string_view spoken) {
  const std::string folded_line = core::text::unicode::fold(spoken);
  const std::string n(core::text::trim_white_space(core::text::unicode::fold(core::text::trim_white_space(name))));
  // A name of nothing but white space counts as not said, so run refuses it.
  if (n.empty()) return false;
  std::vector<std::string> variants{n};
  for (auto& a : glossary_aliases(glossary, n)) variants.push_back(std::move(a));
  const std::u32string chars = chars_of(n);
  if (chinese(n)) {
    // A Chinese name of three or more characters may also be said without its first one. A name of
    // two is not shortened, as one character would be found in too many lines.
    if (chars.size() > 2) variants.push_back(utf8_of(std::u32string_view(chars).substr(1)));
  } else {
    for (auto& w : long_words(n)) variants.push_back(std::move(w));
  }
  const auto line_words = pieces(folded_line);
  for (const auto& v : variants)
    if (said_in(v, folded_line, line_words)) return true;
  return false;
}

// One accepted naming of a speaker. The evidence holds the id of the line that says the name, then
// the next line's id when that line's speaker is the one named.
struct Proposal {
  std::string name;
  std::vector<std::string> evidence;
};

json::Json window_schema(const std::vector<input::Line>& lines, minutes::Stretch w, const words::Words& words) {
  std::vector<std::string> ids;
  // Only the window's own lines may be cited; the context lines are shown to the model but are not
  // among the choices.
  for (std::size_t i = w.from; i < w.to; ++i) ids.push_back(lines[i].id);
  json::Json item = minutes::object_schema({{"line", minutes::choice_schema(ids)},
                                            {"name", minutes::text_schema(words.limits.name)},
                                            {"how", minutes::choice_schema(words.name_how)}},
                                           {"line", "name", "how"});
  return minutes::object_schema({{"names", minutes::list_schema(std::move(item), 40)}}, {"names"});
}

std::vector<Said> said_of(const json::Json& value) {
  auto read = read_answer(value);
  // An answer that cannot be read counts as an empty one, so one bad reply costs its window and
  // not the whole pass.
  return read ? std::move(read->names) : std::vector<Said>{};
}

// Compares by number, since text order would put 10 before 2.
bool sorted_by_number(const std::string& a, const std::string& b) {
  return text::speaker_number(a) < text::speaker_number(b);
}

}  // namespace

std::vector<std::string> unnamed(const std::vector<input::Line>& lines) {
  std::vector<std::string> out = minutes::unnamed_speakers(lines);
  std::stable_sort(out.begin(), out.end(), sorted_by_number);
  std::vector<std::string> once;
  for (auto& l : out)
    if (std::find(once.begin(), once.end(), l) == once.end()) once.push_back(std::move(l));
  return once;
}

// Works in two halves. First each window's answer is checked against the transcript and the
// accepted names are gathered by speaker; then each speaker's proposals are settled into one
// guess, or none when they disagree. A failed model call or a stop ends the pass without partial
// guesses.
std::expected<json::Json, Failure> run(client::Model& model, const words::Prompts& prompts, const input::Input& input,
                                       const std::function<bool()>& stop, Diagnostics& tally) {
  const auto& lines = input.lines;
  const std::vector<std::string> nameless = unnamed(lines);
  auto is_nameless = [&](std::string_view label) {
    return std::find(nameless.begin(), nameless.end(), label) != nameless.end();
  };
  // With nobody to name, the model is not called at all.
  if (nameless.empty()) return json::Json{{"guesses", json::Json::array()}};
  const std::string_view glossary = input.section("GLOSSARY");
  std::map<std::string, std::size_t, std::less<>> at;
  for (std::size_t i = 0; i < lines.size(); ++i) at[lines[i].id] = i;
  auto cut = minutes::windows(model, input);
  if (!cut) return std::unexpected(std::move(cut.error()));
  const words::Words& words = prompts.words;
  std::map<std::string, std::vector<Proposal>> proposals;
  for (const auto& w : cut->windows) {
    if (stop()) return std::unexpected(Failure(Failure::Interrupted{}));
    bool any = false;
    // Looks one line past the window, because a name said in its last line may belong to the
    // speaker of the next. Windows without an unnamed speaker there cost no model call.
    for (std::size_t i = w.from; i < std::min(w.to + 1, lines.size()); ++i) any = any || is_nameless(lines[i].speaker);
    if (!any) continue;
    const std::string prompt = minutes::fill_prompt(
        prompts, "names",
        {{"context", std::string(input.section("CONTEXT"))},
         {"glossary", std::string(glossary)},
         {"transcript", minutes::window_text(lines, w, words)}});
    auto reply = model.reply("names", prompt, window_schema(lines, w, words), 2000);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::optional<json::Json> value;
    if (auto* j = std::get_if<client::Content::Json>(&reply->value)) value = j->value;
    else value = client::whole_items(std::get<client::Content::Text>(reply->value).text);
    if (!value) continue;
    for (const Said& said : said_of(*value)) {
      auto found = at.find(said.line);
      if (found == at.end()) continue;
      const std::size_t i = found->second;
      const input::Line& line = lines[i];
      // The name must be found in the very line the model cites, so a name it made up or placed
      // elsewhere is refused.
      if (!name_said(said.name, glossary, line.text)) {
        minutes::count(tally, "names_not_said");
        continue;
      }
      std::string speaker;
      std::vector<std::string> evidence{line.id};
      // The first way of naming gives the name to whoever speaks next. That needs a following line
      // from a known speaker other than the one who said the name.
      if (words.name_how.size() > 0 && said.how == words.name_how[0]) {
        if (i + 1 >= lines.size() || lines[i + 1].speaker == "?" || lines[i + 1].speaker == line.speaker) {
          minutes::count(tally, "names_no_answer");
          continue;
        }
        speaker = lines[i + 1].speaker;
        evidence.push_back(lines[i + 1].id);
      } else if (words.name_how.size() > 1 && said.how == words.name_how[1] && line.speaker != "?") {
        speaker = line.speaker;
      } else {
        // Everything else lands here, including the second way of naming when the line's own
        // speaker is "?".
        minutes::count(tally, "names_about");
        continue;
      }
      if (!is_nameless(speaker)) {
        minutes::count(tally, "names_named_already");
        continue;
      }
      proposals[speaker].push_back({std::string(core::text::trim_white_space(said.name)), std::move(evidence)});
    }
  }
  struct Guess {
    std::string speaker, name;
    std::vector<std::string> refs;
  };
  std::vector<Guess> guesses;
  for (const auto& [speaker, list] : proposals) {
    // A speaker enters the map only together with a proposal, so the list has a first element.
    const auto& first = list.front();
    const std::string first_folded = core::text::unicode::fold(first.name);
    // Every proposal is held against the first, and another spelling that sounds the same still
    // agrees. One that differs in both drops the speaker, however many others agree.
    bool agree = true;
    for (const auto& p : list)
      if (core::text::unicode::fold(p.name) != first_folded && !sound::same_sound(p.name, first.name)) agree = false;
    if (!agree) {
      minutes::count(tally, "names_two_people");
      continue;
    }
    std::vector<std::pair<std::string, std::pair<std::size_t, std::string>>> groups;  // folded, (count, spelling)
    for (const auto& p : list) {
      const std::string f = core::text::unicode::fold(p.name);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == f; });
      if (g == groups.end()) groups.push_back({f, {1, p.name}});
      else ++g->second.first;
    }
    // The spelling proposed most often wins, and the strict comparison leaves a tie with the
    // earlier one. If Ann, Anne and anne sound alike, the groups are ann 1 and anne 2, and the
    // guess is Anne, the first spelling in its group.
    const auto* best = &groups.front();
    for (const auto& g : groups)
      if (g.second.first > best->second.first) best = &g;
    std::vector<std::string> refs;
    // Up to four different line ids, in the order the proposals came.
    for (const auto& p : list)
      for (const auto& id : p.evidence)
        if (refs.size() < 4 && std::find(refs.begin(), refs.end(), id) == refs.end()) refs.push_back(id);
    guesses.push_back({speaker, best->second.second, std::move(refs)});
  }
  // The map gave the speakers in text order; the guesses go out by speaker number.
  std::stable_sort(guesses.begin(), guesses.end(),
                   [](const Guess& a, const Guess& b) { return sorted_by_number(a.speaker, b.speaker); });
  json::Json out = json::Json::array();
  for (const auto& g : guesses) {
    json::Json one = json::Json::object();
    one["speaker"] = g.speaker;
    one["name"] = g.name;
    one["refs"] = g.refs;
    out.push_back(std::move(one));
  }
  return json::Json{{"guesses", std::move(out)}};
}

}  // namespace core::intelligence::local::names

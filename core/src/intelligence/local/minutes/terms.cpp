/*
 * Derives terms, echo lines and corrections by comparing strings, without asking the model. The
 * text from folded_transcript serves merge_terms, which picks one spelling per group of related
 * terms, and the merged terms are what split_terms sorts into glossary and context entries. Folded
 * texts and keys are used only for comparing; the results carry the original spellings. Finding
 * echoes and listing corrections are independent of these steps.
 */
#include "intelligence/local/minutes/terms.hpp"

#include <algorithm>

#include "intelligence/glossary.hpp"
#include "intelligence/local/minutes/keys.hpp"
#include "intelligence/local/sound.hpp"
#include "intelligence/local/text.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

std::size_t occurrences(std::string_view text, std::string_view what) {
  // An empty text is found at every position and would not move the search forward, so the loop
  // below would never end.
  if (what.empty()) return 0;
  std::size_t n = 0;
  // Continues behind each match, so overlapping ones are not counted: "aa" occurs once in "aaa".
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::size_t characters(std::string_view s) { return core::text::utf8::count(s); }

}  // namespace

std::string folded_transcript(const std::vector<input::Line>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i].text;
  }
  return assembly_fold(joined);
}

std::vector<MergedTerm> merge_terms(const std::vector<Window>& windows, std::string_view folded,
                                    Diagnostics& diagnostics) {
  struct Member {
    // Points into windows, which outlives the groups; the chosen spelling and note are copied out
    // at the end.
    const Term* term;
    std::string key;
  };
  std::vector<std::vector<Member>> groups;
  for (const auto& w : windows)
    for (const auto& t : w.notes.terms) {
      Member m{&t, spelling_key(t.spelling)};
      bool taken = false;
      for (auto& g : groups) {
        // A term joins the first group with a member whose key contains its key or is contained in
        // it. Groups are not joined later, so the order matters: of the keys ab, cd, abcd the last
        // goes to ab, and cd stays alone.
        for (const auto& other : g)
          if (m.key.find(other.key) != std::string::npos || other.key.find(m.key) != std::string::npos) {
            taken = true;
            break;
          }
        if (taken) {
          g.push_back(std::move(m));
          break;
        }
      }
      if (!taken) groups.push_back({std::move(m)});
    }
  std::vector<MergedTerm> out;
  // Only creates the counter, so that it is reported as zero when groups exist but nothing was
  // merged.
  if (!groups.empty()) diagnostics["terms_merged"];
  for (const auto& g : groups) {
    const Term* best = g.front().term;
    std::size_t best_count = occurrences(folded, assembly_fold(best->spelling));
    for (std::size_t i = 1; i < g.size(); ++i) {
      const Term* c = g[i].term;
      const std::size_t n = occurrences(folded, assembly_fold(c->spelling));
      // More occurrences win, then the longer spelling in characters, not bytes; if both are equal
      // the earlier term stays.
      if (n > best_count || (n == best_count && characters(c->spelling) > characters(best->spelling))) {
        best = c;
        best_count = n;
      }
    }
    // Counts the terms given up: a group of three adds two.
    diagnostics["terms_merged"] += g.size() - 1;
    out.push_back({best->spelling, best->note});
  }
  return out;
}

std::vector<std::string> list_echoes(const std::vector<input::Line>& lines, std::string_view lang,
                                     Diagnostics& diagnostics) {
  std::vector<std::string> out;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const input::Line& line = lines[l];
    if (!line.echo) continue;
    const auto t = echo_tokens(lang, line.text);
    if (t.empty()) continue;
    // The times are unsigned, so an early line is held at 0 instead of wrapping. A line at 30 is
    // compared with lines from 20 to 34, both included.
    const std::uint32_t low = line.at_s >= 10 ? line.at_s - 10 : 0;
    // Widened to 64 bits so that adding 4 cannot wrap at the largest time.
    const std::uint64_t high = std::uint64_t{line.at_s} + 4;
    double score = 0;
    for (std::size_t m = 0; m < lines.size(); ++m) {
      const input::Line& other = lines[m];
      // The line itself has to be skipped, as it would match itself completely.
      if (m == l || other.speaker == "?" || other.at_s < low || other.at_s > high) continue;
      const auto u = echo_tokens(lang, other.text);
      if (u.empty()) continue;
      const double c = static_cast<double>(text::matched_units(t, u));
      // The smaller share counts, so a short line does not match merely by being part of a long
      // one. With 4 units matched, 5 in t and 10 in u, the shares are 0.8 and 0.4, and 0.4 just
      // reaches the threshold.
      score = std::max(score, std::min(c / static_cast<double>(t.size()), c / static_cast<double>(u.size())));
    }
    if (score >= 0.4) out.push_back(line.id);
  }
  diagnostics["echo_listed"] += out.size();
  return out;
}

Split split_terms(const std::vector<MergedTerm>& terms, std::string_view glossary_text,
                  const std::vector<Window>& windows) {
  const std::string folded = assembly_fold(glossary_text);
  std::vector<const sound::Fix*> fixes;
  for (const auto& w : windows)
    for (const auto& f : w.fixed) fixes.push_back(&f);
  Split out;
  for (const auto& term : terms) {
    // A term that fails this test goes into neither list.
    if (!not_in_glossary(folded, term.spelling)) continue;
    std::vector<std::string> aliases, keys;
    for (const auto* f : fixes) {
      if (!sound::brings_in(f->from, f->to, term.spelling)) continue;
      std::string alias(core::text::trim_white_space(f->from));
      if (alias.empty()) continue;
      if (glossary::check(glossary::Term{term.spelling, {alias}, std::nullopt})) continue;
      std::string key = glossary::key(alias);
      // Aliases with the same key count as one, and the first heard form is kept.
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(std::move(key));
      aliases.push_back(std::move(alias));
    }
    if (!aliases.empty()) {
      json::Json entry = json::Json::object();
      entry["spelling"] = term.spelling;
      entry["aliases"] = aliases;
      entry["note"] = term.note;
      out.glossary.push_back(std::move(entry));
    }
    // Reached with or without aliases, so a term that became a glossary entry is listed as context
    // too.
    json::Json context = json::Json::object();
    context["spelling"] = term.spelling;
    context["note"] = term.note;
    out.context.push_back(std::move(context));
  }
  return out;
}

json::Json corrections_of(const std::vector<Window>& windows) {
  json::Json out = json::Json::array();
  for (const auto& w : windows)
    for (const auto& [id, text] : w.corrected) {
      json::Json c = json::Json::object();
      c["id"] = id;
      c["text"] = text;
      out.push_back(std::move(c));
    }
  return out;
}

}  // namespace core::intelligence::local::minutes

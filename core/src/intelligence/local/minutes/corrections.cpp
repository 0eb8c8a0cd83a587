/*
 * Turns one transcript window into a finished Window. The notes are drawn first, then the owners
 * of their actions are settled, and only when corrections are asked for does a further model call
 * propose respellings. Each proposal is tied to a line of this window and tried against the
 * protected and known spellings. Those that hold are applied one after another to a working copy
 * of the texts. A failure in any of these steps ends the pass and goes back to the caller, while
 * proposals that are turned down are only counted in the diagnostics.
 */
#include "intelligence/local/minutes/corrections.hpp"

#include <algorithm>
#include <map>

#include "intelligence/glossary.hpp"
#include "intelligence/local/fields.hpp"
#include "intelligence/local/minutes/items.hpp"
#include "intelligence/local/minutes/notes.hpp"
#include "intelligence/local/minutes/owners.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/schema.hpp"
#include "intelligence/local/sound.hpp"
#include "text/lines.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

// The attendees of a CONTEXT that reads as JSON: strings, and objects' "name".
std::vector<std::string> attendees(std::string_view context) {
  std::vector<std::string> out;
  auto value = fields::parse(context);
  // Context that is not JSON, is no object or has no attendee array gives an empty list, so the
  // glossary and the speakers' names still count on their own.
  if (!value || !value->is_object()) return out;
  auto list = value->find("attendees");
  if (list == value->end() || !list->is_array()) return out;
  for (const auto& a : *list) {
    if (a.is_string()) out.push_back(a.get<std::string>());
    else if (a.is_object())
      if (auto n = a.find("name"); n != a.end() && n->is_string()) out.push_back(n->get<std::string>());
  }
  return out;
}

// A byte order mark left in place would become part of the first glossary row and so of what is
// read from it.
std::string_view without_bom(std::string_view text) {
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace

// Gathers from three sources and cleans up once at the end. Glossary rows that do not parse add
// nothing, and lines without a name add blanks that are dropped here.
std::vector<std::string> protected_spellings(const input::Input& input) {
  std::vector<std::string> out;
  for (auto line : core::text::lines(without_bom(input.section("GLOSSARY"))))
    if (auto term = glossary::parse_line(line)) out.push_back(term->spelling);
  for (const auto& l : input.lines) out.push_back(l.name);
  for (auto& a : attendees(input.section("CONTEXT"))) out.push_back(std::move(a));
  out = drop_blank(std::move(out));
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The ref is limited to an enum of the window's own ids, from `from` up to but not including `to`,
// so the schema leaves no room for a line of another window.
json::Json fixes_schema(const std::vector<input::Line>& lines, const Stretch& window) {
  json::Json ids = json::Json::array();
  for (std::size_t i = window.from; i < window.to; ++i) ids.push_back(lines[i].id);
  json::Json ref = json::Json::object();
  ref["enum"] = std::move(ids);
  json::Json item = object_schema({{"ref", std::move(ref)}, {"from", plain_text_schema()}, {"to", plain_text_schema()}},
                                  {"ref", "from", "to"});
  return object_schema({{"fixes", list_schema(std::move(item), 8)}}, {"fixes"});
}

// The model proposes and the program decides: a reply only yields candidates, and each must name a
// line of the window and get through sound::apply before it changes a text.
std::expected<Respelled, Failure> respell(client::Model& model, const words::Prompts& prompts,
                                          const input::Input& input, const Stretch& window,
                                          const std::vector<Window>& earlier, const Notes& notes,
                                          Diagnostics& diagnostics) {
  const auto& lines = input.lines;
  const std::vector<std::string> protect = protected_spellings(input);
  // `known` starts as a copy of `protect` and also takes the terms of earlier windows and of this
  // one. Terms found in notes are thus known to the check but not protected by it.
  std::vector<std::string> known = protect;
  for (const auto& w : earlier)
    for (const auto& t : w.notes.terms) known.push_back(t.spelling);
  for (const auto& t : notes.terms) known.push_back(t.spelling);
  std::string spellings, transcript;
  for (std::size_t i = 0; i < known.size(); ++i) spellings += (i ? "\n" : "") + known[i];
  for (std::size_t i = window.from; i < window.to; ++i) transcript += (i > window.from ? "\n" : "") + lines[i].whole;
  const std::string prompt = fill_prompt(prompts, "fix",
                                         {{"context", std::string(input.section("CONTEXT"))},
                                          {"glossary", std::string(input.section("GLOSSARY"))},
                                          {"spellings", std::move(spellings)},
                                          {"transcript", std::move(transcript)}});
  auto reply = model.reply("fix", prompt, fixes_schema(lines, window), 800);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::optional<json::Json> value;
  if (auto* j = std::get_if<client::Content::Json>(&reply->value)) value = j->value;
  else value = client::whole_items(std::get<client::Content::Text>(reply->value).text);
  std::vector<sound::Fix> fixes;
  // A missing or unreadable list leaves `fixes` empty, and the pass then succeeds without
  // respellings instead of failing.
  if (value && value->is_object())
    if (auto read = fields::list<sound::Fix>(*value, "fixes", true, sound::read_fix)) fixes = std::move(*read);

  std::vector<std::string> texts = line_texts(lines, window.from, window.to);
  std::vector<sound::Fix> applied;
  for (auto& fix : fixes) {
    // window.to lies one past the last line of the window, so it stands for "not found" until a
    // matching id is met.
    std::size_t at = window.to;
    for (std::size_t i = window.from; i < window.to; ++i)
      if (lines[i].id == fix.ref) {
        at = i;
        break;
      }
    if (at == window.to) {
      count(diagnostics, "fix_not_in_line");
      continue;
    }
    // The fix is tried on the text as earlier fixes left it, so the order of the proposals can
    // change which of them hold.
    auto done = sound::apply(texts[at - window.from], fix, protect, known);
    if (!done) {
      count(diagnostics, sound::diagnostic(done.error()));
      continue;
    }
    texts[at - window.from] = std::move(*done);
    count(diagnostics, "fix_kept");
    applied.push_back(std::move(fix));
  }
  Respelled out;
  // Copied out so that own[k] and texts[k] are the same line when the two lists are compared.
  const std::vector<input::Line> own(lines.begin() + static_cast<std::ptrdiff_t>(window.from),
                                     lines.begin() + static_cast<std::ptrdiff_t>(window.to));
  out.corrected = changed_lines(own, texts);
  // Needs out.corrected filled in first, since the applied fixes are narrowed by the lines that
  // changed in the end.
  out.fixed = keep_changed_fixes(applied, out.corrected);
  return out;
}

}  // namespace core::intelligence::local::minutes

namespace core::intelligence::local::minutes {

std::expected<Window, Failure> corrections_pass(client::Model& model, const words::Prompts& prompts,
                                                const input::Input& input, const std::vector<std::uint64_t>& counts,
                                                const Stretch& window, const std::vector<Window>& earlier,
                                                bool corrections, Diagnostics& diagnostics) {
  auto notes = window_notes(model, prompts, input, counts, window, diagnostics);
  if (!notes) return std::unexpected(std::move(notes.error()));
  // The positions cover all lines of the meeting, not just the window's. The notes are moved from
  // here, so only `owned` may be read afterwards.
  auto owned = resolve_owner(model, prompts, std::move(*notes), window.from, input.lines, positions(input.lines),
                             diagnostics);
  if (!owned) return std::unexpected(std::move(owned.error()));
  Window out{std::move(*owned), {}, {}};
  // Without corrections the Window goes back with `corrected` and `fixed` empty, and the second
  // prompt is never sent.
  if (!corrections) return out;
  auto respelled = respell(model, prompts, input, window, earlier, out.notes, diagnostics);
  if (!respelled) return std::unexpected(std::move(respelled.error()));
  out.corrected = std::move(respelled->corrected);
  out.fixed = std::move(respelled->fixed);
  return out;
}

}  // namespace core::intelligence::local::minutes

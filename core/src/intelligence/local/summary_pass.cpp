// The interval summary pass.
#include <algorithm>
#include <set>

#include "intelligence/local/minutes/schema.hpp"
#include "intelligence/local/summary.hpp"
#include "intelligence/local/text.hpp"
#include "intelligence/submit/answer.hpp"
#include "text/lines.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::summary {

namespace {

std::string fold(std::string_view text) { return core::text::unicode::fold(text); }

json::Json answer_schema() {
  using minutes::object_schema;
  using minutes::plain_text_schema;
  json::Json item = object_schema({{"term", plain_text_schema()}, {"text", plain_text_schema()}}, {"term", "text"});
  return object_schema({{"summary", plain_text_schema()}, {"background", minutes::list_schema(std::move(item), 3)}},
                       {"summary", "background"});
}

// A letter or digit below U+2E80: Latin words must stand alone, Chinese matches anywhere.
bool word_char(char32_t c) { return c < 0x2E80 && core::text::unicode::is_alphanumeric(c); }

char32_t first_char(std::string_view s) {
  std::size_t i = 0;
  return core::text::utf8::next_or_replacement(s, i);
}
// Steps back over the continuation bytes (10xxxxxx) and then onto the lead byte. For "é", bytes C3
// A9, `i` goes from 2 to 1 to 0, and decoding starts at C3.
char32_t last_char(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  return first_char(s.substr(i));
}

// An edge is checked only where the candidate itself begins or ends with a word character. "api"
// is passed over in "rapid", as "r" stands before it, but found in "the api."; a Chinese term has
// no such edge and matches inside a longer run. The candidate must not be empty, and both texts
// must be folded alike.
bool whole_word_in(std::string_view known, std::string_view candidate) {
  const bool starts_word = word_char(first_char(candidate));
  const bool ends_word = word_char(last_char(candidate));
  for (std::size_t at = known.find(candidate); at != std::string_view::npos; at = known.find(candidate, at + 1)) {
    if (starts_word && at > 0 && word_char(last_char(known.substr(0, at)))) continue;
    const std::size_t end = at + candidate.size();
    if (ends_word && end < known.size() && word_char(first_char(known.substr(end)))) continue;
    return true;
  }
  return false;
}

std::uint32_t characters(std::string_view s) { return static_cast<std::uint32_t>(core::text::utf8::count(s)); }

// The bracketed parts of a term, not nested, each folded and trimmed.
std::vector<std::string> bracketed(std::string_view term) {
  std::vector<std::string> out;
  std::size_t i = 0, open = std::string_view::npos;
  while (i < term.size()) {
    const std::size_t at = i;
    const char32_t c = core::text::utf8::next_or_replacement(term, i);
    if (open == std::string_view::npos && (c == U'(' || c == U'（')) {
      // Just past the bracket, so the slice leaves both brackets out. A second opening bracket is
      // ignored while one is open: "(a (b) c)" gives only "a (b". A part never closed gives
      // nothing.
      open = i;
    } else if (open != std::string_view::npos && (c == U')' || c == U'）')) {
      out.emplace_back(core::text::trim_white_space(fold(term.substr(open, at - open))));
      open = std::string_view::npos;
    }
  }
  return out;
}

// What the earlier summaries explained: their terms' keys and their explanations.
struct Known {
  std::set<std::string, std::less<>> seen;
  std::string text;
};

// Reads the lines after the first line that starts with "---", each as a term, a colon and its
// explanation. Without such a line nothing counts as known.
Known known_of(std::string_view summaries) {
  Known known;
  // The added line feed lets a separator on the very first line be found by the same search.
  const std::string with_head = "\n" + std::string(summaries);
  const std::size_t sep = with_head.find("\n---");
  if (sep == std::string::npos) return known;
  for (auto line : core::text::lines(std::string_view(with_head).substr(sep + 4))) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    known.seen.insert(term_key(line.substr(0, colon)));
    // The explanation begins after the first colon, so further colons stay in it. The line feed
    // added below keeps a match from running across two explanations.
    known.text += fold(line.substr(colon + 1));
    known.text += '\n';
  }
  return known;
}

// Drops an item when its key or one of its bracketed parts is a known term, or stands as a word in
// an earlier explanation. "Interface (API)" is thus dropped when "api" was explained before, even
// if "interface" was not.
std::vector<Background> kept_terms(std::vector<Background> items, Known& known,
                                   const std::vector<std::string>& speakers) {
  std::vector<Background> kept;
  for (auto& item : items) {
    std::vector<std::string> candidates = bracketed(item.term);
    const std::string key = term_key(item.term);
    candidates.push_back(key);
    bool rejected = false;
    for (const auto& c : candidates)
      if (known.seen.contains(c) || (!c.empty() && whole_word_in(known.text, c))) rejected = true;
    if (rejected) continue;
    // Makes repeats within one answer drop out as well: after "API", "API (Interface)" has the
    // same key and is rejected. The key comes from the term before its clean-up, as the candidates
    // do.
    known.seen.insert(key);
    kept.push_back({text::clean_up(item.term, speakers, {}), text::clean_up(item.text, speakers, {})});
  }
  return kept;
}

// The longest beginning of whole characters with at most `limit` words, cut back to a sentence end.
std::string held_to(std::string text, std::string_view lang, std::uint64_t limit) {
  if (submit::words(text) <= limit) return text;
  std::size_t end = text.size();
  while (end > 0) {
    // Goes back one whole character at a time, stopping on its lead byte, so the prefix does not
    // end inside a UTF-8 sequence. The words are counted again after each step.
    do --end;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    if (submit::words(std::string_view(text).substr(0, end)) <= limit) break;
  }
  const std::string prefix = text.substr(0, end);
  std::string cut = text::cut_at_sentence(prefix, lang, prefix, characters(prefix));
  // Takes white space off the end by whole characters, as a wide space such as U+3000 has three
  // bytes.
  while (!cut.empty()) {
    std::size_t at = cut.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(cut[at]) & 0xC0) == 0x80) --at;
    if (!core::text::is_white_space(first_char(std::string_view(cut).substr(at)))) break;
    cut.resize(at);
  }
  return cut;
}

}  // namespace

render::Values render_values(const input::Input& input) {
  return render::Values{.context = std::string(input.raw_section("CONTEXT")),
                        .transcript = std::string(input.raw_section("TRANSCRIPT")),
                        .summaries = std::string(input.raw_section("SUMMARIES")),
                        .minutes = std::string(input.raw_section("MINUTES")),
                        .lang = input.lang,
                        .glossary = std::string(input.raw_section("GLOSSARY")),
                        .when = {},
                        .interval = {}};
}

// Only a failed model call makes this fail. A reply of the wrong shape still gives an answer, with
// what could be read from it.
std::expected<json::Json, Failure> run(client::Model& model, const words::Prompts& prompts, const input::Input& input) {
  const std::vector<std::string> speakers = text::speakers(input.lines);
  const std::string prompt = fill_prompt(prompts, "summary", render_values(input));
  auto reply = model.answer("summary", prompt, answer_schema(), 900);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Stands when the summary is missing, not a string, or blank.
  std::string said = "-";
  std::vector<Background> background;
  if (*reply && (*reply)->is_object()) {
    const json::Json& value = **reply;
    if (auto s = value.find("summary"); s != value.end() && s->is_string() && !core::text::is_blank(s->get<std::string>()))
      said = s->get<std::string>();
    // A list that cannot be read is left out as a whole; the summary is kept.
    if (auto b = value.find("background"); b != value.end() && b->is_array())
      if (auto read = read_background(value)) background = std::move(*read);
  }
  Known known = known_of(input.section("SUMMARIES"));
  auto kept = kept_terms(std::move(background), known, speakers);
  const std::uint64_t limit = input.lang == "en" ? 120 : 200;
  json::Json out = json::Json::object();
  // Cleaned first and cut afterwards, so the limit is measured on the cleaned text.
  out["summary"] = held_to(text::clean_up(said, speakers, {}), input.lang, limit);
  // The key is left out, not written as an empty list, when no term was kept.
  if (!kept.empty()) {
    json::Json list = json::Json::array();
    for (const auto& k : kept) list.push_back(json::Json{{"term", k.term}, {"text", k.text}});
    out["background"] = std::move(list);
  }
  return out;
}

}  // namespace core::intelligence::local::summary

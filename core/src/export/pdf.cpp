/*
 * Turns export documents into PDF bytes by feeding a typesetting engine that runs in a child
 * Node.js process. `engine_input` opens the fonts once, and for each document builds JSON with
 * `meeting_data`, picks families from that JSON with `choose_fonts`, and writes them back into its
 * "fonts" key. `typeset` then sends the whole request over standard input and cuts the reply into
 * one PDF per document. The JSON keys are a contract with the template in pdf_template.cpp, so a
 * key has to change in both places together. Failures come back as a PdfError.
 */
#include "export/pdf.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "contract/render/minutes_view.hpp"
#include "export/fonts.hpp"
#include "export/pdf_template.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/shipped.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::exporting::pdf {

log::Cause PdfError::cause() const {
  if (std::holds_alternative<FontMissing>(value_)) return log::Cause::make("font_missing").within("pdf");
  if (std::holds_alternative<FontsUnreadable>(value_))
    return log::Cause::make("library_missing").within("fonts").within("pdf");
  const auto& layout = std::get<Layout>(value_);
  // The stage may come from the engine's own error text, so it is narrowed to three known words;
  // an unknown one counts as "pdf".
  std::string_view stage = layout.stage == "data" ? "data" : layout.stage == "compile" ? "compile" : "pdf";
  return log::Cause::make(stage).within("layout").within("pdf");
}

std::string PdfError::message() const {
  if (const auto* missing = std::get_if<FontMissing>(&value_)) {
    std::string out;
    for (const auto& f : missing->families) {
      if (!out.empty()) out += ", ";
      out += f;
    }
    return out;
  }
  if (const auto* unread = std::get_if<FontsUnreadable>(&value_)) return unread->reason;
  return std::get<Layout>(value_).message;
}

}  // namespace core::exporting::pdf

namespace core::exporting::pdf {

namespace {

using json::Json;

Json refs_of(const std::vector<RefShown>& refs, const std::unordered_set<std::string>& ids) {
  Json out = Json::array();
  for (const auto& r : refs) {
    Json o = Json::object();
    o["id"] = r.id;
    o["at"] = r.clock;
    // The template links to the label of a transcript line, and Typst refuses a link to a label
    // the document lacks. A reference whose line is absent is therefore shown as a plain time.
    o["linked"] = ids.contains(r.id);
    out.push_back(std::move(o));
  }
  return out;
}

Json paragraphs(std::string_view text) {
  Json out = Json::array();
  // Blank lines vanish: "a\n\nb" gives "a" and "b". Each round moves past the newline, so the loop
  // ends even when the last piece is empty, and empty text gives an empty array.
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    std::string_view piece = contract::render::trimmed(text.substr(from, to - from));
    if (!piece.empty()) out.push_back(std::string(piece));
    from = to + 1;
  }
  return out;
}

Json body_of(const DocumentBody& body, const std::unordered_set<std::string>& ids) {
  Json o = Json::object();
  if (const auto* m = std::get_if<MinutesView>(&body)) {
    o["kind"] = "minutes";
    o["summary_heading"] = m->summary_heading;
    o["summary"] = paragraphs(m->summary);
    o["recap_heading"] = m->recap_heading;
    Json recap = Json::array();
    for (const auto& item : m->recap) {
      Json r = Json::object();
      r["text"] = item.text;
      r["refs"] = refs_of(item.refs, ids);
      recap.push_back(std::move(r));
    }
    o["recap"] = std::move(recap);
    o["next_steps_heading"] = m->next_steps_heading;
    o["columns"] = Json::array({m->columns[0], m->columns[1], m->columns[2], m->columns[3]});
    Json steps = Json::array();
    for (const auto& step : m->next_steps) {
      Json s = Json::object();
      s["todo"] = step.todo;
      s["owner"] = step.owner;
      s["due"] = step.due;
      s["refs"] = refs_of(step.refs, ids);
      steps.push_back(std::move(s));
    }
    o["next_steps"] = std::move(steps);
    o["no_next_steps"] = m->no_next_steps;
  } else if (const auto* d = std::get_if<DuringBody>(&body)) {
    o["kind"] = "during";
    o["heading"] = d->heading;
    o["lines"] = d->lines;
  } else if (const auto* s = std::get_if<SummariesBody>(&body)) {
    o["kind"] = "summaries";
    o["background_heading"] = s->background_heading;
    Json list = Json::array();
    for (const auto& row : s->summaries) {
      Json item = Json::object();
      item["line"] = fmt::format("[{}] {}", row.range, row.text);
      Json background = Json::array();
      for (const auto& bg : row.background) {
        Json b = Json::object();
        b["term"] = bg.term;
        b["text"] = bg.text;
        if (auto source = source_of(bg)) {
          Json src = Json::object();
          src["site"] = source->site;
          // Null reaches the template as none, which leaves three cases: a linked site, a site in
          // grey without an address, or no source at all.
          src["address"] = source->address ? Json(*source->address) : Json(nullptr);
          b["source"] = std::move(src);
        } else {
          b["source"] = nullptr;
        }
        background.push_back(std::move(b));
      }
      item["background"] = std::move(background);
      list.push_back(std::move(item));
    }
    o["summaries"] = std::move(list);
  } else {
    // No branch of the template matches this kind, so only the title, time and transcript are set.
    o["kind"] = "nothing";
  }
  return o;
}

Json transcript_of(const std::optional<DocumentTranscript>& t) {
  if (!t) return nullptr;
  Json o = Json::object();
  o["heading"] = t->heading;
  // The template tests "only" first, so with a sentence there the absent notes and turns are not
  // read; with turns it must be null.
  if (const auto* only = std::get_if<TranscriptLines::Nothing>(&t->lines.value)) {
    o["only"] = only->sentence;
    return o;
  }
  const auto& turns = std::get<TranscriptLines::Turns>(t->lines.value);
  o["only"] = nullptr;
  o["notes"] = turns.notes;
  Json list = Json::array();
  for (const auto& turn : turns.turns) {
    Json tj = Json::object();
    tj["speaker"] = turn.who;
    Json lines = Json::array();
    for (const auto& l : turn.lines) {
      Json lj = Json::object();
      lj["id"] = l.id;
      lj["at"] = l.clock;
      lj["text"] = l.text;
      lines.push_back(std::move(lj));
    }
    tj["lines"] = std::move(lines);
    list.push_back(std::move(tj));
  }
  o["turns"] = std::move(list);
  return o;
}

// Every character of every string value, once, ascending.
void collect(const Json& v, std::set<char32_t>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t at = 0; at < s.size();) out.insert(text::utf8::next_or_replacement(s, at));
  } else if (v.is_structured()) {
    // Iterating an object gives its values, so keys are not counted. Values that are not printed,
    // such as line ids and the body's kind, are counted too.
    for (const auto& item : v) collect(item, out);
  }
}

// Zero-width joiners and variation selectors are default-ignorable. Counted as missing, one that
// no font maps would send `choose_fallback` through the installed families for nothing.
bool needs_no_glyph(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// `fonts` is split at `requested`: the entries before it are the caller's families, those from it
// on are fallback. `requested` has to be set after the caller's fonts are in and before the first
// `add`, or the two coverage tests look at the wrong ranges.
struct Chosen {
  std::vector<fonts::Font> fonts;          // requested first, then fallback
  std::vector<std::string> families;       // requested names as given, then fallback names
  std::size_t requested = 0;               // how many of `fonts` are the requested ones
  std::vector<std::string> fallback;       // fallback names, in order added

  bool covered_by_fallback(char32_t c) const {
    for (std::size_t i = requested; i < fonts.size(); ++i)
      if (fonts[i].covers(c)) return true;
    return false;
  }
  bool covered_by_requested(char32_t c) const {
    for (std::size_t i = 0; i < requested; ++i)
      if (fonts[i].covers(c)) return true;
    return false;
  }
  void add(std::vector<fonts::Font> family) {
    if (family.empty()) return;
    // A copy, because the loop below moves the fonts out. It is the name the font gives itself, so
    // two generic names that resolve to the same family add it once.
    const std::string name = family.front().family;
    if (name.empty() || std::ranges::find(fallback, name) != fallback.end()) return;
    for (auto& f : family) fonts.push_back(std::move(f));
    fallback.push_back(name);
    families.push_back(name);
  }
};

// False for characters shared between scripts, such as digits, arrows and most emoji, and for many
// combining marks. `choose_fallback` then skips the per-character lookup and goes straight to the
// generic families.
bool specific_script(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) && script != USCRIPT_COMMON && script != USCRIPT_INHERITED && script != USCRIPT_UNKNOWN;
}

// The template turns Typst's own fallback off, so glyphs come only from the families listed here.
// The first pass takes the characters in ascending order, and a family added for one spares the
// later ones it covers. The second pass walks the installed families for what is left. A character
// that none of them covers is no error: the choice simply goes out without a family for it.
void choose_fallback(const fonts::Collection& system, const Json& data, Chosen& chosen) {
  std::set<char32_t> chars;
  collect(data, chars);
  std::vector<char32_t> uncovered;
  for (char32_t c : chars) {
    if (needs_no_glyph(c) || chosen.covered_by_requested(c)) continue;
    if (chosen.covered_by_fallback(c)) continue;
    std::vector<std::string> candidates;
    if (specific_script(c)) candidates = system.fallback_for(c);
    for (std::string_view generic : {"sans-serif", "system-ui", "emoji", "math"}) {
      // system-ui is the sans-serif family here.
      if (auto family = system.generic(generic == "system-ui" ? "sans-serif" : generic)) candidates.push_back(*family);
    }
    for (const auto& name : candidates) {
      auto family = system.family(name);
      const fonts::Font* main = fonts::default_font(family);
      if (!main || !main->covers(c)) continue;
      chosen.add(std::move(family));
      break;
    }
    if (!chosen.covered_by_fallback(c)) uncovered.push_back(c);
  }
  if (uncovered.empty()) return;
  for (const auto& name : system.installed()) {
    if (uncovered.empty()) break;
    if (name.starts_with(".")) continue;
    auto family = system.family(name);
    const fonts::Font* main = fonts::default_font(family);
    if (!main || std::ranges::none_of(uncovered, [&](char32_t c) { return main->covers(c); })) continue;
    chosen.add(std::move(family));
    std::erase_if(uncovered, [&](char32_t c) { return chosen.covered_by_fallback(c); });
  }
}

// The engine's addon and its loader ship beside the program (Resources/typst
// installed, share/quorvel/typst in the build tree).
std::optional<std::filesystem::path> engine_folder() { return platform::shipped::folder("typst", "index-napi.js"); }

// Node.js on PATH, else the one the package depends on: a background job's
// PATH may be short.
std::optional<std::filesystem::path> node_program() {
  const std::string path = platform::env_text("PATH").value_or("/usr/bin:/bin");
  std::string_view dirs = path;
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string_view::npos) to = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(from, to - from)) / "node";
    // An empty PATH entry, as in "/usr/bin::/bin", means the current folder by convention; it is
    // skipped, so node is not picked up from there.
    if (!dirs.substr(from, to - from).empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  const std::filesystem::path packaged = "/usr/bin/node";
  if (::access(packaged.c_str(), X_OK) == 0) return packaged;
  return std::nullopt;
}

// The engine's output: each PDF as its length in decimal, a newline, then its bytes.
std::optional<std::vector<std::string>> split_output(std::string_view out) {
  // For "3\nabc2\nxy" the result is "abc" and "xy". A bad or short record gives nullopt,
  // discarding the PDFs already split.
  std::vector<std::string> pdfs;
  while (!out.empty()) {
    const auto newline = out.find('\n');
    // At most 19 digits: the largest such number, 9999999999999999999, is below 2^64 (about 1.8 *
    // 10^19), so a 64-bit `length` cannot overflow.
    if (newline == std::string_view::npos || newline == 0 || newline > 19) return std::nullopt;
    std::size_t length = 0;
    for (char c : out.substr(0, newline)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    out.remove_prefix(newline + 1);
    if (length == 0 || length > out.size()) return std::nullopt;
    pdfs.emplace_back(out.substr(0, length));
    out.remove_prefix(length);
  }
  return pdfs;
}

// Both limits hold for a whole run, not per document, because all PDFs of a request come through
// one process; the cap is 256 MiB, or 268,435,456 bytes.
constexpr std::chrono::milliseconds kDeadline{120'000};
constexpr std::size_t kOutputCap = 256u << 20;

}  // namespace

Json meeting_data(const Document& document) {
  const auto ids = document.line_ids();
  Json o = Json::object();
  o["lang"] = document.lang;
  // Stays empty until `choose_fonts` has read the data, since the families depend on the text;
  // `engine_input` fills it.
  o["fonts"] = Json::array();
  o["title"] = document.title;
  o["when"] = document.when ? Json(*document.when) : Json(nullptr);
  o["body"] = body_of(document.body, ids);
  o["transcript"] = transcript_of(document.transcript);
  return o;
}

std::expected<FontChoice, PdfError> choose_fonts(const Json& data, const std::vector<std::string>& families) {
  auto system = fonts::Collection::open();
  if (!system) return std::unexpected(PdfError(FontsUnreadable{std::move(system.error())}));
  return choose_fonts(*system, data, families);
}

std::expected<FontChoice, PdfError> choose_fonts(const fonts::Collection& system, const Json& data,
                                                 const std::vector<std::string>& families) {
  Chosen chosen;
  for (const auto& name : families) {
    auto family = system.family(name);
    if (family.empty()) continue;
    for (auto& f : family) chosen.fonts.push_back(std::move(f));
    chosen.families.push_back(name);
  }
  // One installed family out of those asked for is enough. Asked for A and B with only B
  // installed, the list starts with B.
  if (chosen.fonts.empty()) return std::unexpected(PdfError(FontMissing{families}));
  chosen.requested = chosen.fonts.size();
  choose_fallback(system, data, chosen);
  FontChoice out{std::move(chosen.families), {}};
  for (const auto& f : chosen.fonts)
    if (std::ranges::find(out.files, f.file) == out.files.end()) out.files.push_back(f.file);
  return out;
}

std::expected<EngineInput, PdfError> engine_input(std::span<const Document* const> documents,
                                                  const std::vector<std::string>& families) {
  const auto system = fonts::Collection::open();
  if (!system) return std::unexpected(PdfError(FontsUnreadable{system.error()}));
  Json list = Json::array();
  std::vector<std::filesystem::path> files;
  for (const Document* document : documents) {
    Json data = meeting_data(*document);
    auto choice = choose_fonts(*system, data, families);
    if (!choice) return std::unexpected(std::move(choice.error()));
    data["fonts"] = choice->families;
    // The engine loads one set of files for the run, so this is the union over the documents; each
    // document still names only its own families.
    for (auto& f : choice->files)
      if (std::ranges::find(files, f) == files.end()) files.push_back(std::move(f));
    try {
      // Dumped to text here and placed in the list as a string, because the runner writes each
      // entry unparsed as data.json. `dump` throws on text that is not valid UTF-8, which ends the
      // request for all the documents.
      list.push_back(data.dump());
    } catch (const Json::exception& e) {
      return std::unexpected(PdfError(Layout{"data", e.what()}));
    }
  }
  Json request = Json::object();
  request["documents"] = std::move(list);
  Json font_files = Json::array();
  for (const auto& f : files) font_files.push_back(f.string());
  request["fonts"] = std::move(font_files);
  request["template"] = std::string(kTemplate);
  // Font paths are raw bytes on Linux and may not be UTF-8, so this dump can throw as well.
  try {
    return EngineInput{request.dump(), documents.size()};
  } catch (const Json::exception& e) {
    return std::unexpected(PdfError(Layout{"data", e.what()}));
  }
}

std::expected<std::vector<std::string>, PdfError> typeset(const EngineInput& input) {
  auto node = node_program();
  if (!node) return std::unexpected(PdfError(Layout{"compile", "node was found neither on PATH nor at /usr/bin/node"}));
  auto engine = engine_folder();
  if (!engine) return std::unexpected(PdfError(Layout{"compile", "the typesetting engine is not installed beside the program"}));
  auto ran = platform::child::run_fed(*node, {"-e", std::string(kRunner), engine->string()}, input.text,
                                      {.deadline = kDeadline, .output_cap = kOutputCap});
  if (!ran)
    return std::unexpected(PdfError(Layout{
        "compile", ran.error() == platform::child::Failure::timed_out ? "the typesetting engine timed out"
                                                                      : "the typesetting engine could not start"}));
  if (!ran->exited_zero() || ran->out_cut || ran->out.empty()) {
    std::string stage = "compile";
    std::string message = ran->err.empty() ? "the typesetting engine failed" : ran->err;
    // The runner reports its failures as an object with "stage" and "message", but node itself may
    // fail with plain text. Parsing without exceptions then gives a non-object, and the raw text
    // stays the message.
    if (auto reply = json::Json::parse(ran->err, nullptr, false); reply.is_object()) {
      if (reply.contains("stage") && reply["stage"].is_string()) stage = reply["stage"].get<std::string>();
      if (reply.contains("message") && reply["message"].is_string()) message = reply["message"].get<std::string>();
    }
    if (ran->out_cut) message = "the PDF was larger than the engine may write";
    return std::unexpected(PdfError(Layout{stage, message}));
  }
  auto pdfs = split_output(ran->out);
  if (!pdfs || pdfs->size() != input.documents)
    return std::unexpected(PdfError(Layout{"pdf", "the typesetting engine's output was cut short"}));
  return std::move(*pdfs);
}

std::expected<std::vector<std::string>, PdfError> render(std::span<const Document* const> documents,
                                                         const std::vector<std::string>& families) {
  auto input = engine_input(documents, families);
  if (!input) return std::unexpected(std::move(input.error()));
  return typeset(*input);
}

std::expected<std::string, PdfError> render(const Document& document, const std::vector<std::string>& families) {
  const Document* one[] = {&document};
  auto pdfs = render(one, families);
  if (!pdfs) return std::unexpected(std::move(pdfs.error()));
  // `typeset` succeeds only with as many PDFs as documents, here one, so `front` has an element.
  return std::move(pdfs->front());
}

}  // namespace core::exporting::pdf

/*
 * Runs an agent tool and turns five kinds of model listing into model ids, some with labels or
 * effort names. run_listing does the process work; the parsers work on text alone and share no
 * state. They skip what they do not recognise instead of failing, so an empty result is how a
 * caller learns that nothing usable was printed. Ids go in through add_model or add_id, which keep
 * printed order and drop repeats.
 */
#include "intelligence/offers/listing.hpp"

#include <sys/wait.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <variant>

#include "intelligence/process.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::offers {

namespace {

using Json = json::Json;

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The text cut at Unicode white space, empty pieces dropped.
std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t from = at;
    // `at` moves past one whole character, so the bytes from `from` to `at` are copied as they
    // stand and a multi-byte character is not split.
    const char32_t cp = text::utf8::next_or_replacement(line, at);
    if (text::is_white_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before it collects the next
      // piece.
      cur.clear();
    } else {
      cur.append(line.substr(from, at - from));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Whether upper-casing changes some character of the text.
bool has_lower_case(std::string_view token) {
  std::size_t at = 0;
  while (at < token.size()) {
    const char32_t cp = text::utf8::next_or_replacement(token, at);
    if (static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))) != cp) return true;
  }
  return false;
}

// Keeps first-seen order. Several models usually share effort names, and the check here merges
// them into one list.
void add_effort(std::vector<std::string>& efforts, std::string name) {
  if (name.empty() || std::find(efforts.begin(), efforts.end(), name) != efforts.end()) return;
  efforts.push_back(std::move(name));
}

void add_id(std::vector<std::string>& ids, std::string id) {
  if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(std::move(id));
}

// The effort names are the keys of "variants". They are taken when "reasoning" is true, or when at
// least one variant holds "reasoningEffort" or "thinking"; that one variant then admits the others
// too. With {"low":{"thinking":{}},"fast":{}} both low and fast are added.
void opencode_efforts(const Json& block, std::vector<std::string>& efforts) {
  if (!block.is_object()) return;
  const auto variants = block.find("variants");
  if (variants == block.end() || !variants->is_object()) return;
  const auto reasoning = block.find("reasoning");
  bool collect = reasoning != block.end() && reasoning->is_boolean() && reasoning->get<bool>();
  if (!collect)
    for (const auto& [name, value] : variants->items())
      if (value.is_object() && (value.contains("reasoningEffort") || value.contains("thinking"))) collect = true;
  if (!collect) return;
  for (const auto& [name, value] : variants->items()) {
    // Only a boolean true drops a variant; "disabled" given as a string or a number leaves it in.
    const bool disabled = value.is_object() && value.contains("disabled") && value["disabled"].is_boolean() &&
                          value["disabled"].get<bool>();
    if (!disabled) add_effort(efforts, name);
  }
}

}  // namespace

std::optional<Ran> run_listing(const std::filesystem::path& tool, const std::vector<std::string>& args,
                               const OfferLimits& limits) {
  process::Command command = process::agent_command(tool);
  command.args = args;
  auto spawned = process::spawn(command, std::nullopt, process::out_cap, process::err_cap);
  if (!spawned) return std::nullopt;
  // The deadline is counted from here on the steady clock, so a change of the wall clock does not
  // move it. A caller that runs the tool twice grants the full limit twice.
  const auto ended = process::wait_agent(spawned->pid, std::chrono::steady_clock::now() + limits.limit, limits.stop);
  const auto* exited = std::get_if<process::Exited>(&ended);
  if (!exited) return std::nullopt;
  Ran ran;
  // Bad bytes are replaced before a parser sees the text, because one invalid UTF-8 byte would
  // make the JSON parser reject the whole document.
  ran.stdout_text = text::utf8::replaced(spawned->out->collected());
  ran.stderr_text = text::utf8::replaced(spawned->err->collected());
  // A non-zero exit still gives a Ran, with `ok` false, so the caller decides whether the printed
  // text counts; read_models ignores `ok` for some kinds.
  ran.ok = WIFEXITED(exited->wait_status) && WEXITSTATUS(exited->wait_status) == 0;
  return ran;
}

// The whole text must be one JSON object with a "models" array, otherwise the result is empty.
// Effort levels of the different models are merged: low, high for one and high, max for the next
// give low, high, max.
Listed codex_models(std::string_view text) {
  Listed listed;
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return listed;
  const auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return listed;
  for (const Json& m : *models) {
    if (!m.is_object()) continue;
    // Tested before the slug and the levels, so a hidden model adds no effort names either.
    if (m.contains("visibility") && m["visibility"].is_string() && m["visibility"].get<std::string>() == "hide")
      continue;
    if (!m.contains("slug") || !m["slug"].is_string() || m["slug"].get<std::string>().empty()) continue;
    add_model(listed.models, Model{m["slug"].get<std::string>(), std::nullopt});
    const auto levels = m.find("supported_reasoning_levels");
    if (levels == m.end() || !levels->is_array()) continue;
    for (const Json& level : *levels)
      if (level.is_object() && level.contains("effort") && level["effort"].is_string())
        add_effort(listed.efforts, level["effort"].get<std::string>());
  }
  return listed;
}

std::vector<Model> lines(std::string_view text) {
  std::vector<Model> out;
  for (std::string_view line : text::lines(text)) {
    const std::size_t tab = line.find('\t');
    // Without a tab, `tab` is npos and substr takes the whole line as the id. "m1\tModel One\tnew"
    // gives the id m1 and the label "Model One"; the third column is ignored.
    const std::string id = trimmed(line.substr(0, tab));
    if (id.empty() || id == "MODEL") continue;
    std::optional<std::string> label;
    if (tab != std::string_view::npos) {
      std::string_view rest = line.substr(tab + 1);
      std::string second = trimmed(rest.substr(0, rest.find('\t')));
      // A second column that only repeats the id is not kept as a label.
      if (!second.empty() && second != id) label = std::move(second);
    }
    add_model(out, Model{id, std::move(label)});
  }
  return out;
}

std::vector<std::string> cursor_models(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : text::lines(text)) {
    const std::string line = trimmed(raw);
    // The separator needs a space on both sides, so hyphens inside an id do not split it: "m-1 -
    // Model One" gives m-1. A sentence such as "All models - see below" fails the character test
    // further down, because its left part holds spaces.
    const std::size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    const std::string id = trimmed(std::string_view(line).substr(0, sep));
    if (id.empty() || !ascii_letter(id.front()) || id.back() == ':') continue;
    const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
      return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_' || c == '.' || c == '/';
    });
    if (plain) add_id(out, id);
  }
  return out;
}

Listed opencode_models(std::string_view text) {
  Listed listed;
  const std::vector<std::string_view> all = text::lines(text);
  // Tells a model line from block text. tokens drops empty pieces, so `first` has at least one
  // character and front() is valid. JSON lines start with a quote or a bracket and are refused
  // even when they contain a slash.
  auto model_token = [](std::string_view line) -> std::optional<std::string> {
    const auto t = tokens(line);
    if (t.empty()) return std::nullopt;
    const std::string& first = t.front();
    if (first.front() == '"' || first.front() == '[' || first.front() == '{') return std::nullopt;
    if (first.find('/') == std::string::npos || !has_lower_case(first)) return std::nullopt;
    return first;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto id = model_token(all[i]);
    if (!id) continue;
    add_model(listed.models, Model{*id, std::nullopt});
    std::string block;
    std::size_t j = i + 1;
    // Everything up to the next model line belongs to this model's block, which is read for
    // efforts only if it parses as JSON. The model itself is kept either way.
    for (; j < all.size() && !model_token(all[j]); ++j) {
      if (j > i + 1) block += '\n';
      block.append(all[j]);
    }
    const std::string body = trimmed(block);
    if (body.starts_with('{')) {
      const Json parsed = Json::parse(body, nullptr, false);
      if (!parsed.is_discarded()) opencode_efforts(parsed, listed.efforts);
    }
    // The loop's ++i then lands on the next model line. With a model at 0 and its block at 1 to 4,
    // j stops at 5, i becomes 4 and the next round starts at 5.
    i = j - 1;
  }
  return listed;
}

std::vector<std::string> pi_models(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : text::lines(text)) {
    const std::string line = trimmed(raw);
    if (line.empty()) continue;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    if (lower.find("no models match pattern") != std::string::npos || lower.starts_with("warning:") ||
        lower.starts_with("error:") || lower.starts_with("info:"))
      continue;
    const auto t = tokens(line);
    if (t.empty() || iequals(t.front(), "provider")) continue;
    std::string candidate;
    if (const std::size_t colon = t.front().find(':'); colon != std::string::npos) {
      candidate = t.front();
      // Only the first colon becomes the slash: "p:m:x" gives "p/m:x".
      candidate[colon] = '/';
    } else if (t.front().find('/') != std::string::npos) {
      candidate = t.front();
    } else if (t.size() == 1) {
      // A lone word names no provider, so no id can be built from it.
      continue;
    } else {
      candidate = t[0] + "/" + t[1];
    }
    // All the branches that reach this point leave a slash in `candidate`. One at either end means
    // an empty provider or model, as ":m" or "p:" would give.
    const std::size_t slash = candidate.find('/');
    if (slash == 0 || slash == candidate.size() - 1) continue;
    add_id(out, candidate);
  }
  return out;
}

}  // namespace core::intelligence::offers

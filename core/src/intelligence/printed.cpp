/*
 * Turns what an agent tool printed into one Reading: the final answer, the words to show on
 * failure, token usage, notes and status flags. read picks a reader by PrintedForm, and the
 * readers take JSON from the text in three ways: as a whole, line by line, or as values that start
 * on lines among other text. ended_well, spoken_answer and said each parse the output again
 * through read, so they can be called in any order. kind_of stands apart and sorts a failure text
 * into a named class.
 */
#include "intelligence/printed.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "text/lines.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::printed {

namespace {

using Json = nlohmann::json;
using Usage = std::pair<std::uint64_t, std::uint64_t>;
using Names = std::initializer_list<std::string_view>;

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Does not throw. A text of just "null" is a valid value and is returned, so callers still have to
// check the type.
std::optional<Json> parse_whole(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Where the object or array that opens at `at` closes (one past it), strings and escapes minded.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at) {
  // Counts both kinds of bracket together and does not check that they pair up; the parser rejects
  // a mismatch later. In {"a":"}"} the brace inside the string is passed over and the result is 9,
  // the length of the text.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// One JSON value starting at `at` ('{' or '['), and where it ends.
std::optional<std::pair<Json, std::size_t>> value_at(std::string_view text, std::size_t at) {
  // The end is found first because the parser accepts only a text that is one value and nothing
  // more.
  const auto end = value_end(text, at);
  if (!end) return std::nullopt;
  auto j = parse_whole(text.substr(at, *end - at));
  if (!j) return std::nullopt;
  return std::pair{std::move(*j), *end};
}

// Banners, broken JSON and bare values between the events are skipped, so a noisy line costs only
// itself. Callers that see an empty result know that no event was printed.
std::vector<Json> json_lines(std::string_view out, bool need_type = false) {
  std::vector<Json> events;
  for (std::string_view line : text::lines(out)) {
    auto j = parse_whole(text::trim_white_space(line));
    if (!j || !j->is_object()) continue;
    if (need_type && !j->contains("type")) continue;
    events.push_back(std::move(*j));
  }
  return events;
}

// Finds values that begin a line, after blanks, and may run over several lines. After a value the
// search goes on right behind it, so {"a":1}{"b":2} on one line gives both. If no value can be
// read at that place, the search moves to the next line.
std::vector<Json> embedded(std::string_view out) {
  std::vector<Json> values;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t nl = out.find('\n', at);
    const std::size_t line_end = nl == std::string_view::npos ? out.size() : nl;
    std::size_t first = at;
    while (first < line_end && (out[first] == ' ' || out[first] == '\t' || out[first] == '\r')) ++first;
    if (first < line_end && (out[first] == '{' || out[first] == '[')) {
      if (auto v = value_at(out, first)) {
        values.push_back(std::move(v->first));
        at = v->second;
        continue;
      }
    }
    at = nl == std::string_view::npos ? out.size() : nl + 1;
  }
  return values;
}

// Gives null for a non-object as well as for a missing key, so lookups can be chained without type
// checks. The pointer leads into `j` and is valid only while `j` lives unchanged.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The view points into the JSON value's own string, so it must not outlive that value. A missing
// or non-string type gives an empty view, which matches none of the event names used here.
std::string_view type_of(const Json& j) {
  const Json* t = member(j, "type");
  return t && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : std::string_view();
}

// The text under one to three keys: a string trimmed, or an object's "message" trimmed; only when non-empty.
std::optional<std::string> text_under(const Json& j, Names keys) {
  const Json* at = &j;
  for (std::string_view k : keys) {
    at = member(*at, k);
    if (!at) return std::nullopt;
  }
  std::string t;
  if (at->is_string()) t = trimmed(at->get_ref<const std::string&>());
  else if (auto m = string_at(*at, "message")) t = trimmed(*m);
  if (t.empty()) return std::nullopt;
  return t;
}

// Negative numbers, fractions and numbers written as strings count as 0.
std::uint64_t count_of(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return 0;
}

// Nothing is returned when the object has none of the names, which differs from a reported zero.
// The listed names are added up: input_tokens 10, cache_read_input_tokens 90 and output_tokens 5
// give 100 and 5 when all three are listed.
std::optional<Usage> usage_of(const Json* obj, Names ins, Names outs) {
  if (!obj || !obj->is_object()) return std::nullopt;
  bool any = false;
  for (auto n : ins) any = any || obj->contains(n);
  for (auto n : outs) any = any || obj->contains(n);
  if (!any) return std::nullopt;
  Usage u{0, 0};
  for (auto n : ins) u.first += count_of(*obj, n);
  for (auto n : outs) u.second += count_of(*obj, n);
  return u;
}

// The sum stays absent until a first report arrives, so "no usage printed" is not turned into
// zero.
void add(std::optional<Usage>& sum, const std::optional<Usage>& one) {
  if (!one) return;
  if (!sum) sum = Usage{0, 0};
  sum->first += one->first;
  sum->second += one->second;
}

// Each element gives the first of the keys that holds a string.
// [{"tool_name":"Bash"},{"name":"Edit"}] with those two keys gives "denied: Bash, Edit". Repeats
// are kept, and elements without a name are left out.
std::optional<std::string> denial_line(const Json* arr, Names name_keys) {
  if (!arr || !arr->is_array()) return std::nullopt;
  std::string names;
  for (const Json& el : *arr) {
    for (auto k : name_keys) {
      if (auto s = string_at(el, k)) {
        if (!names.empty()) names += ", ";
        names += *s;
        break;
      }
    }
  }
  if (names.empty()) return std::nullopt;
  return "denied: " + names;
}

// Searches from the end, so the latest event wins. The pointer leads into `events`, which must
// stay unchanged while it is used.
const Json* last_of_type(const std::vector<Json>& events, std::string_view type) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (type_of(*it) == type) return &*it;
  return nullptr;
}

bool any_of_type(const std::vector<Json>& events, std::string_view type) { return last_of_type(events, type); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Reading plain(std::string_view out) {
  Reading r;
  r.final_text = std::string(out);
  return r;
}

bool is_result(const Json& j) { return j.is_object() && type_of(j) == "result"; }

// Tries the whole output as one value first, taking the last result record if it is an array.
// Otherwise it goes through the lines from the bottom up.
std::optional<Json> result_record(std::string_view out) {
  if (auto whole = parse_whole(text::trim_white_space(out))) {
    if (whole->is_array()) {
      for (auto it = whole->rbegin(); it != whole->rend(); ++it)
        if (is_result(*it)) return *it;
    } else if (is_result(*whole)) {
      return *whole;
    }
  }
  const auto lines = text::lines(out);
  std::size_t tried = 0;
  // The limit counts only lines that start with a brace, since those are the ones parsed; other
  // lines are passed over freely.
  for (auto it = lines.rbegin(); it != lines.rend() && tried < 1000; ++it) {
    std::string_view line = *it;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '{') continue;
    ++tried;
    // The value may run on over the lines below.
    const std::size_t offset = static_cast<std::size_t>(line.data() - out.data()) + first;
    if (auto v = value_at(out, offset); v && is_result(v->first)) return std::move(v->first);
  }
  return std::nullopt;
}

Reading read_result(std::string_view out, bool codebuddy) {
  Reading r;
  auto rec = result_record(out);
  // Without a record the reading stays unparsed, and said may then fall back to the raw output.
  // Only the codebuddy form treats this as a failure.
  if (!rec) {
    r.is_error = codebuddy;
    return r;
  }
  const Json& j = *rec;
  const Json* is_err = member(j, "is_error");
  const auto subtype = string_at(j, "subtype");
  r.is_error = (is_err && is_err->is_boolean() && is_err->get<bool>()) ||
               (subtype && subtype->size() > 4 && subtype->starts_with("error"));
  std::optional<std::string> result;
  if (auto s = string_at(j, "result"); s && !trimmed(*s).empty()) result = trimmed(*s);
  // On a failure the result text is not offered as the answer; it goes to `error` alone.
  if (result && !r.is_error) r.final_text = result;
  if (result) {
    // `error` is filled after a success too. It holds the words to show, and is_error alone tells
    // whether the run failed. The sources are tried in this order: result, errors, error, subtype.
    r.error = result;
  } else if (const Json* errs = member(j, "errors"); errs && errs->is_array()) {
    std::vector<std::string> parts;
    for (const Json& e : *errs)
      if (e.is_string() && !trimmed(e.get_ref<const std::string&>()).empty())
        parts.push_back(trimmed(e.get_ref<const std::string&>()));
    if (!parts.empty()) r.error = joined(parts, "\n");
  }
  if (!r.error) r.error = text_under(j, {"error"});
  if (!r.error && subtype && subtype->starts_with("error")) r.error = subtype;
  // The usual stop reasons are passed over in silence; another one, such as max_tokens, becomes
  // the note "stop_reason: max_tokens".
  if (auto stop = string_at(j, "stop_reason");
      stop && *stop != "end_turn" && *stop != "tool_use" && *stop != "stop_sequence")
    r.notes.push_back("stop_reason: " + *stop);
  if (auto d = denial_line(member(j, "permission_denials"), {"tool_name", "name"})) r.notes.push_back(*d);
  // For codebuddy the cache counts are not added to the input; for the other form they are.
  if (codebuddy)
    r.usage = usage_of(member(j, "usage"), {"input_tokens"}, {"output_tokens", "outputTokens"});
  else
    r.usage = usage_of(member(j, "usage"),
                       {"input_tokens", "inputTokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                        "cacheReadTokens", "cacheWriteTokens"},
                       {"output_tokens", "outputTokens"});
  r.parsed = r.finished = true;
  return r;
}

Reading read_codex(std::string_view out) {
  Reading r;
  const auto events = json_lines(out);
  // Goes backwards and takes the latest agent message that has text, so a blank last message does
  // not hide an earlier one.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (type_of(*it) != "item.completed") continue;
    const Json* item = member(*it, "item");
    if (!item || string_at(*item, "type") != "agent_message") continue;
    if (auto t = text_under(*it, {"item", "text"})) {
      r.final_text = t;
      break;
    }
  }
  // The words of a failed turn come before those of a plain error event, and both before the
  // answer. An event without words is passed over and the search goes on to an earlier one.
  for (auto it = events.rbegin(); it != events.rend() && !r.error; ++it)
    if (type_of(*it) == "turn.failed") r.error = text_under(*it, {"error", "message"});
  for (auto it = events.rbegin(); it != events.rend() && !r.error; ++it)
    if (type_of(*it) == "error") r.error = text_under(*it, {"message"});
  if (!r.error) r.error = r.final_text;
  // Each completed turn reports its own usage, so the turns are added up.
  for (const Json& e : events)
    if (type_of(e) == "turn.completed") add(r.usage, usage_of(member(e, "usage"), {"input_tokens"}, {"output_tokens"}));
  // An "error" event supplies words but does not make the run a failure; only a failed turn does.
  r.is_error = any_of_type(events, "turn.failed");
  r.finished = any_of_type(events, "turn.completed") || r.is_error;
  r.parsed = !events.empty();
  return r;
}

// One of the keys is enough, and their order does not matter: the latest object that holds any of
// them is taken.
const Json* last_holding(const std::vector<Json>& values, Names keys) {
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (!it->is_object()) continue;
    for (auto k : keys)
      if (it->contains(k)) return &*it;
  }
  return nullptr;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Reading read_antigravity(std::string_view out) {
  Reading r;
  const auto values = embedded(out);
  const Json* j = last_holding(values, {"conversation_id", "response", "status"});
  // No matching object counts as a failure here, whereas read_openclaw returns an untouched
  // reading in the same case.
  if (!j) {
    r.is_error = true;
    return r;
  }
  const std::string status = string_at(*j, "status").value_or("");
  const std::string t = trimmed(status);
  // A missing or blank status counts as success, and case and outer white space are ignored: "
  // Success " passes. Another status makes the run a failure and is also noted as printed.
  const bool ok = t.empty() || ascii_iequals(t, "success") || ascii_iequals(t, "completed");
  r.final_text = text_under(*j, {"response"});
  if (!ok) r.notes.push_back("status: " + status);
  if (auto d = denial_line(member(*j, "denied_actions"), {"action", "display_name"})) r.notes.push_back(*d);
  r.error = text_under(*j, {"error"});
  if (!r.error) r.error = r.final_text;
  r.usage = usage_of(member(*j, "usage"), {"input_tokens", "cache_read_tokens", "cache_write_tokens"},
                     {"output_tokens"});
  r.is_error = !ok;
  r.parsed = r.finished = true;
  return r;
}

Reading read_openclaw(std::string_view out) {
  Reading r;
  const auto values = embedded(out);
  const Json* j = last_holding(values, {"ok", "status", "payloads", "final"});
  if (!j) return r;
  r.final_text = text_under(*j, {"final"});
  // The payload texts are joined only when "final" gave nothing, so the same answer is not put in
  // twice.
  if (!r.final_text) {
    if (const Json* p = member(*j, "payloads"); p && p->is_array()) {
      std::vector<std::string> parts;
      for (const Json& el : *p)
        if (auto t = string_at(el, "text")) parts.push_back(*t);
      if (!parts.empty()) r.final_text = joined(parts, "\n");
    }
  }
  const Json* status = member(*j, "status");
  const Json* okv = member(*j, "ok");
  const Json* meta = member(*j, "meta");
  const Json* aborted = meta ? member(*meta, "aborted") : nullptr;
  // The three tests fail only on a clear bad value; a missing field or one of the wrong type
  // passes. {"ok":true,"meta":{"aborted":true}} is a failure because of the last test. The status
  // must be exactly "ok", with no trimming or change of case.
  const bool status_ok = !status || !status->is_string() || status->get_ref<const std::string&>() == "ok";
  const bool ok_not_false = !(okv && okv->is_boolean() && !okv->get<bool>());
  const bool not_aborted = !(aborted && aborted->is_boolean() && aborted->get<bool>());
  r.is_error = !(status_ok && ok_not_false && not_aborted);
  r.error = text_under(*j, {"error"});
  if (!r.error) r.error = r.final_text;
  const Json* usage = member(*j, "usage");
  // The usage nested under "agentMeta" is looked at only when there is none at the top level.
  if (!usage && meta)
    if (const Json* am = member(*meta, "agentMeta")) usage = member(*am, "usage");
  r.usage = usage_of(usage, {"input", "cacheRead", "cacheWrite"}, {"output"});
  r.parsed = r.finished = true;
  return r;
}

Reading read_copilot(std::string_view out) {
  const auto events = json_lines(out, true);
  // Output without a typed event is taken as the answer in plain text.
  if (events.empty()) return plain(out);
  Reading r;
  for (auto it = events.rbegin(); it != events.rend() && !r.final_text; ++it)
    if (type_of(*it) == "assistant.message") r.final_text = text_under(*it, {"data", "content"});
  std::optional<std::string> session_error;
  for (auto it = events.rbegin(); it != events.rend() && !session_error; ++it)
    if (type_of(*it) == "session.error") session_error = text_under(*it, {"data", "message"});
  bool bad_exit = false;
  if (const Json* res = last_of_type(events, "result")) {
    const Json* code = member(*res, "exitCode");
    // An unsigned code above INT64_MAX is refused, because reading it as a signed number would
    // change its value. `finished` is set only by a result event with a usable exit code.
    if (code && code->is_number_integer() &&
        (!code->is_number_unsigned() || code->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))) {
      r.finished = true;
      bad_exit = code->get<std::int64_t>() != 0;
    }
  }
  for (const Json& e : events)
    if (type_of(e) == "assistant.usage") add(r.usage, usage_of(member(e, "data"), {"inputTokens"}, {"outputTokens"}));
  // Either sign is enough: a session error with words, or an exit code other than 0.
  r.is_error = session_error.has_value() || bad_exit;
  r.error = session_error ? session_error : r.final_text;
  r.parsed = true;
  return r;
}

Reading read_opencode(std::string_view out) {
  Reading r;
  const auto events = json_lines(out);
  std::vector<std::string> texts;
  // All text events together form the answer, in printed order, unlike the readers that take only
  // the last message.
  for (const Json& e : events)
    if (type_of(e) == "text")
      if (auto t = text_under(e, {"part", "text"})) texts.push_back(*t);
  if (!texts.empty()) r.final_text = joined(texts, "\n");
  std::optional<std::string> error;
  // The event itself marks the failure, so the word "error" stands in when it carries neither a
  // message nor a name.
  if (const Json* e = last_of_type(events, "error")) {
    error = text_under(*e, {"error", "data", "message"});
    if (!error) error = text_under(*e, {"error", "name"});
    if (!error) error = "error";
  }
  for (const Json& e : events) {
    if (type_of(e) != "step_finish") continue;
    const Json* part = member(e, "part");
    const Json* tokens = part ? member(*part, "tokens") : nullptr;
    auto one = usage_of(tokens, {"input"}, {"output", "reasoning"});
    // The cache counts sit one level deeper, out of reach for usage_of, and are added to the input
    // side. Input 10, cache read 80, cache write 5, output 7 and reasoning 3 give 95 and 10.
    if (one)
      if (const Json* cache = member(*tokens, "cache")) one->first += count_of(*cache, "read") + count_of(*cache, "write");
    add(r.usage, one);
  }
  r.is_error = error.has_value();
  r.error = error ? error : r.final_text;
  r.parsed = !events.empty();
  return r;
}

Reading read_pi(std::string_view out) {
  Reading r;
  const auto events = json_lines(out);
  // Points into `events`, which is not changed after this. The last assistant message of the
  // closing "agent_end" is preferred; the last "turn_end" serves when that event is missing or
  // holds none.
  const Json* message = nullptr;
  if (const Json* end = last_of_type(events, "agent_end")) {
    if (const Json* msgs = member(*end, "messages"); msgs && msgs->is_array())
      for (auto it = msgs->rbegin(); it != msgs->rend() && !message; ++it)
        if (string_at(*it, "role") == "assistant") message = &*it;
  }
  if (!message)
    if (const Json* turn = last_of_type(events, "turn_end"))
      if (const Json* m = member(*turn, "message"); m && string_at(*m, "role") == "assistant") message = m;
  if (message) {
    // The content is either a plain string or a list of parts. In a list only parts of type "text"
    // count, and they are joined by line breaks.
    if (const Json* content = member(*message, "content")) {
      if (content->is_string()) {
        r.final_text = content->get<std::string>();
      } else if (content->is_array()) {
        std::vector<std::string> parts;
        for (const Json& el : *content)
          if (string_at(el, "type") == "text")
            if (auto t = string_at(el, "text")) parts.push_back(*t);
        if (!parts.empty()) r.final_text = joined(parts, "\n");
      }
    }
  }
  std::optional<std::string> error;
  // An error event comes before the message's stop reason. Either one marks a failure even without
  // words, in which case a fixed text is used.
  if (const Json* e = last_of_type(events, "error")) {
    error = text_under(*e, {"message"});
    if (!error) error = "error";
  } else if (message && string_at(*message, "stopReason") == "error") {
    error = text_under(*message, {"errorMessage"});
    if (!error) error = "stopReason: error";
  }
  // Usage is taken from the turns only. The messages inside "agent_end" are not counted as well,
  // which would add the same turns twice.
  for (const Json& e : events) {
    if (type_of(e) != "turn_end") continue;
    const Json* m = member(e, "message");
    add(r.usage, usage_of(m ? member(*m, "usage") : nullptr, {"input", "cacheRead", "cacheWrite"}, {"output"}));
  }
  r.is_error = error.has_value();
  r.error = error ? error : r.final_text;
  r.finished = any_of_type(events, "agent_end");
  r.parsed = !events.empty();
  return r;
}

// Collects string values at every depth, but not the keys. Arrays keep their order, while the
// members of an object come in key order, since that is how this JSON type stores them.
void gather(const Json& j, std::vector<std::string>& into) {
  if (j.is_string()) into.push_back(j.get<std::string>());
  else if (j.is_array() || j.is_object())
    for (const Json& el : j) gather(el, into);
}

Reading read_events(std::string_view out) {
  const auto values = embedded(out);
  if (values.empty()) return plain(out);
  std::vector<std::string> strings;
  for (const Json& v : values) gather(v, strings);
  Reading r;
  // The last string that contains a JSON object becomes the answer, with the text around that
  // object still in it; spoken_answer cuts the object out later. Without such a string the reading
  // has no answer.
  for (auto it = strings.rbegin(); it != strings.rend(); ++it)
    if (last_json_object(*it)) {
      r.final_text = *it;
      break;
    }
  return r;
}

bool is_frame_line(std::string_view line) {
  // On a blank line the search gives npos, and substr would throw for it. Capping it at the line's
  // size gives an empty view instead.
  const std::string_view t = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  return t.starts_with("File \"") && t.find("\", line ") != std::string_view::npos;
}

bool is_traceback_head(std::string_view line) {
  const std::string_view t = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  return t.starts_with("Traceback (most recent call last)");
}

bool is_stack_line(std::string_view line) {
  // "at " counts as a stack frame only on an indented line, so a message that starts with the word
  // is kept. The line must hold something besides blanks, or substr would throw; last_three_kept
  // makes sure of that by dropping blank lines first.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    const std::string_view rest = line.substr(line.find_first_not_of(" \t"));
    if (rest.starts_with("at ")) return true;
  }
  return is_frame_line(line) || is_traceback_head(line);
}

std::optional<std::string> last_three_kept(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : text::lines(text)) {
    const std::size_t end = line.find_last_not_of(" \t\r\n\f\v");
    if (end == std::string_view::npos) continue;
    // Only the end is trimmed, because is_stack_line needs the indentation.
    line = line.substr(0, end + 1);
    if (is_stack_line(line)) continue;
    kept.emplace_back(line);
  }
  if (kept.empty()) return std::nullopt;
  // The count is capped at the number of kept lines so that the iterator does not step before the
  // beginning: with two lines both are taken. Their order is unchanged.
  std::vector<std::string> tail(kept.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, kept.size())),
                                kept.end());
  return joined(tail, "\n");
}

// Looks for the digits with no letter or digit on either side: "http 401:" matches 401, while
// "4010" and "a401" do not. It tries later places too, so "4010 then 401" matches.
bool standalone_number(std::string_view text, std::string_view digits) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t at = text.find(digits); at != std::string_view::npos; at = text.find(digits, at + 1)) {
    const bool before = at > 0 && alnum(text[at - 1]);
    const bool after = at + digits.size() < text.size() && alnum(text[at + digits.size()]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

Reading read(PrintedForm form, const Output& output) {
  switch (form) {
    case PrintedForm::text: return plain(output.out);
    case PrintedForm::result_json: return read_result(output.out, false);
    case PrintedForm::result_json_codebuddy: return read_result(output.out, true);
    case PrintedForm::codex_events: return read_codex(output.out);
    case PrintedForm::antigravity: return read_antigravity(output.out);
    case PrintedForm::openclaw: return read_openclaw(output.out);
    case PrintedForm::copilot: return read_copilot(output.out);
    case PrintedForm::opencode: return read_opencode(output.out);
    case PrintedForm::pi: return read_pi(output.out);
    case PrintedForm::events: return read_events(output.out);
  }
  // Reached only with a value outside the named forms; it gives an empty reading.
  return {};
}

bool ended_well(PrintedForm form, const Output& output) { return !read(form, output).is_error; }

std::optional<std::string> spoken_answer(PrintedForm form, const Output& output) {
  const Reading r = read(form, output);
  if (!r.final_text) return std::nullopt;
  // Copied into a string because the view points into `r`, which ends with this function.
  if (auto obj = last_json_object(*r.final_text)) return std::string(*obj);
  return std::nullopt;
}

// Gathers the words to show for a run. The reader's own error text comes first, then standard
// error, and the raw output only when nothing in it was parsed. `error` may hold the answer of a
// successful run, so a result here does not mean that the run failed.
std::optional<std::string> said(PrintedForm form, const Output& output) {
  const Reading r = read(form, output);
  std::optional<std::string> words;
  if (r.error) words = last_three_kept(*r.error);
  // For this form the first useful line of standard error is taken, not the last three.
  if (!words && form == PrintedForm::result_json_codebuddy) {
    for (std::string_view line : text::lines(output.err)) {
      const std::string t = trimmed(line);
      if (t.empty() || is_frame_line(t) || t.starts_with("Traceback (most recent call last)")) continue;
      words = t;
      break;
    }
  }
  if (!words) words = last_three_kept(output.err);
  if (!words && !r.parsed) words = last_three_kept(output.out);
  std::vector<std::string> parts;
  if (words) parts.push_back(*words);
  // Notes follow the words, and they are enough for a result when no words were found.
  parts.insert(parts.end(), r.notes.begin(), r.notes.end());
  if (parts.empty()) return std::nullopt;
  return joined(parts, "\n");
}

// Finds the last outermost object. After a match the search goes on behind it, so objects nested
// inside are not returned on their own. After a failed brace it tries the next one: in `a {x
// {"b":1}` the first never closes and the second gives {"b":1}. The view points into `text`.
std::optional<std::string_view> last_json_object(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t at = text.find('{');
  while (at != std::string_view::npos) {
    if (auto v = value_at(text, at); v && v->first.is_object()) {
      last = text.substr(at, v->second - at);
      at = text.find('{', v->second);
    } else {
      at = text.find('{', at + 1);
    }
  }
  return last;
}

// The first class that matches wins, and within a class the numbers are tried before the words.
// "429 unauthorized" gives "auth", because that class stands before "rate_limited". The returned
// view points to a literal and stays valid.
std::string_view kind_of(std::string_view failure_text) {
  // The text is lowered once, so the words in the table must be written in lower case to match.
  std::string low(failure_text);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Class {
    std::string_view name;
    std::vector<std::string_view> numbers;
    std::vector<std::string_view> words;
  };
  // Built on the first call and then shared. Order matters when classes are added or moved, since
  // a text may fit several. Words are matched as parts of the text, so "authenticat" covers both
  // "authenticate" and "authentication".
  static const std::array<Class, 4> classes{{
      {"auth",
       {"401", "403"},
       {"unauthorized", "unauthenticated", "authenticat", "not logged in", "/login", "auth type", "api key", "api_key",
        "credential", "forbidden"}},
      {"rate_limited",
       {"429"},
       {"rate limit", "rate_limit", "ratelimit", "too many requests", "quota", "usage limit", "resource_exhausted"}},
      {"overloaded", {"529", "503"}, {"overloaded", "over capacity", "unavailable"}},
      {"not_found",
       {"404"},
       {"not found", "not_found", "not exist", "unrecognized_model", "unknown model", "valid model"}},
  }};
  for (const Class& c : classes) {
    for (auto n : c.numbers)
      if (standalone_number(low, n)) return c.name;
    for (auto w : c.words)
      if (low.find(w) != std::string::npos) return c.name;
  }
  return "other";
}

}  // namespace core::intelligence::printed

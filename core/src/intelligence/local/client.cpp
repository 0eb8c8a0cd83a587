/*
 * Puts a question into a chat request, posts it and digs the answer out of the first choice's
 * message. Model::answer narrows what reply returns; Http::reply builds its body with request and
 * sends it through post, as tokens does with its own body. A failed post ends the call at once,
 * and only content that does not parse as JSON is asked for again. Http stores views and
 * references, so the strings, transport, clock and log handed to it must outlive it. whole_items
 * needs no server and works on text alone.
 */
#include "intelligence/local/client.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "intelligence/endpoint/forms.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::local::client {

using log::Cause;
using log::Value;

namespace {

// Parses without exceptions: bad text comes back as a discarded value, which becomes none. Empty
// text is not JSON either, so it ends up the same way.
std::optional<json::Json> lenient(std::string_view text) {
  auto j = json::Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A usage count as logged: non-negative integers only, at most the largest signed 64-bit number.
std::optional<Value> count_of(const json::Json& usage, const char* key) {
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  // Unsigned values are taken first because is_number_integer also holds for them, and reading
  // 2^63 as signed would turn it negative and lose the count.
  if (it->is_number_unsigned()) {
    return Value::capped(it->get<std::uint64_t>());
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return Value::count(it->get<std::int64_t>());
  return std::nullopt;
}

// Returns a view of a literal, never of the argument, so the result stays valid after the caller's
// temporary string is gone. Unlisted reasons become "other", which keeps the logged words a closed
// set.
std::string_view finish_word(const std::string& reason) {
  for (std::string_view w : {"stop", "length", "tool_calls", "content_filter"})
    if (reason == w) return w;
  return "other";
}

}  // namespace

// Callers must tell three outcomes apart: a Failure, none for content that was not JSON, and a
// value. Content that is the word null counts as a value, holding JSON null.
std::expected<std::optional<json::Json>, Failure> Model::answer(std::string_view name, std::string_view prompt,
                                                                const json::Json& schema, std::uint32_t max_tokens) {
  auto content = reply(name, prompt, schema, max_tokens);
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto* j = std::get_if<Content::Json>(&content->value)) return std::move(j->value);
  return std::nullopt;
}

json::Json request(std::string_view name, std::string_view prompt, const json::Json& schema, std::uint32_t max_tokens) {
  json::Json message = json::Json::object();
  message["role"] = "user";
  message["content"] = std::string(prompt);
  json::Json inner = json::Json::object();
  inner["name"] = std::string(name);
  inner["schema"] = schema;
  json::Json format = json::Json::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(inner);
  json::Json body = json::Json::object();
  body["model"] = "local";
  body["messages"] = json::Json::array({std::move(message)});
  body["max_tokens"] = max_tokens;
  // Above zero, so the identical body sent on a second try can still bring a different answer.
  body["temperature"] = 0.3;
  body["response_format"] = std::move(format);
  return body;
}

std::expected<json::Json, Failure> Http::post(std::string_view path, const json::Json& body,
                                              std::chrono::seconds limit) const {
  const std::string url = std::string(base_) + std::string(path);
  endpoint::Headers headers{{"content-type", "application/json"}};
  if (!key_.empty()) headers.push_back({"Authorization", "Bearer " + std::string(key_)});
  // The replace handler writes invalid UTF-8 in a prompt as U+FFFD; with the default handler dump
  // would throw.
  auto response =
      transport_.post(url, headers, body.dump(-1, ' ', false, json::Json::error_handler_t::replace), limit);
  if (!response) return std::unexpected(Failure::call(response.error().cause(), response.error().text()));
  const std::string text = text::utf8::replaced(response->body);
  // The status is looked at before the body is parsed, so an error page that is not JSON is still
  // reported with its HTTP status. Anything but 200 is a failure, other 2xx codes included.
  if (response->status != 200)
    return std::unexpected(Failure::call(Cause::make("http").http(response->status),
                                         fmt::format("HTTP {}: {}", response->status, endpoint::one_line(text))));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(Failure::call(Cause::make("not_json"), fmt::format("{}: {}", path, parsed.error().message())));
  return std::move(*parsed);
}

std::expected<Content, Failure> Http::reply(std::string_view name, std::string_view prompt, const json::Json& schema,
                                            std::uint32_t max_tokens) {
  const json::Json body = request(name, prompt, schema, max_tokens);
  std::string content;
  // Each try is given the full chat_limit, so one question may take up to 2 × 1200 seconds.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto began = std::chrono::steady_clock::now();
    auto got = post("/v1/chat/completions", body, chat_limit);
    if (!got) return std::unexpected(std::move(got.error()));
    const json::Json& r = *got;
    // Points into this try's response and must not be used after the iteration ends.
    const json::Json* first = nullptr;
    if (r.is_object())
      if (auto c = r.find("choices"); c != r.end() && c->is_array() && !c->empty()) first = &(*c)[0];
    // Without this, a second response that lacks content would be judged by the first one's text.
    content.clear();
    if (first && first->is_object())
      if (auto m = first->find("message"); m != first->end() && m->is_object())
        if (auto t = m->find("content"); t != m->end() && t->is_string()) content = t->get<std::string>();
    // A missing message or a content that is not a string leaves the text empty, so it fails here
    // and is treated like any answer that is not JSON.
    auto parsed = lenient(content);
    if (run_log_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      log::Fields fields{{"task", Value::code(task_)},
                         {"step", Value::code(name)},
                         {"ms", Value::ms(static_cast<std::uint64_t>(ms.count()))}};
      // A response without usage gives a null value, for which count_of returns none, so the token
      // fields are left out and not logged as zero.
      const json::Json usage = r.is_object() && r.contains("usage") ? r["usage"] : json::Json();
      if (auto n = count_of(usage, "prompt_tokens")) fields.emplace_back("input_tokens", *n);
      if (auto n = count_of(usage, "completion_tokens")) fields.emplace_back("output_tokens", *n);
      if (first && first->is_object())
        if (auto f = first->find("finish_reason"); f != first->end() && f->is_string())
          fields.emplace_back("finish", Value::code(finish_word(f->get<std::string>())));
      if (!parsed) fields.emplace_back("error", Value::code("not_json"));
      run_log_->event(clock_, "local_call", fields);
    }
    if (parsed) return Content{Content::Json{std::move(*parsed)}};
  }
  // Reached only after two unparsable answers; the text is that of the second.
  return Content{Content::Text{std::move(content)}};
}

// The count is the length of the returned array; its elements are not examined. A reply without
// the array is a failure, so it cannot be mistaken for a text of zero tokens.
std::expected<std::size_t, Failure> Http::tokens(std::string_view text) {
  json::Json body = json::Json::object();
  body["content"] = std::string(text);
  auto got = post("/tokenize", body, tokenize_limit);
  if (!got) return std::unexpected(std::move(got.error()));
  if (got->is_object())
    if (auto t = got->find("tokens"); t != got->end() && t->is_array()) return t->size();
  return std::unexpected(Failure::call(Cause::make("reply"), "/tokenize: no tokens"));
}

// Scans once, remembering the last cut point and the brackets open there. For {"a":[{"b":1},{"b":2
// the first inner } leaves { and [ open, so the cut falls after it and the result is
// {"a":[{"b":1}]}. An array of plain strings or numbers offers no cut point.
std::optional<json::Json> whole_items(std::string_view text) {
  std::vector<char> stack;
  std::optional<std::pair<std::size_t, std::vector<char>>> cut;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets inside strings must not count, and an escaped quote must not end the string. Going
    // byte by byte is fine in UTF-8, as bytes of multi-byte characters never equal these ASCII
    // ones.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
    } else if (c == '}' || c == ']') {
      if (stack.empty()) return std::nullopt;
      // The kinds are not compared; a mismatched pair before the cut makes the final parse fail,
      // which gives none.
      stack.pop_back();
      if (!stack.empty() && stack.back() == '[') cut.emplace(i + 1, stack);
    }
  }
  if (!cut) return std::nullopt;
  std::string closed(text.substr(0, cut->first));
  // The innermost bracket has to close first, hence the reverse order.
  for (auto it = cut->second.rbegin(); it != cut->second.rend(); ++it) closed += *it == '{' ? '}' : ']';
  return lenient(closed);
}

}  // namespace core::intelligence::local::client

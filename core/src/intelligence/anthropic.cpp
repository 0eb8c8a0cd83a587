/*
 * Builds the address, headers and JSON body of a request in the messages wire form, and turns the
 * response into text and token counts or a CallError. The functions share no state: the request
 * side only builds strings and JSON, while reply reads the document once and picks values from it
 * by pointer. A string that is absent or of another type is read as empty, so a malformed document
 * does not throw there.
 */
#include "intelligence/anthropic.hpp"

#include <fmt/format.h>

#include "intelligence/endpoint/json_reply.hpp"

namespace core::intelligence::anthropic {

namespace {
namespace jr = endpoint::json_reply;

std::string string_at(const json::Json& doc, std::string_view pointer) {
  const json::Json* v = jr::at(doc, pointer);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Works byte by byte. The unsigned char keeps bytes above 127 positive, so each gives two hex
// digits: a space becomes %20 and é becomes %C3%A9.
std::string percent_encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}
}  // namespace

std::string url(std::string_view e) {
  const std::string_view base = endpoint::trimmed_base(e);
  if (base.ends_with("/v1/messages")) return std::string(base);
  if (base.ends_with("/v1")) return std::string(base) + "/messages";
  return std::string(base) + "/v1/messages";
}

std::string models_url(std::string_view e, const std::optional<std::string>& cursor) {
  std::string_view base = endpoint::trimmed_base(e);
  // 12 is the length of "/v1/messages" and 3 that of "/v1", so a base written in either form or
  // bare leads to the same list address.
  if (base.ends_with("/v1/messages")) base.remove_suffix(12);
  else if (base.ends_with("/v1")) base.remove_suffix(3);
  std::string out = std::string(base) + "/v1/models?limit=1000";
  if (cursor) out += "&after_id=" + percent_encoded(*cursor);
  return out;
}

endpoint::Headers headers(const std::optional<std::string>& key) {
  endpoint::Headers h{{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  if (key) h.push_back({"x-api-key", *key});
  return h;
}

std::string body(std::string_view model, const std::vector<endpoint::Message>& messages) {
  json::Json b = json::Json::object();
  b["model"] = std::string(model);
  b["max_tokens"] = 16000;
  b["messages"] = jr::messages(messages);
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  return b.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::expected<endpoint::Reply, CallError> reply(const endpoint::Response& response) {
  const jr::Read r = jr::read(response);
  // Tested before the document is required, since an error response need not be JSON: type and
  // message then stay empty and r.text is still passed on.
  if (response.status < 200 || response.status > 299) {
    std::string type, message;
    if (r.doc) {
      type = string_at(*r.doc, "/error/type");
      message = string_at(*r.doc, "/error/message");
    }
    return std::unexpected(endpoint::status_error(response.status, type + " " + message, message, r.text));
  }
  if (!r.doc) return std::unexpected(CallError(CallError::Failed{endpoint::one_line(r.text)}));
  const std::string stop = string_at(*r.doc, "/stop_reason");
  // Checked before the content, so a cut-off answer fails even when it holds text, and a refusal
  // without text still reports its stop reason.
  if (stop == "max_tokens" || stop == "refusal") return std::unexpected(CallError(CallError::Failed{"stop_reason: " + stop}));
  const json::Json* content = jr::at(*r.doc, "/content");
  if (!content || !content->is_array()) return std::unexpected(CallError(CallError::Failed{endpoint::one_line(r.text)}));
  endpoint::Reply out;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto text = part.find("text");
    if (type != part.end() && *type == "text" && text != part.end() && text->is_string())
      out.text += text->get<std::string>();
  }
  if (out.text.empty()) return std::unexpected(CallError(CallError::Failed{"no text in the answer"}));
  out.input_tokens = jr::count(*r.doc, "/usage/input_tokens");
  out.output_tokens = jr::count(*r.doc, "/usage/output_tokens");
  return out;
}

}  // namespace core::intelligence::anthropic

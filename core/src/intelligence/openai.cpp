/*
 * Builds the address, headers and body of a chat completions request and turns the HTTP response
 * into a reply or a CallError. The functions keep no state and send nothing themselves.
 */
#include "intelligence/openai.hpp"

#include "intelligence/endpoint/json_reply.hpp"

namespace core::intelligence::openai {

namespace {
namespace jr = endpoint::json_reply;
constexpr std::string_view chat_path = "/chat/completions";
}  // namespace

// Accepts a base with or without the path: "h/v1" and "h/v1/chat/completions" both give the
// latter.
std::string url(std::string_view e) {
  const std::string_view base = endpoint::trimmed_base(e);
  if (base.ends_with(chat_path)) return std::string(base);
  return std::string(base) + std::string(chat_path);
}

// Removes the chat path first, so both forms above give "h/v1/models".
std::string models_url(std::string_view e) {
  std::string_view base = endpoint::trimmed_base(e);
  if (base.ends_with(chat_path)) base.remove_suffix(chat_path.size());
  return std::string(base) + "/models";
}

// Without a key no authorization header is sent at all, rather than an empty one.
endpoint::Headers headers(const std::optional<std::string>& key) {
  endpoint::Headers h{{"content-type", "application/json"}};
  if (key) h.push_back({"authorization", "Bearer " + *key});
  return h;
}

std::string body(std::string_view model, const std::vector<endpoint::Message>& messages) {
  json::Json b = json::Json::object();
  b["model"] = std::string(model);
  b["messages"] = jr::messages(messages);
  // Invalid UTF-8 in a message is replaced; the default handler would throw.
  return b.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::expected<endpoint::Reply, CallError> reply(const endpoint::Response& response) {
  const jr::Read r = jr::read(response);
  if (response.status < 200 || response.status > 299) {
    std::optional<std::string> code, type, message;
    if (r.doc) {
      // Looks in the nested "error" object first, then at the top level.
      code = jr::as_text(jr::at(*r.doc, "/error/code"));
      if (!code) code = jr::as_text(jr::at(*r.doc, "/code"));
      type = jr::as_text(jr::at(*r.doc, "/error/type"));
      message = jr::as_text(jr::at(*r.doc, "/error/message"));
      if (!message) message = jr::as_text(jr::at(*r.doc, "/message"));
    }
    std::string code_text = code.value_or("");
    // Code "a" and type "b" give "a b"; a type alone gives "b".
    if (type) code_text += code ? " " + *type : *type;
    return std::unexpected(endpoint::status_error(
        response.status, code_text, message ? std::optional<std::string_view>(*message) : std::nullopt, r.text));
  }
  if (!r.doc) return std::unexpected(CallError(CallError::Failed{endpoint::one_line(r.text)}));
  const json::Json* content = jr::at(*r.doc, "/choices/0/message/content");
  // A missing or null content is a failure carrying the response text, while an empty string
  // passes as a reply.
  if (!content || !content->is_string())
    return std::unexpected(CallError(CallError::Failed{endpoint::one_line(r.text)}));
  endpoint::Reply out;
  out.text = content->get<std::string>();
  out.input_tokens = jr::count(*r.doc, "/usage/prompt_tokens");
  out.output_tokens = jr::count(*r.doc, "/usage/completion_tokens");
  out.reasoning_tokens = jr::count(*r.doc, "/usage/completion_tokens_details/reasoning_tokens");
  return out;
}

}  // namespace core::intelligence::openai

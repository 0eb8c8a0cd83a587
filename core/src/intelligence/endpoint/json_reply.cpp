/*
 * Turns a response body into JSON that is queried by pointer, where a missing or unfit value comes
 * back as nothing instead of an exception, and builds the message array of a request.
 */
#include "intelligence/endpoint/json_reply.hpp"

#include "text/utf8.hpp"

namespace core::intelligence::endpoint::json_reply {

Read read(const Response& response) {
  Read r{text::utf8::replaced(response.body), std::nullopt};
  json::Json doc = json::Json::parse(r.text, nullptr, false);
  if (!doc.is_discarded()) r.doc = std::move(doc);
  return r;
}

// The result points into doc and must not be used after it is gone. A malformed pointer, such as
// one without its leading slash, throws in the library and ends as nothing.
const json::Json* at(const json::Json& doc, std::string_view pointer) {
  try {
    const json::Json::json_pointer p{std::string(pointer)};
    if (!doc.contains(p)) return nullptr;
    return &doc.at(p);
  } catch (const json::Json::exception&) {
    return nullptr;
  }
}

std::optional<std::uint64_t> count(const json::Json& doc, std::string_view pointer) {
  const json::Json* v = at(doc, pointer);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> as_text(const json::Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // Replacing broken UTF-8 keeps dump from throwing on it.
  return v->dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

json::Json messages(const std::vector<Message>& turns) {
  json::Json out = json::Json::array();
  for (const auto& m : turns) {
    json::Json one = json::Json::object();
    one["role"] = m.role == Role::user ? "user" : "assistant";
    one["content"] = m.text;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace core::intelligence::endpoint::json_reply

/*
 * Sends a chat request, lists an endpoint's models and checks that it serves a given one. The
 * endpoint's host picks one of the two wire forms, and with it the URL and headers; whether the
 * key may travel there is checked before the transport is used. The key is taken out of the raw
 * body before it is read, and out of the result again in the public functions. The model check
 * builds on the other two: a listing decides if there is one, otherwise a tiny chat call does.
 */
#include "intelligence/endpoint/call.hpp"

#include <algorithm>

#include "intelligence/anthropic.hpp"
#include "intelligence/endpoint/json_reply.hpp"
#include "intelligence/openai.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::endpoint {

namespace {

// A key goes only where it cannot be read on the way.
std::optional<CallError> refused_in_clear(std::string_view url, const std::optional<std::string>& key) {
  if (!key || key_may_go_to(url)) return std::nullopt;
  return CallError(CallError::Unreachable{log::Cause::make("insecure_url"),
                                          "a key is sent only over https, or over http to this computer or a "
                                          "private network"});
}

std::optional<std::string> trimmed_string(const json::Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  std::string t(text::trim_white_space(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// What a service says back is kept and shown only without the key: the raw
// body before it is read, and every text read from it, once JSON or the
// service's own escapes are undone.
struct Scrub {
  // A reference, not a copy: the optional given here must outlive the Scrub.
  const std::optional<std::string>& key;

  std::string operator()(std::string_view text) const { return scrubbed(text, key); }
  CallError operator()(const CallError& error) const { return scrubbed(error, key); }
  // An error is rebuilt with its text scrubbed, a value is changed in place by the overload for
  // its type. A new result type therefore needs an overload that takes it by reference.
  template <class T>
  std::expected<T, CallError> operator()(std::expected<T, CallError> got) const {
    if (!got) return std::unexpected((*this)(got.error()));
    (*this)(*got);
    return got;
  }
  void operator()(Reply& reply) const { reply.text = (*this)(reply.text); }
  void operator()(std::optional<std::vector<Listed>>& listed) const {
    if (!listed) return;
    for (auto& l : *listed) {
      l.id = (*this)(l.id);
      if (l.name) l.name = (*this)(*l.name);
    }
  }
};

std::expected<Reply, CallError> exchange(const Transport& transport, std::string_view endpoint, const Scrub& scrub,
                                         std::string_view model, const std::vector<Message>& messages,
                                         std::chrono::seconds limit) {
  const std::optional<std::string>& key = scrub.key;
  const bool anthropic = speaks_anthropic(endpoint);
  const std::string url = anthropic ? anthropic::url(endpoint) : openai::url(endpoint);
  if (auto refused = refused_in_clear(url, key)) return std::unexpected(std::move(*refused));
  auto response = anthropic ? transport.post(url, anthropic::headers(key), anthropic::body(model, messages), limit)
                            : transport.post(url, openai::headers(key), openai::body(model, messages), limit);
  // The transport's own text goes back unscrubbed here, because call scrubs the error on its way
  // out.
  if (!response) return std::unexpected(response.error());
  response->body = scrub(response->body);
  return anthropic ? anthropic::reply(*response) : openai::reply(*response);
}

std::expected<std::optional<std::vector<Listed>>, CallError> listing(const Transport& transport,
                                                                     std::string_view endpoint, const Scrub& scrub) {
  const std::optional<std::string>& key = scrub.key;
  const bool anthropic = speaks_anthropic(endpoint);
  const Headers headers = anthropic ? anthropic::headers(key) : openai::headers(key);
  std::vector<Listed> listed;
  std::optional<std::string> cursor;
  // The cap ends a listing whose cursors go round in a circle, such as a, b, a, b, which the
  // comparison with the previous cursor below does not notice. What was gathered by then is still
  // returned.
  for (int request = 0; request < 50; ++request) {
    const std::string url = anthropic ? anthropic::models_url(endpoint, cursor) : openai::models_url(endpoint);
    if (auto refused = refused_in_clear(url, key)) return std::unexpected(std::move(*refused));
    auto response = transport.get(url, headers, listing_limit);
    if (!response) return std::unexpected(response.error());
    // This has to come before one_line shortens the text to 300 characters: a key cut by that
    // limit would no longer match as a whole, and its first part would stay.
    response->body = scrub(response->body);
    const json_reply::Read r = json_reply::read(*response);
    const std::uint16_t status = response->status;
    if (status < 200 || status > 299) {
      // These statuses mean that there is no listing, not that the call failed, so check_model
      // goes on to its probe.
      if (status == 404 || status == 405 || status == 501) return std::nullopt;
      const std::string text = "HTTP " + std::to_string(status) + ": " + one_line(r.text);
      if (status == 401 || status == 403) return std::unexpected(CallError(CallError::BadKey{text}));
      return std::unexpected(CallError(CallError::Failed{text}));
    }
    const json::Json* data = r.doc ? json_reply::at(*r.doc, "/data") : nullptr;
    if (!data || !data->is_array()) return std::unexpected(CallError(CallError::Failed{one_line(r.text)}));
    for (const auto& item : *data) {
      if (!item.is_object()) continue;
      auto id = trimmed_string(item, "id");
      if (!id) continue;
      if (std::any_of(listed.begin(), listed.end(), [&](const Listed& l) { return l.id == *id; })) continue;
      std::optional<std::string> name;
      // The first name that differs from the id wins. With id m1, display_name m1 and name Model
      // One, the first is passed over and Model One is kept.
      for (const char* k : {"display_name", "name"}) {
        auto n = trimmed_string(item, k);
        if (n && *n != *id) {
          name = std::move(n);
          break;
        }
      }
      listed.push_back(Listed{std::move(*id), std::move(name)});
    }
    if (!anthropic) break;
    // r.doc holds a value here, since data was found in it above.
    const json::Json* more = json_reply::at(*r.doc, "/has_more");
    const json::Json* last = json_reply::at(*r.doc, "/last_id");
    if (!more || !more->is_boolean() || !more->get<bool>() || !last || !last->is_string()) break;
    std::string next = last->get<std::string>();
    if (cursor && next == *cursor) break;
    cursor = std::move(next);
  }
  if (listed.empty()) return std::nullopt;
  return listed;
}

}  // namespace

std::expected<Reply, CallError> call(const Transport& transport, std::string_view endpoint,
                                     const std::optional<std::string>& key, std::string_view model,
                                     const std::vector<Message>& messages, std::chrono::seconds limit) {
  const Scrub scrub{key};
  return scrub(exchange(transport, endpoint, scrub, model, messages, limit));
}

std::expected<std::optional<std::vector<Listed>>, CallError> list_models(const Transport& transport,
                                                                         std::string_view endpoint,
                                                                         const std::optional<std::string>& key) {
  const Scrub scrub{key};
  return scrub(listing(transport, endpoint, scrub));
}

// The empty return is success. A listing settles the matter without a chat call, whether it holds
// the model or lacks it; only an endpoint that lists nothing is probed. Ids are compared exactly,
// case included.
std::expected<void, ModelCheck> check_model(const Transport& transport, std::string_view endpoint,
                                            const std::optional<std::string>& key, std::string_view model) {
  auto listed = list_models(transport, endpoint, key);
  if (!listed) return std::unexpected(ModelCheck(ModelCheck::Call{std::move(listed.error())}));
  if (*listed) {
    for (const auto& l : **listed)
      if (l.id == model) return {};
    return std::unexpected(ModelCheck(ModelCheck::NotListed{}));
  }
  // The words of the reply are not looked at, it is enough that one came. The wait is the
  // listing's 120 seconds, not answer_limit.
  auto probe = call(transport, endpoint, key, model, {Message{Role::user, "Reply with the single word OK and nothing else."}},
                    listing_limit);
  if (probe) return {};
  // said drops the status head: HTTP 404: no such model is passed on as no such model.
  if (std::holds_alternative<CallError::BadModel>(probe.error().value()))
    return std::unexpected(ModelCheck(ModelCheck::Refused{probe.error().said()}));
  return std::unexpected(ModelCheck(ModelCheck::Call{std::move(probe.error())}));
}

}  // namespace core::intelligence::endpoint

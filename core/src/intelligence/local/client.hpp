#pragma once
// The local chat client: every question of the on-device passes is one
// schema-constrained chat request to the running server, read back as JSON
// (asked once more when the content was not JSON), each try logged as
// `local_call` in the meeting's run log; token counts come from the server's
// own tokenizer; the whole items of an answer the length limit cut off can be
// rescued.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clock.hpp"
#include "intelligence/endpoint/call.hpp"
#include "intelligence/local/failure.hpp"
#include "json/strict.hpp"
#include "log/run_log.hpp"

namespace core::intelligence::local::client {

// The answer as JSON, or its raw text when it was not JSON on both tries.
struct Content {
  struct Json { json::Json value; };
  struct Text { std::string text; };
  std::variant<Json, Text> value;
};

class Model {
 public:
  virtual ~Model() = default;
  [[nodiscard]]
  virtual std::expected<Content, Failure> reply(std::string_view name, std::string_view prompt, const json::Json& schema,
                                                std::uint32_t max_tokens) = 0;
  // The same, an answer that is not JSON given as none.
  [[nodiscard]]
  std::expected<std::optional<json::Json>, Failure> answer(std::string_view name, std::string_view prompt,
                                                           const json::Json& schema, std::uint32_t max_tokens);
  [[nodiscard]] virtual std::expected<std::size_t, Failure> tokens(std::string_view text) = 0;
};

inline constexpr std::chrono::seconds chat_limit{1200};
inline constexpr std::chrono::seconds tokenize_limit{60};

// Borrows what it is given for the time of its calls.
class Http : public Model {
 public:
  // `base` is "http://127.0.0.1:<port>"; `key` the server's key of this start (empty: none sent).
  Http(std::string_view base, std::string_view key, const endpoint::Transport& transport, const clock::Clock& clock,
       std::string_view task, const log::RunLog* run_log)
      : base_(base), key_(key), transport_(transport), clock_(clock), task_(task), run_log_(run_log) {}

  [[nodiscard]]
  std::expected<Content, Failure> reply(std::string_view name, std::string_view prompt, const json::Json& schema,
                                        std::uint32_t max_tokens) override;
  [[nodiscard]] std::expected<std::size_t, Failure> tokens(std::string_view text) override;

  [[nodiscard]]
  std::expected<json::Json, Failure> post(std::string_view path, const json::Json& body, std::chrono::seconds limit) const;

 private:
  std::string_view base_;
  std::string_view key_;
  const endpoint::Transport& transport_;
  const clock::Clock& clock_;
  std::string_view task_;
  const log::RunLog* run_log_;
};

// The chat request's body, keys in their fixed order.
json::Json request(std::string_view name, std::string_view prompt, const json::Json& schema, std::uint32_t max_tokens);

// The longest beginning of `text` that ends right after a whole object or
// array inside an array, its open brackets closed, parsed; none without one.
std::optional<json::Json> whole_items(std::string_view text);

}  // namespace core::intelligence::local::client

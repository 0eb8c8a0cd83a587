#pragma once
// Sending the requests of the two wire forms: one chat call, the listing of an
// endpoint's models and the check that it serves a model. HTTP itself is the
// program's: the core only sees the Transport.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "intelligence/endpoint/forms.hpp"

namespace core::intelligence::endpoint {

// Every status comes back as a Response with its body; no response at all is
// CallError::Unreachable. Shared between threads.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]]
  virtual std::expected<Response, CallError> post(const std::string& url, const Headers& headers,
                                                  const std::string& body, std::chrono::seconds limit) const = 0;
  [[nodiscard]]
  virtual std::expected<Response, CallError> get(const std::string& url, const Headers& headers,
                                                 std::chrono::seconds limit) const = 0;
};
using SharedTransport = std::shared_ptr<const Transport>;

inline constexpr std::chrono::seconds answer_limit{600};
inline constexpr std::chrono::seconds listing_limit{120};

[[nodiscard]]
std::expected<Reply, CallError> call(const Transport& transport, std::string_view endpoint,
                                     const std::optional<std::string>& key, std::string_view model,
                                     const std::vector<Message>& messages, std::chrono::seconds limit);

struct Listed {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const Listed&) const = default;
};

// The models listed, nothing when the endpoint has no listing or lists none.
[[nodiscard]]
std::expected<std::optional<std::vector<Listed>>, CallError> list_models(const Transport& transport,
                                                                         std::string_view endpoint,
                                                                         const std::optional<std::string>& key);

class ModelCheck {
 public:
  struct Call { CallError error; };
  struct NotListed {};
  struct Refused { std::string text; };
  using Value = std::variant<Call, NotListed, Refused>;
  ModelCheck(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }

 private:
  Value v_;
};

[[nodiscard]]
std::expected<void, ModelCheck> check_model(const Transport& transport, std::string_view endpoint,
                                            const std::optional<std::string>& key, std::string_view model);

}  // namespace core::intelligence::endpoint

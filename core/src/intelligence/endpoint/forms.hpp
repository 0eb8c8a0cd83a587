#pragma once
// What one exchange with a chat service is made of, whichever of the two wire
// forms it speaks: headers, turns, the raw response, the answer read from it
// and the failure of the call. Everything here is pure text work.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/cause.hpp"

namespace core::intelligence::endpoint {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

enum class Role { user, assistant };

struct Message {
  Role role = Role::user;
  std::string text;
};

// Any answer the transport had, whatever its status.
struct Response {
  std::uint16_t status = 0;
  std::string body;  // bytes
};

struct Reply {
  std::string text;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
};

class CallError {
 public:
  // No response at all; the cause and text are the transport's.
  struct Unreachable { log::Cause cause; std::string text; };
  struct BadKey { std::string text; };
  struct BadModel { std::string text; };
  // An answer that came but cannot be used; the cause when the transport knows it (a reply too long).
  struct Failed { std::string text; std::optional<log::Cause> cause = std::nullopt; };
  using Value = std::variant<Unreachable, BadKey, BadModel, Failed>;

  CallError(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  // "unreachable", "bad_key", "bad_model" or "failed".
  std::string_view code() const;
  // The text, "HTTP <status>: " included when it came from a refused status.
  const std::string& text() const;
  // The text for people, without its status head.
  std::string said() const;
  log::Cause cause() const;

 private:
  Value v_;
};

// The public host of the messages interface; every other host speaks the
// chat-completions form.
inline constexpr std::string_view anthropic_host = "api.anthropic.com";

// The lowercase host of an endpoint address, possibly empty.
std::string host(std::string_view address);
bool speaks_anthropic(std::string_view address);

// Any text folded to one line of at most 300 characters.
std::string one_line(std::string_view text);

// The text with every copy of the key taken out, as it was sent, as a JSON
// string escapes it and %-encoded to any depth, in any mix: whatever a
// service says back is kept, logged and shown only so.
std::string scrubbed(std::string_view text, const std::optional<std::string>& key);
CallError scrubbed(const CallError& error, const std::optional<std::string>& key);

// A refused status as a failure: "HTTP <status>: <detail>".
CallError status_error(std::uint16_t status, std::string_view code_text, std::optional<std::string_view> message,
                       std::string_view body);

// The address trimmed, without the slashes at its end.
std::string_view trimmed_base(std::string_view address);

// Whether a key may travel to this address: over https, or over plain http
// only to this computer or a private network.
bool key_may_go_to(std::string_view url);

}  // namespace core::intelligence::endpoint

#pragma once
// HTTP for the minutes clients, on libcurl: `Http` for remote services (a
// proxy named in the environment is used), `Direct` for the local server on
// this computer (never through a proxy). Each call is one fresh client: the
// caller's time limit bounds the whole call, every status comes back with its
// body, bodies over 16 MiB are refused as they arrive, only http and https are
// spoken and redirects are handed back, never followed, so a key header never
// travels to a host it was not meant for.
#include <cstddef>
#include <functional>

#include "intelligence/endpoint/call.hpp"

namespace quorvel::intel {

using core::intelligence::endpoint::CallError;
using core::intelligence::endpoint::Headers;
using core::intelligence::endpoint::Response;

inline constexpr std::size_t reply_cap = 16'777'216;

// Whether a call is to stop at once (Ctrl-C); asked while the call waits.
using Stop = std::function<bool()>;

class Http : public core::intelligence::endpoint::Transport {
 public:
  Http() = default;
  // A call the stop check ends within about a second, as a failure.
  explicit Http(Stop stop) : stop_(std::move(stop)) {}
  [[nodiscard]]
  std::expected<Response, CallError> post(const std::string& url, const Headers& headers, const std::string& body,
                                          std::chrono::seconds limit) const override;
  [[nodiscard]]
  std::expected<Response, CallError> get(const std::string& url, const Headers& headers,
                                         std::chrono::seconds limit) const override;

 private:
  Stop stop_;
};

class Direct : public core::intelligence::endpoint::Transport {
 public:
  [[nodiscard]]
  std::expected<Response, CallError> post(const std::string& url, const Headers& headers, const std::string& body,
                                          std::chrono::seconds limit) const override;
  [[nodiscard]]
  std::expected<Response, CallError> get(const std::string& url, const Headers& headers,
                                         std::chrono::seconds limit) const override;
};

// The same calls with a limit finer than seconds, for the tests of the limit.
struct Call {
  bool direct = false;
  const std::string* body = nullptr;  // nothing for a GET
  const Stop* stop = nullptr;         // nothing: the call runs to its end or its limit
};
[[nodiscard]]
std::expected<Response, CallError> exchange(const Call& how, const std::string& url, const Headers& headers,
                                            std::chrono::milliseconds limit);

}  // namespace quorvel::intel

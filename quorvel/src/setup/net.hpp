#pragma once
// What went wrong on the network, as a cause with stable codes that names no
// address, and the one debug line every HTTP call leaves in the machine log.
// Shared by every HTTP user of the program.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "io/error.hpp"
#include "log/cause.hpp"
#include "log/value.hpp"

namespace quorvel::setup {

// One failed call of the HTTP client: its result code (a CURLcode), or, with
// the code 0, an answer with an error status.
struct ClientError {
  int code = 0;
  long status = 0;
  int os_errno = 0;  // the socket's errno when the client read one
  std::string text;  // the client's own words, for logs
};

// The proxy the client takes from the environment for an address, unless
// the exclusion list exempts its host.
struct ProxyInUse {
  std::string address;
};
std::optional<ProxyInUse> proxy_for(std::string_view url);

// Under "net" (an error status under "http"); with the proxy's class and
// where it came from, never its address, when a proxy was in the way.
// `may_proxy`: false for a client told to reach every host directly.
core::log::Cause net_cause(std::string_view url, const ClientError& err, bool may_proxy = true);
// An I/O error met during a call, by its kind, with its errno.
core::log::Cause io_net_cause(const core::io::Error& err);

// How a call ended: an answer's status, or the cause of its failure.
using CallEnd = std::variant<std::uint16_t, core::log::Cause>;
// One debug line: the status or the cause's fields, the extra fields, took_ms.
void log_http(std::string_view component, std::string_view message, std::chrono::steady_clock::time_point started,
              const CallEnd& end, const core::log::Fields& extra = {});

}  // namespace quorvel::setup

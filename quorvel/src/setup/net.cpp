/*
 * Sorts network failures into short stable codes and writes the debug line for an HTTP call. A
 * client result goes through by_code, where socket-like failures are rebuilt as I/O errors and
 * passed to io_net_cause, so both routes give the same code for the same kind of trouble.
 * net_cause then adds the proxy, found by proxy_for from the environment by the client's own
 * rules. The resulting cause, or a plain status, ends up in log_http.
 */
#include "setup/net.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "log/machine.hpp"
#include "platform/env.hpp"
#include "setup/classes.hpp"

namespace quorvel::setup {

namespace {

using core::log::Cause;
using core::io::Kind;

// An unset variable and an empty one look alike, which lets an empty lower-case name fall through
// to the upper-case one.
std::string env(const char* name) { return core::platform::env_text(name).value_or(""); }

// Only ASCII letters change, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host of an address, lower case, without user information, port or brackets.
std::string host_in(std::string_view url) {
  std::string_view rest = url;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest = rest.substr(at + 3);
  // The path is cut off before the search for '@', since an '@' in a path or query would otherwise
  // be taken for the end of the user information.
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host holds colons of its own, so it ends at the bracket and not at the first
  // colon: "[FE80::1]:8080" gives "fe80::1".
  if (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
    return lower(rest.substr(0, rest.find(']')));
  }
  return lower(rest.substr(0, rest.find(':')));
}

// The client's reading of no_proxy: "*", or hosts and domains separated by commas.
bool exempt(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    const auto cut = list.find(',');
    std::string_view item = list.substr(0, cut);
    list = cut == std::string_view::npos ? std::string_view{} : list.substr(cut + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (item.empty()) continue;
    const std::string want = lower(item);
    if (host == want) return true;
    // A domain covers its subdomains only at a dot. For the item ".lan", want is "lan": "nas.lan"
    // matches because the character at 7 - 3 - 1 = 3 is a dot, while "vlan" has 'v' at 0 and does
    // not.
    if (host.size() > want.size() && host.ends_with(want) && host[host.size() - want.size() - 1] == '.') return true;
  }
  return false;
}

Cause net(std::string_view code) {
  Cause c = Cause::make(code);
  c.within("net");
  return c;
}

// The status a refusing proxy answered, from the client's text.
std::optional<std::uint16_t> proxy_status(std::string_view text) {
  for (std::string_view lead : {"proxy server responded ", "CONNECT tunnel failed, response "}) {
    if (text.size() < lead.size() || !text.starts_with(lead)) continue;
    std::string_view rest = text.substr(lead.size());
    std::uint32_t v = 0;
    std::size_t i = 0;
    // At most six digits are read, so the sum cannot overflow. "407 Proxy" gives 407; "4070" is
    // read whole and then refused as out of range.
    for (; i < rest.size() && i < 6 && rest[i] >= '0' && rest[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint32_t>(rest[i] - '0');
    if (i == 0 || v < 100 || v > 599) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

// The client's code is expressed as an I/O kind so that io_net_cause alone decides the code. An
// errno of 0 means none was read and is not recorded.
Cause io_of(Kind kind, int os_errno) {
  Cause c = io_net_cause(core::io::Error::make(kind, ""));
  if (os_errno) c.errno_code(os_errno);
  return c;
}

Cause by_code(const ClientError& err) {
  if (err.code == CURLE_OK) {
    Cause c = Cause::make("http");
    // Clamped before narrowing: 70000 becomes 65535 instead of wrapping to 4464.
    c.http(static_cast<std::uint16_t>(std::clamp<long>(err.status, 0, 65535)));
    return c;
  }
  // Looked for in the text before the switch, which would otherwise file a refused tunnel under
  // whatever general code came with it.
  const bool refused_tunnel = err.text.find("CONNECT tunnel failed") != std::string::npos ||
                              err.text.starts_with("proxy server responded ");
  if (refused_tunnel) {
    Cause c = net("proxy");
    if (auto status = proxy_status(err.text)) c.http(*status);
    return c;
  }
  switch (static_cast<CURLcode>(err.code)) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: return net("address");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_HTTP_RETURNED_ERROR: return net("protocol");
    // Reset, broken pipe and early end all come out of io_net_cause as "dropped"; the kinds differ
    // only in what they say of the failure.
    case CURLE_RECV_ERROR: return io_of(Kind::connection_reset, err.os_errno);
    case CURLE_SEND_ERROR: return io_of(Kind::broken_pipe, err.os_errno);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return io_of(Kind::unexpected_eof, err.os_errno);
    case CURLE_OPERATION_TIMEDOUT: return net("timeout");
    case CURLE_COULDNT_RESOLVE_HOST: return net("dns");
    case CURLE_TOO_MANY_REDIRECTS: return net("redirect");
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return net("proxy");
    case CURLE_COULDNT_CONNECT: {
      Cause c = net("connect");
      if (err.os_errno) c.errno_code(err.os_errno);
      return c;
    }
    case CURLE_FILESIZE_EXCEEDED: return net("too_large");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED: return net("tls");
    case CURLE_BAD_CONTENT_ENCODING: {
      // Invalid data has no case in io_net_cause and so gets the code "io"; the extra "decompress"
      // scope tells it from other I/O trouble.
      Cause c = io_of(Kind::invalid_data, 0);
      c.within("decompress");
      return c;
    }
    default: return net("other");
  }
}

}  // namespace

// The variable for the scheme wins over all_proxy, and lower case over upper where both are read.
// An address without "://" matches neither scheme, so only all_proxy applies to it, and the
// exclusion list is not consulted.
std::optional<ProxyInUse> proxy_for(std::string_view url) {
  const std::string scheme = lower(url.substr(0, url.find("://")));
  std::string proxy;
  // The client reads http_proxy in lower case only.
  if (scheme == "https") proxy = !env("https_proxy").empty() ? env("https_proxy") : env("HTTPS_PROXY");
  if (scheme == "http") proxy = env("http_proxy");
  if (proxy.empty()) proxy = !env("all_proxy").empty() ? env("all_proxy") : env("ALL_PROXY");
  if (proxy.empty()) return std::nullopt;
  const std::string no_proxy = !env("no_proxy").empty() ? env("no_proxy") : env("NO_PROXY");
  if (url.find("://") != std::string_view::npos && exempt(host_in(url), no_proxy)) return std::nullopt;
  return ProxyInUse{proxy};
}

Cause net_cause(std::string_view url, const ClientError& err, bool may_proxy) {
  Cause c = by_code(err);
  if (!may_proxy) return c;
  if (auto proxy = proxy_for(url)) {
    // Noted for every failure while a proxy applies, whatever the code, so it does not by itself
    // blame the proxy.
    c.proxied();
    c.with("proxy_from", core::log::Value::code("env"));
    c.with("proxy_at", core::log::Value::code(endpoint_class(proxy->address)));
  }
  return c;
}

Cause io_net_cause(const core::io::Error& err) {
  std::string_view code = "io";
  switch (err.kind()) {
    case Kind::connection_refused:
    case Kind::host_unreachable:
    case Kind::network_unreachable:
    case Kind::network_down: code = "connect"; break;
    case Kind::connection_reset:
    case Kind::connection_aborted:
    case Kind::not_connected:
    case Kind::broken_pipe:
    case Kind::unexpected_eof: code = "dropped"; break;
    case Kind::would_block:
    case Kind::timed_out: code = "timeout"; break;
    default: break;
  }
  Cause c = net(code);
  if (auto n = err.os_errno()) c.errno_code(*n);
  return c;
}

void log_http(std::string_view component, std::string_view message, std::chrono::steady_clock::time_point started,
              const CallEnd& end, const core::log::Fields& extra) {
  core::log::Fields fields;
  if (const auto* status = std::get_if<std::uint16_t>(&end)) {
    fields.emplace_back("http", core::log::Value::count(*status));
  } else {
    fields = std::get<Cause>(end).fields();
  }
  for (const auto& f : extra) fields.push_back(f);
  const auto took = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // A start later than now would give a negative count, which the unsigned cast would turn into a
  // huge one; it is logged as 0.
  fields.emplace_back("took_ms", core::log::Value::ms(ms < 0 ? 0 : static_cast<std::uint64_t>(ms)));
  core::log::machine::debug(component, message, fields);
}

}  // namespace quorvel::setup

#include "intel/http.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>

#include "intelligence/endpoint/forms.hpp"
#include "log/machine.hpp"
#include "platform/env.hpp"
#include "setup/curl.hpp"

namespace quorvel::intel {

namespace {

using core::log::Cause;
using core::log::Value;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host and port written in a URL, brackets of an IPv6 host dropped.
struct Where {
  std::string scheme;
  std::string host;
  std::optional<long> port;
};

Where where(std::string_view url) {
  Where w;
  std::string_view u = url;
  if (auto at = u.find("://"); at != std::string_view::npos) {
    w.scheme = lower(u.substr(0, at));
    u = u.substr(at + 3);
  }
  u = u.substr(0, u.find_first_of("/?#"));
  if (auto at = u.rfind('@'); at != std::string_view::npos) u = u.substr(at + 1);
  std::string_view port;
  if (u.starts_with("[")) {
    const auto close = u.find(']');
    w.host = lower(u.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && u.substr(close + 1).starts_with(":")) port = u.substr(close + 2);
  } else {
    const auto colon = u.find(':');
    w.host = lower(u.substr(0, colon));
    if (colon != std::string_view::npos) port = u.substr(colon + 1);
  }
  if (!port.empty()) {
    long n = 0;
    bool digits = port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9', n = n * 10 + (c - '0');
    if (digits) w.port = n;
  } else if (w.scheme == "http") {
    w.port = 80;
  } else if (w.scheme == "https") {
    w.port = 443;
  }
  return w;
}

bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char b[16];
  if (::inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  return host == "::1";
}

bool proxy_named_for(std::string_view url) {
  auto set = [](const char* name) { return core::platform::env_text(name).has_value(); };
  const std::string scheme = where(url).scheme;
  if (scheme == "https" && (set("https_proxy") || set("HTTPS_PROXY"))) return true;
  if (scheme == "http" && set("http_proxy")) return true;
  return set("all_proxy") || set("ALL_PROXY");
}

std::string_view code_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxy";
    case CURLE_COULDNT_RESOLVE_HOST: return "dns";
    case CURLE_COULDNT_CONNECT: return "connect";
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return "tls";
    case CURLE_TOO_MANY_REDIRECTS: return "redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "protocol";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return "connection";
    default: return "network";
  }
}

struct Body {
  std::string bytes;
  bool over = false;
  static std::size_t take(char* data, std::size_t size, std::size_t n, void* self) {
    auto* b = static_cast<Body*>(self);
    const std::size_t len = size * n;
    if (b->bytes.size() + len > reply_cap) {
      b->over = true;
      return 0;  // ends the transfer; nothing past the cap is held
    }
    b->bytes.append(data, len);
    return len;
  }
};

struct Easy {
  explicit Easy(const setup::curl::Functions& client) : c(client), e(c.easy_init()) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  const setup::curl::Functions& c;
  CURL* e = nullptr;
  curl_slist* list = nullptr;
  ~Easy() {
    if (list) c.slist_free_all(list);
    if (e) c.easy_cleanup(e);
  }
};

void log_call(const Call& how, const std::string& url, std::chrono::steady_clock::time_point began,
              const std::expected<Response, CallError>& out) {
  const bool direct = how.direct;
  const Where w = where(url);
  // The local server's health is polled often; those polls would drown the log.
  if (direct && !how.body && url.ends_with("/health")) return;
  core::log::Fields fields;
  if (out) {
    fields.emplace_back("http", Value::count(out->status));
  } else {
    for (auto& f : out.error().cause().fields()) fields.push_back(std::move(f));
  }
  fields.emplace_back("bytes", Value::bytes(out ? out->body.size() : 0));
  if (out && loopback(w.host) && w.port) fields.emplace_back("port", Value::count(*w.port));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  fields.emplace_back("took_ms", Value::ms(static_cast<std::uint64_t>(took.count())));
  core::log::machine::debug(direct ? "local" : "intel", "call", fields);
}

}  // namespace

std::expected<Response, CallError> exchange(const Call& how, const std::string& url, const Headers& headers,
                                            std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  auto failure = [&](Cause cause, std::string text) {
    return std::unexpected(CallError(CallError::Unreachable{std::move(cause), std::move(text)}));
  };
  const auto client = setup::curl::load();
  if (!client) {
    std::expected<Response, CallError> out = failure(Cause::make("library_missing"), client.error());
    log_call(how, url, began, out);
    return out;
  }
  const setup::curl::Functions& c = **client;
  Easy easy(c);
  Body body;
  std::expected<Response, CallError> out = failure(Cause::make("network"), "the HTTP client could not be started");
  const Where w = where(url);
  if (easy.e) {
    CURL* e = easy.e;
    c.easy_setopt(e, CURLOPT_URL, url.c_str());
    c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));
    // The local server, and any service on this computer, is never reached through a proxy.
    if (how.direct || loopback(w.host)) c.easy_setopt(e, CURLOPT_NOPROXY, "*");
    // A length announced over the cap is refused before any of the body is read.
    c.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(reply_cap));
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Body::take);
    c.easy_setopt(e, CURLOPT_WRITEDATA, &body);
    bool typed = false;
    for (const auto& h : headers) {
      typed = typed || lower(h.name) == "content-type";
      easy.list = c.slist_append(easy.list, (h.name + ": " + h.value).c_str());
    }
    if (how.body) {
      // The body goes as given: no form type of curl's own, no wait for a go-ahead.
      if (!typed) easy.list = c.slist_append(easy.list, "Content-Type:");
      easy.list = c.slist_append(easy.list, "Expect:");
      c.easy_setopt(e, CURLOPT_POST, 1L);
      c.easy_setopt(e, CURLOPT_POSTFIELDS, how.body->data());
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(how.body->size()));
    }
    c.easy_setopt(e, CURLOPT_HTTPHEADER, easy.list);
    const CURLcode rc = c.easy_perform(e);
    if (rc == CURLE_OK) {
      long status = 0;
      c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      out = Response{static_cast<std::uint16_t>(status), std::move(body.bytes)};
    } else {
      body.over = body.over || rc == CURLE_FILESIZE_EXCEEDED;
      Cause cause = Cause::make(body.over ? std::string_view("too_large") : code_of(rc));
      if (!how.direct && !loopback(w.host) && proxy_named_for(url)) cause.proxied();
      if (loopback(w.host) && w.port) cause.with("port", Value::count(*w.port));
      const std::string what = body.over ? fmt::format("the reply is longer than {} bytes", reply_cap)
                                         : std::string(c.easy_strerror(rc));
      std::string text = w.host.empty() ? what : fmt::format("{}: {}", w.host, what);
      // The service answered, at a length nothing can use: a failed answer, not a lost connection.
      if (body.over)
        out = std::unexpected(CallError(CallError::Failed{std::move(text), std::move(cause)}));
      else
        out = failure(std::move(cause), std::move(text));
    }
  }
  log_call(how, url, began, out);
  return out;
}

std::expected<Response, CallError> Http::post(const std::string& url, const Headers& headers, const std::string& body,
                                              std::chrono::seconds limit) const {
  return exchange(Call{false, &body}, url, headers, limit);
}

std::expected<Response, CallError> Http::get(const std::string& url, const Headers& headers,
                                             std::chrono::seconds limit) const {
  return exchange(Call{false, nullptr}, url, headers, limit);
}

std::expected<Response, CallError> Direct::post(const std::string& url, const Headers& headers,
                                                const std::string& body, std::chrono::seconds limit) const {
  return exchange(Call{true, &body}, url, headers, limit);
}

std::expected<Response, CallError> Direct::get(const std::string& url, const Headers& headers,
                                               std::chrono::seconds limit) const {
  return exchange(Call{true, nullptr}, url, headers, limit);
}

}  // namespace quorvel::intel

#include "intel/http.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>

#include "intelligence/endpoint/forms.hpp"
#include "setup/curl.hpp"
#include "setup/net.hpp"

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

// The client's progress callback, called about once a second even while
// nothing arrives: a nonzero answer aborts the transfer.
int stop_check(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const Stop*>(stop))() ? 1 : 0;
}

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

// One debug line per call through the shared HTTP line: the status or the
// cause, then the body's length and, for a reply from this computer, the port.
void log_call(const Call& how, const std::string& url, std::chrono::steady_clock::time_point began,
              const std::expected<Response, CallError>& out) {
  // The local server's health is polled often; those polls would drown the log.
  if (how.direct && !how.body && url.ends_with("/health")) return;
  const Where w = where(url);
  core::log::Fields extra{{"bytes", Value::bytes(out ? out->body.size() : 0)}};
  if (out && loopback(w.host) && w.port) extra.emplace_back("port", Value::count(*w.port));
  const setup::CallEnd end = out ? setup::CallEnd(out->status) : setup::CallEnd(out.error().cause());
  setup::log_http(how.direct ? "local" : "intel", "call", began, end, extra);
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
    std::expected<Response, CallError> out = failure(Cause::make("library_missing").within("net"), client.error());
    log_call(how, url, began, out);
    return out;
  }
  const setup::curl::Functions& c = **client;
  Easy easy(c);
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  std::expected<Response, CallError> out =
      failure(setup::net_cause(url, setup::ClientError{CURLE_FAILED_INIT, 0, 0, {}}, false),
              "the HTTP client could not be started");
  const Where w = where(url);
  if (easy.e) {
    CURL* e = easy.e;
    c.easy_setopt(e, CURLOPT_URL, url.c_str());
    c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));
    // The local server, and any service on this computer, is never reached through a proxy.
    const bool may_proxy = !how.direct && !loopback(w.host);
    if (!may_proxy) c.easy_setopt(e, CURLOPT_NOPROXY, "*");
    // A length announced over the cap is refused before any of the body is read.
    c.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(reply_cap));
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Body::take);
    c.easy_setopt(e, CURLOPT_WRITEDATA, &body);
    if (how.stop && *how.stop) {
      c.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &stop_check);
      c.easy_setopt(e, CURLOPT_XFERINFODATA, how.stop);
      c.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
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
      long os_errno = 0;
      c.easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      const std::string what = body.over ? fmt::format("the reply is longer than {} bytes", reply_cap)
                                         : std::string(c.easy_strerror(rc));
      // The failure in the words every HTTP user of the program shares; the
      // client's own text tells a refused proxy tunnel.
      const setup::ClientError err{body.over ? CURLE_FILESIZE_EXCEEDED : static_cast<int>(rc), 0,
                                   static_cast<int>(os_errno), error[0] ? std::string(error) : what};
      Cause cause = setup::net_cause(url, err, may_proxy);
      if (loopback(w.host) && w.port) cause.with("port", Value::count(*w.port));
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
  return exchange(Call{false, &body, &stop_}, url, headers, limit);
}

std::expected<Response, CallError> Http::get(const std::string& url, const Headers& headers,
                                             std::chrono::seconds limit) const {
  return exchange(Call{false, nullptr, &stop_}, url, headers, limit);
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

#include "setup/fetcher.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::setup::fetcher {

namespace {

namespace dl = core::models::download;
using core::log::Cause;
using SteadyClock = std::chrono::steady_clock;

// A body waiting to be read is held to this much; curl is paused beyond it.
constexpr std::size_t HELD = 1 << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Whether the environment names a proxy that curl will use for this address.
bool proxy_configured(std::string_view url) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (ascii_prefix(url, "https:") && (set("https_proxy") || set("HTTPS_PROXY"))) return true;
  if (ascii_prefix(url, "http:") && set("http_proxy")) return true;
  return set("all_proxy") || set("ALL_PROXY");
}

// The code of a failed exchange, and whether the source answered at all.
std::pair<std::string_view, bool> code_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY: return {"proxy", false};
    case CURLE_COULDNT_RESOLVE_HOST: return {"dns", false};
    case CURLE_COULDNT_CONNECT: return {"connect", false};
    case CURLE_OPERATION_TIMEDOUT: return {"timeout", false};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return {"tls", false};
    case CURLE_TOO_MANY_REDIRECTS: return {"redirects", true};
    case CURLE_UNSUPPORTED_PROTOCOL: return {"protocol", true};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return {"connection", false};
    default: return {"network", false};
  }
}

core::io::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return core::io::Kind::timed_out;
    case CURLE_PARTIAL_FILE: return core::io::Kind::unexpected_eof;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return core::io::Kind::connection_reset;
    default: return core::io::Kind::other;
  }
}

// One request on its own easy and multi handle, driven in short polls.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string held;
  std::size_t taken = 0;
  bool paused = false;
  bool headers_done = false;
  bool saw_location = false;
  std::string content_range;
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::size_t waiting() const { return held.size() - taken; }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * n);
    if (ascii_prefix(line, "http/")) {
      t->saw_location = false;
      t->content_range.clear();
    } else if (ascii_prefix(line, "location:")) {
      t->saw_location = true;
    } else if (ascii_prefix(line, "content-range:")) {
      t->content_range = std::string(trim(line.substr(14)));
    } else if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim answers and redirects that curl follows are not the reply.
      const bool followed = code / 100 == 3 && t->saw_location;
      if (code / 100 != 1 && !followed) t->headers_done = true;
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->waiting() >= HELD) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->taken > 0 && t->taken == t->held.size()) {
      t->held.clear();
      t->taken = 0;
    }
    t->held.append(data, size * n);
    return size * n;
  }

  // Lets curl work for at most `wait`.
  void step(std::chrono::milliseconds wait) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running > 0 && waiting() == 0)
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }
};

class CurlReader : public dl::Reader {
 public:
  CurlReader(std::unique_ptr<Transfer> t, std::chrono::milliseconds poll) : t_(std::move(t)), poll_(poll) {}

  std::expected<std::size_t, core::io::Error> read(std::span<std::byte> into) override {
    const auto deadline = SteadyClock::now() + poll_;
    while (t_->waiting() == 0 && !t_->done) {
      const auto now = SteadyClock::now();
      if (now >= deadline)
        return std::unexpected(core::io::Error::make(core::io::Kind::interrupted, "no byte arrived"));
      t_->step(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    if (t_->waiting() > 0) {
      const std::size_t n = std::min(into.size(), t_->waiting());
      std::memcpy(into.data(), t_->held.data() + t_->taken, n);
      t_->taken += n;
      if (t_->paused && t_->waiting() < HELD / 2) {
        t_->paused = false;
        curl_easy_pause(t_->easy, CURLPAUSE_CONT);
      }
      return n;
    }
    if (t_->result == CURLE_OK) return 0;
    return std::unexpected(core::io::Error::make(kind_of(t_->result), curl_easy_strerror(t_->result)));
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::chrono::milliseconds poll_;
};

dl::FetchFailure failure(std::string_view url, CURLcode rc) {
  auto [code, answered] = code_of(rc);
  Cause cause = Cause::make(code);
  if (proxy_configured(url)) cause.proxied();
  return dl::FetchFailure{answered, std::move(cause), fmt::format("{}: {}", url, curl_easy_strerror(rc))};
}

std::unique_ptr<Transfer> start(const std::string& url, std::uint64_t offset, bool head, const Timing& timing) {
  global_init();
  auto t = std::make_unique<Transfer>();
  if (!t->easy || !t->multi) return nullptr;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect.count() * 1000));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "quorvel/" QUORVEL_VERSION);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  const std::string range = fmt::format("{}-", offset);
  if (offset > 0) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  curl_multi_add_handle(t->multi, e);
  return t;
}

// Drives the request until its reply's headers are in, it fails, the caller
// stops or the source stays silent past the limits.
bool await_headers(Transfer& t, const dl::Stop& stop, const Timing& timing) {
  const auto deadline = SteadyClock::now() + timing.connect + timing.stall;
  while (!t.headers_done && !t.done) {
    if (stop() || SteadyClock::now() >= deadline) return false;
    t.step(timing.poll);
  }
  return true;
}

std::optional<std::uint64_t> content_length(CURL* e) {
  curl_off_t n = -1;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK || n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// The first byte position of "bytes A-B/T".
std::optional<std::uint64_t> range_start(std::string_view text) {
  if (!ascii_prefix(text, "bytes ")) return std::nullopt;
  text.remove_prefix(6);
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == 0 || i >= text.size() || text[i] != '-') return std::nullopt;
  return v;
}

dl::Reply fetch(const std::string& url, std::uint64_t offset, const dl::Stop& stop, const Timing& timing) {
  auto t = start(url, offset, false, timing);
  if (!t) return dl::FetchFailure{false, Cause::make("network"), "the HTTP client could not be started"};
  if (!await_headers(*t, stop, timing)) {
    if (stop()) return dl::FetchFailure{false, Cause::make("interrupted"), "stopped"};
    return dl::FetchFailure{false, Cause::make("timeout"), fmt::format("{}: no answer", url)};
  }
  if (!t->headers_done) return failure(url, t->result);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  std::uint64_t begins = 0;
  if (code == 206) {
    auto first = range_start(t->content_range);
    // Bytes from anywhere but the asked offset would be written in the wrong place.
    if (!first || *first != offset)
      return dl::FetchFailure{true, Cause::make("range"),
                              fmt::format("{}: answered a range other than from byte {}", url, offset)};
    begins = *first;
  } else if (code != 200) {
    Cause cause = Cause::make("http");
    cause.http(static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535)));
    return dl::FetchFailure{true, std::move(cause), fmt::format("{} answered HTTP {}", url, code)};
  }
  auto length = content_length(t->easy);
  return dl::Body{length, begins, std::make_unique<CurlReader>(std::move(t), timing.poll)};
}

}  // namespace

HttpFetcher::HttpFetcher(Timing timing) : timing_(timing) {}

dl::Reply HttpFetcher::get(const std::string& url, const dl::Stop& stop) { return fetch(url, 0, stop, timing_); }

dl::Reply HttpFetcher::get_from(const std::string& url, std::uint64_t offset, const dl::Stop& stop) {
  return fetch(url, offset, stop, timing_);
}

std::optional<std::uint64_t> HttpFetcher::size(const std::string& url, const dl::Stop& stop) {
  auto t = start(url, 0, true, timing_);
  if (!t) return std::nullopt;
  const auto deadline = SteadyClock::now() + timing_.connect + timing_.stall;
  while (!t->done) {
    if (stop() || SteadyClock::now() >= deadline) return std::nullopt;
    t->step(timing_.poll);
  }
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (t->result != CURLE_OK || code != 200) return std::nullopt;
  return content_length(t->easy);
}

}  // namespace quorvel::setup::fetcher

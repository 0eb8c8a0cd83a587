/*
 * Fetches model files over HTTP with libcurl, turning its callbacks into a reader that the
 * download engine pulls from. Each request gets its own Transfer, which is driven only when
 * someone steps it: first until the reply's headers are in, then from each read of the body. The
 * callbacks fill the Transfer's buffer and header fields during those steps, and the reader drains
 * the buffer. The library has to be loaded before a Transfer is made. Failures are sorted into
 * those where the source answered badly and those where it was never properly reached.
 */
#include "setup/fetcher.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "setup/curl.hpp"
#include "setup/net.hpp"

namespace quorvel::setup::fetcher {

namespace {

namespace dl = core::models::download;
using core::log::Cause;
using SteadyClock = std::chrono::steady_clock;
using quorvel::setup::CallEnd;
using quorvel::setup::ClientError;
using quorvel::setup::log_http;
using quorvel::setup::net_cause;

// A body waiting to be read is held to this much; curl is paused beyond it.
constexpr std::size_t HELD = 1 << 20;

// Only the line is lowered, so the name has to be given in lower case: "Content-Length: 5" matches
// "content-length:".
bool ascii_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a failed call is the network's (the source may do better later)
// rather than the source answering wrongly.
bool at_the_network(const Cause& cause) {
  for (std::string_view code : {"connect", "dropped", "timeout", "dns", "io"})
    if (cause.ends_in(code)) return true;
  return false;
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

// One request on its own easy and multi handle, driven in short polls; made
// only once the library is open.
struct Transfer {
  // Bound when the Transfer is built, which is why curl::load() has to succeed first.
  const curl::Functions& c = curl::lib();
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string held;
  // How much of the held text the reader has already copied out; the bytes from here to the end
  // are the ones waiting.
  std::size_t taken = 0;
  bool paused = false;
  // Set by the blank line that ends the final reply's headers. If done comes first, the request
  // failed without a usable reply.
  bool headers_done = false;
  bool saw_location = false;
  std::string content_range;
  std::optional<std::string> length_header;
  bool done = false;
  SteadyClock::time_point started = SteadyClock::now();
  CURLcode result = CURLE_OK;
  // Curl writes its message straight into this array and keeps its address, as it does the
  // Transfer's own, so a Transfer must stay where it was made.
  char error[CURL_ERROR_SIZE] = {};

  Transfer() : easy(c.easy_init()), multi(c.multi_init()) {}
  ~Transfer() {
    // The easy handle has to leave the multi handle before either is cleaned up. The null checks
    // cover a Transfer of which only one handle could be made.
    if (multi && easy) c.multi_remove_handle(multi, easy);
    if (easy) c.easy_cleanup(easy);
    if (multi) c.multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::size_t waiting() const { return held.size() - taken; }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * n);
    // A status line opens a new reply, so what an earlier redirect or interim answer said is
    // forgotten. Otherwise a redirect's content length could be taken for the file's.
    if (ascii_prefix(line, "http/")) {
      t->saw_location = false;
      t->content_range.clear();
      t->length_header.reset();
    } else if (ascii_prefix(line, "location:")) {
      t->saw_location = true;
    } else if (ascii_prefix(line, "content-length:")) {
      t->length_header = std::string(trim(line.substr(15)));
    } else if (ascii_prefix(line, "content-range:")) {
      t->content_range = std::string(trim(line.substr(14)));
    } else if (trim(line).empty()) {
      // The blank line ends one set of headers. A 302 with a location leaves headers_done unset
      // and the next reply is awaited; a 304 without one counts as the reply. If curl gives up on
      // the redirects, the transfer ends with headers_done still false.
      long code = 0;
      t->c.easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim answers and redirects that curl follows are not the reply.
      const bool followed = code / 100 == 3 && t->saw_location;
      if (code / 100 != 1 && !followed) t->headers_done = true;
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // The test comes before the append, so the buffer may pass HELD by one chunk. A paused chunk
    // is not consumed: curl hands it over again after the pause is lifted.
    if (t->waiting() >= HELD) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The buffer is emptied only when everything in it was read, which saves moving unread bytes
    // to the front.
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
    c.multi_perform(multi, &running);
    // Sleeps only when no body byte is waiting, so data already received is not delayed. The wait
    // is at least 1 ms, because a remainder below that is rounded down to 0 and would make the
    // caller spin.
    if (running > 0 && waiting() == 0)
      c.multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
    c.multi_perform(multi, &running);
    int left = 0;
    // Curl reports the end of a transfer through this queue, not through multi_perform's return
    // value.
    while (CURLMsg* m = c.multi_info_read(multi, &left)) {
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

  [[nodiscard]]
  std::expected<std::size_t, core::io::Error> read(std::span<std::byte> into) override {
    // Each read waits at most one poll interval. Running out gives an interrupted error, which
    // does not end the transfer: the next read carries on with it.
    const auto deadline = SteadyClock::now() + poll_;
    while (t_->waiting() == 0 && !t_->done) {
      const auto now = SteadyClock::now();
      if (now >= deadline)
        return std::unexpected(core::io::Error::make(core::io::Kind::interrupted, "no byte arrived"));
      t_->step(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    // Waiting bytes are handed out before the result is looked at, so what arrived ahead of a
    // failure still reaches the caller.
    if (t_->waiting() > 0) {
      const std::size_t n = std::min(into.size(), t_->waiting());
      std::memcpy(into.data(), t_->held.data() + t_->taken, n);
      t_->taken += n;
      // Resumes below half of HELD, 524288 bytes, rather than at once, to avoid pausing again
      // after each small read. Draining the buffer always passes this point, so the loop above
      // never steps a transfer that is still paused.
      if (t_->paused && t_->waiting() < HELD / 2) {
        t_->paused = false;
        t_->c.easy_pause(t_->easy, CURLPAUSE_CONT);
      }
      return n;
    }
    // Zero bytes means a clean end of the body; any other result becomes an error, so a cut
    // connection is not taken for a complete file.
    if (t_->result == CURLE_OK) return 0;
    return std::unexpected(core::io::Error::make(kind_of(t_->result), t_->c.easy_strerror(t_->result)));
  }

 private:
  std::unique_ptr<Transfer> t_;
  std::chrono::milliseconds poll_;
};

class EmptyReader : public dl::Reader {
 public:
  [[nodiscard]] std::expected<std::size_t, core::io::Error> read(std::span<std::byte>) override { return 0; }
};

ClientError client_error(Transfer& t, CURLcode rc) {
  long err = 0;
  t.c.easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &err);
  // The error buffer stays empty when curl had nothing particular to say; its general text for the
  // code is used then.
  std::string text = t.error[0] ? std::string(t.error) : std::string(t.c.easy_strerror(rc));
  return ClientError{static_cast<int>(rc), 0, static_cast<int>(err), std::move(text)};
}

dl::FetchFailure failure(std::string_view url, const ClientError& err) {
  Cause cause = net_cause(url, err);
  // True blames the source for its answer, false says it was not properly reached. A failed TLS
  // connection whose text begins this way counts as not reached, whatever cause it was given.
  const bool answered = !at_the_network(cause) && !err.text.starts_with("SSL connect");
  // CURLE_OK here means that the transfer worked and the HTTP status is the failure.
  const std::string text = err.code == CURLE_OK ? fmt::format("{}: HTTP {}", url, err.status)
                                                 : fmt::format("{}: {}", url, err.text);
  return dl::FetchFailure{answered, std::move(cause), text};
}

dl::FetchFailure stopped(std::string_view url) {
  return dl::FetchFailure{false, Cause::make("interrupted"), fmt::format("{}: stopped before it answered", url)};
}

long status_of(Transfer& t) {
  long code = 0;
  t.c.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// The one line a request leaves in the machine log once its answer is known.
void log_fetch(std::string_view method, const Transfer& t, const CallEnd& end) {
  log_http("models", method, t.started, end);
}

// Nothing when the handles cannot be made; only once the library is open.
std::unique_ptr<Transfer> start(const std::string& url, std::uint64_t offset, bool head, const Timing& timing) {
  auto t = std::make_unique<Transfer>();
  if (!t->easy || !t->multi) return nullptr;
  const curl::Functions& c = t->c;
  CURL* e = t->easy;
  c.easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which is not safe in a program with several
  // threads.
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect.count() * 1000));
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  c.easy_setopt(e, CURLOPT_USERAGENT, "quorvel/" QUORVEL_VERSION);
  // A proxy's answer to CONNECT is not the source's reply: a refused tunnel
  // then ends the transfer as the proxy's failure.
  c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  c.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  c.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (head) c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  const std::string range = fmt::format("{}-", offset);
  // An offset of 1000 asks for "1000-", that is from byte 1000 to the end. Curl copies the string,
  // so the local one may go. At offset 0 no range is sent and a plain 200 is expected.
  if (offset > 0) c.easy_setopt(e, CURLOPT_RANGE, range.c_str());
  c.multi_add_handle(t->multi, e);
  return t;
}

// Drives the request until its reply's headers are in, it fails, the caller
// stops or the source stays silent past the limits.
bool await_headers(Transfer& t, const dl::Stop& stop, const Timing& timing) {
  // One limit for connecting and headers together, 30 + 30 = 60 seconds by default, redirects
  // included.
  const auto deadline = SteadyClock::now() + timing.connect + timing.headers;
  while (!t.headers_done && !t.done) {
    // False stands for both a stop and a timeout; the callers ask stop() again to tell them apart.
    // True may also mean that the transfer ended without headers, so they check headers_done next.
    if (stop() || SteadyClock::now() >= deadline) return false;
    t.step(timing.poll);
  }
  return true;
}

// The first byte position of "bytes A-B/T".
std::optional<std::uint64_t> range_start(std::string_view text) {
  for (char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  text = trim(text);
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return content_length(text.substr(0, dash));
}

dl::Reply fetch(const std::string& url, std::uint64_t offset, const dl::Stop& stop, const Timing& timing) {
  // This computer's failure, the same for every source: none of them answered.
  if (auto client = curl::load(); !client)
    return dl::FetchFailure{false, Cause::make("library_missing").within("net"), client.error()};
  auto t = start(url, offset, false, timing);
  if (!t) return dl::FetchFailure{false, Cause::make("other").within("net"), "the HTTP client could not be started"};
  if (!await_headers(*t, stop, timing)) {
    if (stop()) {
      log_fetch("get", *t, Cause::make("interrupted"));
      return stopped(url);
    }
    auto f = failure(url, ClientError{CURLE_OPERATION_TIMEDOUT, 0, 0, "no answer in time"});
    log_fetch("get", *t, f.cause);
    return f;
  }
  if (!t->headers_done) {
    auto f = failure(url, client_error(*t, t->result));
    log_fetch("get", *t, f.cause);
    return f;
  }
  const long code = status_of(*t);
  // Logged as soon as the status is known, so a body that breaks off later does not change this
  // line.
  log_fetch("get", *t, static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535)));
  // The whole file is already here: the caller checks what it holds.
  if (code == 416 && offset > 0) return dl::Body{0, offset, std::make_unique<EmptyReader>()};
  if (code >= 400) return failure(url, ClientError{CURLE_OK, code, 0, {}});
  const auto length = t->length_header ? content_length(*t->length_header) : std::nullopt;
  // A 200 to a ranged request means that the source ignored the range and sends the whole file, so
  // the body is said to start at 0 whatever offset was asked for.
  if (code != 206) return dl::Body{length, 0, std::make_unique<CurlReader>(std::move(t), timing.poll)};
  auto first = range_start(t->content_range);
  // Bytes from anywhere but the asked offset would be written in the wrong place.
  if (!first || *first != offset) {
    Cause cause = Cause::make("range");
    cause.http(206);
    return dl::FetchFailure{true, std::move(cause),
                            fmt::format("{}: asked for bytes from {}, sent another part", url, offset)};
  }
  return dl::Body{length, offset, std::make_unique<CurlReader>(std::move(t), timing.poll)};
}

// Runs a request until its headers are in; nothing when stopped or failed at
// the network, else the status and the usable length.
struct Headed {
  // Set when the source could not be reached, which tells size() that a second request is
  // pointless. A stop, a library that will not load or a missing handle gives no Headed at all.
  bool network = false;
  long status = 0;
  std::optional<std::uint64_t> length;
};
std::optional<Headed> headers_of(const std::string& url, bool head, const dl::Stop& stop, const Timing& timing) {
  const std::string_view method = head ? "head" : "get";
  if (!curl::load()) return std::nullopt;
  auto t = start(url, 0, head, timing);
  if (!t) return std::nullopt;
  if (!await_headers(*t, stop, timing)) {
    if (stop()) {
      log_fetch(method, *t, Cause::make("interrupted"));
      return std::nullopt;
    }
    log_fetch(method, *t, net_cause(url, ClientError{CURLE_OPERATION_TIMEDOUT, 0, 0, {}}));
    return Headed{true, 0, {}};
  }
  if (!t->headers_done) {
    Cause cause = net_cause(url, client_error(*t, t->result));
    log_fetch(method, *t, cause);
    return Headed{at_the_network(cause), 0, {}};
  }
  const long code = status_of(*t);
  log_fetch(method, *t, static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535)));
  Headed out{false, code, {}};
  // An error page's length is not the file's, so it is left out from 400 upwards.
  if (code < 400 && t->length_header) out.length = content_length(*t->length_header);
  return out;
}

}  // namespace

HttpFetcher::HttpFetcher(Timing timing) : timing_(timing) {}

dl::Reply HttpFetcher::get(const std::string& url, const dl::Stop& stop) { return fetch(url, 0, stop, timing_); }

dl::Reply HttpFetcher::get_from(const std::string& url, std::uint64_t offset, const dl::Stop& stop) {
  return fetch(url, offset, stop, timing_);
}

std::optional<std::uint64_t> HttpFetcher::size(const std::string& url, const dl::Stop& stop) {
  auto head = headers_of(url, true, stop, timing_);
  // After a network failure no GET is tried. A refused HEAD, such as a 405, comes back without a
  // length and falls through to the GET.
  if (!head || head->network) return std::nullopt;
  if (head->length) return head->length;
  // Some sources refuse HEAD or leave the length out of it: a GET's headers say.
  auto get = headers_of(url, false, stop, timing_);
  // The GET's Transfer was dropped once its headers were in, so the file itself is not downloaded
  // to learn its size.
  if (!get) return std::nullopt;
  return get->length;
}

std::optional<std::uint64_t> content_length(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  value = trim(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so longer text is refused, leading zeros included.
  // Twenty digits cannot overflow the 128-bit sum, which leaves the range check to the end: twenty
  // nines are read in full and then refused.
  if (value.empty() || value.size() > 20) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace quorvel::setup::fetcher

/*
 * Makes one POST through the libcurl functions that setup::curl::load provides, and returns either
 * an answer, whatever its status, or a client error. The write callback gathers the body in a
 * capped sink that lives on the stack during the transfer. Status, body and header are taken out
 * before the handle is cleaned up.
 */
#include "feedback/post.hpp"

#include "setup/curl.hpp"

namespace quorvel::feedback {

namespace {

struct Sink {
  std::string bytes;
  std::size_t cap = 0;
  bool over = false;
  static std::size_t take(char* data, std::size_t size, std::size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const std::size_t len = size * n;
    // A chunk that would cross the cap is dropped whole, and returning 0 makes libcurl stop with a
    // write error: with a cap of 4096 and 4000 bytes held, a chunk of 200 leaves 4000.
    if (s->bytes.size() + len > s->cap) {
      s->over = true;
      return 0;  // nothing past the cap is held
    }
    s->bytes.append(data, len);
    return len;
  }
};

}  // namespace

std::expected<Answer, setup::ClientError> post(const Post& how) {
  const auto client = setup::curl::load();
  if (!client) return std::unexpected(setup::ClientError{CURLE_FAILED_INIT, 0, 0, client.error()});
  const setup::curl::Functions& c = **client;
  CURL* e = c.easy_init();
  if (!e) return std::unexpected(setup::ClientError{CURLE_FAILED_INIT, 0, 0, "the HTTP client could not be started"});
  Sink sink{{}, how.body_cap, false};
  char error[CURL_ERROR_SIZE] = {};
  const std::string type = "Content-Type: " + std::string(how.content_type);
  curl_slist* headers = c.slist_append(nullptr, type.c_str());
  // An empty Expect removes the header libcurl may add to larger posts, so the body does not wait
  // for a 100 Continue.
  headers = c.slist_append(headers, "Expect:");
  c.easy_setopt(e, CURLOPT_URL, how.url.c_str());
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(how.limit).count()));
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  c.easy_setopt(e, CURLOPT_USERAGENT, "quorvel/" QUORVEL_VERSION);
  if (how.direct) c.easy_setopt(e, CURLOPT_NOPROXY, "*");
  c.easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so the body must outlive the transfer; the size is given
  // because zip bytes can include zeros.
  c.easy_setopt(e, CURLOPT_POSTFIELDS, how.body.data());
  c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(how.body.size()));
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::take);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = c.easy_perform(e);
  long status = 0;
  c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  std::expected<Answer, setup::ClientError> out;
  // A body cut at the cap still is an answer: its status and headers arrived.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.over && status > 0)) {
    Answer a{static_cast<std::uint16_t>(status), std::move(sink.bytes), sink.over, std::nullopt};
    curl_header* h = nullptr;
    // Copied into a string because the header's memory belongs to the handle.
    if (c.easy_header(e, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h && h->value)
      a.retry_after = std::string(h->value);
    out = std::move(a);
  } else {
    long os_errno = 0;
    c.easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    out = std::unexpected(setup::ClientError{static_cast<int>(rc), 0, static_cast<int>(os_errno),
                                             *error ? std::string(error) : std::string(c.easy_strerror(rc))});
  }
  c.slist_free_all(headers);
  c.easy_cleanup(e);
  return out;
}

}  // namespace quorvel::feedback

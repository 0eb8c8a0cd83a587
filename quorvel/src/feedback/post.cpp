#include "feedback/post.hpp"

#include <curl/curl.h>

#include <mutex>

namespace quorvel::feedback {

namespace {

struct Sink {
  std::string bytes;
  std::size_t cap = 0;
  bool over = false;
  static std::size_t take(char* data, std::size_t size, std::size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    const std::size_t len = size * n;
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
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* e = curl_easy_init();
  if (!e) return std::unexpected(setup::ClientError{CURLE_FAILED_INIT, 0, 0, "the HTTP client could not be started"});
  Sink sink{{}, how.body_cap, false};
  char error[CURL_ERROR_SIZE] = {};
  const std::string type = "Content-Type: " + std::string(how.content_type);
  curl_slist* headers = curl_slist_append(nullptr, type.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, how.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(how.limit).count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "quorvel/" QUORVEL_VERSION);
  if (how.direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, how.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(how.body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::take);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  std::expected<Answer, setup::ClientError> out;
  // A body cut at the cap still is an answer: its status and headers arrived.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.over && status > 0)) {
    Answer a{static_cast<std::uint16_t>(status), std::move(sink.bytes), sink.over, std::nullopt};
    curl_header* h = nullptr;
    if (curl_easy_header(e, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h && h->value)
      a.retry_after = std::string(h->value);
    out = std::move(a);
  } else {
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    out = std::unexpected(setup::ClientError{static_cast<int>(rc), 0, static_cast<int>(os_errno),
                                             *error ? std::string(error) : std::string(curl_easy_strerror(rc))});
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return out;
}

}  // namespace quorvel::feedback

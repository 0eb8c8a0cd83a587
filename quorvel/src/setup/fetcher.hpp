#pragma once
// The HTTP fetcher behind model downloads, on libcurl. Every wait is cut into
// short polls so that a stop is noticed quickly: a body that has no byte for a
// poll interval reads as interrupted, and the download engine decides when
// that has lasted long enough to count as a stall. Only http and https are
// spoken, redirects included; proxies come from the usual environment.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/download.hpp"

namespace quorvel::setup::fetcher {

struct Timing {
  std::chrono::nanoseconds stall = std::chrono::seconds(60);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  // Name resolution and connecting together (15 s each).
  std::chrono::seconds connect = std::chrono::seconds(30);
  // The status and headers, once the request is sent.
  std::chrono::seconds headers = std::chrono::seconds(30);
};

// A content-length header's value: visible ASCII, white space around it
// allowed, decimal digits with an optional "+" that fit 64 bits.
std::optional<std::uint64_t> content_length(std::string_view value);

class HttpFetcher : public core::models::download::Fetcher {
 public:
  explicit HttpFetcher(Timing timing = {});

  core::models::download::Reply get(const std::string& url, const core::models::download::Stop& stop) override;
  core::models::download::Reply get_from(const std::string& url, std::uint64_t offset,
                                         const core::models::download::Stop& stop) override;
  std::optional<std::uint64_t> size(const std::string& url, const core::models::download::Stop& stop) override;
  std::chrono::nanoseconds stall_limit() const override { return timing_.stall; }

 private:
  Timing timing_;
};

}  // namespace quorvel::setup::fetcher

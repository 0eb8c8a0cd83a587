#pragma once
// The one HTTP call of a problem report: a POST of the report's bytes, one
// time limit for the whole call, the environment's proxy unless the call is
// direct, every status handed back as an answer with the Retry-After header
// and at most `body_cap` bytes of the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "setup/net.hpp"

namespace quorvel::feedback {

struct Answer {
  std::uint16_t status = 0;
  std::string body;
  bool body_over = false;  // the body was longer than the cap
  std::optional<std::string> retry_after;
};

struct Post {
  std::string url;
  std::string_view body;
  std::string_view content_type;
  std::chrono::seconds limit{30};
  bool direct = false;
  std::size_t body_cap = 4096;
};

[[nodiscard]] std::expected<Answer, setup::ClientError> post(const Post& how);

}  // namespace quorvel::feedback

#pragma once
// The messages wire form of the one host that speaks it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/endpoint/forms.hpp"

namespace core::intelligence::anthropic {

using endpoint::CallError;

std::string url(std::string_view endpoint);
std::string models_url(std::string_view endpoint, const std::optional<std::string>& cursor);
endpoint::Headers headers(const std::optional<std::string>& key);
std::string body(std::string_view model, const std::vector<endpoint::Message>& messages);
[[nodiscard]] std::expected<endpoint::Reply, CallError> reply(const endpoint::Response& response);

}  // namespace core::intelligence::anthropic

#pragma once
// The models of a tool that speaks the Agent Client Protocol: JSON-RPC 2.0,
// one message per line over its standard streams. The tool is started in an
// empty scratch folder, asked to initialize (and, for a tool that needs it,
// to log in with a cached token or a key it already has), then to open a
// session, whose reported models are read; nothing is ever prompted. One
// deadline bounds the whole exchange, and the lines read are bounded in size
// and number.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "intelligence/offers/offer.hpp"

namespace core::intelligence::offers {

// The longest line kept from the tool, and how many lines one exchange reads.
inline constexpr std::size_t acp_line_cap = 1'048'576;
inline constexpr std::size_t acp_line_count = 10'000;

// The ids in the order reported, unique; never empty when present.
std::optional<std::vector<std::string>> acp_models(const std::filesystem::path& tool,
                                                   const std::vector<std::string>& args, bool login,
                                                   const OfferLimits& limits);
std::optional<std::string> login_method(const json::Json& initialized, bool key_present);
std::vector<std::string> acp_session_models(const json::Json& session);

}  // namespace core::intelligence::offers

#pragma once
// Keeping English minutes English: an answer that came back with Chinese in
// it is asked for once more, and every written text is cleaned, cut back to a
// sentence end when it ran into its limit, and freed of what Chinese is left.
// Other languages pass through untouched.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"

namespace core::intelligence::local::minutes {

// The model's reply; for "en", asked once more when its JSON holds CJK, the
// second reply kept only when it is JSON free of CJK. A failed second ask fails.
[[nodiscard]]
std::expected<client::Content, Failure> reply_in_language(client::Model& model, std::string_view lang,
                                                          std::string_view label, std::string_view prompt,
                                                          const json::Json& schema, std::uint32_t max_tokens,
                                                          Diagnostics& diagnostics);

// One model-written text made fit for the minutes; `limit` is the length in
// characters its schema allowed.
std::string finish_text(std::string_view written, std::uint32_t limit, std::string_view lang,
                        const std::vector<std::string>& speakers, const words::Words& words,
                        Diagnostics& diagnostics);

}  // namespace core::intelligence::local::minutes

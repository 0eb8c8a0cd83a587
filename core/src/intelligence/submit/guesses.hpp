#pragma once
// A names answer's guesses written into speakers.json as suggestions for a
// person to confirm; never as names.
#include <cstdint>
#include <expected>
#include <vector>

#include "contract/session/session.hpp"
#include "intelligence/submit/answer.hpp"
#include "io/error.hpp"

namespace core::intelligence::submit {

// Replaces every unnamed speaker's guess by the answer's; the number of guesses set.
[[nodiscard]]
std::expected<std::uint64_t, io::Error> write_guesses(const contract::session::Session& session,
                                                      const std::vector<NameGuess>& guesses);

}  // namespace core::intelligence::submit

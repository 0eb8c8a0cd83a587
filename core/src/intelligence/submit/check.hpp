#pragma once
// The check of an answer against the shape its task needs. Pure: it reads no
// file and writes nothing. An answer is either accepted in typed form, with
// the faulty items of its droppable parts left out, or refused with at most
// twenty problems, each at a JSON Pointer into the answer, in answer order.
#include <expected>
#include <string>
#include <string_view>

#include "intelligence/submit/answer.hpp"

namespace core::intelligence::submit {

[[nodiscard]]
std::expected<Checked, Rejection> check(Kind kind, std::string_view answer, const CheckInput& input, bool second_try);

// Trimmed, without one enclosing code fence.
std::string unfenced(std::string_view text);

}  // namespace core::intelligence::submit

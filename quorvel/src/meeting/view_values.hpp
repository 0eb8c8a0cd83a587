#pragma once
// A meeting view's operations as the JSON values a reader replays: exactly
// the objects view.jsonl holds a line of each, never printed or written.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "contract/view/log.hpp"
#include "json/strict.hpp"

namespace quorvel::cli {

namespace records {
// The operation's value; a failure when it could not stand as a line of
// view.jsonl (text that is not UTF-8).
[[nodiscard]] std::expected<core::json::Json, std::string> view_op_value(const core::contract::view::ViewOp& op);
}  // namespace records

// The values in order; an operation that cannot be converted is left out.
std::vector<core::json::Json> ops_as_json(std::span<const core::contract::view::ViewOp> ops);

}  // namespace quorvel::cli

#include "meeting/view_values.hpp"

namespace quorvel::cli {

namespace records {

std::expected<core::json::Json, std::string> view_op_value(const core::contract::view::ViewOp& op) {
  try {
    core::json::Json value = op.to_json();
    // Writing it strictly is what proves it could be a line of the file.
    (void)value.dump(-1, ' ', false, core::json::Json::error_handler_t::strict);
    return value;
  } catch (const core::json::Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace records

std::vector<core::json::Json> ops_as_json(std::span<const core::contract::view::ViewOp> ops) {
  std::vector<core::json::Json> out;
  out.reserve(ops.size());
  for (const auto& op : ops)
    if (auto value = records::view_op_value(op)) out.push_back(std::move(*value));
  return out;
}

}  // namespace quorvel::cli

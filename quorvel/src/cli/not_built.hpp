#pragma once
// The answer of a command whose subsystem is not in this build yet. Below
// dispatch, so that the commands and jobs dispatch calls can give it too.
#include <string_view>

#include "cli/output.hpp"

namespace quorvel::cli {

// Machine code "not_implemented", the fixed sentence not_available_yet, exit code 1.
inline constexpr std::string_view not_built_code = "not_implemented";
int not_built(const OutputContext& ctx);

}  // namespace quorvel::cli

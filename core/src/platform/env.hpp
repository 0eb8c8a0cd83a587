#pragma once
// The process's environment read as text.
#include <optional>
#include <string>
#include <string_view>

namespace core::platform {

// A variable's value; unset and empty alike are none, as `NAME= command`
// clears a variable for one command.
std::optional<std::string> env_text(std::string_view name);

// A variable's value, an empty one kept: only for the few variables whose
// empty value says something an unset one does not (HOSTNAME, HOME for the
// log's paths, NO_COLOR, the capture replay, the test agent folders).
std::optional<std::string> env_value(std::string_view name);

}  // namespace core::platform

#pragma once
// Where agent tools are sought: the program's PATH, then the folders of the
// user's login-shell PATH and of the usual package managers, then the home
// folders tools install into. Worked out once per process.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace core::intelligence::agents {

// The search folders joined with ":", as first worked out in this process.
const std::string& agent_path();
// The same, worked out again from the environment now.
std::string search_folders();
// The PATH the shell gives a login session, or nothing when it gives none within the limit.
std::optional<std::string> login_shell_path(const std::filesystem::path& shell, std::chrono::milliseconds limit);

}  // namespace core::intelligence::agents

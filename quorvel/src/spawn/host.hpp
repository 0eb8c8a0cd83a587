#pragma once
// Which application this program answers to for privacy permissions, as a
// short host token: the program's own app, a terminal, an editor or an agent.
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace quorvel::spawn {

// "quorvel_app", "terminal", "iterm", "warp", "vscode", "claude" or "other".
inline constexpr std::string_view host_tokens[] = {"quorvel_app", "terminal", "iterm", "warp",
                                                   "vscode",      "claude",   "other"};

// The bundle identifier of the program's own app.
inline constexpr std::string_view own_bundle_id = "app.quorvel.quorvel";

// The token a text names; "other" for any text outside the table.
std::string_view parse_host(std::string_view text);
// True when the bundle identifier is one of `ids` or one of them followed by
// "." and more; without a bundle identifier, when the executable is `name`.
bool bundle_matches(std::optional<std::string_view> bundle_id, std::string_view executable,
                    std::initializer_list<std::string_view> ids, std::string_view name);
// The token of an executable name and optional bundle identifier (both lower case).
std::string_view host_of(std::optional<std::string_view> bundle_id, std::string_view executable);
// The token of a running process, from its executable.
std::string_view host_app(pid_t pid);
// The application this process answers to, computed once. The system's own
// answer comes first; where it cannot tell, the nearest ancestor whose
// executable names a known host; none when there is neither.
std::optional<std::string_view> responsible_host();
// The same search from any process up its chain of parents.
std::optional<std::string_view> host_in_parents(pid_t pid);

}  // namespace quorvel::spawn

#pragma once
// The own-key road of `setup --mode byok`: the endpoint checked, the consent
// asked, the key read from standard input, the service asked whether it
// serves the model. `--test` only lists the models.
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/records.hpp"
#include "cli/setup_mode/choice.hpp"
#include "intelligence/endpoint/call.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::cli::setup_mode {

// http:// or https:// (any letter case) followed by a host.
bool is_web_address(std::string_view text);
// Plain http to a host that is neither on this computer nor on a private
// network: a key sent there would cross the internet unencrypted.
bool plain_http_to_public(std::string_view endpoint);

// The key: the first line of standard input that is not blank, trimmed (a
// hidden question on a terminal); none when there is none. "interrupted" (1)
// when the person stopped the question.
[[nodiscard]] std::expected<std::optional<std::string>, Failure> read_key(strings::Lang lang);

// The failure of a call to the service (6).
Failure call_failure(const core::intelligence::endpoint::CallError& error, std::string_view host, bool saving,
                     strings::Lang lang);

// The transport the road talks to endpoints through; tests keep the program's.
const core::intelligence::endpoint::Transport& transport();

BackendChoice byok(const commands::SetupArgs& args, const LibraryOption& library, bool making_library,
                   const OutputContext& ctx);

}  // namespace quorvel::cli::setup_mode

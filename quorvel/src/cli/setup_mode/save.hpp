#pragma once
// Saving who writes the minutes: the library config's `intelligence` whole,
// the own key into the system's secret store, and the consent to send text
// to an endpoint. The only writer of a back-end choice.
#include <cstdint>
#include <expected>
#include <string>

#include "cli/setup_mode/choice.hpp"
#include "clock.hpp"
#include "intelligence/keychain.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::cli::setup_mode {

// `library`: the library to write to. The key store is the system's unless a
// caller hands another.
[[nodiscard]]
std::expected<setup::CommandOutcome, Failure> save_endpoint(const BackendChoice& choice, const LibraryOption& library,
                                                            strings::Lang lang, const core::clock::Clock& clock,
                                                            const core::intelligence::keychain::Keychain& store =
                                                                core::intelligence::keychain::System{});

// The bytes the local model still has to download; 0 when nothing names one.
std::uint64_t local_model_bytes();
// "The local model hasn't been downloaded yet…", with that size and the command.
std::string local_model_not_downloaded_text(strings::Lang lang);

}  // namespace quorvel::cli::setup_mode

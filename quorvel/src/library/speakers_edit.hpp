#pragma once
// A person's name carried over inside one meeting's speakers.json, and back:
// each a read-modify-write under speakers.json.lock that writes the file only
// when its value changed. Names are compared byte for byte.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "io/error.hpp"

namespace quorvel::people {

// The speakers named `old` get `now`, and the lines that gave `old` move under
// `now` (a line already listed there is not listed twice). The labels changed.
std::vector<std::string> gather_named_in_speakers(core::contract::session::Speakers& speakers, std::string_view old,
                                                  std::string_view now);
// The reverse for the labels one forward edit returned.
void rename_in_speakers(core::contract::session::Speakers& speakers, std::span<const std::string> labels,
                        std::string_view old, std::string_view now);

[[nodiscard]]
std::expected<std::vector<std::string>, core::io::Error> update_speakers(
    const core::contract::session::Session& meeting, std::string_view old, std::string_view now);
[[nodiscard]]
std::expected<void, core::io::Error> update_speakers_rename(const core::contract::session::Session& meeting,
                                                            std::span<const std::string> labels, std::string_view old,
                                                            std::string_view now);

}  // namespace quorvel::people

/*
 * Turns the capture enums into their words, reads a standing back from text, and keeps the poll's
 * arrival list. Track words come from the session contract, so both layers spell them alike.
 */
#include "capture/types.hpp"

#include <algorithm>
#include <array>

#include "contract/session/enums.hpp"
#include "contract/session/queries.hpp"

namespace core::capture {

std::string_view word(Which track) {
  using contract::session::Track;
  return contract::session::word(track == Which::mic ? Track::mic : Track::system);
}

std::vector<Which> Request::tracks() const {
  std::vector<Which> out;
  if (mic) out.push_back(Which::mic);
  if (system) out.push_back(Which::system);
  return out;
}

namespace {
// Indexed by the enum's value in both directions, so the order here must follow `Standing`.
constexpr std::array<std::string_view, 4> standing_words{"granted", "denied", "not_asked", "cannot_check"};
}

std::string_view word(Standing standing) { return standing_words[static_cast<std::size_t>(standing)]; }

std::optional<Standing> parse_standing(std::string_view text) {
  const std::string_view trimmed = contract::session::trim_white_space(text);
  for (std::size_t i = 0; i < standing_words.size(); ++i)
    if (trimmed == standing_words[i]) return static_cast<Standing>(i);
  return std::nullopt;
}

std::string_view word(Interruption why) { return why == Interruption::slept ? "slept" : "input_device_changed"; }

void Polled::hear(Which track, Instant when) {
  // Erasing before appending keeps one entry per track and leaves the latest arrival at the back.
  std::erase_if(heard, [&](const auto& entry) { return entry.first == track; });
  heard.emplace_back(track, when);
}

}  // namespace core::capture

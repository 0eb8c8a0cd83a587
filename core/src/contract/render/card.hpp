#pragma once
// The meeting card: meeting.md, or "meeting.<code>.md" for a further
// language. A front matter other tools read, the heading, what the minutes
// wait for, the minutes or the summaries of the meeting, and links to the
// other notes.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/minutes_view.hpp"
#include "contract/view/meeting_view.hpp"

namespace core::contract::render {

struct CardContext {
  // The language of this card.
  std::string lang;
  // The library's language, whose card is meeting.md.
  std::string main;
  // The library folder; absent when the meeting folder has no parent.
  std::optional<std::filesystem::path> library;
};

// The whole text of one card. Reads only its arguments (and, for what the
// minutes wait for, whether a job's process is alive). Never fails.
std::string render_card(const CardContext& card, const view::MeetingView& view, const View& ctx);

// Each reference as "[clock](transcript.md#^id)", joined by one space.
std::string ref_links(std::span<const RefShown> refs);

// How a label without a name is said: "S" and digits becomes the book's
// numbered speaker; any other label is returned as it is.
std::string unnamed_in(std::string_view label, const CardWords& words);

}  // namespace core::contract::render
